#include "base/counters.hpp"

#include <utility>

namespace vorn::counters {

Net& net() {
  static Net counters;
  return counters;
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
      {"outside_window", &c.outsideWindow},
      {"window_updates", &c.windowUpdates},
      {"acks_sent", &c.acksSent},
      {"acks_thinned", &c.acksThinned},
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
