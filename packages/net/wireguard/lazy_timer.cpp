#include "wireguard/lazy_timer.hpp"

namespace vorn::wireguard {

LazyTimer::LazyTimer(boost::asio::any_io_executor executor, std::function<void()> onExpiry)
    : core_(std::make_shared<Core>(std::move(executor))) {
  core_->onExpiry = std::move(onExpiry);
}

LazyTimer::~LazyTimer() {
  core_->onExpiry = nullptr;
  core_->deadline.reset();
  core_->timer.cancel();
}

void LazyTimer::arm(Clock::duration after) {
  const auto deadline = Clock::now() + after;
  core_->deadline = deadline;
  // A wait that ends no later than the deadline re-arms itself when it ends.
  if (!core_->waitingUntil || *core_->waitingUntil > deadline) wait(core_, deadline);
}

void LazyTimer::stop() { core_->deadline.reset(); }

bool LazyTimer::pending() const { return core_->deadline.has_value(); }

void LazyTimer::wait(const std::shared_ptr<Core>& core, Clock::time_point until) {
  core->waitingUntil = until;
  core->timer.expires_at(until);
  core->timer.async_wait([core, until](const boost::system::error_code& error) {
    // A wait replaced by an earlier one, or cancelled, leaves no trace.
    if (error || core->waitingUntil != until) return;
    core->waitingUntil.reset();
    wake(core);
  });
}

void LazyTimer::wake(const std::shared_ptr<Core>& core) {
  if (!core->deadline || !core->onExpiry) return;
  if (Clock::now() < *core->deadline) {
    wait(core, *core->deadline);
    return;
  }
  core->deadline.reset();
  core->onExpiry();
}

}  // namespace vorn::wireguard
