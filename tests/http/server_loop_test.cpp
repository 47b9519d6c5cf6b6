// The server loop on its own: the read-header timeout, HEAD answers, a full
// descriptor table (room made by closing idle clients that never
// authenticated, and none closed when all did), and a graceful shutdown that
// waits for requests in progress up to its deadline and leaves taken-over
// connections alone.
#include "http/server_loop.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace vorn::http {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class ServerFixture {
 public:
  ServerFixture(Handler handler, ServerLoopOptions options)
      : server_(std::make_shared<ServerLoop>(io_, std::move(handler), options)) {
    asio::ip::tcp::acceptor acceptor(io_, {asio::ip::address_v4::loopback(), 0});
    port_ = acceptor.local_endpoint().port();
    server_->Serve(std::move(acceptor));
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServerFixture() {
    io_.stop();
    thread_.join();
  }
  ServerLoop& server() { return *server_; }

  int connect() const {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    connectTo(fd);
    return fd;
  }
  int connectTo(int fd) const {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }

 private:
  asio::io_context io_;
  std::shared_ptr<ServerLoop> server_;
  int port_ = 0;
  std::thread thread_;
};

// Reads until the peer closes or the timeout passes; returns what came.
std::string readAll(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out + "<closed>";
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Handler hello() {
  return [](Exchange& ex) -> asio::awaitable<void> {
    Response r{beast::http::status::ok, 11};
    r.body() = "hello";
    co_await ex.respond(std::move(r));
  };
}

// Answers a request carrying "Authorization: good" with "hello" and marks
// the connection authenticated; any other request gets a 407.
Handler guarded() {
  return [](Exchange& ex) -> asio::awaitable<void> {
    if (ex.request()["Authorization"] != "good") {
      co_await ex.respond(Response{beast::http::status::proxy_authentication_required, 11});
      co_return;
    }
    ex.markAuthenticated();
    Response r{beast::http::status::ok, 11};
    r.body() = "hello";
    co_await ex.respond(std::move(r));
  };
}

const std::string refused = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
const std::string authenticated = "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: good\r\n\r\n";

// Sends one request on a kept-alive connection and reads its whole answer.
std::string exchange(int fd, const std::string& request) {
  if (write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size())) return "<write failed>";
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Both answers are short and carry a Content-Length; the head's end and
  // the length's worth of body make a whole one.
  for (;;) {
    const auto end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto at = out.find("Content-Length: ");
      const std::size_t length = at == std::string::npos ? 0 : std::stoul(out.substr(at + 16));
      if (out.size() >= end + 4 + length) return out;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return out + "<timeout>";
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return out + "<closed>";
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// True once the server has closed the connection; false if it stays open for `wait`.
bool closedByServer(int fd, std::chrono::milliseconds wait) { return readAll(fd, wait) == "<closed>"; }

// Head timers on a manual clock: an armed one fires, on its connection's
// executor, once the test has moved the clock past it.
class ManualHeadTimers {
 public:
  HeadTimers factory() {
    return [this](asio::any_io_executor executor) { return std::make_unique<Timer>(*this, std::move(executor)); };
  }
  // True once `count` timers are armed at the same time.
  bool armed(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return armedCount() == count; });
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mu_);
    now_ += by;
    for (const auto& state : states_) {
      if (!state->due || *state->due > now_) continue;
      state->due.reset();
      asio::post(state->executor, [this, state, generation = state->generation, expire = state->expire] {
        {
          std::lock_guard inner(mu_);
          if (state->generation != generation) return;  // disarmed or armed again meanwhile
        }
        expire();
      });
    }
  }

 private:
  struct State {
    asio::any_io_executor executor;
    int generation = 0;
    std::optional<std::chrono::nanoseconds> due;
    std::function<void()> expire;
  };

  class Timer final : public HeadTimer {
   public:
    Timer(ManualHeadTimers& timers, asio::any_io_executor executor)
        : timers_(timers), state_(std::make_shared<State>()) {
      state_->executor = std::move(executor);
      std::lock_guard lock(timers_.mu_);
      timers_.states_.push_back(state_);
    }
    // Lets go of the executor too, which must not outlive its context.
    ~Timer() override {
      std::lock_guard lock(timers_.mu_);
      ++state_->generation;
      state_->due.reset();
      state_->executor = {};
      std::erase(timers_.states_, state_);
      timers_.changed_.notify_all();
    }
    void arm(std::chrono::nanoseconds after, std::function<void()> expire) override {
      std::lock_guard lock(timers_.mu_);
      ++state_->generation;
      state_->due = timers_.now_ + after;
      state_->expire = std::move(expire);
      timers_.changed_.notify_all();
    }
    void disarm() override {
      std::lock_guard lock(timers_.mu_);
      ++state_->generation;
      state_->due.reset();
      timers_.changed_.notify_all();
    }

   private:
    ManualHeadTimers& timers_;
    std::shared_ptr<State> state_;
  };

  std::size_t armedCount() const {
    std::size_t n = 0;
    for (const auto& state : states_) n += state->due.has_value();
    return n;
  }

  std::mutex mu_;  // guards the fields below and every State
  std::condition_variable changed_;
  std::chrono::nanoseconds now_{0};
  std::vector<std::shared_ptr<State>> states_;
};

