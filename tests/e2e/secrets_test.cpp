// The relay binary run as an ordinary user, seen from outside: nobody else
// can take its port, no text form of a secret is left in its memory after
// use, and a process of the same user cannot read that memory.
#include "base/base64.hpp"
#include "e2e/relay_process.hpp"
#include "testbed/require.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace vorn::e2e {
namespace {

using namespace std::chrono_literals;
constexpr int nobody = 65534;
constexpr std::uint16_t echoPort = 7008;
constexpr std::uint16_t webPort = 8082;

// AddressSanitizer and ThreadSanitizer intercept mlock and do nothing, so
// a relay built with them (as this test is) holds no locked memory.
#if defined(__has_feature)
constexpr bool sanitizerIgnoresMlock = __has_feature(address_sanitizer) || __has_feature(thread_sanitizer);
#elif defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool sanitizerIgnoresMlock = true;
#else
constexpr bool sanitizerIgnoresMlock = false;
#endif
constexpr std::uint64_t shadowSize = std::uint64_t{64} << 30;

// Runs `probe` in a child process as the relay's own user and returns what
// it returns (0..255), or -1 when the child did not end normally.
int asRelayUser(const std::function<int()>& probe) {
  const pid_t child = fork();
  if (child == 0) {
    if (setgroups(0, nullptr) != 0 || setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0)
      _exit(255);
    _exit(probe());
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// 0 when a socket could bind and listen on 127.0.0.1:port, else the errno.
int listenBeside(int port, bool reusePort) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return errno;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (reusePort) setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int result = 0;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) result = errno;
  close(fd);
  return result;
}

std::string hexOf(const std::vector<unsigned char>& bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

struct Secret {
  std::string what;
  std::string text;
};

// The forms a key may take as text: base64 and hex in either letter case.
void addKeyForms(std::vector<Secret>& secrets, const std::string& name, const std::string& base64Text) {
  auto bytes = base64::decode(base64Text);
  ASSERT_TRUE(bytes && bytes->size() == 32) << name;
  secrets.push_back({name + " as base64", base64Text});
  secrets.push_back({name + " as lower-case hex", hexOf(*bytes, false)});
  secrets.push_back({name + " as upper-case hex", hexOf(*bytes, true)});
}

// Every writable mapping of the process read through /proc/PID/mem; returns
// "what in which mapping" for each secret found.
std::vector<std::string> scanWritableMemory(int pid, const std::vector<Secret>& secrets) {
  std::vector<std::string> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
  if (!maps || mem < 0) return {"cannot open the maps or the memory of the relay"};
  std::size_t longest = 0;
  for (const auto& s : secrets) longest = std::max(longest, s.text.size());
  std::string line;
  std::vector<char> chunk;
  while (std::getline(maps, line)) {
    std::istringstream fields(line);
    std::string range, perms, offset, device, inode, path;
    fields >> range >> perms >> offset >> device >> inode;
    std::getline(fields >> std::ws, path);
    if (perms.size() < 2 || perms[1] != 'w') continue;
    const auto dash = range.find('-');
    std::uint64_t at = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    // A reservation this large is a sanitizer's shadow (ThreadSanitizer's
    // parts start below 1 TiB), which holds no program data; reading it page
    // by page would take hours.
    if (end - at > shadowSize) continue;
    // Read in pieces that overlap by a secret's length, so none falls between.
    constexpr std::size_t piece = 1 << 20;
    std::string carry;
    while (at < end) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece, end - at));
      chunk.resize(want);
      const ssize_t n = pread(mem, chunk.data(), want, static_cast<off_t>(at));
      if (n <= 0) break;  // e.g. [vvar]: not readable this way
      std::string window = carry + std::string(chunk.data(), static_cast<std::size_t>(n));
      for (const auto& s : secrets) {
        if (window.find(s.text) != std::string::npos) found.push_back(s.what + " in " + line);
      }
      carry = window.substr(window.size() - std::min(window.size(), longest - 1));
      at += static_cast<std::uint64_t>(n);
    }
  }
  close(mem);
  return found;
}

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override {
    VORN_REQUIRE_TESTBED();
    ours_ = testbed::generateKeyPair();
    psk_ = testbed::randomPresharedKeyBase64();
    auto peer = testbed::Peer::start(ours_, {.presharedKeyBase64 = psk_});
    ASSERT_TRUE(peer) << peer.error().text;
    peer_ = std::move(*peer);
    auto echo = peer_->spawnTcpEcho(echoPort);
    ASSERT_TRUE(echo) << echo.error().text;
    echo_ = std::move(*echo);
    char dir[] = "/tmp/vorn-secrets-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    std::ofstream(dir_ + "/page.html") << "<p>inside</p>\n";
    auto web = peer_->spawnHttpServer(webPort, dir_);
    ASSERT_TRUE(web) << web.error().text;
    web_ = std::move(*web);

    RelayOptions o;
    o.addresses = {peer_->ourInnerV4() + "/24"};
    o.peerPublicKey = peer_->peerKeys().publicBase64;
    o.presharedKey = psk_;
    o.endpoint = peer_->endpoint();
    o.allowedIPs = {peer_->innerPrefixV4()};
    o.uid = nobody;
    relay_ = RelayProcess::launch(ours_, o);
    ASSERT_NE(relay_->port(), 0) << relay_->reply();
  }
  void TearDown() override {
    relay_.reset();
    web_.reset();
    echo_.reset();
    peer_.reset();
    if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
  }

  testbed::KeyPair ours_;
  std::string psk_;
  std::unique_ptr<testbed::Peer> peer_;
  std::unique_ptr<testbed::Process> echo_, web_;
  std::string dir_;
  std::unique_ptr<RelayProcess> relay_;
};

