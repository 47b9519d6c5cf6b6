// The emulated path the long-path bench stands on: what it holds, drops and
// carries must be what its settings and counters say, or the figures lie.
#include "path_forwarder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

namespace vorn::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::int64_t ms = 1'000'000;

// A loopback UDP socket; receives time out after `timeout` so a lost datagram
// fails a test instead of hanging it.
class Socket {
 public:
  explicit Socket(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int size = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const timeval wait{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~Socket() { close(fd_); }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  unsigned port() const {
    sockaddr_in bound{};
    socklen_t length = sizeof bound;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&bound), &length);
    return ntohs(bound.sin_port);
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

  void sendTo(unsigned port, const std::vector<std::uint8_t>& bytes) const {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  // Empty when nothing came within the timeout; `from` gets the sender's port.
  std::vector<std::uint8_t> receive(unsigned* from = nullptr) const {
    std::vector<std::uint8_t> buffer(4096);
    sockaddr_in source{};
    socklen_t length = sizeof source;
    const ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&source), &length);
    buffer.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (from != nullptr) *from = ntohs(source.sin_port);
    return buffer;
  }

 private:
  int fd_ = -1;
};

std::unique_ptr<PathForwarder> startPath(const Socket& target, const PathShape& shape) {
  auto path = PathForwarder::start("127.0.0.1:0", target.address(), shape);
  EXPECT_TRUE(path.has_value()) << (path ? "" : path.error().text);
  return path ? std::move(*path) : nullptr;
}

// Polls until `done` holds or 20 s pass; false on the latter.
bool waitFor(const std::function<bool()>& done) {
  const auto limit = Clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (Clock::now() > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A datagram carrying its index, of a length that follows from it.
std::vector<std::uint8_t> numbered(std::uint32_t index) {
  std::vector<std::uint8_t> bytes(4 + index % 1400, static_cast<std::uint8_t>(index));
  std::memcpy(bytes.data(), &index, 4);
  return bytes;
}

TEST(ReleaseTime, HoldsForTheDelayThenWaitsForTheNextTick) {
  struct Case {
    std::int64_t delay, tick, arrival, expected;
  };
  const Case cases[] = {
      {0, 0, 123, 123},
      {40 * ms, 0, 7, 40 * ms + 7},
      {40 * ms, 4 * ms, 1 * ms, 44 * ms},      // due at 41 ms: out with the 44 ms tick
      {40 * ms, 4 * ms, 4 * ms, 44 * ms},      // due on a tick: out on it
      {40 * ms, 4 * ms, 4 * ms + 1, 48 * ms},  // a nanosecond later waits for the next
      {0, 5 * ms, 1, 5 * ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(releaseTime(DelayShape{c.delay, c.tick, 0}, c.arrival), c.expected)
        << "delay " << c.delay << " tick " << c.tick << " arrival " << c.arrival;
  }
}

TEST(PathForwarder, HoldsEachDirectionForItsDelayAndRepliesToTheLatestSender) {
  Socket target;
  PathShape shape;
  shape.up.delayNs = 30 * ms;
  shape.down.delayNs = 20 * ms;
  auto path = startPath(target, shape);
  ASSERT_NE(path, nullptr);

  for (int round = 0; round < 2; ++round) {  // a second sender takes over the path
    Socket sender;
    const auto sent = Clock::now();
    sender.sendTo(path->port(), numbered(7));
    unsigned pathPort = 0;
    ASSERT_EQ(target.receive(&pathPort), numbered(7));
    EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(30));

    const auto replied = Clock::now();
    target.sendTo(pathPort, numbered(8));
    ASSERT_EQ(sender.receive(), numbered(8)) << "round " << round;
    EXPECT_GE(Clock::now() - replied, std::chrono::milliseconds(20));
  }
  // The count follows the send, so a receiver may be a moment ahead of it.
  EXPECT_TRUE(waitFor([&] { return path->up().counts.forwarded == 2 && path->down().counts.forwarded == 2; }));
}

TEST(PathForwarder, DropsTheShareAskedFor) {
  struct Case {
    double loss;
    std::uint64_t forwarded;
  };
  constexpr std::uint32_t count = 200;
  for (const Case& c : {Case{0.0, count}, Case{1.0, 0}}) {
    Socket target(std::chrono::milliseconds(100));
    PathShape shape;
    shape.up.lossRate = c.loss;
    auto path = startPath(target, shape);
    ASSERT_NE(path, nullptr);
    Socket sender;
    for (std::uint32_t i = 0; i < count; ++i) sender.sendTo(path->port(), numbered(i));
    ASSERT_TRUE(waitFor([&] {
      const auto counts = path->up().counts;
      return counts.forwarded + counts.lost == count;
    })) << "loss " << c.loss;
    EXPECT_EQ(path->up().counts.forwarded, c.forwarded) << "loss " << c.loss;
    std::uint32_t arrived = 0;
    while (!target.receive().empty()) ++arrived;
    EXPECT_EQ(arrived, c.forwarded) << "loss " << c.loss;
  }
}

// A small ring that fills and wraps many times, with random loss: whatever
// is carried arrives whole and in order, and every datagram read is counted
// once as carried, lost or turned away for want of a slot.
TEST(PathForwarder, CarriesInOrderAndCountsEveryDatagramThroughAFullRing) {
  Socket target(std::chrono::milliseconds(50));  // the reader looks at `sent` between waits
  PathShape shape;
  shape.up = DelayShape{2 * ms, 1 * ms, 0.05};
  shape.slots = 100;
  auto path = startPath(target, shape);
  ASSERT_NE(path, nullptr);

  constexpr std::uint32_t count = 20000;
  std::atomic<bool> sent{false};
  std::vector<std::uint32_t> arrived;  // the reader's until it is joined
  std::atomic<std::uint64_t> arrivedCount{0};
  std::thread reader([&] {
    for (;;) {
      const auto bytes = target.receive();
      if (bytes.empty()) {
        if (sent) return;
        continue;
      }
      std::uint32_t index = 0;
      std::memcpy(&index, bytes.data(), 4);
      EXPECT_EQ(bytes, numbered(index));
      arrived.push_back(index);
      ++arrivedCount;
    }
  });
  Socket sender;
  for (std::uint32_t i = 0; i < count; ++i) {
    sender.sendTo(path->port(), numbered(i));
    // Bursts of 400 against 100 slots; then let the path read them, so that
    // the sender's own socket does not overflow.
    if (i % 400 == 399) {
      ASSERT_TRUE(waitFor([&] { return path->up().counts.received == i + 1; }));
    }
  }
  ASSERT_TRUE(waitFor([&] {
    const auto c = path->up().counts;
    return c.received == count && c.forwarded + c.lost + c.queueFull == count;
  }));
  ASSERT_TRUE(waitFor([&] { return arrivedCount >= path->up().counts.forwarded; }));
  sent = true;
  reader.join();

  const auto counts = path->up().counts;
  EXPECT_EQ(arrived.size(), counts.forwarded);
  EXPECT_TRUE(std::is_sorted(arrived.begin(), arrived.end()));
  EXPECT_EQ(std::adjacent_find(arrived.begin(), arrived.end()), arrived.end()) << "a datagram came twice";
  EXPECT_EQ(counts.oversize + counts.sendErrors, 0u);
  const double lossShare = static_cast<double>(counts.lost) / static_cast<double>(count - counts.queueFull);
  EXPECT_GT(lossShare, 0.03);
  EXPECT_LT(lossShare, 0.07);
}

}  // namespace
}  // namespace vorn::bench
