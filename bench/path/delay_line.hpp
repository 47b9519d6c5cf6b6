#pragma once
// One direction of an emulated path: datagrams read from one UDP socket are
// held for a fixed delay (optionally until the next tick of a release clock,
// so that they leave in bursts like a deep queue draining), a chosen share is
// dropped at random, and the rest go out of another socket. One thread per
// direction, batched system calls and a fixed ring of slots, so that the path
// stays far from a full core at the rates the benches reach.
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace vorn::bench {

struct DelayShape {
  std::int64_t delayNs = 0;
  // 0: each datagram leaves as soon as its delay is over; else held datagrams
  // leave together at the next multiple of this period.
  std::int64_t tickNs = 0;
  double lossRate = 0;
};

// When a datagram that arrived at `arrival` (nanoseconds on the monotonic
// clock) leaves.
std::int64_t releaseTime(const DelayShape& shape, std::int64_t arrival);

// Where the datagrams of one direction go: a fixed address, or the latest
// address the other direction heard from (the client side of the path).
class Destination {
 public:
  void set(const sockaddr_storage& address, socklen_t length);
  // False while nothing has been heard yet.
  bool get(sockaddr_storage& address, socklen_t& length) const;

 private:
  mutable std::mutex mutex_;
  sockaddr_storage address_{};
  socklen_t length_ = 0;
};

struct DelayLineCounts {
  std::uint64_t received = 0;
  std::uint64_t forwarded = 0;
  std::uint64_t lost = 0;        // dropped at random, as asked
  std::uint64_t queueFull = 0;   // no free slot: the forwarder was short of room
  std::uint64_t oversize = 0;    // longer than a slot
  std::uint64_t overflow = 0;    // the kernel's count for the input socket (SO_RXQ_OVFL)
  std::uint64_t sendErrors = 0;
};

class DelayLine {
 public:
  // Reads `input`, writes `output` toward `destination`; when `learn` is set,
  // each sender's address is stored there (the reply direction's destination).
  DelayLine(int input, int output, DelayShape shape, std::size_t slots, Destination& destination,
            Destination* learn);
  DelayLine(const DelayLine&) = delete;
  DelayLine& operator=(const DelayLine&) = delete;

  // Runs until `stop` is set (checked at least every 50 ms).
  void run(const std::atomic<bool>& stop);
  DelayLineCounts counts() const;

 private:
  static constexpr std::size_t slotBytes = 2048;
  static constexpr unsigned batch = 64;

  void receive(std::int64_t now);
  void sendDue(std::int64_t now);
  bool dropAtRandom();

  int input_;
  int output_;
  DelayShape shape_;
  Destination& destination_;
  Destination* learn_;
  std::vector<std::uint8_t> storage_;
  std::vector<std::uint32_t> lengths_;
  std::vector<std::int64_t> due_;
  std::vector<std::uint8_t> spill_;  // where a batch goes when every slot is taken
  std::size_t head_ = 0;  // oldest held datagram
  std::size_t held_ = 0;
  std::uint64_t random_;
  bool moreWaiting_ = false;  // the last read filled its batch
  sockaddr_storage learnt_{};
  socklen_t learntLength_ = 0;

  // Scratch for one batched call.
  struct ControlSpace {
    alignas(cmsghdr) std::uint8_t bytes[CMSG_SPACE(sizeof(std::uint32_t))];
  };
  std::array<mmsghdr, batch> messages_{};
  std::array<iovec, batch> vectors_{};
  std::array<sockaddr_storage, batch> names_{};
  std::array<ControlSpace, batch> controls_{};

  std::atomic<std::uint64_t> received_{0}, forwarded_{0}, lost_{0}, queueFull_{0}, oversize_{0}, overflow_{0},
      sendErrors_{0};
};

}  // namespace vorn::bench
