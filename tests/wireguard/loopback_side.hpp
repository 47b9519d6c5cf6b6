/*
 * Bundles one engine device with its own event-loop thread, a TestInterface and fresh hex keys. It
 * adds helpers that read single values back out of the device's IpcGet dump, build a peer's
 * configuration text, and poll a condition until a deadline. Member order matters: loop is
 * declared first, so it exists before iface and device take its executor, and device is declared
 * last, so it is destroyed first.
 */
#pragma once
// One engine on its own tunnel thread with a test interface, for tests that
// run engines over loopback UDP.
#include "base/event_loop_thread.hpp"
#include "keys.hpp"
#include "support/engine_config.hpp"
#include "test_interface.hpp"
#include "wireguard/device.hpp"

#include <thread>

namespace vorn::wireguard::testing {

using namespace std::chrono_literals;

struct Side {
  explicit Side(Timing timing = {})
      : iface(std::make_shared<TestInterface>(loop.executor())),
        keys(newKeys()),
        device(std::make_unique<Device>(loop.executor(), iface, timing)) {}

  std::uint16_t port() {
    auto dump = device->IpcGet();
    // If listen_port is absent, the fallback "0" gives port 0.
    return static_cast<std::uint16_t>(std::stoi(dumpValue(*dump, "listen_port").value_or("0")));
  }
  std::int64_t lastHandshake(const std::string& peerPublicHex) {
    auto dump = device->IpcGet();
    // The lookup is given the peer's "public_key=" line to say which peer's value is wanted. An
    // absent value becomes -1, which a "> 0" test reads as no handshake yet.
    return std::stoll(dumpValue(*dump, "last_handshake_time_sec", "public_key=" + peerPublicHex).value_or("-1"));
  }
  std::string peerValue(const std::string& peerPublicHex, std::string_view key) {
    auto dump = device->IpcGet();
    // The same per-peer lookup for any key, with an empty string when the key is absent.
    return dumpValue(*dump, key, "public_key=" + peerPublicHex).value_or("");
  }

  EventLoopThread loop;
  std::shared_ptr<TestInterface> iface;
  HexKeys keys;
  std::unique_ptr<Device> device;
};

// A peer on loopback (no endpoint for port 0), after what `text` holds.
inline std::string peerConfig(vorn::testing::EngineConfigText text, const HexKeys& peer, std::uint16_t port,
                              const std::string& allowed, int keepalive = 0) {
  // text is taken by value, so peer lines are appended after whatever the caller already put in
  // the builder, such as its private key.
  text.peer(peer.publicHex);
  if (port != 0) text.endpoint("127.0.0.1:" + std::to_string(port));
  text.keepalive(keepalive);
  for (std::size_t start = 0; start < allowed.size();) {
    const std::size_t comma = std::min(allowed.find(',', start), allowed.size());
    text.allowedIp(allowed.substr(start, comma - start));
    start = comma + 1;
  }
  return text.text();
}

template <class F>
inline bool eventually(F condition, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last check after the deadline, so a condition that turned true during the final sleep
  // still counts.
  return condition();
}

}  // namespace vorn::wireguard::testing
