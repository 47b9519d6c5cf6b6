#pragma once
// A long-running child (a peer daemon, a server) owned by a test.
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace vorn::testbed {

class Slot;

class Process {
 public:
  // Starts argv with both output streams appended to logPath. The process is
  // recorded in the slot, so a later run ends it if this one is killed.
  static Result<std::unique_ptr<Process>> start(const std::vector<std::string>& argv, const std::string& logPath,
                                                std::shared_ptr<Slot> slot);
  // Ends the process group by the child's pid: SIGTERM, then SIGKILL after a grace period.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const;
  // Ends it now (see the destructor); later calls do nothing.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // What it has written so far.
  std::string output() const;

 private:
  Process(pid_t pid, std::string logPath, std::shared_ptr<Slot> slot);
  bool exited() const;

  pid_t pid_;
  bool reaped_ = false;
  std::string logPath_;
  std::shared_ptr<Slot> slot_;
};

}  // namespace vorn::testbed
