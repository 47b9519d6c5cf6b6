// Resolution rules of the split dialler that need no tunnel.
#include "relay/dialer.hpp"
#include "relay/tunnel.hpp"
#include "scripted_paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn::relay {
namespace {

// Runs each operation to completion on one event loop, which has to outlive
// the connections the operations return: their sockets deregister from it
// when they close.
class Loop {
 public:
  // Restarting is needed because run returns once out of work and leaves the context stopped, so
  // later calls would return at once; f.get() then yields the coroutine's value or rethrows its
  // exception.
  template <class T>
  T run(boost::asio::awaitable<T> op) {
    auto f = boost::asio::co_spawn(io_, std::move(op), boost::asio::use_future);
    io_.restart();
    io_.run();
    return f.get();
  }

 private:
  boost::asio::io_context io_;
};

TEST(Dialer, LiteralsBypassTheCacheAndNamesShareOneEntry) {
  Loop loop;
  auto tunnel = std::make_shared<Tunnel>(nullptr, nullptr, nullptr, std::vector<Prefix>{}, std::vector<IpAddress>{});
  Dialer dialer(tunnel, std::chrono::seconds(30));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Bracketed literals come back as their address without the brackets.
  EXPECT_EQ((*loop.run(dialer.resolve(deadline, "[::1]")))->at(0).toString(), "::1");
  EXPECT_EQ((*loop.run(dialer.resolve(deadline, "[10.0.0.5]")))->at(0).toString(), "10.0.0.5");
  auto lower = loop.run(dialer.resolve(deadline, "localhost"));
  auto upper = loop.run(dialer.resolve(deadline, "LocalHost"));
  ASSERT_TRUE(lower && upper);
  // Equal raw pointers show that LocalHost and localhost hit one cache entry.
  EXPECT_EQ(lower->get(), upper->get());  // the same stored list, not a copy
  EXPECT_FALSE(loop.run(dialer.resolve(deadline, "")));
}

// Names the system lookup was asked for; each answers with an address of
// its own, in the order first asked.
class RecordingLookup {
 public:
  HostLookup function() const {
    // The lambda holds its own share of the state, so it stays valid wherever the dialler keeps
    // it; the lock serialises calls that may come from other threads.
    return [asked = asked_](const std::string& host) -> Result<std::vector<IpAddress>> {
      std::lock_guard lock(asked->mu);
      asked->names.push_back(host);
      return std::vector<IpAddress>{IpAddress::v4({10, 0, 0, static_cast<std::uint8_t>(asked->names.size())})};
    };
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(asked_->mu);
    return asked_->names;
  }

