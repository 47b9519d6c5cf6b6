#pragma once
// Runs a program as a parent would: writes to its standard input, reads its
// standard output, waits for its exit status.
#include <chrono>
#include <optional>
#include <string>
#include <vector>
#include <sys/types.h>

namespace vorn::testing {

class ChildProcess {
 public:
  explicit ChildProcess(const std::string& program) : ChildProcess(std::vector<std::string>{program}) {}
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // ends the child by its pid if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void write(const std::string& bytes);
  void closeInput();
  // One line of standard output (without its line feed), or nullopt at end or timeout.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Everything left on standard output until it is closed.
  std::string readRest(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The exit status, or nullopt when it is still running at the timeout.
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string pending_;
  std::optional<int> status_;
};

}  // namespace vorn::testing
