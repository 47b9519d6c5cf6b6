/*
 * Serves echo connections on an ephemeral loopback port: an accept loop on a background thread
 * hands each connection to a detached thread that copies reads back until the client's
 * end-of-stream. The destructor shuts the listener, which makes accept fail and ends the loop
 * before join.
 */
#include "support/loopback_echo.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vorn::testing {

LoopbackEcho::LoopbackEcho() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port zero lets the kernel choose; getsockname reads back the chosen port.
  bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  listen(fd_, 64);
  thread_ = std::thread([this] {
    for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;) {
      std::thread([c] {
        char buf[65536];
        for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        shutdown(c, SHUT_WR);
        close(c);
      }).detach();
    }
  });
}

LoopbackEcho::~LoopbackEcho() {
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
  thread_.join();
}

}  // namespace vorn::testing
