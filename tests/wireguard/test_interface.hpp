#pragma once
// A PacketInterface for tests: packets injected from the test thread enter
// the engine on the tunnel executor, and delivered packets are collected for
// the test thread to wait on.
#include "base/packet_interface.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace vorn::wireguard::testing {

using Packet = std::vector<std::uint8_t>;

class TestInterface : public vorn::PacketInterface {
 public:
  TestInterface(boost::asio::any_io_executor executor, int mtu = 1420) : executor_(executor), mtu_(mtu) {}

  void deliverInbound(std::span<const std::uint8_t> packet) override {
    std::lock_guard lock(mutex_);
    inbound_.emplace_back(packet.begin(), packet.end());
    changed_.notify_all();
  }
  void setOutboundSink(Sink sink) override { sink_ = std::move(sink); }
  int mtu() const override { return mtu_; }
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // Hands an outbound packet to the engine, as the network would.
  void inject(Packet packet) {
    boost::asio::post(executor_, [this, packet = std::move(packet)] {
      if (sink_) sink_(packet);
    });
  }

  // The first delivered packet that `accept` takes, waiting up to `timeout`.
  std::optional<Packet> waitFor(const std::function<bool(const Packet&)>& accept, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (true) {
      for (auto it = inbound_.begin(); it != inbound_.end(); ++it) {
        if (accept(*it)) {
          Packet found = std::move(*it);
          inbound_.erase(it);
          return found;
        }
      }
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return std::nullopt;
    }
  }

  bool closed() {
    std::lock_guard lock(mutex_);
    return closed_;
  }

 private:
  boost::asio::any_io_executor executor_;
  int mtu_;
  Sink sink_;  // used on the executor only
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Packet> inbound_;
  bool closed_ = false;
};

}  // namespace vorn::wireguard::testing