 private:
  struct Asked {
    std::mutex mu;
    std::vector<std::string> names;
  };
  std::shared_ptr<Asked> asked_ = std::make_shared<Asked>();
};

TEST(Dialer, EqualNamesShareOneEntryAndAreLookedUpAsALabels) {
  Loop loop;
  auto tunnel = std::make_shared<Tunnel>(nullptr, nullptr, nullptr, std::vector<Prefix>{}, std::vector<IpAddress>{});
  RecordingLookup lookup;
  Dialer dialer(tunnel, std::chrono::seconds(30), lookup.function());
  struct Case {
    std::string host;
    std::string address;  // empty: refused with the error below
    std::string error;
  };
  const Case cases[] = {
      {"example.com", "10.0.0.1", ""},
      {"EXAMPLE.Com", "10.0.0.1", ""},
      {"münchen.example", "10.0.0.2", ""},
      {"MÜNCHEN.EXAMPLE", "10.0.0.2", ""},  // capitals beyond ASCII
      {"xn--mnchen-3ya.example", "10.0.0.2", ""},
      {"XN--MNCHEN-3YA.example", "10.0.0.2", ""},
      {"Straße.example", "10.0.0.3", ""},  // nontransitional: ß stays itself
      {"strasse.example", "10.0.0.4", ""},
      {"\xff.example", "", "lookup \xff.example: no such host"},  // not UTF-8
      {"a\u200db.example", "", "lookup a\u200db.example: no such host"},  // a joiner where none may be
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (const auto& c : cases) {
    auto resolved = loop.run(dialer.resolve(deadline, c.host));
    // An empty expected address marks a name refused before any lookup, as the four recorded names
    // at the end show.
    if (c.address.empty()) {
      ASSERT_FALSE(resolved) << c.host;
      EXPECT_EQ(resolved.error().text, c.error);
    } else {
      ASSERT_TRUE(resolved) << c.host << ": " << resolved.error().text;
      EXPECT_EQ((*resolved)->at(0).toString(), c.address) << c.host;
    }
  }
  // Only A-label forms reach the lookup, each once.
  EXPECT_EQ(lookup.names(), (std::vector<std::string>{"example.com", "xn--mnchen-3ya.example", "xn--strae-oqa.example",
                                                       "strasse.example"}));
}

// A loopback listener: open, closed again, or with a full accept queue, which
// makes Linux drop the SYNs of further connections.
class Listener {
 public:
  explicit Listener(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // Zeroed, so the port is 0 and the kernel picks a free one, which getsockname then reads back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), size), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Sets the descriptor to -1 so the destructor does not close the same number again.
  void close() { ::close(fd_), fd_ = -1; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

TEST(Dialer, DirectDialsConnectOrFailWithTheSystemsReason) {
  Loop loop;
  auto tunnel = std::make_shared<Tunnel>(nullptr, nullptr, nullptr, std::vector<Prefix>{}, std::vector<IpAddress>{});
  // The 300 ms here is what the full-queue case below waits before timing out, well inside the
  // caller's 5 s.
  Dialer dialer(tunnel, std::chrono::milliseconds(300));
  auto dial = [&](const std::string& address) {
    return loop.run(dialer.DialContext(std::chrono::steady_clock::now() + std::chrono::seconds(5), "tcp", address));
  };

  Listener open(16);
  EXPECT_TRUE(dial(open.address()));

  Listener closed(16);
  // Closing frees the port, so a dial to it is refused.
  closed.close();
  auto refused = dial(closed.address());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "dial tcp " + closed.address() + ": Connection refused");

  // Backlog 0: the first connection below fills the queue, the kernel then drops the second one's
  // SYNs, and that dial can only end by timing out.
  Listener full(0);
  auto queued = dial(full.address());  // fills the queue; never accepted
  ASSERT_TRUE(queued);
  const auto start = std::chrono::steady_clock::now();
  auto silent = dial(full.address());
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().text, "dial tcp " + full.address() + ": i/o timeout");
  // The wait lasts at least the dialler's 300 ms limit.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
}

// A system lookup that knows one name, answers for it only once the test
// lets it, and counts its calls; other names are unknown at once.
class HeldLookup {
 public:
  HostLookup function() const {
    // Each call counts itself under the lock; names other than held.example fail at once, while
    // held.example blocks until release() opens the gate.
    return [state = state_](const std::string& host) -> Result<std::vector<IpAddress>> {
      std::unique_lock lock(state->mu);
      ++state->calls;
      if (host != "held.example") return fail("no such host");
      // Waiting releases the mutex, so release() and calls() can still take it while a lookup is
      // held.
      state->cv.wait(lock, [&] { return state->open; });
      return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
    };
  }
  void release() {
    std::lock_guard lock(state_->mu);
    state_->open = true;
    // notify_all wakes every held lookup, including one left behind by a destroyed loop.
    state_->cv.notify_all();
  }
  int calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    int calls = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

TEST(Dialer, ASystemLookupThatNeverAnswersEndsAtTheDialsLimit) {
  auto tunnel = std::make_shared<Tunnel>(nullptr, nullptr, nullptr, std::vector<Prefix>{}, std::vector<IpAddress>{});
  HeldLookup held;
  {
    Loop loop;
    Dialer dialer(tunnel, std::chrono::seconds(30), held.function());
    const auto start = std::chrono::steady_clock::now();
    // The deadline is 300 ms away and the lookup never answers, so the dial must end on the
    // deadline with an i/o timeout.
    auto stuck = loop.run(dialer.DialContext(start + std::chrono::milliseconds(300), "tcp", "held.example:80"));
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().text, "lookup held.example: i/o timeout");
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // The upper bound keeps the dial's end near its deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));

    // Answered while the earlier lookup is still blocked, with the lookup's own error text.
    auto unknown = loop.run(dialer.DialContext(start + std::chrono::seconds(5), "tcp", "nowhere.example:80"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text, "lookup nowhere.example: no such host");
    // Leaving the scope stops and destroys the event loop with the held
    // worker still inside its lookup: nothing waits for it.
  }
  // Releasing also lets the orphaned lookup from the first dial return.
  held.release();
  Loop loop;
  // A fresh dialler has no cache entry, so held.example is looked up again.
  Dialer dialer(tunnel, std::chrono::seconds(30), held.function());
  auto answered = loop.run(dialer.resolve(std::chrono::steady_clock::now() + std::chrono::seconds(5), "held.example"));
  ASSERT_TRUE(answered) << answered.error().text;
  EXPECT_EQ((*answered)->at(0).toString(), "127.0.0.1");
  // Three calls: the stuck held.example lookup, nowhere.example, and this second held.example
  // lookup.
  EXPECT_EQ(held.calls(), 3);
}

TEST(Dialer, PortsByNumberAndServiceName) {
  EXPECT_EQ(*tcpPort("443"), 443);
  EXPECT_EQ(*tcpPort("https"), 443);
  // 65536 is one past the largest port and is refused, as is an unknown service name.
  EXPECT_FALSE(tcpPort("65536"));
  EXPECT_FALSE(tcpPort("no-such-service"));
}

using testing::ManualTime;
using testing::ScriptedPaths;
using namespace std::chrono_literals;

TEST(Dialer, ANameIsKeptForOneMinuteOnTheDiallersClock) {
  Loop loop;
  ManualTime time;
  auto paths = std::make_shared<ScriptedPaths>();
  paths->hostNames["kept.example"] = {*IpAddress::parse("192.0.2.7")};
  Dialer dialer(paths, 30s, time);
  struct Step {
    std::chrono::milliseconds after;  // the clock moves on this much, then the name is resolved
    int lookups;                      // host lookups made so far
  };
  // Clock times 0, 59.999 s, 60 s, 90 s and 120 s: the first lookup serves until just before 60 s,
  // a second starts at 60 s and still serves at 90 s, and a third is needed at 120 s, so an entry
  // lasts exactly one minute from its lookup.
  const Step steps[] = {{0ms, 1}, {59'999ms, 1}, {1ms, 2}, {30s, 2}, {30s, 3}};
  for (const auto& step : steps) {
    time.advance(step.after);
    auto answer = loop.run(dialer.resolve(noDeadline, "Kept.Example"));
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ((*answer)->at(0).toString(), "192.0.2.7");
    EXPECT_EQ(paths->count("host lookup"), step.lookups) << step.after.count();
  }
}

TEST(Dialer, TheCacheKeepsAboutTheLastMinutesNamesNotEveryName) {
  Loop loop;
  ManualTime time;
  auto paths = std::make_shared<ScriptedPaths>();
  const auto address = *IpAddress::parse("192.0.2.7");
  constexpr int minutes = 10, perMinute = 100;
  // A thousand distinct names all resolve to one address, so only the lookup count and the cache
  // size tell them apart.
  for (int i = 0; i < minutes * perMinute; ++i) paths->hostNames["n" + std::to_string(i) + ".example"] = {address};
  Dialer dialer(paths, 30s, time);
  for (int i = 0; i < minutes * perMinute; ++i) {
    // Each block of 100 names starts a new minute, so the block before has just reached its
    // expiry.
    if (i % perMinute == 0) time.advance(60s);
    ASSERT_TRUE(loop.run(dialer.resolve(noDeadline, "n" + std::to_string(i) + ".example")));
  }
  EXPECT_EQ(paths->count("host lookup"), minutes * perMinute);
  // A thousand names were asked for; at most the expired ones of the last
  // few minutes are still waiting to be dropped.
  EXPECT_LE(dialer.CachedNames(), 256u);
  // A name still inside its minute answers from the cache.
  ASSERT_TRUE(loop.run(dialer.resolve(noDeadline, "n" + std::to_string(minutes * perMinute - 1) + ".example")));
  // The count stays at 1000, so the last name, looked up in the current minute, was still cached.
  EXPECT_EQ(paths->count("host lookup"), minutes * perMinute);
}

TEST(Dialer, EachPathGetsItsOwnLimitOrTheCallersEarlierOne) {
  Loop loop;
  ManualTime time;
  auto paths = std::make_shared<ScriptedPaths>();
  paths->tunnelNames["inside.example"] = {*IpAddress::parse("10.9.0.5")};
  paths->hostNames["outside.example"] = {*IpAddress::parse("192.0.2.9")};
  paths->hostNames["hurried.example"] = {*IpAddress::parse("192.0.2.10")};
  Dialer dialer(paths, 10s, time);
  struct Case {
    const char* address;
    std::chrono::seconds callersLimit;
    std::vector<std::pair<std::string, std::chrono::seconds>> calls;  // path and its deadline from now
  };
  // Per path the limit is the earlier of the caller's and the path's own: tunnel lookups get 5 s,
  // direct dials the dialler's 10 s, host lookups and tunnel dials the caller's; the 2 s caller
  // cuts all three of hurried.example's calls to 2 s. Literal addresses skip both lookups.
  const Case cases[] = {
      {"inside.example:443", 30s, {{"tunnel lookup", 5s}, {"tunnel dial", 30s}}},
      {"outside.example:80", 30s, {{"tunnel lookup", 5s}, {"host lookup", 30s}, {"direct dial", 10s}}},
      {"hurried.example:80", 2s, {{"tunnel lookup", 2s}, {"host lookup", 2s}, {"direct dial", 2s}}},
      {"10.9.1.1:22", 30s, {{"tunnel dial", 30s}}},
      {"192.0.2.1:22", 30s, {{"direct dial", 10s}}},
  };
  for (const auto& c : cases) {
    const std::size_t before = paths->calls().size();
    const Deadline now = timePointOf(time);
    auto conn = loop.run(dialer.DialContext(now + c.callersLimit, "tcp", c.address));
    ASSERT_FALSE(conn) << c.address;
    // Every case ends with the script's refusal, so the calls recorded show each path tried.
    EXPECT_TRUE(conn.error().text.starts_with("the script refuses ")) << conn.error().text;
    const auto calls = paths->calls();
    // Only calls made since before are compared, since the list accumulates across cases.
    ASSERT_EQ(calls.size() - before, c.calls.size()) << c.address;
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
      EXPECT_EQ(calls[before + i].path, c.calls[i].first) << c.address;
      EXPECT_EQ(calls[before + i].deadline, now + c.calls[i].second) << c.address << " " << c.calls[i].first;
    }
  }
}

}  // namespace
}  // namespace vorn::relay
