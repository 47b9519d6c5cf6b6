// The forwarding proxy against origin servers on loopback.
#include "forward_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <chrono>
#include <future>

namespace vorn::http::testing {
namespace {

using namespace std::chrono_literals;
using StringResponse = bhttp::response<bhttp::string_body>;

// The Host field is deliberately unrelated to the URI; Forwarding tests check that the origin sees
// the URI's host instead. Each extra header must end in CRLF, and the final blank line is added
// here.
std::string get(const std::string& uri, const std::string& headers = "") {
  return "GET " + uri + " HTTP/1.1\r\nHost: ignored.test\r\n" + headers + "\r\n";
}

// `rest` follows the port verbatim, so "" gives no path at all and "?q" gives a query with no
// path.
std::string originUri(unsigned short port, const std::string& rest = "/") {
  return "http://127.0.0.1:" + std::to_string(port) + rest;
}

// The body is captured by value, so each returned answer replies 200 with its own copy.
SimpleOrigin::Answer answerOk(std::string body = "ok") {
  return [body](const bhttp::request<bhttp::string_body>&) {
    StringResponse r{bhttp::status::ok, 11};
    r.body() = body;
    return r;
  };
}

// Checks the whole error reply: status 502, a UTF-8 text type, nosniff, and a body of exactly
// "vorn-net: " + text + "\n".
void expectErrorReply(const StringResponse& r, const std::string& text) {
  EXPECT_EQ(r.result_int(), 502u);
  EXPECT_EQ(r[bhttp::field::content_type], "text/plain; charset=utf-8");
  EXPECT_EQ(r["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(r.body(), "vorn-net: " + text + "\n");
}

TEST(Forwarding, SendsTheTargetAsWrittenWithTheUriHost) {
  SimpleOrigin origin(answerOk());
  ProxyUnderTest proxy;
  // Pairs of URI suffix and the target the origin must see. An empty path becomes "/", while dot
  // segments, the invalid "%zz" and escaped slashes arrive unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"?q", "/?q"},
      {"/a/b/../c?x=1;&y=%zz&&z=%41", "/a/b/../c?x=1;&y=%zz&&z=%41"},
      {"/%7Euser/p%2Fq", "/%7Euser/p%2Fq"},
  };
  for (const auto& [rest, target] : cases) {
    auto r = fetch(proxy.port(), get(originUri(origin.port(), rest)));
    EXPECT_EQ(r.result_int(), 200u) << rest;
    EXPECT_EQ(r.body(), "ok") << rest;
    // The origin keeps every request across iterations, so back() is the one just sent.
    auto seen = origin.seen();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().target(), target);
    // Host comes from the URI authority with its port, not from the client's Host field.
    EXPECT_EQ(seen.back()[bhttp::field::host], "127.0.0.1:" + std::to_string(origin.port()));
  }
}

TEST(Forwarding, OriginSeesOnlyEndToEndHeaders) {
  SimpleOrigin origin([](const bhttp::request<bhttp::string_body>&) {
    StringResponse r{bhttp::status::ok, 11};
    r.set(bhttp::field::content_encoding, "gzip");
    // Naming X-Hop in Connection makes it hop-by-hop, so the client must not receive it (checked
    // below).
    r.set(bhttp::field::connection, "X-Hop");
    r.set("X-Hop", "1");
    // A 20-byte body that must reach the client at the same size, with its Content-Encoding kept.
    r.body() = std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
    return r;
  });
  ProxyUnderTest proxy;
  // Forwarding and identity fields, proxy credentials, a Connection-named field and
  // Proxy-Connection; the origin must see none of them, while Authorization passes through.
  auto r = fetch(proxy.port(), get(originUri(origin.port()),
                                   "X-Forwarded-For: 198.51.100.7\r\nForwarded: for=198.51.100.7\r\n"
                                   "X-Forwarded-Host: a.test\r\nX-Forwarded-Proto: http\r\n"
                                   "Proxy-Authorization: Basic dm9ybjpzZWNyZXQ=\r\nAuthorization: Bearer abc\r\n"
                                   "Te: trailers, deflate\r\nConnection: X-Private\r\nX-Private: 1\r\n"
                                   "Proxy-Connection: keep-alive\r\n"));
  EXPECT_EQ(r.result_int(), 200u);
  EXPECT_EQ(r[bhttp::field::content_encoding], "gzip");
  EXPECT_EQ(r.body().size(), 20u);
  EXPECT_EQ(r.count("X-Hop"), 0u);

  auto seen = origin.seen();
  ASSERT_EQ(seen.size(), 1u);
  const auto& h = seen[0];
  // User-Agent and Accept-Encoding are in the list although the client never sent them, so the
  // proxy must not add fields of its own either.
  for (const char* absent : {"X-Forwarded-For", "Forwarded", "X-Forwarded-Host", "X-Forwarded-Proto",
                             "Proxy-Authorization", "X-Private", "Proxy-Connection", "User-Agent", "Accept-Encoding"})
    EXPECT_EQ(h.count(absent), 0u) << absent;
  EXPECT_EQ(h[bhttp::field::authorization], "Bearer abc");
  // Of "trailers, deflate" only "trailers" survives.
  EXPECT_EQ(h[bhttp::field::te], "trailers");

  // A client's own User-Agent passes on. A Te without "trailers" is removed entirely, as the last
  // check shows.
  fetch(proxy.port(), get(originUri(origin.port()), "User-Agent: probe/1.0\r\nTe: gzip\r\n"));
  seen = origin.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1][bhttp::field::user_agent], "probe/1.0");
  EXPECT_EQ(seen[1].count(bhttp::field::te), 0u);
}

