#pragma once
// Running external programs (ip, wg, wireguard-go, servers) from the test
// process without a shell in between, and facts about processes by pid.
#include <sys/types.h>

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace vorn::testbed {

// status: the exit code, 128 + signal number when killed, -1 when it never ran.
struct Output {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs argv to completion (argv[0] looked up in PATH) with `input` as its
// standard input, capturing both output streams.
Output run(const std::vector<std::string>& argv, std::string_view input = {});

using Steps = std::vector<std::vector<std::string>>;
// Runs each command in turn; the first failure ends it with an error naming the command.
Result<void> runAll(const Steps& steps);

// "argv (status N): <stderr>", for error texts.
std::string describeFailure(const std::vector<std::string>& argv, const Output& output);

std::optional<std::string> findExecutable(std::string_view name);
// The first of `names` that findExecutable cannot find, or nothing.
std::optional<std::string> missingTools(std::initializer_list<std::string_view> names);

// Files a child gets as its standard streams; -1 means /dev/null.
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
};

// Forks and execs argv in a process group of its own (so the whole group can be
// ended by the child's pid). Returns the pid, or -1 when argv[0] is not found
// or fork fails.
pid_t launch(const std::vector<std::string>& argv, ChildStreams streams);

// Start time of a process in clock ticks since boot (/proc/<pid>/stat), which
// tells a process apart from a later one that got the same pid.
std::optional<unsigned long long> processStartTime(pid_t pid);

int exitStatus(int waitStatus);

}  // namespace vorn::testbed
