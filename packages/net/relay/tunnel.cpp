// The running tunnel: its device and network, the questions asked of it,
// and its close.
#include "relay/tunnel.hpp"

#include "netstack/net.hpp"
#include "relay/endpoint_watch.hpp"
#include "wireguard/device.hpp"

namespace vorn::relay {

Tunnel::Tunnel(std::unique_ptr<EventLoopThread> loop, std::shared_ptr<wireguard::Device> dev,
               std::shared_ptr<netstack::Net> net, std::vector<Prefix> allowed, std::vector<IpAddress> dns)
    : loop_(std::move(loop)),
      dev_(std::move(dev)),
      net_(std::move(net)),
      allowed_(std::move(allowed)),
      dns_(std::move(dns)) {}

Tunnel::~Tunnel() { Close(); }

// Only the time is asked for: a configuration dump would carry the keys.
boost::asio::awaitable<std::optional<std::int64_t>> Tunnel::Handshake() const {
  if (!dev_) co_return std::nullopt;
  co_return co_await dev_->LatestHandshake();
}

void Tunnel::Close() {
  if (watch_) watch_->stop();
  if (dev_) dev_->Close();
}

void Tunnel::followEndpointNames(std::vector<NamedEndpoint> named) {
  if (named.empty() || !dev_ || !loop_) return;
  watch_ = std::make_shared<EndpointWatch>(loop_->executor(), dev_, std::move(named));
  watch_->start();
}

bool Tunnel::InTunnel(const IpAddress& address) const {
  IpAddress unmapped = address.unmapped();
  for (const auto& prefix : allowed_)
    if (prefix.contains(unmapped)) return true;
  return false;
}

}  // namespace vorn::relay