// Reads until the text ends with `end` or the connection closes.
std::string readUntil(int fd, std::string_view end) {
  std::string out;
  char c;
  while (!out.ends_with(end) && read(fd, &c, 1) == 1) out += c;
  return out;
}

TEST(HttpServerLoop, HeadTimeoutOnlyWhileAHeadIsArriving) {
  ManualHeadTimers timers;
  ServerFixture f(hello(), ServerLoopOptions{.readHeaderTimeout = 300ms, .headTimers = timers.factory()});
  int slow = f.connect();
  ASSERT_EQ(write(slow, "GET / HTTP/1.1\r\n", 16), 16);
  ASSERT_TRUE(timers.armed(1, 5s));
  timers.advance(299ms);
  EXPECT_TRUE(timers.armed(1, 0ms));  // not yet
  timers.advance(1ms);
  EXPECT_EQ(readAll(slow, 5000ms), "<closed>");  // the head never completed
  close(slow);

  int kept = f.connect();
  EXPECT_NE(exchange(kept, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").find("hello"), std::string::npos);
  // Idle between requests has no limit: no clock runs, and a request after
  // any time still works.
  EXPECT_TRUE(timers.armed(0, 5s));
  timers.advance(1h);
  const std::string head = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(write(kept, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  const std::string answer = readUntil(kept, "\r\n\r\n");
  // The HEAD answer has the length but no body: the next answer follows at once.
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_NE(answer.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_TRUE(exchange(kept, "GET / HTTP/1.1\r\nHost: x\r\n\r\n").starts_with("HTTP/1.1 200 OK\r\n"));
  close(kept);
}

// Fills this process's descriptor table under a lowered soft limit, so the
// next accept fails for lack of descriptors; undone when it goes.
class FullTable {
 public:
  FullTable() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
    setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = dup(STDIN_FILENO)) >= 0;) fillers_.push_back(fd);
    full_ = errno == EMFILE && !fillers_.empty();
  }
  ~FullTable() {
    for (int fd : fillers_) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved_);
  }
  bool full() const { return full_; }
  void freeOne() {
    close(fillers_.back());
    fillers_.pop_back();
  }

 private:
  rlimit saved_{};
  std::vector<int> fillers_;
  bool full_ = false;
};

std::chrono::microseconds cpuTime() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto micros = [](const timeval& t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
  return micros(u.ru_utime) + micros(u.ru_stime);
}

TEST(HttpServerLoop, AFullDescriptorTableNeitherSpinsNorStopsServing) {
  ServerFixture f(guarded(), {});
  // Every idle client has authenticated, so none may be closed to make room.
  const int kept = f.connect();
  ASSERT_NE(exchange(kept, refused).find(" 407 "), std::string::npos);
  ASSERT_NE(exchange(kept, authenticated).find("hello"), std::string::npos);
  // The client's own descriptor is taken before the table fills; its connect
  // needs none.
  const int waiting = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(waiting, 0);
  {
    FullTable table;
    ASSERT_TRUE(table.full());
    ASSERT_EQ(f.connectTo(waiting), 0);

    // The listener is readable all along while accept fails: the loop must
    // wait between attempts, not spin on a core.
    const auto wallBegan = std::chrono::steady_clock::now();
    const auto cpuBegan = cpuTime();
    std::this_thread::sleep_for(2s);
    const auto cpu = cpuTime() - cpuBegan;
    const auto wall = std::chrono::steady_clock::now() - wallBegan;
    EXPECT_LT(cpu, wall * 3 / 10) << "CPU " << cpu.count() << " us over " << wall.count() << " ns";
    EXPECT_NE(exchange(kept, authenticated).find("hello"), std::string::npos) << "an authenticated client was cut";

    table.freeOne();
    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nAuthorization: good\r\nConnection: close\r\n\r\n";
    ASSERT_GT(write(waiting, request.data(), request.size()), 0);
    EXPECT_NE(readAll(waiting, 5000ms).find("hello"), std::string::npos);
  }
  close(waiting);
  close(kept);
}

TEST(HttpServerLoop, AtTheFileLimitTheLongestIdleClientThatNeverAuthenticatedMakesRoom) {
  ServerFixture f(guarded(), {});
  // Each step waits for its answer, so the server saw them in this order.
  const int refusedFirst = f.connect();
  ASSERT_NE(exchange(refusedFirst, refused).find(" 407 "), std::string::npos);
  const int proven = f.connect();
  ASSERT_NE(exchange(proven, authenticated).find("hello"), std::string::npos);
  const int silent = f.connect();  // never sends a byte
  const int refusedLast = f.connect();
  ASSERT_NE(exchange(refusedLast, refused).find(" 407 "), std::string::npos);
  const int provenLater = f.connect();  // refused first, then authenticated
  ASSERT_NE(exchange(provenLater, refused).find(" 407 "), std::string::npos);
  ASSERT_NE(exchange(provenLater, authenticated).find("hello"), std::string::npos);

  // Each new client is itself refused and stays, joining the end of the line.
  struct Step {
    int newcomer;
    int closed;
  };
  const Step steps[] = {
      {socket(AF_INET, SOCK_STREAM, 0), refusedFirst},
      {socket(AF_INET, SOCK_STREAM, 0), silent},
      {socket(AF_INET, SOCK_STREAM, 0), refusedLast},
  };
  {
    FullTable table;
    ASSERT_TRUE(table.full());
    for (const Step& step : steps) {
      ASSERT_GE(step.newcomer, 0);
      ASSERT_EQ(f.connectTo(step.newcomer), 0);
      // Served while the table stays full: nobody left on their own.
      EXPECT_NE(exchange(step.newcomer, refused).find(" 407 "), std::string::npos);
      EXPECT_TRUE(closedByServer(step.closed, 5000ms));
    }
    for (int fd : {proven, provenLater}) {
      EXPECT_NE(exchange(fd, authenticated).find("hello"), std::string::npos) << "an authenticated client was cut";
    }
  }
  for (const Step& step : steps) EXPECT_FALSE(closedByServer(step.newcomer, 0ms));
  for (int fd : {refusedFirst, proven, silent, refusedLast, provenLater}) close(fd);
  for (const Step& step : steps) close(step.newcomer);
}

TEST(HttpServerLoop, ShutdownWaitsForRequestsInProgressUpToTheDeadline) {
  std::atomic<bool> finished = false;
  std::promise<void> started;
  ServerFixture f(
      [&](Exchange& ex) -> asio::awaitable<void> {
        started.set_value();
        asio::steady_timer wait(co_await asio::this_coro::executor, 500ms);
        co_await wait.async_wait(asio::use_awaitable);
        finished = true;
        co_await ex.respond(Response{beast::http::status::no_content, 11});
      },
      {});
  int idle = f.connect();
  int busy = f.connect();
  ASSERT_GT(write(busy, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27), 0);
  ASSERT_EQ(started.get_future().wait_for(10s), std::future_status::ready);
  auto began = std::chrono::steady_clock::now();
  f.server().Shutdown(began + 2s);
  EXPECT_TRUE(finished);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1500ms);
  EXPECT_EQ(readAll(idle, 500ms), "<closed>");
  EXPECT_TRUE(readAll(busy, 500ms).starts_with("HTTP/1.1 204"));
  close(idle);
  close(busy);
}