TEST(Forwarding, ReusesIdleUpstreamConnections) {
  SimpleOrigin origin(answerOk());
  ProxyUnderTest proxy;
  // Two requests on one client connection, then a fetch on another. All three must share one
  // upstream connection and one dial.
  Client first(proxy.port());
  for (int i = 0; i < 2; ++i) {
    first.send(get(originUri(origin.port())));
    EXPECT_EQ(first.read().body(), "ok");
  }
  EXPECT_EQ(fetch(proxy.port(), get(originUri(origin.port()))).body(), "ok");
  EXPECT_EQ(origin.connections(), 1);
  EXPECT_EQ(proxy.dialled().size(), 1u);
}

TEST(Forwarding, DropsPooledConnectionsTheOriginCloses) {
  // The origin answers once per connection and closes without saying so.
  Origin origin([](tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    bhttp::read(socket, buffer, request);
    // No Connection: close, so the proxy takes the connection as reusable and pools it.
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
    closeConnection(socket);
  });
  ProxyUnderTest proxy;
  for (int i = 0; i < 3; ++i) {
    // Each fetch must succeed even though the origin closed the connection the previous fetch left
    // in the pool.
    auto r = fetch(proxy.port(), get(originUri(origin.port())));
    EXPECT_EQ(r.result_int(), 200u);
    EXPECT_EQ(r.body(), "ok");
  }
  // One connection per request, so no request was retried on a second connection.
  EXPECT_EQ(origin.connections(), 3);
}

TEST(Forwarding, ClosesPooledConnectionsAfterTheIdleTimeout) {
  std::promise<void> closed;
  Origin origin([&closed](tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    bhttp::read(socket, buffer, request);
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
    ErrorCode ec;
    std::array<char, 16> rest;
    while (!ec) socket.read_some(asio::buffer(rest), ec);
    closed.set_value();
  });
  TransportOptions options;
  // 200 ms of idleness before the pooled connection must be closed; 20 s below only bounds a
  // failing run.
  options.idleTimeout = 200ms;
  ProxyUnderTest proxy(options);
  EXPECT_EQ(fetch(proxy.port(), get(originUri(origin.port()))).body(), "ok");
  EXPECT_EQ(closed.get_future().wait_for(20s), std::future_status::ready);
}

// An origin that answers requests in rounds of `parallel`: it holds every
// answer until the whole round is in, so no two requests of a round share an
// upstream connection. Counts the connections the proxy closed.
class RoundsOrigin {
 public:
  // The lambda captures `this`; `serve` runs for each connection the origin accepts.
  explicit RoundsOrigin(int parallel) : parallel_(parallel), origin_([this](tcp::socket& s) { serve(s); }) {}

