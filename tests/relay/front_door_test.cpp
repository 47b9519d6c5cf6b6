// The relay in-process over a tunnel without an engine: the front door,
// the control endpoints, CONNECT to loopback services, the idle watch.
#include "relay/run.hpp"
#include "scripted_paths.hpp"
#include "support/loopback_echo.hpp"
#include "support/raw_http.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

namespace vorn::relay {
namespace {

using testing::basicCredential;
using testing::RawConnection;
using namespace std::chrono_literals;

// "vorn:" plus these 17 bytes makes 22, and 22 mod 3 = 1, so the encoding ends in two padding
// characters that the "without padding" case cuts off; the colon in the middle is what the
// "password with a colon" case leans on, and that case expects acceptance.
const std::string password = "0123:56789abcdefg";  // 17 bytes: its credential ends in "=="

// Ignores the configuration and builds a Tunnel from null parts with no prefixes and no addresses,
// so the relay starts without an engine and the tests here dial only loopback services.
Result<std::shared_ptr<Tunnel>> tunnelWithoutEngine(Config) {
  return std::make_shared<Tunnel>(nullptr, nullptr, nullptr, std::vector<Prefix>{}, std::vector<IpAddress>{});
}

// The default name holds <, & and > next to non-ASCII text so that the status test can check its
// JSON escaping; EXPECT_TRUE is used because gtest's ASSERT macros need a function that returns
// void.
std::unique_ptr<Running> startRelay(std::string name = "office <&> 事務所", const TimeSource& time = steadyTime()) {
  Config config;
  config.Name = std::move(name);
  config.Password = password;
  auto running = Running::Start(config, tunnelWithoutEngine, time);
  EXPECT_TRUE(running) << running.error().text;
  return std::move(*running);
}

// Yields the whole header value, "Basic " followed by the token; the CredentialRules test strips
// those six characters to get the bare token.
std::string good() { return basicCredential("vorn", password); }

TEST(FrontDoor, ChallengesWithoutTouchingTheActivityClock) {
  testing::ManualTime time;
  auto relay = startRelay("office", time);
  // Two seconds pass on the manual clock before any request, so a challenged request that touched
  // the activity clock would bring idle back to zero.
  time.advance(2s);
  RawConnection c(static_cast<int>(relay->Port));
  c.send("GET /__vorn-net/status HTTP/1.1\r\nHost: x\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 407);
  EXPECT_EQ(r->header("proxy-authenticate"), "Basic realm=\"vorn-net\"");
  EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
  EXPECT_EQ(r->body, "vorn-net: proxy authentication required\n");
  EXPECT_EQ(relay->Proxy->Activity().idle(), 2s);
  // A request that passes the door marks it.
  c.send("GET /__vorn-net/status HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + good() + "\r\n\r\n");
  ASSERT_TRUE(c.readResponse());
  EXPECT_EQ(relay->Proxy->Activity().idle(), 0s);
}

TEST(FrontDoor, CredentialRules) {
  auto relay = startRelay();
  // Drops the six characters "Basic " so that cases can rebuild the header with a different scheme
  // word, spacing or padding.
  const std::string token = good().substr(6);
  struct Case {
    const char* what;
    std::string head;
    int status;
  };
  // CONNECT and absolute-URI requests must carry Proxy-Authorization, while origin-form requests
  // to the control path also accept plain Authorization; only the first Proxy-Authorization line
  // counts, and the scheme word, single space, padding and user name must all match exactly.
  const Case cases[] = {
      {"connect with Authorization only", "CONNECT 127.0.0.1:1 HTTP/1.1\r\nAuthorization: " + good() + "\r\n", 407},
      {"absolute URI with Authorization only", "GET http://127.0.0.1:1/ HTTP/1.1\r\nAuthorization: " + good() + "\r\n", 407},
      {"origin form with Authorization only", "GET /__vorn-net/status HTTP/1.1\r\nAuthorization: " + good() + "\r\n", 200},
      {"wrong proxy credential, right Authorization",
       "GET /__vorn-net/status HTTP/1.1\r\nProxy-Authorization: Basic eA==\r\nAuthorization: " + good() + "\r\n", 200},
      {"first of two Proxy-Authorization lines wrong",
       "CONNECT 127.0.0.1:1 HTTP/1.1\r\nProxy-Authorization: Basic eA==\r\nProxy-Authorization: " + good() + "\r\n", 407},
      {"scheme word in lower case", "GET /__vorn-net/status HTTP/1.1\r\nProxy-Authorization: basic " + token + "\r\n", 407},
      {"two spaces", "GET /__vorn-net/status HTTP/1.1\r\nProxy-Authorization: Basic  " + token + "\r\n", 407},
      {"without padding",
       "GET /__vorn-net/status HTTP/1.1\r\nProxy-Authorization: Basic " + token.substr(0, token.size() - 2) + "\r\n", 407},
      {"other user", "GET /__vorn-net/status HTTP/1.1\r\nProxy-Authorization: " + basicCredential("admin", password) + "\r\n",
       407},
      {"password with a colon", "GET /__vorn-net/status HTTP/1.1\r\nProxy-Authorization: " + good() + "\r\n", 200},
  };
  for (const auto& c : cases) {
    // Each case opens a fresh connection, so a refusal that closes one connection cannot spill
    // into the next case.
    RawConnection conn(static_cast<int>(relay->Port));
    conn.send(c.head + "Host: x\r\n\r\n");
    auto r = conn.readResponse();
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what;
  }
}

TEST(ControlEndpoints, StatusAnd404s) {
  auto relay = startRelay();
  struct Case {
    std::string requestLine;
    int status;
  };
  // The query is ignored and a percent-escaped letter still matches, but a trailing slash, a
  // different letter case, HEAD, POST, a lower-case method, the root and stop sent as GET all give
  // 404.
  const Case cases[] = {
      {"GET /__vorn-net/status?x=1", 200},   {"GET /__vorn-net/%73tatus", 200},  {"GET /__vorn-net/status/", 404},
      {"GET /__vorn-net/Status", 404},       {"GET /", 404},                     {"HEAD /__vorn-net/status", 404},
      {"POST /__vorn-net/status", 404},      {"GET /__vorn-net/stop", 404},      {"connect /__vorn-net/status", 404},
  };
  // Sharing one connection also shows that a 404 leaves it open for the next request.
  RawConnection conn(static_cast<int>(relay->Port));  // one kept-alive connection for all
  for (const auto& c : cases) {
    conn.send(c.requestLine + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + good() + "\r\n\r\n");
    const bool head = c.requestLine.starts_with("HEAD");
    // A HEAD reply carries no body, so readResponse is told not to wait for one.
    auto r = conn.readResponse(std::chrono::seconds(10), head);
    ASSERT_TRUE(r) << c.requestLine;
    EXPECT_EQ(r->status, c.status) << c.requestLine;
    if (c.status == 404 && !head) {
      EXPECT_EQ(r->body, "404 page not found\n");
      EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
    }
    if (c.status == 200) {
      EXPECT_EQ(r->header("content-type"), "application/json");
      EXPECT_EQ(r->body, "{\"name\":\"office \\u003c\\u0026\\u003e 事務所\",\"handshake\":0,\"pid\":" +
                             std::to_string(getpid()) + "}\n");
    }
  }
  // None of the requests above, the GET of the stop path included, may have stopped the relay.
  EXPECT_FALSE(relay->Done().closed());
}

TEST(ControlEndpoints, StopEndsWaitIdle) {
  auto relay = startRelay();
  // With an hour's limit WaitIdle could only return early through stop; it runs on its own thread
  // so that this thread can send the request.
  auto waited = std::async(std::launch::async, [&] { relay->WaitIdle(std::chrono::hours(1)); });
  RawConnection conn(static_cast<int>(relay->Port));
  conn.send("POST /__vorn-net/stop HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nProxy-Authorization: " + good() + "\r\n\r\n");
  auto r = conn.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  // Three seconds is far below the hour, so a ready future means the stop request ended the wait.
  EXPECT_EQ(waited.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(relay->Done().closed());
}

// A loopback connection whose server side can take no more bytes: the
// client's receive buffer and the server's send buffer are both full.
struct StuckConnection {
  // Port 0 lets the system pick a free loopback port; the client's receive buffer is shrunk before
  // connecting so that only a small window is offered.
  StuckConnection() : acceptor(io, {boost::asio::ip::address_v4::loopback(), 0}), client(io), server(io) {
    client.open(boost::asio::ip::tcp::v4());
    client.set_option(boost::asio::socket_base::receive_buffer_size(1024));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    server.set_option(boost::asio::socket_base::send_buffer_size(1024));
    const std::string junk(4096, 'j');
    // Sends without blocking until send returns -1, which leaves both buffers full; MSG_NOSIGNAL
    // turns a broken pipe into an error instead of a signal.
    while (::send(server.native_handle(), junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
    }
  }
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor;
  boost::asio::ip::tcp::socket client;
  boost::asio::ip::tcp::socket server;
};

TEST(ControlEndpoints, StopBeginsWhenThe204IsHandedOverNotWhenItIsRead) {
  StuckConnection stuck;
  std::promise<void> stopped;
  // The last argument is the stop callback, which fulfils the promise the test waits on.
  auto server = NewProxy(std::make_shared<Dialer>(*tunnelWithoutEngine({}), 30s), Credential(password),
                          []() -> boost::asio::awaitable<Status> { co_return Status{}; }, [&] { stopped.set_value(); });
  boost::beast::tcp_stream stream(std::move(stuck.server));
  http::ReadBuffer buffer;
  http::RequestParser parser;
  const std::string head =
      "POST /__vorn-net/stop HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nProxy-Authorization: " + good() + "\r\n\r\n";
  boost::system::error_code ec;
  // The request head is parsed here from a string, so ServeHTTP starts with a complete request and
  // never reads from the stuck socket; only its 204 write has to wait.
  parser.put(boost::asio::buffer(head), ec);
  ASSERT_TRUE(!ec && parser.is_done());
  http::Exchange exchange(stream, buffer, parser);
  auto served = boost::asio::co_spawn(stuck.io, server->ServeHTTP(exchange), boost::asio::use_future);
  std::thread loop([&] { stuck.io.run(); });

  // The stop callback fires even though the 204 cannot yet be written.
  EXPECT_EQ(stopped.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(served.wait_for(0s), std::future_status::timeout);  // the 204 still waits for room
  // Closing the client makes the server's pending write fail, so ServeHTTP returns; io.run then
  // runs out of work and the loop thread can be joined.
  stuck.client.close();  // the client leaves without reading: the write ends
  EXPECT_EQ(served.wait_for(10s), std::future_status::ready);
  loop.join();
}

// Each wait moves the manual clock on to the tick instead of sleeping.
class SteppingWait final : public TickWait {
 public:
  explicit SteppingWait(testing::ManualTime& time) : time_(time) {}
  // Returns true only when done is already closed; otherwise it jumps the clock to the tick time
  // and returns false. For example, at now = 3s with the tick at 5s, it advances by 2s.
  bool waitUntil(const DoneSignal& done, std::chrono::nanoseconds at) override {
    if (done.closed()) return true;
    ++waits;
    time_.advance(at - time_.now());
    return false;
  }
  int waits = 0;

 private:
  testing::ManualTime& time_;
};

TEST(Lifecycle, IdleWatchClosesAtTheFirstTickPastTheLimit) {
  struct Case {
    std::chrono::seconds limit;
    int ticks;  // every five seconds of the relay's clock
  };
  // With ticks at 5s, 10s and 15s, limits of 1s and 5s are passed at the first tick, and 12s is
  // passed only at the third, at 15s; with no activity, idle then reads 5s or 15s.
  for (const Case c : {Case{1s, 1}, Case{5s, 1}, Case{12s, 3}}) {
    testing::ManualTime time;
    auto relay = startRelay("office", time);
    SteppingWait wait(time);
    relay->WaitIdle(c.limit, wait);
    EXPECT_TRUE(relay->Done().closed()) << c.limit.count();
    EXPECT_EQ(wait.waits, c.ticks) << c.limit.count();
    EXPECT_EQ(relay->Proxy->Activity().idle(), c.ticks * 5s) << c.limit.count();
    // Closed: the listener no longer serves.
    RawConnection late(static_cast<int>(relay->Port));
    // After closing, either the connection attempt fails or no response comes within 500 ms.
    EXPECT_FALSE(late.connected() && late.readResponse(500ms)) << c.limit.count();
  }
}

TEST(Lifecycle, CloseRunsOnceForConcurrentCallers) {
  auto relay = startRelay();
  std::vector<std::thread> callers;
  // Four threads race to close the relay; the extra call afterwards must return quietly on a relay
  // that is already closed.
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { relay->Close(); });
  for (auto& t : callers) t.join();
  EXPECT_TRUE(relay->Done().closed());
  relay->Close();
}

TEST(Lifecycle, ShortPasswordIsRefusedBeforeTheTunnel) {
  // Both passwords are 15 bytes, the second being five three-byte UTF-8 characters; both must be
  // refused without the tunnel factory being called.
  for (std::string pw : {std::string(15, 'a'), std::string("あいうえお")}) {
    Config config;
    config.Password = pw;
    bool tunnelTried = false;
    auto r = Running::Start(config, [&](Config) -> Result<std::shared_ptr<Tunnel>> {
      tunnelTried = true;
      // Had the check come after the tunnel, this error text would replace the expected one, and
      // tunnelTried would be set.
      return fail("tunnel");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "中継口の合言葉が短すぎます");
    EXPECT_FALSE(tunnelTried);
  }
  Config config;
  // At 18 bytes the password passes, so the factory's own error text comes back unchanged.
  config.Password = "あいうえおか";  // 18 bytes
  auto r = Running::Start(config, [](Config) -> Result<std::shared_ptr<Tunnel>> { return fail("tunnel says no"); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "tunnel says no");
}

TEST(Connect, TunnelsToALoopbackServiceWithEarlyBytesAndHalfClose) {
  testing::LoopbackEcho echo;
  auto relay = startRelay();
  RawConnection c(static_cast<int>(relay->Port));
  // The first bytes travel right behind the head, before the confirmation.
  c.send("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " +
         good() + "\r\n\r\nearly-");
  // 39 is the exact length of the status line plus the blank line, so nothing past the
  // confirmation is read here.
  EXPECT_EQ(c.readExactly(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  c.send("later");
  c.shutdownSend();
  // readToEnd returns only when the relay ends the stream, after the half close has gone through
  // and the echo has sent back both parts in order.
  EXPECT_EQ(c.readToEnd(), "early-later");
}

// This machine's TCP sockets still trying to connect to 127.0.0.1:port.
int connectingTo(std::uint16_t port) {
  // Each row holds a slot, a local address, a remote address and a hex state; the sscanf call
  // skips the first two fields, reads the remote address and counts the rows in state 2, which is
  // SYN_SENT in Linux's numbering.
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  char remote[32];
  const std::string wanted = "0100007F:" + [&] {
    char hex[8];
    std::snprintf(hex, sizeof hex, "%04X", port);
    return std::string(hex);
  }();
  int count = 0;
  while (std::getline(table, line)) {
    unsigned state = 0;
    if (std::sscanf(line.c_str(), "%*s %*s %31s %x", remote, &state) == 2 && remote == wanted && state == 2) ++count;
  }
  return count;
}

// Polls until `done` holds or the time is up; true when it held.
template <class Condition>
bool within(std::chrono::milliseconds limit, Condition done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the clock, so a condition that already holds returns true even
  // with a zero limit; otherwise it polls every 10 ms.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(Connect, TheDialEndsWhenItsClientLeaves) {
  // A listener whose accept queue one connection fills: Linux drops the
  // SYNs of any further one, which then keeps trying for its whole limit.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor full(io, {boost::asio::ip::address_v4::loopback(), 0});
  full.listen(0);
  boost::asio::ip::tcp::socket queued(io);
  queued.connect(full.local_endpoint());
  const std::uint16_t port = full.local_endpoint().port();

  auto relay = startRelay();
  // Runs once with a client that sends nothing after the head and once with bytes waiting behind
  // it, since either could keep the dial alive.
  for (const bool earlyBytes : {false, true}) {
    auto client = std::make_unique<RawConnection>(static_cast<int>(relay->Port));
    client->send("CONNECT 127.0.0.1:" + std::to_string(port) + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " +
                 good() + "\r\n\r\n");
    // Exactly one socket in SYN_SENT to that port means the relay's dial has begun and is stuck on
    // the full queue.
    ASSERT_TRUE(within(10s, [&] { return connectingTo(port) == 1; })) << earlyBytes;
    if (earlyBytes) client->send("bytes for the target, then gone");
    // Destroying the RawConnection closes the client's socket while the dial is still pending.
    client.reset();
    // The dial's socket must go well before any connect limit, which shows that the relay abandons
    // the dial once its client leaves.
    EXPECT_TRUE(within(10s, [&] { return connectingTo(port) == 0; })) << earlyBytes;
  }
}

TEST(Connect, DialFailuresAre502WithTheDialerText) {
  auto relay = startRelay();
  struct Case {
    std::string target;
    std::string bodyStart;
  };
  // A target without a port fails to parse; port 1 on loopback is expected to refuse, and only the
  // start of that body is checked because the system's error text follows.
  const Case cases[] = {
      {"127.0.0.1", "vorn-net: address 127.0.0.1: missing port in address"},
      {"127.0.0.1:1", "vorn-net: dial tcp 127.0.0.1:1: "},
  };
  for (const auto& c : cases) {
    RawConnection conn(static_cast<int>(relay->Port));
    conn.send("CONNECT " + c.target + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + good() + "\r\n\r\n");
    auto r = conn.readResponse();
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, 502) << c.target;
    EXPECT_TRUE(r->body.starts_with(c.bodyStart)) << r->body;
    EXPECT_TRUE(r->body.ends_with("\n"));
  }
}

TEST(Connect, AFailedDialEndsTheConnectionWithoutReadingTheTunnelBytesAsARequest) {
  auto relay = startRelay();
  RawConnection c(static_cast<int>(relay->Port));
  // Bytes behind the head are the tunnel's, however much they look like a
  // request of their own.
  c.send("CONNECT 127.0.0.1:1 HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + good() +
         "\r\n\r\nGET /__vorn-net/status HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + good() + "\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  // After the failed dial the connection is closed, and the empty read shows that the appended GET
  // never got a second response.
  EXPECT_EQ(r->header("connection"), "close");
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_EQ(c.readToEnd(), "");
}

TEST(Connect, TheCredentialIsNotKeptForTheTunnelsLife) {
  testing::LoopbackEcho echo;
  // The tunnel is built directly so the proxy can be served from a loop the test controls and
  // whose exchanges it can inspect.
  auto tunnel = std::make_shared<Tunnel>(nullptr, nullptr, nullptr, std::vector<Prefix>{}, std::vector<IpAddress>{});
  auto proxy = NewProxy(std::make_shared<Dialer>(tunnel, 30s), Credential(password),
                        []() -> boost::asio::awaitable<Status> { co_return Status{}; }, [] {});
  boost::asio::io_context io;
  http::Exchange* tunnelling = nullptr;
  auto loop = std::make_shared<http::ServerLoop>(io, [&](http::Exchange& ex) {
    // The pointer stays valid while the tunnel lasts; it is read later only on the loop's own
    // thread.
    tunnelling = &ex;
    return proxy->ServeHTTP(ex);
  });
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  const int port = acceptor.local_endpoint().port();
  loop->Serve(std::move(acceptor));
  std::thread runner([&] { io.run(); });

  RawConnection c(port);
  c.send("CONNECT 127.0.0.1:" + std::to_string(echo.port()) + " HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " +
         good() + "\r\n\r\n");
  EXPECT_EQ(c.readExactly(39), "HTTP/1.1 200 Connection Established\r\n\r\n");
  c.send("ping");
  EXPECT_EQ(c.readExactly(4), "ping");
  // The request's fields live as long as the tunnel; the credential in them
  // must already be gone (and so wiped).
  std::promise<std::size_t> credentials;
  // Posting onto io makes the read happen on the loop thread instead of racing the coroutine that
  // owns the exchange.
  boost::asio::post(io, [&] {
    credentials.set_value(tunnelling->request().count(boost::beast::http::field::proxy_authorization));
  });
  EXPECT_EQ(credentials.get_future().get(), 0u);
  // Half-closing ends the tunnel, and the echo's side closes with nothing more to send.
  c.shutdownSend();
  EXPECT_EQ(c.readToEnd(), "");
  // The loop is stopped and its thread joined before Release, so no handler runs while the loop is
  // being released.
  io.stop();
  runner.join();
  loop->Release();
}

TEST(Connect, TheDialHasThirtySecondsOnTheProxysClock) {
  testing::ManualTime time;
  auto paths = std::make_shared<testing::ScriptedPaths>();
  // The script resolves the name inside the tunnel, so calls[0] is the tunnel lookup and calls[1]
  // is the dial.
  paths->tunnelNames["inside.example"] = {*IpAddress::parse("10.9.0.5")};
  // The Dialer is given 10s, yet the dial deadline comes out 30s after now on the proxy's clock,
  // which never moves in this test.
  auto proxy = NewProxy(std::make_shared<Dialer>(paths, 10s, time), Credential(password),
                        []() -> boost::asio::awaitable<Status> { co_return Status{}; }, [] {}, time);
  boost::asio::io_context io;
  auto loop = std::make_shared<http::ServerLoop>(io, [proxy](http::Exchange& ex) { return proxy->ServeHTTP(ex); });
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::address_v4::loopback(), 0});
  const int port = acceptor.local_endpoint().port();
  loop->Serve(std::move(acceptor));
  std::thread runner([&] { io.run(); });

  RawConnection c(port);
  c.send("CONNECT inside.example:443 HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + good() + "\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  EXPECT_EQ(r->body, "vorn-net: the script refuses 10.9.0.5\n");
  const auto calls = paths->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].path, "tunnel dial");
  EXPECT_EQ(calls[1].target, "10.9.0.5:443");
  EXPECT_EQ(calls[1].deadline, timePointOf(time) + 30s);
  io.stop();
  runner.join();
  loop->Release();
}

TEST(Forwarding, AbsoluteUriForTheControlPathIsForwardedNotAnswered) {
  auto relay = startRelay();
  RawConnection c(static_cast<int>(relay->Port));
  // The absolute URI names the relay itself, so the request is forwarded rather than answered as a
  // control request.
  const std::string self = "127.0.0.1:" + std::to_string(relay->Port);
  c.send("GET http://" + self + "/__vorn-net/status HTTP/1.1\r\nHost: " + self + "\r\nProxy-Authorization: " + good() +
         "\r\n\r\n");
  auto r = c.readResponse();
  ASSERT_TRUE(r);
  // The forwarded copy reaches the relay again without its credential.
  EXPECT_EQ(r->status, 407);
  EXPECT_EQ(r->body, "vorn-net: proxy authentication required\n");
}

TEST(HttpServer, MalformedHeadsDoNotDisturbOtherConnections) {
  auto relay = startRelay();
  RawConnection steady(static_cast<int>(relay->Port));
  const std::string status = "GET /__vorn-net/status HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + good() + "\r\n\r\n";
  struct Case {
    std::string bytes;
    int status;
  };
  // An oversized head gives 431, and 65,533 bytes is still accepted, reaching the credential check
  // as a 407; a Transfer-Encoding that is not exactly chunked leaves the body length unknown, so
  // it gives 400.
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400},
      {"GET / HTTP/9.9\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: " + std::string(1100 * 1024, 'a') + "\r\n\r\n", 431},
      // Beast cannot store a field name or value of 65,534 bytes or more.
      {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(65534, 'a') + "\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: x\r\n" + std::string(65534, 'a') + ": v\r\n\r\n", 431},
      {"GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(65533, 'a') + "\r\n\r\n", 407},
      // A body whose length is unknown is not taken for the next request.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\n\r\n0\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawConnection bad(static_cast<int>(relay->Port));
    bad.send(c.bytes);
    auto r = bad.readResponse();
    ASSERT_TRUE(r) << c.bytes.substr(0, 30);
    EXPECT_EQ(r->status, c.status) << c.bytes.substr(0, 30);
    // A 407 may keep its connection open, but every malformed head must close it.
    if (c.status != 407) {
      EXPECT_TRUE(bad.closedByPeer());
    }
    // After each bad connection the steady one must still get its 200.
    steady.send(status);
    auto ok = steady.readResponse();
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
  }
}

}  // namespace
}  // namespace vorn::relay
