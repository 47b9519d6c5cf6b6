/*
 * Launches the relay binary inside a private mount namespace, optionally inside a testbed network
 * namespace and as another user. It writes a configuration document to the relay's input and reads
 * the listening port from the first line the relay prints. launch must come first: connect and
 * status both use the port it parses and the random password made at construction, which goes into
 * every Basic credential. connect sends CONNECT over a raw connection and sorts the answer into an
 * established tunnel or a parsed refusal. handshakeOf picks a single number out of the status
 * document.
 */
#include "e2e/relay_process.hpp"

#include "support/relay_document.hpp"

#include <sodium.h>

#include <cstdio>

namespace vorn::e2e {
namespace {

std::string randomPassword() {
  unsigned char bytes[18];
  randombytes_buf(bytes, sizeof bytes);
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  // Each byte becomes two lower-case hex digits, high half first; byte 0xa7 gives "a7", so the 18
  // bytes give a 36-character password.
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The relay asks the host's resolver for names the tunnel does not know. So
// that no test query leaves the machine, it runs with a resolver
// configuration of its own that names only a loopback server nobody runs.
std::vector<std::string> relayCommand(const RelayOptions& o) {
  // The file is written on the first call only; every later relay in the same test process binds
  // the same file.
  static const std::string resolvConf = [] {
    std::string path = "/tmp/vorn-e2e-resolv.conf";
    std::FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("nameserver 127.0.0.1\noptions attempts:1 timeout:1\n", f);
    std::fclose(f);
    return path;
  }();
  const std::string user =
      o.uid ? "setpriv --reuid=" + std::to_string(*o.uid) + " --regid=" + std::to_string(*o.uid) + " --clear-groups "
            : "";
  const std::string hosts = o.hostsFile.empty() ? "" : "mount --bind " + o.hostsFile + " /etc/hosts && ";
  std::vector<std::string> argv;
  // ip netns exec wraps the unshare command, so the new mount namespace is created inside the
  // chosen network namespace.
  if (!o.netns.empty()) argv = {"/usr/bin/ip", "netns", "exec", o.netns};
  // The script receives the binary path as $0, binds the hosts file when one is given and then the
  // resolver file, and then execs the relay, through setpriv when a uid is set.
  argv.insert(argv.end(), {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                           hosts + "mount --bind " + resolvConf + " /etc/resolv.conf && exec " + user + "\"$0\"",
                           VORN_NET_BINARY});
  return argv;
}

}  // namespace

// The password exists before launch builds the document, so the relay and credential() share it.
RelayProcess::RelayProcess(const RelayOptions& options) : child_(relayCommand(options)), password_(randomPassword()) {}

std::unique_ptr<RelayProcess> RelayProcess::launch(const testbed::KeyPair& ours, const RelayOptions& o) {
  std::unique_ptr<RelayProcess> relay(new RelayProcess(o));
  const testing::RelayDocument document{
      .name = o.name,
      .privateKey = ours.privateBase64,
      .addresses = o.addresses,
      .dns = o.dns,
      .peers = {{.publicKey = o.peerPublicKey, .endpoint = o.endpoint, .allowedIPs = o.allowedIPs,
                 .presharedKey = o.presharedKey}},
      .password = relay->password_,
      .idleSeconds = o.idleSeconds,
  };
  relay->child_.write(document.text());
  relay->child_.closeInput();
  relay->reply_ = relay->child_.readLine().value_or("");
  auto at = relay->reply_.find("\"port\":");
  // port_ stays 0 when the reply has no "port" key, and the tests check for that. The offset 7
  // skips the seven characters of "\"port\":", and stoi stops at the first character that is not a
  // digit.
  if (at != std::string::npos) relay->port_ = std::stoi(relay->reply_.substr(at + 7));
  return relay;
}

RelayProcess::Tunnel RelayProcess::connect(const std::string& target, const std::string& earlyBytes) {
  Tunnel t;
  t.conn = std::make_unique<testing::RawConnection>(port_);
  t.conn->send("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\nProxy-Authorization: " + credential() +
               "\r\n\r\n" + earlyBytes);
  // Twelve bytes are exactly "HTTP/1.1 200". The following 27 bytes are the rest of the
  // confirmation, up to and including the blank line.
  std::string head = t.conn->readExactly(12, std::chrono::seconds(60));
  if (head == "HTTP/1.1 200") {
    t.established = t.conn->readExactly(27) == " Connection Established\r\n\r\n";
    return t;
  }
  // Not the confirmation: read the error reply, its first bytes included.
  testing::RawConnection::Response r;
  std::string rest = head;
  // The header is read one byte at a time so that nothing past its end is taken before the body
  // read. If the stream ends first, the Tunnel has neither established nor refusal set.
  while (rest.find("\r\n\r\n") == std::string::npos) {
    std::string more = t.conn->readExactly(1);
    if (more.empty()) return t;
    rest += more;
  }
  // The status code follows "HTTP/1.1 ": "HTTP/1.1 407 ..." gives 407.
  r.status = std::stoi(rest.substr(9, 3));
  auto length = rest.find("Content-Length: ");
  // Without Content-Length the body read asks for zero bytes.
  std::size_t n = length == std::string::npos ? 0 : std::stoul(rest.substr(length + 16));
  r.head = rest;
  r.body = t.conn->readExactly(n);
  t.refusal = r;
  return t;
}

std::string RelayProcess::status() {
  testing::RawConnection c(port_);
  c.send("GET /__vorn-net/status HTTP/1.1\r\nHost: x\r\nProxy-Authorization: " + credential() + "\r\n\r\n");
  auto r = c.readResponse();
  return r && r->status == 200 ? r->body : std::string();
}

std::int64_t handshakeOf(const std::string& statusDocument) {
  auto at = statusDocument.find("\"handshake\":");
  // The offset 12 skips "\"handshake\":". The result is -1 when the key is absent.
  return at == std::string::npos ? -1 : std::stoll(statusDocument.substr(at + 12));
}

}  // namespace vorn::e2e
