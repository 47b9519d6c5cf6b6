#pragma once
// The protocol engine behind Device. Every member runs on the tunnel
// executor; Device is the only way in from other threads.
#include "base/error.hpp"
#include "base/packet_interface.hpp"
#include "wireguard/allowed_ips.hpp"
#include "wireguard/datagram_port.hpp"
#include "wireguard/handshake_gate.hpp"
#include "wireguard/peer.hpp"
#include "wireguard/tai64n.hpp"
#include "wireguard/timing.hpp"

#include <boost/asio/any_io_executor.hpp>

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

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Without a port factory the engine uses the host's UDP sockets.
  Engine(boost::asio::any_io_executor executor, std::shared_ptr<vorn::PacketInterface> iface, Timing timing,
         const DatagramPortFactory& makePort = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void attach();
  vorn::Result<void> up();
  vorn::Result<void> ipcSet(std::string_view text);
  vorn::Result<std::string> ipcGet() const;
  // The latest completed handshake of any peer; nullopt when there was none.
  std::optional<std::chrono::system_clock::time_point> latestHandshake() const;
  void close();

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
  void onOutbound(std::span<const std::uint8_t> packet);
  void onDatagram(std::span<const std::uint8_t> datagram, const Endpoint& from);
  void onTransport(std::span<const std::uint8_t> datagram, const Endpoint& from);
  void deliver(Peer& peer, std::size_t length);
  void stage(Peer& peer, std::span<const std::uint8_t> packet);
  void sendStaged(Peer& peer);
  void sendTransport(Peer& peer, Keypair& keypair, std::span<const std::uint8_t> packet);
  void sendKeepalive(Peer& peer);
  void sendDatagram(Peer& peer, std::span<const std::uint8_t> datagram);

  // Handshakes (engine_handshake.cpp).
  void enqueueHandshake(std::span<const std::uint8_t> datagram, const Endpoint& from);
  void drainHandshakes();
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
  void createTimers(Peer& peer);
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

  boost::asio::any_io_executor executor_;
  std::shared_ptr<vorn::PacketInterface> iface_;
  Timing timing_;
  std::unique_ptr<DatagramPort> bind_;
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
  bool drainScheduled_ = false;
  // Timer jitter need not be secret, and a system call per sent packet for it
  // costs more than the packet's encryption; seeded once from the system.
  std::minstd_rand jitterSource_;
  UnansweredHook unansweredHook_;

  // Scratch space for one datagram being sealed or one packet being opened.
  std::vector<std::uint8_t> sendBuffer_;
  std::vector<std::uint8_t> receiveBuffer_;
};

}  // namespace vorn::wireguard
