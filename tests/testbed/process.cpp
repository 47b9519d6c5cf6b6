/*
 * Runs a child with both output streams appended to a log and ends its whole process group. start
 * launches it, records the pid in the slot and returns the owner. stop, which the destructor also
 * calls, sends SIGTERM to the group whose id is the child's pid. It then waits up to the grace
 * period for the child, sends SIGKILL to the group and reaps the child.
 */
#include "testbed/process.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <thread>

#include "testbed/command.hpp"
#include "testbed/slot.hpp"

namespace vorn::testbed {

Result<std::unique_ptr<Process>> Process::start(const std::vector<std::string>& argv, const std::string& logPath,
                                                std::shared_ptr<Slot> slot) {
  int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return fail("cannot open " + logPath);
  pid_t pid = launch(argv, ChildStreams{-1, log, log});
  ::close(log);
  if (pid < 0) return fail("cannot start " + argv.front());
  slot->recordProcess(pid);
  return std::unique_ptr<Process>(new Process(pid, logPath, std::move(slot)));
}

Process::Process(pid_t pid, std::string logPath, std::shared_ptr<Slot> slot)
    : pid_(pid), logPath_(std::move(logPath)), slot_(std::move(slot)) {}

Process::~Process() { stop(); }

bool Process::exited() const {
  if (reaped_) return true;
  // WNOWAIT leaves the child a zombie, so its pid (and the group id) cannot be
  // reused before the group has been signalled.
  siginfo_t info{};
  // Errors other than EINTR count as exited.
  while (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;
  }
  // With WNOHANG and no exit yet, si_pid keeps the 0 from the zeroed info, which means still
  // running.
  return info.si_pid == pid_;
}

bool Process::running() const { return !exited(); }

void Process::stop(std::chrono::milliseconds grace) {
  if (reaped_) return;
  // The group goes too: a shell command's own children are ours as well.
  kill(-pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (!exited() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // SIGKILL goes out even after a clean exit, for group members that outlived the child.
  kill(-pid_, SIGKILL);
  int status = 0;
  // This blocking wait reaps the zombie that WNOWAIT left, which frees the pid only after both
  // signals were sent.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

std::string Process::output() const {
  std::ifstream in(logPath_);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace vorn::testbed
