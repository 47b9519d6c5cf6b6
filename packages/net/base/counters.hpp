#pragma once
// Counts, by reason, of what the data path dropped or did: what a developer
// needs to tell why a transfer is slow (drops at the socket, at decryption,
// in a full queue; out-of-order work; acknowledgements). Process-wide and
// cheap enough to stay on. Each counter has one writer, the tunnel thread;
// any thread may read them. They never hold addresses, keys or payload.
#include <atomic>
#include <cstdint>
#include <string>

namespace vorn::counters {

class Counter {
 public:
  // Writer thread only: a plain load and store, no locked instruction.
  void add(std::uint64_t n = 1) {
    value_.store(value_.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  }
  std::uint64_t value() const { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

struct Net {
  // The engine's UDP sockets.
  Counter socketOverflows;  // datagrams the kernel dropped for a full receive buffer (SO_RXQ_OVFL)
  Counter sendDrops;        // datagrams dropped because the kernel's send buffer was full
  // The engine.
  Counter decryptFailures;
  Counter replayRejects;
  Counter stagedDrops;  // packets pushed out of a peer's queue while it waited for a session
  // The TCP receiver (lwIP).
  Counter inboundAllocFailures;  // packets lost for want of a buffer to copy them into
  Counter segmentAllocFailures;  // lwIP found no memory for a segment or buffer
  Counter outOfOrderQueued;      // segments put into the out-of-sequence queue
  Counter outOfOrderWalked;      // entries visited while finding their place there
  Counter outsideWindow;         // data segments that started beyond the offered window
  Counter chainWalked;           // buffers visited to find the end of a chain being joined to
  Counter windowUpdates;         // acknowledgements sent only to open the window
  // The TCP sender (lwIP).
  Counter unackedWalked;  // entries visited to find the end of the unacknowledged queue
  // Acknowledgements leaving our TCP.
  Counter acksSent;
  Counter acksThinned;  // bare acknowledgements replaced by a later one
  Counter sackBlocksIgnored;  // SACK blocks left out because the scoreboard held its most ranges
};

Net& net();

// One line per counter, "name value", for a developer's eyes.
std::string describe(const Net& counters);

// Writes describe(net()) to stderr when the environment has
// VORN_NET_COUNTERS=1. A process that ends through exit (a test, a bench)
// does so on its own once it has counted anything; one that ends with _exit
// calls this first.
void printIfAsked();

}  // namespace vorn::counters
