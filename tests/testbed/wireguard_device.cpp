#include "testbed/wireguard_device.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <sstream>
#include <thread>

#include "testbed/namespace.hpp"
#include "testbed/slot.hpp"

namespace vorn::testbed {

namespace {

// The control socket's file appears at bind, a moment before it listens; a
// `wg` run in between is refused, falls back to the kernel's interface and
// fails. Ready means a connection is accepted.
bool acceptsConnections(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool accepted = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return accepted;
}

}  // namespace

Result<std::unique_ptr<WireguardDevice>> WireguardDevice::start(const Namespace& ns, std::string name) {
  std::unique_ptr<WireguardDevice> device(new WireguardDevice(ns, std::move(name)));
  if (auto launched = device->launch(); !launched) return std::unexpected(launched.error());
  return device;
}

WireguardDevice::WireguardDevice(const Namespace& ns, std::string name) : ns_(ns), name_(std::move(name)) {}

WireguardDevice::~WireguardDevice() { stop(); }

std::string WireguardDevice::socketPath() const { return "/var/run/wireguard/" + name_ + ".sock"; }

Result<void> WireguardDevice::launch() {
  // A socket of ours left by a killed daemon; the name is this slot's.
  ::unlink(socketPath().c_str());
  ns_.slot()->recordSocket(socketPath());
  // -f: the daemonising start would die with the pipe it was started on.
  auto process = ns_.spawn({"wireguard-go", "-f", name_});
  if (!process) return std::unexpected(process.error());
  process_ = std::move(*process);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!acceptsConnections(socketPath())) {
    if (!process_->running() || std::chrono::steady_clock::now() >= deadline) {
      std::string output = process_->output();
      stop();
      return fail("wireguard-go " + name_ + " did not come up: " + output);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return {};
}

void WireguardDevice::stop() {
  if (!process_) return;
  process_->stop();
  process_.reset();
  // SIGKILL after the grace period leaves the socket behind.
  ::unlink(socketPath().c_str());
}

Result<void> WireguardDevice::restart() {
  stop();
  return launch();
}

Result<void> WireguardDevice::set(const std::vector<std::string>& args, std::string_view input) const {
  std::vector<std::string> argv{"wg", "set", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  if (auto done = ns_.check(argv, input); !done) return std::unexpected(done.error());
  return {};
}

Result<std::uint16_t> WireguardDevice::listenPort() const {
  auto out = ns_.check({"wg", "show", name_, "listen-port"});
  if (!out) return std::unexpected(out.error());
  try {
    return static_cast<std::uint16_t>(std::stoul(*out));
  } catch (const std::exception&) {
    return fail("unexpected listen-port output: " + *out);
  }
}

std::optional<std::string> WireguardDevice::showField(const std::string& field, const std::string& peerPublicBase64) const {
  // Only fields without secrets are read, so nothing secret passes through here.
  Output out = ns_.run({"wg", "show", name_, field});
  std::istringstream lines(out.out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream columns(line);
    std::string key, rest;
    columns >> key;
    std::getline(columns >> std::ws, rest);
    if (key == peerPublicBase64) return rest;
  }
  return std::nullopt;
}

std::int64_t WireguardDevice::latestHandshake(const std::string& peerPublicBase64) const {
  auto value = showField("latest-handshakes", peerPublicBase64);
  std::int64_t seconds = 0;
  if (value) std::istringstream(*value) >> seconds;
  return seconds;
}

WireguardDevice::Transfer WireguardDevice::transfer(const std::string& peerPublicBase64) const {
  auto value = showField("transfer", peerPublicBase64);
  Transfer result;
  if (!value) return result;
  std::istringstream columns(*value);
  columns >> result.received >> result.sent;
  return result;
}

}  // namespace vorn::testbed
