#pragma once
// SIGPIPE between a test process and the children it starts.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <ctime>

namespace vorn::testing {

// Writing to a pipe whose reader has gone raises SIGPIPE. Test processes
// write to children that may stop reading early (the relay reads at most
// 1 MiB of its input), so the signal is blocked for the writing thread and
// a pending one taken away afterwards: the write fails with EPIPE, and the
// test process neither dies nor changes its signal dispositions, which its
// children would inherit.
inline ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
  sigset_t pipeOnly, previous;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
  ssize_t n = ::write(fd, data, size);
  const int savedErrno = errno;
  // Taken even after a write that succeeded: one that the reader's end cut
  // short returns what it wrote and still raises the signal.
  timespec zero{};
  sigtimedwait(&pipeOnly, nullptr, &zero);
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = savedErrno;
  return n;
}

// In a child between fork and exec (async-signal-safe calls only): the test
// process may ignore SIGPIPE (Asio does) or block it for a moment, and the
// child starts with the defaults, as any parent would give them.
inline void restoreDefaultSigpipe() {
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace vorn::testing
