#pragma once
// The protocol engine: handshakes, sessions and their timers, driven from
// outside. Its caller hands it each datagram, each outbound packet and the
// passing of time, always with the current time; it answers through the
// datagram port and the packet interface, and reports the next moment it
// wants to be called again. It reads no clock, owns no socket, timer or
// thread: EngineRunner wires it to the host, tests to a manual clock.
#include "base/error.hpp"
#include "base/packet_interface.hpp"
#include "wireguard/allowed_ips.hpp"
#include "wireguard/datagram_port.hpp"
#include "wireguard/handshake_gate.hpp"
#include "wireguard/now.hpp"
#include "wireguard/peer.hpp"
#include "wireguard/tai64n.hpp"
#include "wireguard/timing.hpp"

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vorn::wireguard {

class Engine {
 public:
  // The port outlives the engine. Decrypted packets go to the interface; the
  // caller hands the interface's outbound packets to onPacket.
  Engine(std::shared_ptr<vorn::PacketInterface> iface, DatagramPort& port, Timing timing);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  vorn::Result<void> up(const Now& now);
  vorn::Result<void> ipcSet(const Now& now, std::string_view text);
  vorn::Result<std::string> ipcGet() const;
  // The latest completed handshake of any peer; nullopt when there was none.
  std::optional<std::chrono::system_clock::time_point> latestHandshake() const;
  void close();

  // An outbound packet from the interface.
  void onPacket(const Now& now, std::span<const std::uint8_t> packet);
  // A datagram that arrived at the port.
  void onDatagram(const Now& now, std::span<const std::uint8_t> datagram, const DatagramPort::Endpoint& from);
  // Runs every timer whose deadline has passed.
  void onTimer(const Now& now);
  // The earliest moment onTimer has work, or earlier (a timer stopped or
  // pushed back since does not move it); nothing when no timer runs.
  std::optional<Clock::time_point> nextDeadline() const { return earliestDeadline_; }
  // Handshake messages wait in a bounded queue and are handled a few per
  // call, so that data keeps flowing during a flood; the caller calls again,
  // after other work, while some wait.
  bool handshakesWaiting() const { return !handshakeQueue_.empty(); }
  void drainHandshakes(const Now& now);

  // Sessions held for a peer (previous, current, next): 0 once its keys are
  // zeroed.
  int sessionsOf(const Bytes32& publicKey) const;

  // Called at each handshake retry: whose initiations, unanswered since when
  // (the first of this spell), sent where.
  using UnansweredHook = std::function<void(const Bytes32& publicKey, Clock::time_point since,
                                            const std::optional<DatagramPort::Endpoint>& endpoint)>;
  void onUnansweredHandshake(UnansweredHook hook) { unansweredHook_ = std::move(hook); }

 private:
  using Endpoint = DatagramPort::Endpoint;
  struct IndexEntry {
    Peer* peer;
    Keypair* keypair;  // null while the index names a handshake in progress
  };
  struct QueuedHandshake {
    std::array<std::uint8_t, wire::initiation::size> bytes;
    std::size_t size;
    Endpoint from;
  };
  struct PeerBlock;  // the configuration lines of one peer being applied

  // Packets in both directions (engine.cpp).
  void onTransport(std::span<const std::uint8_t> datagram, const Endpoint& from);
  void deliver(Peer& peer, std::size_t length);
  void stage(Peer& peer, std::span<const std::uint8_t> packet);
  void sendStaged(Peer& peer);
  void sendTransport(Peer& peer, Keypair& keypair, std::span<const std::uint8_t> packet);
  void sendKeepalive(Peer& peer);
  void sendDatagram(Peer& peer, std::span<const std::uint8_t> datagram);

  // Handshakes (engine_handshake.cpp).
  void enqueueHandshake(std::span<const std::uint8_t> datagram, const Endpoint& from);
  void onInitiation(const QueuedHandshake& message);
  void onResponse(const QueuedHandshake& message);
  void onCookieReply(std::span<const std::uint8_t> datagram);
  void sendInitiation(Peer& peer, bool isRetry);
  void installInitiatorSession(Peer& peer, const TransportKeys& keys, std::uint32_t localIndex,
                               std::uint32_t remoteIndex);
  std::uint32_t newIndex(Peer* peer);
  void releaseIndex(std::uint32_t index);
  void dropKeypair(std::unique_ptr<Keypair>& slot);
  void dropSessions(Peer& peer);

  // Timers (engine_timers.cpp).
  void arm(Peer& peer, PeerTimer timer, Clock::duration after);
  static void stop(Peer& peer, PeerTimer timer) { peer.deadlines[static_cast<std::size_t>(timer)].reset(); }
  static bool pending(const Peer& peer, PeerTimer timer) {
    return peer.deadlines[static_cast<std::size_t>(timer)].has_value();
  }
  void expire(Peer& peer, PeerTimer timer);
  void dataSent(Peer& peer);
  void dataReceived(Peer& peer);
  void authenticatedPacketSent(Peer& peer);
  void authenticatedPacketReceived(Peer& peer);
  void authenticatedPacketTraversal(Peer& peer);
  void handshakeInitiated(Peer& peer);
  void handshakeComplete(Peer& peer);
  void sessionDerived(Peer& peer);
  void onRetransmitHandshake(Peer& peer);
  void onSendKeepalive(Peer& peer);
  void onZeroKeyMaterial(Peer& peer);
  std::chrono::milliseconds jitter();

  // Configuration (engine_config.cpp).
  vorn::Result<void> setDeviceKey(std::string_view key, std::string_view value);
  vorn::Result<void> setPeerKey(PeerBlock& block, std::string_view key, std::string_view value);
  void finishPeer(PeerBlock& block);
  vorn::Result<void> setPrivateKey(std::string_view hex);
  vorn::Result<void> setListenPort(std::string_view value);
  Peer* findPeer(const Bytes32& publicKey) const;
  Peer& addPeer(const Bytes32& publicKey);
  void removePeer(Peer* peer);
  void removeAllPeers();

  std::shared_ptr<vorn::PacketInterface> iface_;
  DatagramPort& bind_;
  Timing timing_;
  // The time of the event being handled, as the caller gave it.
  Now now_{};
  std::optional<Clock::time_point> earliestDeadline_;
  bool up_ = false;
  bool closed_ = false;
  std::uint16_t listenPort_ = 0;

  std::optional<StaticKeyPair> identity_;
  std::optional<HandshakeGate> gate_;
  TimestampSource timestamps_;
  std::vector<std::unique_ptr<Peer>> peers_;
  AllowedIps allowedIps_;
  std::unordered_map<std::uint32_t, IndexEntry> indices_;
  std::deque<QueuedHandshake> handshakeQueue_;
  // Timer jitter need not be secret, and a system call per sent packet for it
  // costs more than the packet's encryption; seeded once from the system.
  std::minstd_rand jitterSource_;
  UnansweredHook unansweredHook_;

  // Scratch space for one datagram being sealed or one packet being opened.
  std::vector<std::uint8_t> sendBuffer_;
  std::vector<std::uint8_t> receiveBuffer_;
};

}  // namespace vorn::wireguard
