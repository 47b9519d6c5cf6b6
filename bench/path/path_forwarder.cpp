/*
 * Emulates a UDP path between one sender and a target. A front socket is bound to the listen
 * address, and a back socket sends toward the target. Two DelayLines share those sockets: the
 * upward one reads the front socket and sends to toTarget_, and the downward one reads the back
 * socket and sends to toSender_, which is also handed to the upward line. Each line runs on its
 * own thread until stop_ is set. Destruction sets stop_, joins both threads and only then closes
 * the sockets. The stats read each line's counts and its thread's CPU clock.
 */
#include "path_forwarder.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace vorn::bench {

namespace {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// rfind takes the last colon, so a bracketed IPv6 address keeps its inner colons: "[::1]:53" gives
// host "::1" and port "53". The numeric flags mean no name lookup is made, and only the first
// result is used.
std::optional<Address> parseAddress(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string port = text.substr(colon + 1);
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return std::nullopt;
  Address address;
  std::memcpy(&address.storage, found->ai_addr, found->ai_addrlen);
  address.length = found->ai_addrlen;
  freeaddrinfo(found);
  return address;
}

int openSocket(int family) {
  const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fd;
  // A long path holds a full window in flight; the sockets must take bursts
  // of it without the kernel dropping. The forced options need CAP_NET_ADMIN.
  const int size = 32 << 20;
  // If the forced option is refused, the plain option asks for the same 32 MiB, which the kernel
  // may cap at its own limit.
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

// Gives the kernel-chosen port when the listen port was 0, or 0 if the query fails.
unsigned boundPort(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length) != 0) return 0;
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<const sockaddr_in*>(&bound)->sin_port);
}

}  // namespace

Result<std::unique_ptr<PathForwarder>> PathForwarder::start(const std::string& listen, const std::string& target,
                                                            const PathShape& shape) {
  // Both addresses and the slot count are checked before any socket is opened, so these failures
  // leak nothing.
  const auto listenAddress = parseAddress(listen);
  const auto targetAddress = parseAddress(target);
  if (!listenAddress) return fail("listen address " + listen + " is not host:port with a numeric host");
  if (!targetAddress) return fail("target address " + target + " is not host:port with a numeric host");
  if (shape.slots == 0) return fail("a path needs at least one slot");
  const int front = openSocket(listenAddress->storage.ss_family);
  if (front < 0) return fail(std::string("socket: ") + std::strerror(errno));
  const int back = openSocket(targetAddress->storage.ss_family);
  if (back < 0) {
    // errno is copied before close(), which may overwrite it.
    const std::string reason = std::strerror(errno);
    close(front);
    return fail("socket: " + reason);
  }
  if (bind(front, reinterpret_cast<const sockaddr*>(&listenAddress->storage), listenAddress->length) != 0) {
    const std::string reason = std::strerror(errno);
    close(front);
    close(back);
    return fail("bind " + listen + ": " + reason);
  }
  // The back socket is never bound, so the kernel picks its port on the first send.
  return std::unique_ptr<PathForwarder>(
      new PathForwarder(front, back, boundPort(front), targetAddress->storage, targetAddress->length, shape));
}

PathForwarder::PathForwarder(int front, int back, unsigned port, const sockaddr_storage& target,
                             socklen_t targetLength, const PathShape& shape)
    : front_(front),
      back_(back),
      port_(port),
      upward_(front, back, shape.up, shape.slots, toTarget_, &toSender_),
      downward_(back, front, shape.down, shape.slots, toSender_, nullptr) {
  // The target is set before either thread starts, so the upward line never sends to an empty
  // destination.
  toTarget_.set(target, targetLength);
  upThread_ = std::thread([this] { upward_.run(stop_); });
  downThread_ = std::thread([this] { downward_.run(stop_); });
  pthread_getcpuclockid(upThread_.native_handle(), &upClock_);
  pthread_getcpuclockid(downThread_.native_handle(), &downClock_);
}

PathForwarder::~PathForwarder() {
  stop_ = true;
  // Joining before closing keeps the threads from using closed descriptors.
  upThread_.join();
  downThread_.join();
  close(front_);
  close(back_);
}

PathForwarder::DirectionStats PathForwarder::statsOf(const DelayLine& line, clockid_t clock) {
  timespec spent{};
  clock_gettime(clock, &spent);
  // Thread CPU time as seconds: 1 s and 500000000 ns give 1.5.
  return {line.counts(), static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9};
}

PathForwarder::DirectionStats PathForwarder::up() const { return statsOf(upward_, upClock_); }
PathForwarder::DirectionStats PathForwarder::down() const { return statsOf(downward_, downClock_); }

}  // namespace vorn::bench
