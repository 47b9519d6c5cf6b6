/*
 * Wraps one network namespace. create adds it and brings its loopback up. run, check and exec put
 * `ip netns exec NAME` in front of each command. spawn starts long-running processes that log into
 * the slot folder. The destructor kills every pid still inside before it deletes the namespace.
 */
#include "testbed/namespace.hpp"

#include <signal.h>

#include <sstream>
#include <thread>

#include "testbed/slot.hpp"

namespace vorn::testbed {

Result<std::unique_ptr<Namespace>> Namespace::create(std::string name, std::shared_ptr<Slot> slot) {
  // The name is recorded in the slot before `ip netns add` runs, so it is in the slot's record
  // even when the add fails.
  slot->recordNamespace(name);
  std::vector<std::string> add{"ip", "netns", "add", name};
  if (auto out = testbed::run(add); out.status != 0) return fail(describeFailure(add, out));
  std::unique_ptr<Namespace> ns(new Namespace(std::move(name), std::move(slot)));
  // If bringing lo up fails, returning the error destroys ns, and its destructor deletes the
  // namespace that was just added.
  if (auto up = ns->check({"ip", "link", "set", "lo", "up"}); !up) return std::unexpected(up.error());
  return ns;
}

Namespace::Namespace(std::string name, std::shared_ptr<Slot> slot) : name_(std::move(name)), slot_(std::move(slot)) {}

Namespace::~Namespace() {
  // Only the fixture starts programs here; anything left (a daemon that
  // detached from its group, a handle still held elsewhere) would keep the
  // namespace and its links alive.
  std::istringstream pids(testbed::run({"ip", "netns", "pids", name_}).out);
  pid_t pid;
  while (pids >> pid) kill(pid, SIGKILL);
  testbed::run({"ip", "netns", "delete", name_});
}

std::vector<std::string> Namespace::inside(const std::vector<std::string>& argv) const {
  std::vector<std::string> full{"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return full;
}

Output Namespace::run(const std::vector<std::string>& argv, std::string_view input) const {
  return testbed::run(inside(argv), input);
}

Result<std::string> Namespace::check(const std::vector<std::string>& argv, std::string_view input) const {
  Output out = run(argv, input);
  if (out.status != 0) return fail(describeFailure(argv, out) + " in " + name_);
  return std::move(out.out);
}

Result<void> Namespace::checkAll(const Steps& steps) const {
  for (const auto& argv : steps)
    if (auto done = check(argv); !done) return std::unexpected(done.error());
  return {};
}

Output Namespace::exec(const std::string& shellCommand) const { return run({"/bin/sh", "-c", shellCommand}); }

Result<std::unique_ptr<Process>> Namespace::spawn(const std::vector<std::string>& argv) const {
  // Log names count up per Namespace object. For example, the third spawn in vtb-1-peer-42 writes
  // `<slot dir>/vtb-1-peer-42-3.log`.
  std::string log = slot_->dir() + "/" + name_ + "-" + std::to_string(++spawned_) + ".log";
  return Process::start(inside(argv), log, slot_);
}

Result<std::unique_ptr<Process>> Namespace::spawnShell(const std::string& shellCommand) const {
  return spawn({"/bin/sh", "-c", shellCommand});
}

Result<void> Namespace::waitForListener(Protocol protocol, std::uint16_t port, std::chrono::milliseconds timeout) const {
  // -H drops the header, so any output line means a socket matches. For example, udp port 53
  // becomes `ss -Hn -lu sport = :53`.
  const std::vector<std::string> query{"ss", "-Hn", protocol == Protocol::tcp ? "-lt" : "-lu", "sport", "=",
                                       ":" + std::to_string(port)};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    Output out = run(query);
    if (out.status == 0 && !out.out.empty()) return {};
    // The deadline is checked only after a query, so even a zero timeout queries once. Otherwise
    // it polls every 20 ms.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fail("nothing listens on port " + std::to_string(port) + " in " + name_);
}

}  // namespace vorn::testbed
