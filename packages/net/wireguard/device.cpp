#include "wireguard/device.hpp"

#include "wireguard/engine.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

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

}  // namespace

Device::Device(asio::any_io_executor tunnelExecutor, std::shared_ptr<vorn::PacketInterface> iface, Timing timing)
    : executor_(tunnelExecutor),
      engine_(std::make_shared<Engine>(std::move(tunnelExecutor), std::move(iface), timing)) {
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
