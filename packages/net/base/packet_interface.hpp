#pragma once
// The virtual network interface between the WireGuard engine and the
// user-space network. Every call happens on the tunnel executor, so neither
// side needs a lock on the data path.
#include <cstdint>
#include <functional>
#include <span>

namespace vorn {

class PacketInterface {
 public:
  using Sink = std::function<void(std::span<const std::uint8_t> packet)>;

  virtual ~PacketInterface() = default;

  // An IP packet that arrived through the tunnel, already decrypted.
  virtual void deliverInbound(std::span<const std::uint8_t> packet) = 0;
  // Where the network's outbound IP packets go; an empty sink detaches.
  virtual void setOutboundSink(Sink sink) = 0;
  virtual int mtu() const = 0;
  // Ends the network behind the interface; the engine calls it on close.
  virtual void close() = 0;
};

}  // namespace vorn
