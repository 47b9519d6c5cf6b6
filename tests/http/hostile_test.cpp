// Hostile clients and origins: oversized fields and trailers, endless chunk
// lines, smuggling shapes and garbage get their answer or a clean close, and
// the proxy goes on serving everyone else.
#include "forward_fixture.hpp"
#include "support/raw_http.hpp"

#include <gtest/gtest.h>

namespace vorn::http::testing {
namespace {

using vorn::testing::RawConnection;
using namespace std::chrono_literals;

// Builds an absolute-form request target for the loopback origin, as a client of a forwarding
// proxy sends it; the trailing slash makes the path "/".
std::string originUri(unsigned short port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// Answers every request with 200 "ok", keeping the connection; takes heads
// up to 1 MiB, so that what reaches it is judged by the proxy alone.
void tolerantOrigin(tcp::socket& socket) {
  // The buffer lives across loop turns because a read may take in bytes past the current request,
  // and those bytes belong to the next one.
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A beast parser handles a single message, so each request gets a new one.
    bhttp::request_parser<bhttp::string_body> parser;
    // 1 << 20 is 1,048,576 bytes. This is far above what the proxy lets through, so a head that
    // arrives here is never refused by the origin.
    parser.header_limit(1 << 20);
    parser.body_limit(boost::none);
    ErrorCode ec;
    bhttp::read(socket, buffer, parser, ec);
    // Any read error ends the connection, including the proxy closing it.
    if (ec) return;
    bhttp::response<bhttp::string_body> ok{bhttp::status::ok, 11};
    ok.body() = "ok";
    // Sets Content-Length: 2, so the proxy can keep the upstream connection for the next case.
    ok.prepare_payload();
    bhttp::write(socket, ok, ec);
    if (ec) return;
  }
}

// The head ends with its blank line and the body is appended as given. The caller writes the chunk
// framing, the last chunk and any trailer fields.
std::string chunkedPost(const std::string& uri, const std::string& body) {
  return "POST " + uri + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + body;
}

// Each field is 98 to 101 bytes, so only the section as a whole is large. For 200000 the loop
// makes 1992 fields totalling 200,082 bytes.
std::string manyTrailerFields(std::size_t bytes) {
  std::string fields;
  // The size is checked before each append, so the result may overshoot `bytes` by up to one
  // field.
  for (int i = 0; fields.size() < bytes; ++i) fields += "X-T" + std::to_string(i) + ": " + std::string(90, 't') + "\r\n";
  return fields;
}

TEST(HostileClients, EachShapeGetsItsAnswerWhileOthersAreServed) {
  Origin origin(tolerantOrigin);
  ProxyUnderTest proxy;
  const std::string uri = originUri(origin.port());
  // The get and post heads are left open, without their blank line, so each case can add fields
  // and end the head itself.
  const std::string get = "GET " + uri + " HTTP/1.1\r\nHost: x\r\n";
  const std::string post = "POST " + uri + " HTTP/1.1\r\nHost: x\r\n";
  // When a case omits `closes`, aggregate initialisation sets it to false, which means the
  // connection must stay open.
  struct Case {
    const char* what;
    std::string bytes;
    int status;
    std::string bodyStart;  // of a 502
    bool closes;
  };
  // The first two cases pin a boundary: a value of 65,533 bytes is forwarded, and one byte more
  // gets 431. Cases that fail inside a chunked body get a 502 naming the request body, because the
  // proxy has already started forwarding. The two escaped hosts get a 502 and keep the connection.
  const Case cases[] = {
      {"value of 65,533 bytes", get + "X-Big: " + std::string(65533, 'v') + "\r\n\r\n", 200, ""},
      {"value of 65,534 bytes", get + "X-Big: " + std::string(65534, 'v') + "\r\n\r\n", 431, "", true},
      {"name of 65,534 bytes", get + std::string(65534, 'n') + ": v\r\n\r\n", 431, "", true},
      {"head of 1.1 MiB", get + "X-Big: " + std::string(1100 * 1024, 'v') + "\r\n\r\n", 431, "", true},
      {"Transfer-Encoding gzip", post + "Transfer-Encoding: gzip\r\n\r\nhello", 400, "", true},
      {"chunked, identity", post + "Transfer-Encoding: chunked, identity\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400, "", true},
      {"xchunked", post + "Transfer-Encoding: xchunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 400, "", true},
      {"gzip then Content-Length", post + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 400, "", true},
      {"gzip, chunked", post + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 501, "", true},
      {"Content-Length then chunked", post + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello", 400, "",
       true},
      {"chunked then Content-Length", post + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello", 400, "",
       true},
      {"chunked twice", post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400, "",
       true},
      {"two Content-Lengths that differ", post + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400, "", true},
      {"one Content-Length listing two", post + "Content-Length: 5, 6\r\n\r\nhello!", 400, "", true},
      {"equal Content-Lengths", post + "Content-Length: 5\r\nContent-Length: 5\r\n\r\nhello", 200, ""},
      {"space before the colon", post + "Transfer-Encoding : chunked\r\n\r\n0\r\n\r\n", 400, "", true},
      {"folded line", get + "X-Folded: a\r\n b\r\n\r\n", 200, ""},
      {"folded Content-Length", post + "Content-Length: 1\r\n 0\r\n\r\nhello", 400, "", true},
      {"NUL in a value", get + std::string("X-Nul: a\0b\r\n\r\n", 14), 400, "", true},
      {"bare LF", "GET " + uri + " HTTP/1.1\nHost: x\n\n", 400, "", true},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, "", true},
      {"trailer field of 70 KB", chunkedPost(uri, "5\r\nhello\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n"),
       502, "vorn-net: reading the request body: ", true},
      {"trailer section of 200 KB", chunkedPost(uri, "5\r\nhello\r\n0\r\n" + manyTrailerFields(200000) + "\r\n"), 502,
       "vorn-net: reading the request body: ", true},
      {"chunk line of 200 KB", chunkedPost(uri, "5;" + std::string(200000, 'e') + "\r\nhello\r\n0\r\n\r\n"), 502,
       "vorn-net: reading the request body: ", true},
      {"chunk size beyond 64 bits", chunkedPost(uri, "10000000000000000\r\nhello\r\n0\r\n\r\n"), 502,
       "vorn-net: reading the request body: ", true},
      // Decoded into the Host header, the escapes would end the head and
      // put a request of the client's making on a pooled origin connection.
      {"escaped CR LF in the host",
       "GET http://x%0d%0a%0d%0aGET%20%2fsmuggled%20HTTP%2f1.1%0d%0aHost%3a%20y:" + std::to_string(origin.port()) +
           "/ HTTP/1.1\r\nHost: x\r\n\r\n",
       502, "vorn-net: invalid host \"x%0d%0a%0d%0aGET%20%2fsmuggled%20HTTP%2f1.1%0d%0aHost%3a%20y\" in request URL"},
      {"escaped NUL in the host",
       "GET http://x%00.example:" + std::to_string(origin.port()) + "/ HTTP/1.1\r\nHost: x\r\n\r\n", 502,
       "vorn-net: invalid host \"x%00.example\" in request URL"},
  };
  // One connection serves all cases, so it also shows that a kept-alive client outlives every
  // hostile one.
  RawConnection steady(proxy.port());
  for (const auto& c : cases) {
    // A new connection is opened per case, so a broken or closed one cannot leak into the next
    // case.
    RawConnection bad(proxy.port());
    bad.send(c.bytes);
    // Whatever that client sent, a request of another one is answered.
    steady.send(get + "\r\n");
    // The steady answer is read first. It must arrive while the hostile connection may still be
    // pending.
    auto ok = steady.readResponse();
    ASSERT_TRUE(ok) << c.what;
    EXPECT_EQ(ok->status, 200) << c.what;

    auto r = bad.readResponse();
    // ASSERT stops the test here, so the status check never reads from a missing response.
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
    if (!c.bodyStart.empty()) {
      EXPECT_TRUE(r->body.starts_with(c.bodyStart)) << c.what << ": " << r->body;
    }
    // A case expected to close gets up to 5000 ms. A case expected to stay open must survive a 100
    // ms window, which keeps open cases from slowing the run.
    EXPECT_EQ(bad.closedByPeer(c.closes ? 5000ms : 100ms), c.closes) << c.what;
  }
}

TEST(HostileOrigins, EachShapeEndsTheExchangeWithABadGatewayOrAClose) {
  // The status line alone, so each case adds its own fields and blank line.
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string chunkedHead = head + "Transfer-Encoding: chunked\r\n\r\n";
  struct Case {
    const char* what;
    std::string answer;
    int status;
    std::string body;  // the whole body of a 200 that went through, the start of a 502's; empty: cut short
  };
  // An oversized head from the origin becomes a 502. Oversized trailers or chunk lines show up
  // only after the 200 head has gone to the client, so those exchanges are cut short instead.
  const Case cases[] = {
      {"well-formed, with a trailer", chunkedHead + "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n", 200,
       "5\r\nhello\r\n0\r\nX-Sum: 1\r\n\r\n"},
      {"folded line", head + "X-Folded: a\r\n b\r\nContent-Length: 5\r\n\r\nhello", 200, "hello"},
      {"field value of 70 KB", head + "X-Big: " + std::string(70000, 'v') + "\r\nContent-Length: 0\r\n\r\n", 502,
       "vorn-net: reading the response head: "},
      {"trailer field of 70 KB", chunkedHead + "5\r\nhello\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n", 200,
       ""},
      {"trailer section of 200 KB", chunkedHead + "5\r\nhello\r\n0\r\n" + manyTrailerFields(200000) + "\r\n", 200, ""},
      {"chunk line of 200 KB", chunkedHead + "5;" + std::string(200000, 'e') + "\r\nhello\r\n0\r\n\r\n", 200, ""},
      {"Content-Length then chunked", head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\nhello", 502,
       "vorn-net: reading the response head: "},
      {"chunked then Content-Length", head + "Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\nhello", 502,
       "vorn-net: reading the response head: "},
      {"two Content-Lengths that differ", head + "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 502,
       "vorn-net: reading the response head: "},
      {"gzip with a Content-Length", head + "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 502,
       "vorn-net: origin framed its body with a transfer coding other than chunked"},
      {"gzip until the close", head + "Transfer-Encoding: gzip\r\n\r\nhello", 502,
       "vorn-net: origin framed its body with a transfer coding other than chunked"},
      {"gzip, chunked", head + "Transfer-Encoding: gzip, chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 502,
       "vorn-net: origin framed its body with a transfer coding other than chunked"},
      {"chunk size beyond 64 bits", chunkedHead + "10000000000000000\r\nhello\r\n0\r\n\r\n", 502,
       "vorn-net: reading the response body: "},
      {"garbage", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 502, "vorn-net: reading the response head: "},
  };
  // Each case gets its own origin and proxy; only the follow-up fetch below reuses this proxy.
  for (const auto& c : cases) {
    Origin origin(answerRaw(c.answer));
    ProxyUnderTest proxy;
    RawConnection client(proxy.port());
    // Connection: close lets readToEnd return once the proxy ends the exchange.
    client.send("GET " + originUri(origin.port()) + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    const std::string all = client.readToEnd();
    // Stops before the substr calls below parse something that is not a status line.
    ASSERT_TRUE(all.starts_with("HTTP/1.1 ")) << c.what << ": " << all.substr(0, 100);
    // "HTTP/1.1 " is 9 characters, so substr(9, 3) is the code; for "HTTP/1.1 502 Bad Gateway" it
    // is "502".
    EXPECT_EQ(std::stoi(all.substr(9, 3)), c.status) << c.what;
    // The body is taken raw after the head, chunk framing included. That is why the well-formed
    // case expects the chunk-size lines and the trailer.
    const std::string body = all.substr(all.find("\r\n\r\n") + 4);
    if (c.status != 200) {
      EXPECT_TRUE(body.starts_with(c.body)) << c.what << ": " << body;
    } else if (!c.body.empty()) {
      EXPECT_EQ(body, c.body) << c.what;
    } else {
      // Cut short: the chunked framing never reaches its end.
      EXPECT_EQ(body.find("0\r\n\r\n"), std::string::npos) << c.what;
      // An empty body is accepted too, for when the proxy closed before passing any chunk on.
      EXPECT_TRUE(body.starts_with("5\r\nhello\r\n") || body.empty()) << c.what << ": " << body.substr(0, 40);
    }
    // The proxy lives on.
    SimpleOrigin fine([](const bhttp::request<bhttp::string_body>&) {
      bhttp::response<bhttp::string_body> r{bhttp::status::ok, 11};
      r.body() = "fine";
      return r;
    });
    EXPECT_EQ(fetch(proxy.port(), "GET " + originUri(fine.port()) + " HTTP/1.1\r\nHost: x\r\n\r\n").body(), "fine")
        << c.what;
  }
}

}  // namespace
}  // namespace vorn::http::testing
