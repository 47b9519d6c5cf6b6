#pragma once
// A network namespace owned by the fixture, and running programs inside it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "testbed/command.hpp"
#include "testbed/process.hpp"

namespace vorn::testbed {

class Slot;

class Namespace {
 public:
  // Creates the namespace with its loopback up.
  static Result<std::unique_ptr<Namespace>> create(std::string name, std::shared_ptr<Slot> slot);
  // Ends whatever still runs inside (the fixture started all of it) and deletes the namespace.
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;

  const std::string& name() const { return name_; }
  const std::shared_ptr<Slot>& slot() const { return slot_; }

  Output run(const std::vector<std::string>& argv, std::string_view input = {}) const;
  // As run, with a failure (non-zero status) turned into an error that names the command.
  Result<std::string> check(const std::vector<std::string>& argv, std::string_view input = {}) const;
  // check for each command in turn, up to the first failure.
  Result<void> checkAll(const Steps& steps) const;
  // `/bin/sh -c shellCommand` inside the namespace.
  Output exec(const std::string& shellCommand) const;

  // Long-running programs; output goes to a log file in the slot's folder.
  Result<std::unique_ptr<Process>> spawn(const std::vector<std::string>& argv) const;
  Result<std::unique_ptr<Process>> spawnShell(const std::string& shellCommand) const;

  enum class Protocol { tcp, udp };
  // Waits until some socket in the namespace listens on the port (a server
  // started by spawn is ready), or the timeout passes.
  Result<void> waitForListener(Protocol protocol, std::uint16_t port,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  Namespace(std::string name, std::shared_ptr<Slot> slot);
  std::vector<std::string> inside(const std::vector<std::string>& argv) const;

  std::string name_;
  std::shared_ptr<Slot> slot_;
  mutable std::atomic<int> spawned_ = 0;  // numbers the log files
};

}  // namespace vorn::testbed
