#include "wireguard/device.hpp"

#include "wireguard/engine_runner.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>

namespace vorn::wireguard {
namespace {

namespace asio = boost::asio;

// True when posting would never run: the caller is on the executor's thread
// (waiting would deadlock) or its io_context has stopped for good.
bool mustRunInline(const asio::any_io_executor& executor) {
  if (const auto* io = executor.target<asio::io_context::executor_type>()) {
    return io->running_in_this_thread() || io->context().stopped();
  }
  return false;
}

std::optional<std::int64_t> wholeSeconds(std::optional<std::chrono::system_clock::time_point> time) {
  if (!time) return std::nullopt;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time->time_since_epoch()).count();
  return seconds > 0 ? std::optional<std::int64_t>(seconds) : std::nullopt;
}

// Runs on the tunnel executor, the engine's own.
asio::awaitable<std::optional<std::int64_t>> readLatestHandshake(std::shared_ptr<EngineRunner> engine) {
  co_return wholeSeconds(engine->latestHandshake());
}

}  // namespace

Device::Device(asio::any_io_executor tunnelExecutor, std::shared_ptr<vorn::PacketInterface> iface, Timing timing)
    : executor_(tunnelExecutor),
      engine_(std::make_shared<EngineRunner>(std::move(tunnelExecutor), std::move(iface), timing)) {
  runOnTunnel([engine = engine_] {
    engine->attach();
    return 0;
  });
}

Device::~Device() { Close(); }

template <class F>
auto Device::runOnTunnel(F work) -> decltype(work()) {
  if (mustRunInline(executor_)) return work();
  using Out = decltype(work());
  auto promise = std::make_shared<std::promise<Out>>();
  auto future = promise->get_future();
  asio::post(executor_, [promise, work = std::move(work)]() mutable { promise->set_value(work()); });
  return future.get();
}

vorn::Result<void> Device::Up() {
  return runOnTunnel([engine = engine_] { return engine->up(); });
}

vorn::Result<void> Device::IpcSet(std::string_view text) {
  return runOnTunnel([engine = engine_, text] { return engine->ipcSet(text); });
}

vorn::Result<std::string> Device::IpcGet() {
  return runOnTunnel([engine = engine_] { return engine->ipcGet(); });
}

asio::awaitable<std::optional<std::int64_t>> Device::LatestHandshake() {
  if (mustRunInline(executor_)) co_return wholeSeconds(engine_->latestHandshake());
  // A named awaitable, not a capturing lambda: g++ 12 can destroy a lambda
  // temporary of a co_await expression twice (here it freed the engine).
  auto query = readLatestHandshake(engine_);
  co_return co_await asio::co_spawn(executor_, std::move(query), asio::use_awaitable);
}

void Device::OnUnansweredHandshake(UnansweredHandshake hook) {
  runOnTunnel([engine = engine_, hook = std::move(hook)]() mutable {
    engine->onUnansweredHandshake(std::move(hook));
    return 0;
  });
}

void Device::Close() {
  // Only the first caller closes; later ones return at once, while a
  // concurrent dump is serialised behind the close on the executor.
  std::lock_guard lock(closeMutex_);
  if (closed_) return;
  closed_ = true;
  runOnTunnel([engine = engine_] {
    engine->close();
    return 0;
  });
}

}  // namespace vorn::wireguard
