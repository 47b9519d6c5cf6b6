/*
 * Holds one process-wide set of network counters, created on the first call to net(). That first
 * call also registers an exit hook when VORN_NET_COUNTERS is set; the hook prints one "name value"
 * line per counter to stderr.
 */
#include "base/counters.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace vorn::counters {
namespace {

bool asked() {
  const char* value = std::getenv("VORN_NET_COUNTERS");
  // Only the exact value "1" turns printing on; "true" or "01" do not.
  return value != nullptr && value == std::string_view("1");
}

}  // namespace

Net& net() {
  static Net counters;
  // The static is initialised once, so the hook is registered at most once. A failed atexit is not
  // retried.
  static const bool printsAtExit = asked() && std::atexit(printIfAsked) == 0;
  (void)printsAtExit;
  return counters;
}

void printIfAsked() {
  // The variable is read again at exit.
  if (asked()) std::fputs(describe(net()).c_str(), stderr);
}

std::string describe(const Net& c) {
  const std::pair<const char*, const Counter*> rows[] = {
      {"udp_receive_overflows", &c.socketOverflows},
      {"udp_send_drops", &c.sendDrops},
      {"decrypt_failures", &c.decryptFailures},
      {"replay_rejects", &c.replayRejects},
      {"staged_queue_drops", &c.stagedDrops},
      {"inbound_alloc_failures", &c.inboundAllocFailures},
      {"segment_alloc_failures", &c.segmentAllocFailures},
      {"ooseq_queued", &c.outOfOrderQueued},
      {"ooseq_walked", &c.outOfOrderWalked},
      {"chain_walked", &c.chainWalked},
      {"outside_window", &c.outsideWindow},
      {"window_updates", &c.windowUpdates},
      {"unacked_walked", &c.unackedWalked},
      {"acks_sent", &c.acksSent},
      {"acks_thinned", &c.acksThinned},
      {"sack_blocks_ignored", &c.sackBlocksIgnored},
  };
  std::string text;
  for (const auto& [name, counter] : rows) {
    text += name;
    text += ' ';
    text += std::to_string(counter->value());
    text += '\n';
  }
  return text;
}

}  // namespace vorn::counters
