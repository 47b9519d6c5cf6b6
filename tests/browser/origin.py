# The web server a browser reaches through the relay, run inside the peer's
# namespace: a page with a text chosen by the test, the names of the request
# headers this server received (so the browser side can see what reached the
# origin), and a script that writes a second text, so that one page load also
# needs a second request.
#
#   origin.py PORT MARKER [CERT_CHAIN KEY]     (with the last two: HTTPS)
import http.server
import json
import socket
import socketserver
import ssl
import sys

port, marker = int(sys.argv[1]), sys.argv[2]
tls = None
if len(sys.argv) > 4:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[3], sys.argv[4])


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        # The handshake runs in the connection's own thread, so a client that
        # never finishes it cannot hold up the others.
        self.request.settimeout(30)
        if tls:
            self.request = tls.wrap_socket(self.request, server_side=True)
        super().setup()

    def do_GET(self):
        if self.path == "/":
            names = sorted({name.lower() for name in self.headers.keys()})
            items = "".join("<li>%s</li>" % n for n in names)
            body = (
                "<!doctype html><html><head><meta charset=utf-8><title>tunnel page</title></head><body>"
                '<h1 id="marker">%s</h1><p id="from-script">script did not run</p>'
                '<ul id="headers">%s</ul><script src="/app.js"></script></body></html>' % (marker, items)
            )
            self.answer(200, "text/html; charset=utf-8", body)
        elif self.path == "/app.js":
            text = json.dumps("script " + marker)
            self.answer(200, "text/javascript", "document.getElementById('from-script').textContent = %s;\n" % text)
        else:
            self.answer(404, "text/plain", "not here\n")

    def log_request(self, code="-", size="-"):
        # One short line per request, with the name asked for: the test prints them.
        print("%s %s %s %s" % (self.headers.get("Host", "-"), self.command, self.path, code), file=sys.stderr, flush=True)

    def answer(self, status, kind, text):
        body = text.encode()
        self.send_response(status)
        self.send_header("Content-Type", kind)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    address_family = socket.AF_INET6
    allow_reuse_address = True
    daemon_threads = True

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        # HTTPServer's own bind looks its address up in DNS; nothing here needs the name.
        socketserver.TCPServer.server_bind(self)
        self.server_name, self.server_port = "origin", port

    def handle_error(self, request, client_address):
        # A browser that refuses the certificate ends the handshake: one line, not a traceback.
        print("connection from %s ended: %s" % (client_address[0], sys.exc_info()[1]), file=sys.stderr, flush=True)


Server(("::", port), Handler).serve_forever()
