// A real browser behind the built relay: headless Chromium, driven by
// load_pages.mjs, loads an http page and an https page by names that only the
// tunnel's DNS knows, from web servers behind the reference peer.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "support/child_process.hpp"
#include "support/relay_document.hpp"
#include "testbed/slot.hpp"
#include "testbed/require.hpp"

namespace vorn::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* chromiumPath = "/usr/bin/chromium";
const std::string httpName = "web.tunnel.test";
const std::string httpsName = "secure.tunnel.test";
const std::string untrustedName = "untrusted.tunnel.test";
const std::string caName = "vorn browser test CA";

std::string randomHex(std::size_t bytes) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned char>(random.get());
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

Result<std::string> checked(const std::vector<std::string>& argv) {
  auto out = testbed::run(argv);
  if (out.status != 0) return fail(testbed::describeFailure(argv, out));
  return out.out;
}

// A test CA, a certificate from it for the https name, and a self-signed one
// for the name that the browser must refuse. Returns the base64 SHA-256 of the
// https certificate's public key, the form Chromium's key allow-list takes.
Result<std::string> makeCertificates(const std::string& dir) {
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
  auto cmd = [&](std::vector<std::string> head, std::vector<std::string> tail) {
    head.insert(head.end(), ec.begin(), ec.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  {
    std::ofstream ext(dir + "/leaf.ext");
    ext << "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n"
        << "subjectAltName=DNS:" << httpsName << "\n";
  }
  const std::vector<std::vector<std::string>> steps = {
      cmd({"openssl", "req", "-x509"}, {"-keyout", dir + "/ca.key", "-out", dir + "/ca.pem", "-days", "2", "-subj",
                                        "/CN=" + caName}),
      cmd({"openssl", "req"}, {"-keyout", dir + "/secure.key", "-out", dir + "/secure.csr", "-subj", "/CN=" + httpsName}),
      {"openssl", "x509", "-req", "-in", dir + "/secure.csr", "-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-days", "2", "-extfile", dir + "/leaf.ext", "-out", dir + "/secure.pem"},
      cmd({"openssl", "req", "-x509"}, {"-keyout", dir + "/untrusted.key", "-out", dir + "/untrusted.pem", "-days", "2",
                                        "-subj", "/CN=" + untrustedName, "-addext",
                                        "subjectAltName=DNS:" + untrustedName}),
  };
  for (const auto& step : steps)
    if (auto r = checked(step); !r) return fail(r.error().text);
  {
    std::ofstream chain(dir + "/secure-chain.pem");
    chain << std::ifstream(dir + "/secure.pem").rdbuf() << std::ifstream(dir + "/ca.pem").rdbuf();
  }
  auto spki = checked({"/bin/sh", "-c",
                       "openssl pkey -in '" + dir + "/secure.key" +
                           "' -pubout -outform der | openssl dgst -sha256 -binary | openssl base64 -A"});
  if (!spki) return fail(spki.error().text);
  if (spki->size() != 44) return fail("unexpected key hash: " + *spki);
  return *spki;
}

// The launched relay, as its parent launches it.
struct Relay {
  testing::ChildProcess child{VORN_NET_BINARY};
  std::string reply;
  int port = 0;
};

std::unique_ptr<Relay> launchRelay(const testbed::KeyPair& ours, const testbed::Peer& peer,
                                   const std::string& password) {
  auto relay = std::make_unique<Relay>();
  const testing::RelayDocument document{
      .name = "browser",
      .privateKey = ours.privateBase64,
      .addresses = {peer.ourInnerV4() + "/24", peer.ourInnerV6()},
      .dns = {peer.peerInnerV4()},
      .peers = {{.publicKey = peer.peerKeys().publicBase64,
                 .endpoint = peer.endpoint(),
                 .allowedIPs = {peer.innerPrefixV4(), peer.innerPrefixV6()}}},
      .password = password,
  };
  relay->child.write(document.text());
  relay->child.closeInput();
  relay->reply = relay->child.readLine().value_or("");
  if (auto at = relay->reply.find("\"port\":"); at != std::string::npos) relay->port = std::stoi(relay->reply.substr(at + 7));
  return relay;
}

// A loopback port that is bound but never listens, so every connection to it
// is refused at once; closed with the object.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &length) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0) close(fd_);
  }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

struct NodeRun {
  int status = -1;  // exit status; -1 when it had to be ended
  std::string output;
};

// Runs node with the password in its environment only, output captured, and
// ends its process group by pid if it outlives the limit. Playwright closes
// Chromium when node ends by SIGTERM, so that comes first.
NodeRun runNode(const std::string& node, const std::string& plan, const std::string& password) {
  NodeRun result;
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return result;
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(out[1], STDOUT_FILENO);
    dup2(out[1], STDERR_FILENO);
    setenv("VORN_PROXY_PASSWORD", password.c_str(), 1);
    const std::string script = std::string(VORN_BROWSER_DIR) + "/load_pages.mjs";
    execl(node.c_str(), node.c_str(), script.c_str(), plan.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  if (pid < 0) {
    close(out[0]);
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[4096];
    const ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  int status = 0;
  for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
    if (i == 0) kill(-pid, SIGTERM);
    std::this_thread::sleep_for(100ms);
  }
  if (waitpid(pid, &status, WNOHANG) == 0) {
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    result.output += "\n(node ended after the time limit)";
    return result;
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// What the browser run lacks beyond the fixture, or nothing.
std::optional<std::string> missingBrowserTools() {
  if (auto tool = testbed::missingTools({chromiumPath, "node"})) return *tool + " (scripts/setup installs it)";
  if (!fs::exists(fs::path(VORN_PLAYWRIGHT_DIR) / "package.json"))
    return "playwright-core in " VORN_PLAYWRIGHT_DIR " (scripts/setup installs it)";
  return std::nullopt;
}

TEST(Browser, LoadsHttpAndHttpsPagesByTunnelNames) {
  VORN_REQUIRE_TESTBED();
  VORN_REQUIRE(missingBrowserTools());
  const auto node = testbed::findExecutable("node");
  const auto began = std::chrono::steady_clock::now();

  const auto ours = testbed::generateKeyPair();
  auto started = testbed::Peer::start(ours);
  ASSERT_TRUE(started) << started.error().text;
  const testbed::Peer& peer = **started;
  const std::string dir = peer.netns().slot()->dir() + "/browser";
  fs::create_directories(dir);
  auto spki = makeCertificates(dir);
  ASSERT_TRUE(spki) << spki.error().text;

  // Fresh texts each run, so a page can only pass by being loaded now.
  const std::string httpMarker = "plain page " + randomHex(8);
  const std::string httpsMarker = "secure page " + randomHex(8);
  const std::string origin = std::string(VORN_BROWSER_DIR) + "/origin.py";
  auto serve = [&](std::uint16_t port, std::vector<std::string> argv) -> std::unique_ptr<testbed::Process> {
    argv.insert(argv.begin(), {testbed::python(), origin, std::to_string(port)});
    auto p = peer.netns().spawn(argv);
    EXPECT_TRUE(p) << p.error().text;
    if (!p) return nullptr;
    auto ready = peer.netns().waitForListener(testbed::Namespace::Protocol::tcp, port);
    EXPECT_TRUE(ready) << ready.error().text << ": " << (*p)->output();
    return ready ? std::move(*p) : nullptr;
  };
  auto plain = serve(80, {httpMarker});
  auto secure = serve(443, {httpsMarker, dir + "/secure-chain.pem", dir + "/secure.key"});
  auto untrusted = serve(8443, {"never shown", dir + "/untrusted.pem", dir + "/untrusted.key"});
  ASSERT_TRUE(plain && secure && untrusted);
  // Only on the inner address, so the names resolve through the tunnel or not
  // at all. It answers every name, not only the test's: the browser asks for
  // names of its own (a connectivity probe after a certificate error), and a
  // name without an answer would send the relay to the host's resolver, off
  // this machine. Answered here, such requests end at the origin above.
  auto dns = peer.netns().spawn({"dnsmasq", "--no-daemon", "--conf-file=/dev/null", "--no-resolv", "--no-hosts",
                                 "--bind-interfaces", "--listen-address=" + peer.peerInnerV4(),
                                 "--address=/#/" + peer.peerInnerV4(), "--pid-file=", "--port=53"});
  ASSERT_TRUE(dns) << dns.error().text;
  auto dnsReady = peer.netns().waitForListener(testbed::Namespace::Protocol::udp, 53);
  ASSERT_TRUE(dnsReady) << dnsReady.error().text << ": " << (*dns)->output();

  const std::string password = randomHex(16);
  auto relay = launchRelay(ours, peer, password);
  ASSERT_NE(relay->port, 0) << relay->reply;

  const std::string proxy = "http://127.0.0.1:" + std::to_string(relay->port);
  RefusingPort deadEnd;
  ASSERT_NE(deadEnd.port(), 0);
  const std::string plan =
      "{\"playwright\":\"" + std::string(VORN_PLAYWRIGHT_DIR) + "\",\"proxy\":\"" + proxy +
      "\",\"deadEnd\":\"http://127.0.0.1:" + std::to_string(deadEnd.port()) + "\",\"spki\":\"" + *spki +
      "\",\"hosts\":" + testing::jsonStringList({httpName, httpsName, untrustedName}) + ",\"pages\":[{\"url\":\"http://" + httpName +
      "/\",\"marker\":\"" + httpMarker + "\"},{\"url\":\"https://" + httpsName + "/\",\"marker\":\"" + httpsMarker +
      "\",\"subject\":\"" + httpsName + "\",\"issuer\":\"" + caName + "\"}],\"refused\":[{\"url\":\"https://" +
      untrustedName + ":8443/\",\"error\":\"ERR_CERT_AUTHORITY_INVALID\"}]}";
  const auto browserBegan = std::chrono::steady_clock::now();
  auto run = runNode(*node, plan, password);
  const auto browserTook = std::chrono::steady_clock::now() - browserBegan;
  // The password must not show anywhere; if it does, it is masked before printing.
  bool leaked = false;
  for (std::size_t at; (at = run.output.find(password)) != std::string::npos; leaked = true)
    run.output.replace(at, password.size(), "<password>");
  EXPECT_FALSE(leaked) << "the password showed in the browser run's output";
  // The browser's lines, then what reached the web servers (the browser's own requests included).
  std::cout << run.output << "origin logs:\n" << plain->output() << secure->output() << untrusted->output();
  std::cout << "browser run " << std::chrono::duration_cast<std::chrono::milliseconds>(browserTook).count()
            << " ms, whole test "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count()
            << " ms\n";
  EXPECT_EQ(run.status, 0) << "the browser run failed: see its lines above";
  EXPECT_NE(run.output.find("PASSED 0 failed"), std::string::npos);

  // The relay outlived the browser run.
  EXPECT_FALSE(relay->child.wait(0ms)) << "the relay ended during the browser run";
}

}  // namespace
}  // namespace vorn::browser