TEST(HttpServerLoop, ShutdownNeitherWaitsForNorClosesTakenOverConnections) {
  ServerFixture f(
      [](Exchange& ex) -> asio::awaitable<void> {
        auto taken = ex.hijack();
        if (!taken) co_return;
        // Echoes until the client ends, long after any shutdown deadline.
        ErrorCode ec;
        co_await asio::async_write(taken->conn, asio::buffer(std::string_view("taken\n")),
                                   asio::redirect_error(asio::use_awaitable, ec));
        char piece[256];
        while (!ec) {
          const std::size_t n = co_await taken->conn.async_read_some(asio::buffer(piece),
                                                                      asio::redirect_error(asio::use_awaitable, ec));
          if (!ec) co_await asio::async_write(taken->conn, asio::buffer(piece, n), asio::redirect_error(asio::use_awaitable, ec));
        }
        taken->conn.close();
      },
      {});
  int tunnel = f.connect();
  ASSERT_GT(write(tunnel, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 27), 0);
  ASSERT_EQ(readAll(tunnel, 300ms), "taken\n");

  auto began = std::chrono::steady_clock::now();
  f.server().Shutdown(began + 2s);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);  // far from the deadline
  ASSERT_EQ(write(tunnel, "ping", 4), 4);
  EXPECT_EQ(readAll(tunnel, 300ms), "ping");
  close(tunnel);
}

TEST(HttpServerLoop, AThrowingHandlerEndsItsConnectionOnly) {
  ServerFixture f(
      [](Exchange& ex) -> asio::awaitable<void> {
        if (ex.request().target() == "/throw") throw std::length_error("field value too large");
        Response r{beast::http::status::ok, 11};
        r.body() = "hello";
        co_await ex.respond(std::move(r));
      },
      {});
  int thrower = f.connect();
  ASSERT_GT(write(thrower, "GET /throw HTTP/1.1\r\nHost: x\r\n\r\n", 32), 0);
  EXPECT_EQ(readAll(thrower, 5000ms), "<closed>");
  close(thrower);
  int other = f.connect();
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ASSERT_GT(write(other, request.data(), request.size()), 0);
  EXPECT_NE(readAll(other, 5000ms).find("hello"), std::string::npos);
  close(other);
}

}  // namespace
}  // namespace vorn::http