  unsigned short port() const { return origin_.port(); }
  int connections() const { return origin_.connections(); }
  // The connections the proxy has closed, once there are `count` of them or
  // `limit` has passed.
  int closedByProxy(int count = 0, std::chrono::milliseconds limit = 0ms) {
    // With the defaults, the predicate already holds and the wait is 0 ms, so the current count
    // comes back at once.
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return closedByProxy_ >= count; });
    return closedByProxy_;
  }

  // Sends one round through new client connections and checks the answers.
  void round(unsigned short proxyPort) {
    std::vector<std::future<StringResponse>> answers;
    for (int i = 0; i < parallel_; ++i)
      answers.push_back(std::async(std::launch::async, [&] { return fetch(proxyPort, get(originUri(port()))); }));
    for (auto& a : answers) EXPECT_EQ(a.get().body(), "ok");
  }

 private:
  void serve(tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      bhttp::request<bhttp::string_body> request;
      ErrorCode ec;
      // end_of_stream comes from a clean close between requests, which counts as the proxy
      // closing. Other errors end the connection uncounted.
      bhttp::read(socket, buffer, request, ec);
      std::unique_lock lock(mu_);
      if (ec) {
        if (ec == bhttp::error::end_of_stream) ++closedByProxy_;
        changed_.notify_all();
        return;
      }
      // Uses the arrival number before the increment. With parallel 4, arrivals 0 to 3 give 4 and
      // arrival 4 gives (1 + 1) * 4 = 8.
      const int roundEnd = (arrived_++ / parallel_ + 1) * parallel_;
      changed_.notify_all();
      // No answer leaves until the round is complete, so no connection frees up for reuse within a
      // round. The 10 s bound only ends a stuck run.
      changed_.wait_for(lock, 10s, [&] { return arrived_ >= roundEnd; });
      // Unlocked before writing, so the other connections' threads are not held up by this socket.
      lock.unlock();
      asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
      if (ec) return;
    }
  }

  const int parallel_;
  std::mutex mu_;  // guards the counts below
  std::condition_variable changed_;
  // Counts requests across all connections and rounds; the round arithmetic above depends on that.
  int arrived_ = 0;
  int closedByProxy_ = 0;
  Origin origin_;  // last: its threads use the fields above
};

TEST(Forwarding, KeepsAtMostTheIdleLimitPerDestination) {
  constexpr int parallel = 4;
  RoundsOrigin origin(parallel);
  TransportOptions options;
  // After one round four connections are idle; with a limit of 2 and a 100 ms grace, two must be
  // closed.
  options.maxIdlePerDestination = 2;
  options.surplusGrace = 100ms;
  ProxyUnderTest proxy(options);
  origin.round(proxy.port());
  // Waits up to 2 s for two closes and expects no more than two.
  EXPECT_EQ(origin.closedByProxy(parallel - 2, 2s), parallel - 2);
  EXPECT_EQ(origin.connections(), parallel);
}

TEST(Forwarding, ReusesConnectionsBeyondTheIdleLimitTakenWithinTheGrace) {
  constexpr int parallel = 4;
  RoundsOrigin origin(parallel);
  TransportOptions options;
  options.maxIdlePerDestination = 2;
  // A 30 s grace lets surplus connections be taken again. Three rounds then use the same four and
  // the proxy closes none.
  options.surplusGrace = 30s;
  ProxyUnderTest proxy(options);
  for (int i = 0; i < 3; ++i) origin.round(proxy.port());
  EXPECT_EQ(origin.connections(), parallel);
  EXPECT_EQ(origin.closedByProxy(), 0);
}

