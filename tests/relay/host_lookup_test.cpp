#include "relay/host_lookup.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace vorn::relay {
namespace {

using namespace std::chrono_literals;

// A system lookup that holds every call until the test opens it, and records
// how many calls it had and how many were inside at once.
class Gate {
 public:
  Gate() = default;
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  // Lets held calls go, so that a test that failed early still ends.
  ~Gate() { open(); }

  HostLookup function() const {
    return [state = state_](const std::string&) -> Result<std::vector<IpAddress>> {
      std::unique_lock lock(state->mu);
      ++state->calls;
      state->mostInside = std::max(state->mostInside, ++state->inside);
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->open; });
      --state->inside;
      return std::vector<IpAddress>{*IpAddress::parse("127.0.0.1")};
    };
  }
  void open() {
    std::lock_guard lock(state_->mu);
    state_->open = true;
    state_->changed.notify_all();
  }
  // Whether the calls reach `count` within `limit`.
  bool callsReach(std::size_t count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, limit, [&] { return state_->calls >= count; });
  }
  std::size_t calls() const {
    std::lock_guard lock(state_->mu);
    return state_->calls;
  }
  std::size_t mostInside() const {
    std::lock_guard lock(state_->mu);
    return state_->mostInside;
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    bool open = false;
    std::size_t calls = 0;
    std::size_t inside = 0;
    std::size_t mostInside = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Starts lookups on an event loop of its own thread and counts their outcomes.
class Lookups {
 public:
  Lookups() : runner_([this] { io_.run(); }) {}
  ~Lookups() {
    guard_.reset();
    runner_.join();
  }
  void start(const Gate& gate, std::size_t count, std::chrono::steady_clock::duration limit) {
    for (std::size_t i = 0; i < count; ++i) {
      asio::co_spawn(
          io_,
          [this, lookup = gate.function(), limit]() -> asio::awaitable<void> {
            auto outcome = co_await lookupOnWorker(lookup, "host.example", std::chrono::steady_clock::now() + limit);
            ++(outcome ? answered : gaveUp);
          },
          asio::detached);
    }
  }
  // Whether `count` outcomes are in within `limit`.
  bool outcomesReach(std::size_t count, std::chrono::milliseconds limit) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (answered + gaveUp < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  std::atomic<std::size_t> answered{0};
  std::atomic<std::size_t> gaveUp{0};

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread runner_;
};

// A client that names many hosts a resolver never answers gets queued
// lookups, not a thread for each: no more than the cap run at once, and the
// rest are made as workers come free.
TEST(HostLookup, NoMoreThanTheCapRunAtOnceAndTheRestWaitTheirTurn) {
  Lookups lookups;
  Gate gate;
  constexpr std::size_t count = hostLookupWorkers * 3;
  lookups.start(gate, count, 30s);
  ASSERT_TRUE(gate.callsReach(hostLookupWorkers, 10s));
  EXPECT_FALSE(gate.callsReach(hostLookupWorkers + 1, 200ms));
  gate.open();
  ASSERT_TRUE(lookups.outcomesReach(count, 10s));
  EXPECT_EQ(lookups.answered, count);
  EXPECT_EQ(gate.calls(), count);
  EXPECT_EQ(gate.mostInside(), hostLookupWorkers);
}

// A lookup whose waiter gave up while it waited for a worker is never made.
TEST(HostLookup, AQueuedLookupWhoseWaiterGaveUpIsNeverMade) {
  Lookups lookups;
  Gate gate;
  lookups.start(gate, hostLookupWorkers, 30s);
  ASSERT_TRUE(gate.callsReach(hostLookupWorkers, 10s));
  lookups.start(gate, 10, 50ms);
  ASSERT_TRUE(lookups.outcomesReach(10, 10s));
  EXPECT_EQ(lookups.gaveUp, 10u);
  gate.open();
  ASSERT_TRUE(lookups.outcomesReach(hostLookupWorkers + 10, 10s));
  EXPECT_FALSE(gate.callsReach(hostLookupWorkers + 1, 200ms));
}

}  // namespace
}  // namespace vorn::relay
