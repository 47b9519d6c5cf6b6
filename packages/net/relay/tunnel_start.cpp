// Creating the device and its network from a checked plan.
#include "netstack/net.hpp"
#include "relay/tunnel.hpp"
#include "wireguard/device.hpp"

namespace vorn::relay {

Result<std::shared_ptr<Tunnel>> StartTunnel(Config config) {
  auto plan = planTunnel(config);
  // Secrets are wiped whether planning failed or not, before anything is created.
  config.wipeSecrets();
  if (!plan) return std::unexpected(plan.error());
  auto loop = std::make_unique<EventLoopThread>();
  // The network and the device share the one loop thread's executor.
  auto net = netstack::Net::Create(loop->executor(), plan->localAddresses, plan->dnsServers, plan->mtu);
  if (!net) return fail("プログラムの中の網を作れません", net.error());
  auto dev = std::make_shared<wireguard::Device>(loop->executor(), (*net)->interface());
  if (auto up = dev->Up(); !up) {
    // The device is closed on each failure after it exists; the loop and network go with the
    // locals.
    dev->Close();
    return fail("WireGuard を始められません", up.error());
  }
  if (auto applied = dev->IpcSet(plan->engineConfig); !applied) {
    dev->Close();
    return fail("WireGuard の設定を入れられません", applied.error());
  }
  auto tunnel = std::make_shared<Tunnel>(std::move(loop), std::move(dev), std::move(*net), std::move(plan->allowed),
                                         std::move(plan->dnsServers));
  // Started only once the tunnel owns the device, so the watch's device stays alive with it.
  tunnel->followEndpointNames(std::move(plan->namedEndpoints));
  return tunnel;
}

}  // namespace vorn::relay
