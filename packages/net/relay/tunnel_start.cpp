// Creating and closing the device and its network; the checks that come
// first are in tunnel.cpp.
#include "netstack/net.hpp"
#include "relay/endpoint_watch.hpp"
#include "relay/tunnel.hpp"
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

Result<std::shared_ptr<Tunnel>> StartTunnel(Config config) {
  auto plan = planTunnel(config);
  config.wipeSecrets();
  if (!plan) return std::unexpected(plan.error());
  auto loop = std::make_unique<EventLoopThread>();
  auto net = netstack::Net::Create(loop->executor(), plan->localAddresses, plan->dnsServers, plan->mtu);
  if (!net) return fail("プログラムの中の網を作れません", net.error());
  auto dev = std::make_shared<wireguard::Device>(loop->executor(), (*net)->interface());
  if (auto up = dev->Up(); !up) {
    dev->Close();
    return fail("WireGuard を始められません", up.error());
  }
  if (auto applied = dev->IpcSet(plan->engineConfig); !applied) {
    dev->Close();
    return fail("WireGuard の設定を入れられません", applied.error());
  }
  auto tunnel = std::make_shared<Tunnel>(std::move(loop), std::move(dev), std::move(*net), std::move(plan->allowed),
                                         std::move(plan->dnsServers));
  tunnel->followEndpointNames(std::move(plan->namedEndpoints));
  return tunnel;
}

}  // namespace vorn::relay
