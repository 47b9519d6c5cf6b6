#include "relay/endpoint_watch.hpp"

#include "relay/endpoint.hpp"
#include "wireguard/device.hpp"

#include <boost/asio/post.hpp>
#include <sodium.h>

#include <algorithm>
#include <system_error>
#include <thread>

namespace vorn::relay {
namespace {

namespace asio = boost::asio;

// A public key in the engine's text form, to find the peer's entry by.
std::string hexOf(const std::array<std::uint8_t, 32>& bytes) {
  char text[2 * 32 + 1];
  sodium_bin2hex(text, sizeof text, bytes.data(), bytes.size());
  return text;
}

// The form resolveEndpoint gives, so that the two compare as text.
std::string endpointText(const asio::ip::udp::endpoint& endpoint) {
  const auto& address = endpoint.address();
  std::string host = address.is_v4() ? address.to_string() : "[" + address.to_string() + "]";
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

bool ReResolvePolicy::onRetry(Clock::time_point now, Clock::time_point since) {
  if (running_ || now - since < limits_.unanswered) return false;
  if (lastStart_ && now - *lastStart_ < limits_.spacing) return false;
  lastStart_ = now;
  running_ = true;
  return true;
}

EndpointWatch::EndpointWatch(asio::any_io_executor tunnelExecutor, std::shared_ptr<wireguard::Device> dev,
                             std::vector<NamedEndpoint> named, ReResolvePolicy::Limits limits)
    : executor_(std::move(tunnelExecutor)), dev_(std::move(dev)) {
  for (auto& each : named) watched_.push_back({std::move(each), ReResolvePolicy(limits)});
}

EndpointWatch::~EndpointWatch() { stop(); }

void EndpointWatch::start() {
  // Weak: the device holds the hook, and the watch holds the device.
  dev_->OnUnansweredHandshake([self = weak_from_this()](const std::array<std::uint8_t, 32>& publicKey,
                                                        std::chrono::steady_clock::time_point since,
                                                        const std::optional<asio::ip::udp::endpoint>& current) {
    if (auto watch = self.lock()) watch->onUnanswered(publicKey, since, current);
  });
}

void EndpointWatch::stop() {
  std::lock_guard lock(gate_->mutex);
  gate_->stopped = true;
}

void EndpointWatch::onUnanswered(const std::array<std::uint8_t, 32>& publicKey,
                                 std::chrono::steady_clock::time_point since,
                                 const std::optional<asio::ip::udp::endpoint>& current) {
  const std::string key = hexOf(publicKey);
  const auto found = std::find_if(watched_.begin(), watched_.end(),
                                  [&](const Watched& w) { return w.named.publicKey == key; });
  if (found == watched_.end()) return;  // configured as an address: nothing to look up
  if (!found->policy.onRetry(std::chrono::steady_clock::now(), since)) return;
  lookUp(static_cast<std::size_t>(found - watched_.begin()), current ? endpointText(*current) : std::string());
}

void EndpointWatch::lookUp(std::size_t index, std::string current) {
  // The system's lookup blocks, for as long as its resolver takes: it runs
  // on a thread of its own, never on the tunnel's.
  auto work = [gate = gate_, executor = executor_, self = weak_from_this(), index,
               endpoint = watched_[index].named.endpoint, current = std::move(current)] {
    Result<std::string> resolved = resolveEndpoint(endpoint);
    std::lock_guard lock(gate->mutex);
    if (gate->stopped) return;  // the tunnel's executor may be gone
    asio::post(executor, [self, index, current, resolved = std::move(resolved)] {
      if (auto watch = self.lock()) watch->apply(index, current, resolved);
    });
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error&) {
    watched_[index].policy.lookupDone();  // no thread to spare now; a later retry asks again
  }
}

void EndpointWatch::apply(std::size_t index, const std::string& current, const Result<std::string>& resolved) {
  Watched& watched = watched_[index];
  watched.policy.lookupDone();
  {
    std::lock_guard lock(gate_->mutex);
    if (gate_->stopped) return;
  }
  // A failed lookup leaves the peer where it is; the next one may answer.
  if (!resolved || *resolved == current) return;
  // update_only: a peer removed meanwhile is not brought back. The engine
  // refuses nothing in these lines but a closed device, which needs no answer.
  const std::string move =
      "public_key=" + watched.named.publicKey + "\nupdate_only=true\nendpoint=" + *resolved + "\n";
  (void)dev_->IpcSet(move);
}

}  // namespace vorn::relay
