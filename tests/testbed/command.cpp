#include "testbed/command.hpp"

#include "support/sigpipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace vorn::testbed {
namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::string describeFailure(const std::vector<std::string>& argv, const Output& output) {
  std::string text;
  for (const auto& a : argv) text += (text.empty() ? "" : " ") + a;
  text += " (status " + std::to_string(output.status) + ")";
  std::string err = output.err;
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.pop_back();
  if (!err.empty()) text += ": " + err;
  return text;
}

Result<void> runAll(const Steps& steps) {
  for (const auto& argv : steps)
    if (Output out = run(argv); out.status != 0) return fail(describeFailure(argv, out));
  return {};
}

std::optional<std::string> findExecutable(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (access(path.c_str(), X_OK) == 0) return path;
    return std::nullopt;
  }
  const char* env = std::getenv("PATH");
  std::string paths = env ? env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  // Root's PATH may lack the sbin folders where ip lives.
  paths += ":/usr/sbin:/sbin";
  std::istringstream in(paths);
  std::string dir;
  while (std::getline(in, dir, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + std::string(name);
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> missingTools(std::initializer_list<std::string_view> names) {
  for (std::string_view name : names)
    if (!findExecutable(name)) return std::string(name);
  return std::nullopt;
}

pid_t launch(const std::vector<std::string>& argv, ChildStreams streams) {
  if (argv.empty()) return -1;
  auto path = findExecutable(argv[0]);
  if (!path) return -1;
  // Everything the child needs is prepared before fork: after it, only
  // async-signal-safe calls are allowed in a threaded parent.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) return -1;
  const pid_t parent = getpid();
  // A parent-death signal fires when the forking *thread* ends, so it is only
  // safe from the main thread, whose end is the end of the test process.
  const bool killWithParent = gettid() == parent;

  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    if (killWithParent) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
    }
    vorn::testing::restoreDefaultSigpipe();
    dup2(streams.in >= 0 ? streams.in : devNull, 0);
    dup2(streams.out >= 0 ? streams.out : devNull, 1);
    dup2(streams.err >= 0 ? streams.err : devNull, 2);
    // Descriptors the test process opened without close-on-exec (sockets of
    // the code under test) must not stay open in long-lived peers.
    close_range(3, ~0U, 0);
    execv(path->c_str(), args.data());
    _exit(127);
  }
  ::close(devNull);
  if (pid > 0) setpgid(pid, pid);  // also here, so the group exists before we might signal it
  return pid;
}

int exitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

Output run(const std::vector<std::string>& argv, std::string_view input) {
  Output result;
  Pipe in, out, err;
  if (!in.open() || !out.open() || !err.open()) {
    for (int* fd : {&in.read, &in.write, &out.read, &out.write, &err.read, &err.write}) closeFd(*fd);
    result.err = "pipe failed";
    return result;
  }
  pid_t pid = launch(argv, ChildStreams{in.read, out.write, err.write});
  closeFd(in.read);
  closeFd(out.write);
  closeFd(err.write);
  if (pid < 0) {
    closeFd(in.write);
    closeFd(out.read);
    closeFd(err.read);
    result.err = "cannot start " + (argv.empty() ? std::string() : argv[0]);
    return result;
  }
  fcntl(in.write, F_SETFL, O_NONBLOCK);
  std::size_t written = 0;
  if (input.empty()) closeFd(in.write);

  // Feed stdin and drain both outputs together so that no pipe fills up.
  std::array<char, 65536> buffer;
  while (out.read >= 0 || err.read >= 0) {
    std::array<pollfd, 3> fds{pollfd{out.read, POLLIN, 0}, pollfd{err.read, POLLIN, 0}, pollfd{in.write, POLLOUT, 0}};
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int k = 0; k < 2; ++k) {
      if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      int& fd = k == 0 ? out.read : err.read;
      ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0)
        (k == 0 ? result.out : result.err).append(buffer.data(), static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR)
        closeFd(fd);
    }
    if (in.write >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = vorn::testing::writeWithoutSigpipe(in.write, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) closeFd(in.write);
      if (written == input.size()) closeFd(in.write);
    }
  }
  closeFd(in.write);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = exitStatus(status);
  return result;
}

std::optional<unsigned long long> processStartTime(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The command name (field 2) may hold spaces; fields are counted after its ')'.
  auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  for (int index = 3; fields >> field; ++index)
    if (index == 22) return std::stoull(field);
  return std::nullopt;
}

}  // namespace vorn::testbed
