#pragma once
// A numbered slot of the fixture's address plan, owned by one test process at
// a time, with a record of every resource created under it.
//
// Ownership is an flock on /run/vorn-testbed/slot-<n>: the kernel drops it when
// the owner exits however it ends, so a slot whose lock can be taken is free,
// and whatever its record still lists was left behind by a run that was
// killed. Every acquire first removes such leftovers of all free slots;
// nothing a record does not list is ever touched.
#include <sys/types.h>

#include <memory>
#include <string>

#include "base/error.hpp"

namespace vorn::testbed {

class Slot {
 public:
  static constexpr int first = 1;
  static constexpr int last = 254;

  static Result<std::shared_ptr<Slot>> acquire();
  ~Slot();
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;

  int index() const { return index_; }
  // A folder for this slot's logs and generated files; emptied on release.
  const std::string& dir() const { return dir_; }

  // Each is recorded before the resource is created, so a kill in between
  // leaves nothing unlisted.
  void recordNamespace(const std::string& name);
  void recordLink(const std::string& name);
  void recordSocket(const std::string& path);
  void recordProcess(pid_t pid);

 private:
  Slot(int index, int lockFd);
  void append(const std::string& line);

  int index_;
  int lockFd_;
  std::string dir_;
};

}  // namespace vorn::testbed
