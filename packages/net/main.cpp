// The process entry: read one configuration document from standard input,
// start the relay, answer with one JSON line, then hold until it has closed.
#include "base/counters.hpp"
#include "base/json_writer.hpp"
#include "relay/config.hpp"
#include "relay/run.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <sodium.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t inputLimit = 1 << 20;

// The document as read: left uninitialised beyond what arrived, so a small
// document costs little memory, and wiped when done since it holds secrets.
class Input {
 public:
  Input() : bytes_(std::make_unique_for_overwrite<char[]>(inputLimit)) {}
  ~Input() { sodium_memzero(bytes_.get(), size_); }
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Reads standard input to its end or to the limit; bytes beyond are never read.
  vorn::Result<std::string_view> read() {
    while (size_ < inputLimit) {
      ssize_t n = ::read(STDIN_FILENO, bytes_.get() + size_, inputLimit - size_);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        return vorn::fail(std::string("read /dev/stdin: ") + std::strerror(errno));
      }
      size_ += static_cast<std::size_t>(n);
    }
    return std::string_view(bytes_.get(), size_);
  }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
};

// Where the reply goes: a private copy of the parent's standard output, while
// /dev/null takes descriptor 1. A client's socket must never land on 1 once
// the reply is out, where a stray write to standard output would reach it, and
// the parent sees the reply end when the copy closes.
int replyChannel = STDOUT_FILENO;

void setReplyChannelAside() {
  const int copy = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return;  // the parent gave no standard output
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null < 0 || dup2(null, STDOUT_FILENO) != STDOUT_FILENO) {
    close(copy);
  } else {
    replyChannel = copy;
  }
  if (null >= 0) close(null);
}

// One write of object and line feed, then the reply channel is closed.
// Failures are ignored; a closed reading end ends the process by SIGPIPE as
// usual.
void reply(std::string object) {
  object += '\n';
  std::size_t done = 0;
  while (done < object.size()) {
    ssize_t n = write(replyChannel, object.data() + done, object.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(replyChannel);
}

[[noreturn]] void failWith(const std::string& text) {
  reply(vorn::JsonObjectWriter().string("error", text).finish());
  _exit(1);
}

// Before any secret is read: other processes of this user may neither read
// our memory (/proc/PID/mem) nor attach to us, and a crash writes no core
// file. The core limit covers systems that dump non-dumpable processes too.
void keepMemoryPrivate() {
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
}

// Every client and every tunnel holds a descriptor; the usual soft limit of
// 1024 would refuse clients long before the hard limit the system allows.
void raiseFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
  files.rlim_cur = files.rlim_max;
  setrlimit(RLIMIT_NOFILE, &files);
}

// glibc gives each thread that meets contention an arena of its own, up to
// eight per core, and an arena's free pages stay with it; the relay's few
// threads allocate little on their paths, so two arenas serve them and keep
// what a trim can give back in one place.
void boundArenas() { mallopt(M_ARENA_MAX, 2); }

}  // namespace

int main() {
  setReplyChannelAside();
  keepMemoryPrivate();
  raiseFileLimit();
  boundArenas();
  // The tunnel's cipher needs none of the system's OpenSSL configuration;
  // reading it costs start-up time and about 400 KiB of resident memory, so
  // only forwarding to an https origin reads it, when it first happens.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  auto config = [] {
    Input input;
    auto document = input.read();
    if (!document) failWith("設定を読めません: " + document.error().text);
    return vorn::relay::decodeConfig(*document);
  }();
  if (!config) failWith("設定の形が違います: " + config.error().text);
  const auto idleLimit = vorn::relay::idleLimitOf(config->IdleSeconds);

  auto running = vorn::relay::Running::Start(std::move(*config));
  config->wipeSecrets();
  if (!running) failWith(running.error().text);
  reply(vorn::JsonObjectWriter().integer("pid", getpid()).integer("port", (*running)->Port).finish());

  (*running)->WaitIdle(idleLimit);
  vorn::counters::printIfAsked();
  // Whatever still runs (a close started by the stop command among it) ends
  // with the process.
  _exit(0);
}
