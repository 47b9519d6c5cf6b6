// Connection setup times measured without an interpreter in the way: either
// a plain TCP connect, or a connect to the relay's proxy on loopback followed
// by CONNECT and its confirmation. Both include creating the socket, so the
// two figures differ only by what the proxy adds.
//
//   connect_probe [--proxy PORT] HOST PORT COUNT
//
// With --proxy the password is the first line of standard input. Prints one
// JSON line {"us":[...]} with every setup time in microseconds.
#include "base/base64.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

namespace {

// receiveExactly reads exactly this many bytes. Any other reply, or a reply with extra headers,
// fails the comparison in main.
const std::string confirmation = "HTTP/1.1 200 Connection Established\r\n\r\n";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "connect_probe: %s\n", what.c_str());
  std::exit(1);
}

struct Target {
  sockaddr_storage address{};
  socklen_t length = 0;
};

// Accepts only numeric IPv4 or IPv6 literals and never resolves names. IPv4 is tried first. The
// zero-initialised storage leaves the unused fields zero.
Target parse(const std::string& host, int port) {
  Target target;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&target.address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&target.address);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    target.length = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    target.length = sizeof(sockaddr_in6);
  } else {
    die("not an address literal: " + host);
  }
  return target;
}

// The connect is blocking, so its whole handshake falls inside the caller's timing. TCP_NODELAY is
// set so the CONNECT request is not held back by Nagle's algorithm, and its result is ignored.
int connectTo(const Target& target) {
  int fd = socket(target.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target.address), target.length) != 0) {
    die(std::string("connect: ") + std::strerror(errno));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Loops over partial sends. MSG_NOSIGNAL makes a closed peer show up as an error here rather than
// as SIGPIPE ending the process.
void sendAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) die(std::string("send: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

// Stops early on end of stream or on error and returns the shorter string, which then fails the
// comparison in main.
std::string receiveExactly(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = recv(fd, bytes.data() + done, size - done, 0);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int proxyPort = 0;
  // --proxy is recognised only as the very first argument.
  if (args.size() >= 2 && args[0] == "--proxy") {
    // atoi yields 0 for text that is not a number, which then counts as no proxy.
    proxyPort = std::atoi(args[1].c_str());
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 3) die("usage: connect_probe [--proxy PORT] HOST PORT COUNT");
  const std::string host = args[0];
  const int port = std::atoi(args[1].c_str());
  const int count = std::atoi(args[2].c_str());

  std::string request;
  Target target;
  if (proxyPort != 0) {
    std::string password;
    std::getline(std::cin, password);
    const std::string credential = "vorn:" + password;
    // A colon in the host marks an IPv6 literal, which needs brackets, so fd00::2 with port 443
    // becomes "[fd00::2]:443". The port is copied as typed.
    const std::string authority = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + args[1];
    request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
              "\r\nProxy-Authorization: Basic " +
              vorn::base64::encode(credential) +
              "\r\n\r\n";
    // In proxy mode the host is never parsed; only the proxy's loopback address is dialled.
    target = parse("127.0.0.1", proxyPort);
  } else {
    target = parse(host, port);
  }

  std::string out = "{\"us\":[";
  for (int i = 0; i < count; ++i) {
    // The clock covers socket creation, connect and, with a proxy, the CONNECT exchange; close is
    // left out.
    const auto start = std::chrono::steady_clock::now();
    const int fd = connectTo(target);
    if (proxyPort != 0) {
      sendAll(fd, request);
      const std::string answer = receiveExactly(fd, confirmation.size());
      if (answer != confirmation) {
        char rest[512];
        // MSG_DONTWAIT picks up whatever else has already arrived, without blocking, so the error
        // message can include it. A negative n is treated as no extra bytes.
        const ssize_t n = recv(fd, rest, sizeof rest, MSG_DONTWAIT);
        die("CONNECT answered: " + answer + std::string(rest, static_cast<std::size_t>(std::max<ssize_t>(n, 0))));
      }
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    close(fd);
    if (i > 0) out += ',';
    out += std::to_string(std::chrono::duration<double, std::micro>(elapsed).count());
  }
  out += "]}\n";
  std::fputs(out.c_str(), stdout);
  return 0;
}
