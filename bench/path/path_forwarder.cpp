// A UDP forwarder standing in for a long or lossy path (this kernel has no
// netem). It listens on one address and sends what it hears to a target;
// replies go back to the latest sender. "Up" is toward the target, "down"
// toward the sender. Each direction has its own delay, release tick and loss.
//
//   path_forwarder --listen HOST:PORT --target HOST:PORT [--delay-up MS] [--delay-down MS]
//                  [--tick-up MS] [--tick-down MS] [--loss-up P] [--loss-down P] [--slots N]
//
// Prints {"port":N} once it listens. Each line "stats" on standard input
// answers with one JSON line of counters and the CPU seconds of each
// direction's thread; the end of standard input stops it.
#include "delay_line.hpp"

#include <netdb.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

using namespace vorn::bench;

namespace {

struct Address {
  sockaddr_storage storage{};
  socklen_t length = 0;
  int family() const { return storage.ss_family; }
};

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
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return fd;
}

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "path_forwarder: %s\n", text.c_str());
  std::exit(2);
}

std::int64_t milliseconds(const char* text) { return static_cast<std::int64_t>(std::atof(text) * 1e6); }

double threadCpuSeconds(std::thread& thread) {
  clockid_t clock{};
  timespec spent{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &spent) != 0) return 0;
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

double wallSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void printDirection(const char* name, const DelayLineCounts& c, double cpu) {
  std::printf(
      "\"%s\":{\"received\":%llu,\"forwarded\":%llu,\"lost\":%llu,\"queue_full\":%llu,\"oversize\":%llu,"
      "\"overflow\":%llu,\"send_errors\":%llu,\"cpu\":%.6f}",
      name, static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.forwarded),
      static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.queueFull),
      static_cast<unsigned long long>(c.oversize), static_cast<unsigned long long>(c.overflow),
      static_cast<unsigned long long>(c.sendErrors), cpu);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Address> listen, target;
  DelayShape up, down;
  std::size_t slots = 16384;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    const char* value = argv[i + 1];
    if (option == "--listen") listen = parseAddress(value);
    else if (option == "--target") target = parseAddress(value);
    else if (option == "--delay-up") up.delayNs = milliseconds(value);
    else if (option == "--delay-down") down.delayNs = milliseconds(value);
    else if (option == "--tick-up") up.tickNs = milliseconds(value);
    else if (option == "--tick-down") down.tickNs = milliseconds(value);
    else if (option == "--loss-up") up.lossRate = std::atof(value);
    else if (option == "--loss-down") down.lossRate = std::atof(value);
    else if (option == "--slots") slots = std::strtoul(value, nullptr, 10);
    else fail("unknown option " + option);
  }
  if (argc % 2 == 0) fail("every option takes a value");
  if (!listen || !target) fail("--listen and --target take HOST:PORT with a numeric host");
  if (slots == 0) fail("--slots must be positive");

  const int front = openSocket(listen->family());
  const int back = openSocket(target->family());
  if (front < 0 || back < 0) fail(std::string("socket: ") + std::strerror(errno));
  if (bind(front, reinterpret_cast<const sockaddr*>(&listen->storage), listen->length) != 0)
    fail(std::string("bind: ") + std::strerror(errno));
  sockaddr_storage bound{};
  socklen_t boundLength = sizeof bound;
  getsockname(front, reinterpret_cast<sockaddr*>(&bound), &boundLength);
  const unsigned port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                        : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

  Destination toTarget, toSender;
  toTarget.set(target->storage, target->length);
  DelayLine upward(front, back, up, slots, toTarget, &toSender);
  DelayLine downward(back, front, down, slots, toSender, nullptr);
  std::atomic<bool> stop{false};
  std::thread upThread([&] { upward.run(stop); });
  std::thread downThread([&] { downward.run(stop); });
  const double started = wallSeconds();
  std::printf("{\"port\":%u}\n", port);
  std::fflush(stdout);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "stats") continue;
    std::printf("{\"seconds\":%.6f,", wallSeconds() - started);
    printDirection("up", upward.counts(), threadCpuSeconds(upThread));
    std::printf(",");
    printDirection("down", downward.counts(), threadCpuSeconds(downThread));
    std::printf("}\n");
    std::fflush(stdout);
  }
  stop = true;
  upThread.join();
  downThread.join();
  close(front);
  close(back);
  return 0;
}
