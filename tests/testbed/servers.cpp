/*
 * Starts test servers inside a namespace and returns them only once they listen: a threaded Python
 * TCP echo, Python's http.server, and dnsmasq answering from a generated hosts file. Each start
 * goes through whenListening. It waits for the port with Namespace::waitForListener, and on
 * timeout it drops the Process, whose destructor stops it, and returns an error that carries the
 * server's log.
 */
#include "testbed/servers.hpp"

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "testbed/slot.hpp"

namespace vorn::testbed {
namespace {

// Python is on every machine that runs the suites and its server classes are
// enough here; a thread per connection keeps slow readers from blocking others.
constexpr const char* echoServer = R"(
import socket, socketserver, sys

class Echo(socketserver.BaseRequestHandler):
    def handle(self):
        while True:
            data = self.request.recv(262144)
            if not data:
                break
            self.request.sendall(data)
        self.request.shutdown(socket.SHUT_WR)

class Server(socketserver.ThreadingTCPServer):
    address_family = socket.AF_INET6
    allow_reuse_address = True
    daemon_threads = True
    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()

Server(("::", int(sys.argv[1])), Echo).serve_forever()
)";

Result<std::unique_ptr<Process>> whenListening(Result<std::unique_ptr<Process>> process, const Namespace& ns,
                                               Namespace::Protocol protocol, std::uint16_t port) {
  // A spawn error passes through unchanged.
  if (!process) return process;
  if (auto ready = ns.waitForListener(protocol, port); !ready) {
    std::string output = (*process)->output();
    // The server's log is appended so the error shows what it printed before the wait gave up.
    return fail(ready.error().text + ": " + output);
  }
  return process;
}

}  // namespace

const std::string& python() {
  // Looked up once per test process. The bare-name fallback leaves the search to PATH.
  static const std::string path = findExecutable("/usr/bin/python3").value_or("python3");
  return path;
}

Result<std::unique_ptr<Process>> spawnTcpEcho(const Namespace& ns, std::uint16_t port) {
  // The script listens on :: with IPV6_V6ONLY off, so one socket serves the namespace's IPv4 and
  // IPv6 addresses. It echoes until the client ends its sending side, then shuts down its own.
  return whenListening(ns.spawn({python(), "-c", echoServer, std::to_string(port)}), ns, Namespace::Protocol::tcp, port);
}

Result<std::unique_ptr<Process>> spawnHttpServer(const Namespace& ns, std::uint16_t port, const std::string& directory) {
  return whenListening(
      ns.spawn({python(), "-m", "http.server", "--bind", "::", "--directory", directory, std::to_string(port)}), ns,
      Namespace::Protocol::tcp, port);
}

Result<std::unique_ptr<Process>> spawnDnsmasq(const Namespace& ns, const std::vector<std::string>& listenAddresses,
                                              const std::vector<DnsRecord>& records) {
  // The serial keeps hosts files from several dnsmasq instances in one slot folder apart: hosts-1,
  // hosts-2, and so on.
  static std::atomic<int> serial = 0;
  const std::string hosts = ns.slot()->dir() + "/hosts-" + std::to_string(++serial);
  {
    std::ofstream out(hosts);
    for (const auto& record : records) out << record.address << ' ' << record.name << '\n';
    // The write is checked inside the block, before the stream closes at its end.
    if (!out) return fail("cannot write " + hosts);
  }
  // dnsmasq reads the file after dropping to its unprivileged user.
  chmod(hosts.c_str(), 0644);
  std::string listen;
  for (const auto& address : listenAddresses) listen += (listen.empty() ? "" : ",") + address;
  // With its config, resolv.conf and /etc/hosts all ignored, dnsmasq answers only from the
  // records. --bind-interfaces with the listen addresses keeps it on those addresses, and the
  // empty --pid-file writes no pid file.
  return whenListening(ns.spawn({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                 "--bind-interfaces", "--listen-address=" + listen, "--addn-hosts=" + hosts,
                                 "--pid-file=", "--port=53"}),
                       ns, Namespace::Protocol::udp, 53);
}

}  // namespace vorn::testbed
