#pragma once
// The protocol's time- and count-based decisions about one session, kept
// apart from the timers that act on them so that each can be checked alone.
#include "wireguard/timing.hpp"

#include <chrono>
#include <cstdint>

namespace vorn::wireguard::rules {

using Duration = std::chrono::steady_clock::duration;

// A session may still carry our packets.
inline bool canSend(std::uint64_t nextCounter, Duration age, const Timing& t) {
  return nextCounter < t.rejectAfterMessages && age < t.rejectAfterTime;
}

// A session may still accept the peer's packets.
inline bool canReceive(Duration age, const Timing& t) { return age < t.rejectAfterTime; }

// The initiator of a session starts the next handshake once the session is
// old or has carried many messages; the responder leaves that to the peer so
// both do not rekey at once.
inline bool rekeyDueOnSend(bool initiator, std::uint64_t nextCounter, Duration age, const Timing& t) {
  return initiator && (nextCounter > t.rekeyAfterMessages || age >= t.rekeyAfterTime);
}

// Shortly before the session expires, receiving on it triggers one last
// handshake, in case we have nothing to send that would trigger it.
inline bool rekeyDueOnReceive(bool initiator, bool alreadyTried, Duration age, const Timing& t) {
  return initiator && !alreadyTried && age >= t.rejectAfterTime - t.keepaliveTimeout - t.rekeyTimeout;
}

// New initiations are spaced at least one rekey timeout apart.
inline bool initiationAllowed(bool anySent, Duration sinceLastSent, const Timing& t) {
  return !anySent || sinceLastSent >= t.rekeyTimeout;
}

// Retries stop after the attempt budget (about 90 s of them).
inline bool retriesExhausted(int attemptsSoFar, const Timing& t) { return attemptsSoFar > t.maxHandshakeAttempts(); }

inline Duration retryDelay(std::chrono::milliseconds jitter, const Timing& t) { return t.rekeyTimeout + jitter; }

// Data sent without an answer for this long means the peer may have lost
// our session: start a new handshake.
inline Duration unansweredDataLimit(std::chrono::milliseconds jitter, const Timing& t) {
  return t.keepaliveTimeout + t.rekeyTimeout + jitter;
}

// A second initiation from the same peer within this time is a flood.
inline constexpr std::chrono::milliseconds initiationFloodInterval{20};

}  // namespace vorn::wireguard::rules