TEST(Forwarding, PassesChunkedBodiesAndTrailers) {
  Origin origin(answerRaw(
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Checksum: 42\r\n\r\n"));
  ProxyUnderTest proxy;
  Client client(proxy.port());
  // Te: trailers lets the trailer reach the client, and Connection: close lets readToEnd finish.
  client.send(get(originUri(origin.port()), "Te: trailers\r\nConnection: close\r\n"));
  std::string raw = client.readToEnd();
  EXPECT_NE(raw.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("Trailer: X-Checksum\r\n"), std::string::npos) << raw;
  EXPECT_NE(raw.find("hello"), std::string::npos) << raw;
  // The trailer field must come after the last chunk, at the very end.
  EXPECT_TRUE(raw.ends_with("0\r\nX-Checksum: 42\r\n\r\n")) << raw;
}

TEST(Forwarding, PassesInterimResponsesBeforeTheAnswer) {
  Origin origin(answerRaw(
      "HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\n"
      "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"));
  ProxyUnderTest proxy;
  Client client(proxy.port());
  client.send(get(originUri(origin.port()), "Connection: close\r\n"));
  std::string raw = client.readToEnd();
  // The 103 and its Link field pass byte for byte ahead of the final response.
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 103 Early Hints\r\nLink: </a.css>; rel=preload\r\n\r\nHTTP/1.1 200 OK\r\n")) << raw;
  EXPECT_TRUE(raw.ends_with("\r\n\r\nok")) << raw;
}

TEST(Forwarding, SendsTheHeadAndEachPieceAtOnce) {
  std::promise<void> headSeen, firstSeen;
  auto headFuture = headSeen.get_future().share();
  auto firstFuture = firstSeen.get_future().share();
  Origin origin([&](tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    bhttp::read(socket, buffer, request);
    // With no length and no chunking the body ends at the close. The check below expects the proxy
    // to re-frame it as chunked.
    asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n")));
    // The first piece goes out only after the test has seen the head, so a proxy that holds the
    // head back never gets it.
    headFuture.wait();
    asio::write(socket, asio::buffer(std::string("data: one\n\n")));
    firstFuture.wait();
    asio::write(socket, asio::buffer(std::string("data: two\n\n")));
    closeConnection(socket);
  });
  ProxyUnderTest proxy;
  Client client(proxy.port());
  client.send(get(originUri(origin.port())));
  // buffer_body lets the test take the body in pieces as they arrive instead of waiting for the
  // end.
  bhttp::response_parser<bhttp::buffer_body> parser;
  bhttp::read_header(client.socket(), client.buffer(), parser);
  EXPECT_EQ(parser.get().result_int(), 200u);
  EXPECT_EQ(parser.get()[bhttp::field::transfer_encoding], "chunked");
  headSeen.set_value();

  std::string body;
  std::array<char, 256> piece;
  auto readMore = [&] {
    // After read_some, size holds the room left, so piece.size() minus it is what was written. For
    // "data: one\n\n" that is 256 - 245 = 11.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    ErrorCode ec;
    bhttp::read_some(client.socket(), client.buffer(), parser, ec);
    body.append(piece.data(), piece.size() - parser.get().body().size);
    return ec;
  };
  while (body.find("data: one\n\n") == std::string::npos) ASSERT_FALSE(readMore());
  EXPECT_EQ(body, "data: one\n\n");
  // Only now does the origin send the second piece, so the first must already have been forwarded
  // on its own.
  firstSeen.set_value();
  while (!parser.is_done()) {
    auto ec = readMore();
    // need_buffer means `piece` filled up; the loop gives a new one.
    if (ec && ec != bhttp::error::need_buffer) FAIL() << ec.message();
  }
  EXPECT_EQ(body, "data: one\n\ndata: two\n\n");
}

TEST(Forwarding, CancelsTheUpstreamRequestWhenTheClientGoesAway) {
  std::promise<void> requestArrived, upstreamClosed;
  Origin origin([&](tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    bhttp::read(socket, buffer, request);
    // After the request, the origin reads until the proxy closes its side.
    requestArrived.set_value();
    ErrorCode ec;
    std::array<char, 16> rest;
    while (!ec) socket.read_some(asio::buffer(rest), ec);
    upstreamClosed.set_value();
  });
  ProxyUnderTest proxy;
  {
    Client client(proxy.port());
    client.send(get(originUri(origin.port())));
    ASSERT_EQ(requestArrived.get_future().wait_for(20s), std::future_status::ready);
  }
  EXPECT_EQ(upstreamClosed.get_future().wait_for(20s), std::future_status::ready);
}

TEST(Forwarding, AnswersBadGatewayBeforeTheHead) {
  struct Case {
    const char* name;
    std::string uri;
    std::string text;  // exact, or the prefix when `prefixOnly`
    bool prefixOnly;
    bool dials;
  };
  Origin resetting([](tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    bhttp::read(socket, buffer, request);
    resetConnection(socket);
  });
  Origin silentClose([](tcp::socket& socket) { closeConnection(socket); });
  asio::io_context io;
  // Binding port 0 yields a free port; closing the acceptor at once leaves it with no listener, so
  // dialling it is refused.
  tcp::acceptor unused(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto closedPort = unused.local_endpoint().port();
  unused.close();
  // The scheme check happens before any dial. "closed before the head" has an empty prefix, so
  // only "vorn-net: " and the closing newline are checked.
  const Case cases[] = {
      {"other scheme", "ftp://127.0.0.1/file", "unsupported URL scheme \"ftp\"", false, false},
      {"no address", std::string("http://") + noAddressHost + "/", noAddressText, false, true},
      {"connection refused", originUri(closedPort), "dial tcp 127.0.0.1:" + std::to_string(closedPort) + ": ", true, true},
      {"reset before the head", originUri(resetting.port()), "reading the response head: ", true, true},
      {"closed before the head", originUri(silentClose.port()), "", true, true},
  };
  for (const auto& c : cases) {
    ProxyUnderTest proxy;
    auto r = fetch(proxy.port(), get(c.uri));
    if (c.prefixOnly) {
      EXPECT_EQ(r.result_int(), 502u) << c.name;
      EXPECT_EQ(r[bhttp::field::content_type], "text/plain; charset=utf-8") << c.name;
      EXPECT_TRUE(r.body().starts_with("vorn-net: " + c.text)) << c.name << ": " << r.body();
      EXPECT_TRUE(r.body().ends_with("\n")) << c.name;
    } else {
      expectErrorReply(r, c.text);
    }
    // Only the rejected scheme is answered without dialling; each other case dials once.
    EXPECT_EQ(proxy.dialled().size(), c.dials ? 1u : 0u) << c.name;
  }
}

TEST(Forwarding, AbortsTheClientWhenTheBodyBreaks) {
  std::promise<void> partArrived;
  Origin origin([&partArrived](tcp::socket& socket) {
    boost::beast::flat_buffer buffer;
    bhttp::request<bhttp::string_body> request;
    bhttp::read(socket, buffer, request);
    // Announces 100000 bytes, sends 1000, then resets.
    asio::write(socket, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'x')));
    // The reset waits until the client has what went before it, which it
    // could otherwise overtake.
    partArrived.get_future().wait_for(20s);
    resetConnection(socket);
  });
  ProxyUnderTest proxy;
  Client client(proxy.port());
  client.send(get(originUri(origin.port())));
  std::string raw;
  std::array<char, 4096> piece;
  // Reads until the 1000 bytes have arrived, then lets the origin reset.
  for (ErrorCode ec; !ec && !raw.ends_with(std::string(1000, 'x'));)
    raw.append(piece.data(), client.socket().read_some(asio::buffer(piece), ec));
  partArrived.set_value();
  raw += client.readToEnd();
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 OK\r\n")) << raw.substr(0, 200);
  EXPECT_TRUE(raw.ends_with(std::string(1000, 'x')));
  // The proxy ends the connection without splicing its error text into a body that has already
  // started.
  EXPECT_EQ(raw.find("vorn-net"), std::string::npos);
}

TEST(Forwarding, DialsInternationalNamesInAsciiForm) {
  SimpleOrigin origin(answerOk());
  ProxyUnderTest proxy;
  std::string port = std::to_string(origin.port());
  // The literal is split because a \x escape takes every following hex digit, and "c" is one.
  auto r = fetch(proxy.port(), get("http://b\xc3\xbc" "cher.test:" + port + "/"));
  EXPECT_EQ(r.body(), "ok");
  // Both the dial and the Host field use the ASCII form of the name.
  EXPECT_EQ(proxy.dialled(), std::vector<std::string>{"xn--bcher-kva.test:" + port});
  EXPECT_EQ(origin.seen().at(0)[bhttp::field::host], "xn--bcher-kva.test:" + port);
}

TEST(Forwarding, SwitchesProtocolsOnlyAsAskedFor) {
  struct Case {
    const char* offered;
    bool switches;
  };
  // The origin switches to the offered protocol; only "websocket" matches what the client asks
  // for.
  for (const Case& c : {Case{"websocket", true}, Case{"h2c", false}}) {
    std::string offered = c.offered;
    // After the 101 the origin echoes every byte until the connection ends.
    Origin origin([offered](tcp::socket& socket) {
      boost::beast::flat_buffer buffer;
      bhttp::request<bhttp::string_body> request;
      bhttp::read(socket, buffer, request);
      asio::write(socket, asio::buffer("HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: " +
                                       offered + "\r\n\r\n"));
      std::array<char, 1024> piece;
      for (;;) {
        ErrorCode ec;
        std::size_t n = socket.read_some(asio::buffer(piece), ec);
        if (ec) return;
        asio::write(socket, asio::buffer(piece.data(), n));
      }
    });
    ProxyUnderTest proxy;
    Client client(proxy.port());
    client.send(get(originUri(origin.port(), "/ws"), "Connection: Upgrade\r\nUpgrade: websocket\r\n"));
    bhttp::response_parser<bhttp::empty_body> parser;
    // On a mismatch the client gets the proxy's 502 error reply instead of the 101.
    if (!c.switches) {
      bhttp::response<bhttp::string_body> refusal;
      bhttp::read(client.socket(), client.buffer(), refusal);
      expectErrorReply(refusal, "origin switched to protocol \"h2c\" when \"websocket\" was asked for");
      continue;
    }
    bhttp::read_header(client.socket(), client.buffer(), parser);
    ASSERT_EQ(parser.get().result_int(), 101u);
    EXPECT_EQ(parser.get()[bhttp::field::upgrade], "websocket");
    // Echoes through the switched connection show that bytes are relayed both ways after the 101.
    for (std::string message : {"ping", "a longer second message"}) {
      client.send(message);
      std::string echoed(message.size(), '\0');
      // asio::read blocks until exactly message.size() bytes arrive.
      asio::read(client.socket(), asio::buffer(echoed));
      EXPECT_EQ(echoed, message);
    }
  }
}

}  // namespace
}  // namespace vorn::http::testing
