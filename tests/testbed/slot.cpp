#include "testbed/slot.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <sstream>

#include "testbed/command.hpp"

namespace vorn::testbed {
namespace {

const std::string root = "/run/vorn-testbed";

std::string readAll(int fd) {
  std::string text;
  char buffer[4096];
  lseek(fd, 0, SEEK_SET);
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

void killIfSame(pid_t pid, unsigned long long startTime) {
  auto now = processStartTime(pid);
  if (!now || *now != startTime) return;  // gone, or the pid now belongs to someone else
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
}

std::string recordPath(int index) { return root + "/slot-" + std::to_string(index); }

// Removes what the record lists and empties it. Processes go first, so that
// nothing keeps a namespace or a link alive.
void removeLeftovers(int recordFd) {
  std::istringstream lines(readAll(recordFd));
  std::string kind;
  std::vector<std::string> namespaces, links, sockets;
  while (lines >> kind) {
    if (kind == "pid") {
      pid_t pid = 0;
      unsigned long long start = 0;
      lines >> pid >> start;
      if (pid > 0) killIfSame(pid, start);
    } else {
      std::string name;
      lines >> name;
      if (kind == "ns") namespaces.push_back(name);
      if (kind == "link") links.push_back(name);
      if (kind == "sock") sockets.push_back(name);
    }
  }
  for (const auto& link : links)
    if (run({"ip", "link", "show", "dev", link}).status == 0) run({"ip", "link", "delete", "dev", link});
  for (const auto& ns : namespaces)
    if (std::filesystem::exists("/run/netns/" + ns)) run({"ip", "netns", "delete", ns});
  for (const auto& socket : sockets) ::unlink(socket.c_str());
  // Should emptying fail, the next owner only looks for these once more.
  [[maybe_unused]] int emptied = ftruncate(recordFd, 0);
}

// Clears the records of every slot that nobody holds, so that what a killed
// run left goes away with the next run, not only when its slot comes round.
void sweepFreeSlots() {
  for (int index = Slot::first; index <= Slot::last; ++index) {
    int fd = ::open(recordPath(index).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat info {};
    if (fstat(fd, &info) == 0 && info.st_size > 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) removeLeftovers(fd);
    ::close(fd);
  }
}

}  // namespace

Result<std::shared_ptr<Slot>> Slot::acquire() {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return fail("cannot create " + root + ": " + ec.message());
  sweepFreeSlots();
  // Start from a pid-derived slot so that parallel runs rarely probe the same ones.
  const int count = last - first + 1;
  const int start = static_cast<int>(getpid() % count);
  for (int k = 0; k < count; ++k) {
    int index = first + (start + k) % count;
    std::string path = recordPath(index);
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail("cannot open " + path);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    removeLeftovers(fd);
    return std::shared_ptr<Slot>(new Slot(index, fd));
  }
  return fail("every testbed slot is in use");
}

Slot::Slot(int index, int lockFd) : index_(index), lockFd_(lockFd), dir_(recordPath(index) + ".d") {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  std::filesystem::create_directories(dir_, ec);
  append("owner " + std::to_string(getpid()));
}

Slot::~Slot() {
  // The owners of the resources have removed them by now; a record that still
  // lists them would make the next owner look for them again, harmlessly.
  removeLeftovers(lockFd_);
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  ::close(lockFd_);
}

void Slot::append(const std::string& line) {
  std::string text = line + "\n";
  lseek(lockFd_, 0, SEEK_END);
  // A short write can only lose a line, and the owner removes its resources itself.
  [[maybe_unused]] ssize_t written = ::write(lockFd_, text.data(), text.size());
}

void Slot::recordNamespace(const std::string& name) { append("ns " + name); }
void Slot::recordLink(const std::string& name) { append("link " + name); }
void Slot::recordSocket(const std::string& path) { append("sock " + path); }

void Slot::recordProcess(pid_t pid) {
  if (auto start = processStartTime(pid)) append("pid " + std::to_string(pid) + " " + std::to_string(*start));
}

}  // namespace vorn::testbed