TEST_F(Secrets, NobodyElseCanListenOnTheRelaysPort) {
  struct Case {
    const char* what;
    bool reusePort;
  };
  for (const Case c : {Case{"plain", false}, Case{"with SO_REUSEPORT", true}}) {
    const int port = relay_->port();
    EXPECT_EQ(asRelayUser([port, c] { return listenBeside(port, c.reusePort); }), EADDRINUSE) << c.what;
  }
}

TEST_F(Secrets, NoneIsLeftInMemoryAfterUse) {
  const std::string password = relay_->password();
  ASSERT_GE(password.size(), 20u);
  auto tunnel = relay_->connect(peer_->peerInnerV4() + ":" + std::to_string(echoPort), "through-");
  ASSERT_TRUE(tunnel.established) << (tunnel.refusal ? tunnel.refusal->body : std::string());
  tunnel.conn->send("the-tunnel");
  tunnel.conn->shutdownSend();
  EXPECT_EQ(tunnel.conn->readToEnd(20s), "through-the-tunnel");
  tunnel.conn.reset();
  EXPECT_GT(handshakeOf(relay_->status()), 0);  // the CONNECT needed one

  const std::string origin = peer_->peerInnerV4() + ":" + std::to_string(webPort);
  {
    testing::RawConnection c(relay_->port());
    c.send("GET http://" + origin + "/page.html HTTP/1.1\r\nHost: " + origin + "\r\nProxy-Authorization: " +
           relay_->credential() + "\r\n\r\n");
    auto r = c.readResponse(20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "<p>inside</p>\n");
  }
  {
    testing::RawConnection c(relay_->port());
    c.send("GET /__vorn-net/status HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " +
           testing::basicCredential("vorn", password + "x") + "\r\n\r\n");
    auto r = c.readResponse();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 407);
  }
  // Three requests on one connection, which stays open while the memory is read.
  testing::RawConnection kept(relay_->port());
  for (int i = 0; i < 3; ++i) {
    kept.send("GET /__vorn-net/status HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + relay_->credential() + "\r\n\r\n");
    auto r = kept.readResponse();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200) << i;
  }

  std::vector<Secret> secrets = {{"the password", password}};
  const std::string credential = relay_->credential();  // "Basic " and the base64 of "vorn:" and the password
  secrets.push_back({"the credential as base64", credential.substr(6)});
  secrets.push_back({"the credential decoded", "vorn:" + password});
  addKeyForms(secrets, "the private key", ours_.privateBase64);
  addKeyForms(secrets, "the preshared key", psk_);
  if (HasFatalFailure()) return;

  // A response is read before the server lets go of its request, so what is
  // still in use a moment later is given that moment.
  std::vector<std::string> found = scanWritableMemory(relay_->pid(), secrets);
  for (auto deadline = std::chrono::steady_clock::now() + 2s; !found.empty() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(100ms);
    found = scanWritableMemory(relay_->pid(), secrets);
  }
  for (const auto& f : found) ADD_FAILURE() << f;
}

TEST_F(Secrets, TheRawKeysAreInLockedMemory) {
  if (sanitizerIgnoresMlock) GTEST_SKIP() << "the sanitizer's runtime turns mlock into a no-op";
  // Nothing else in the relay locks memory: what is locked holds the keys.
  std::ifstream status("/proc/" + std::to_string(relay_->pid()) + "/status");
  std::string line;
  std::int64_t lockedKib = -1;
  while (std::getline(status, line)) {
    if (line.starts_with("VmLck:")) lockedKib = std::stoll(line.substr(6));
  }
  EXPECT_GT(lockedKib, 0);
}

TEST_F(Secrets, ItsOwnUserCanNeitherReadNorTraceIt) {
  const int pid = relay_->pid();
  const int opened = asRelayUser([pid] {
    const int fd = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY);
    return fd < 0 ? errno : 0;
  });
  EXPECT_EQ(opened, EACCES);
  const int attached = asRelayUser([pid] { return ptrace(PTRACE_ATTACH, pid, nullptr, nullptr) == 0 ? 0 : errno; });
  EXPECT_EQ(attached, EPERM);
  // And the relay still serves.
  EXPECT_NE(relay_->status(), "");
}

}  // namespace
}  // namespace vorn::e2e
