// The configuration text: what it accepts, how it refuses, what it dumps.
#include "base/event_loop_thread.hpp"
#include "keys.hpp"
#include "test_interface.hpp"
#include "wireguard/device.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace vorn::wireguard::testing {
namespace {

// Members initialize in declaration order, so loop must come first: iface and device both take its
// executor.
class Ipc : public ::testing::Test {
 protected:
  Ipc() : iface(std::make_shared<TestInterface>(loop.executor())), device(loop.executor(), iface) {}

  EventLoopThread loop;
  std::shared_ptr<TestInterface> iface;
  Device device;
  HexKeys own = newKeys(), peer1 = newKeys(), peer2 = newKeys();
};

TEST_F(Ipc, RefusesBadLinesNamingTheKeyButNoKeyMaterial) {
  // A 64-digit private key in hex. Every bad line is built from it, so an error that echoed its
  // input would show a long run of hex digits.
  const std::string secret = own.privateHex;
  struct Case {
    std::string text;
    std::string named;
  };
  const std::string peer = "public_key=" + peer1.publicHex + "\n";
  // Each text holds one bad line, and the error must name the offending key. The cases include a
  // private key of 63 digits, one of 62 digits plus "zz", and one of 66 digits; ports outside
  // 0..65535; an endpoint before any public_key; bad peer values after public_key; and a
  // private_key after a peer has been opened.
  const Case cases[] = {
      {"private_key=" + secret.substr(0, 63) + "\n", "private_key"},
      {"private_key=" + secret.substr(0, 62) + "zz\n", "private_key"},
      {"private_key=" + secret + "00\n", "private_key"},
      {"listen_port=65536\n", "listen_port"},
      {"listen_port=-1\n", "listen_port"},
      {"fwmark=x\n", "fwmark"},
      {"replace_peers=false\n", "replace_peers"},
      {"public_key=" + secret.substr(1) + "\n", "public_key"},
      {"endpoint=127.0.0.1:51820\n", "endpoint"},  // no peer open yet
      {"bogus_key=1\n", "bogus_key"},
      {"just a line\n", "="},
      {peer + "persistent_keepalive_interval=65536\n", "persistent_keepalive_interval"},
      {peer + "persistent_keepalive_interval=-1\n", "persistent_keepalive_interval"},
      {peer + "preshared_key=" + secret + "0\n", "preshared_key"},
      {peer + "endpoint=127.0.0.1\n", "endpoint"},
      {peer + "endpoint=127.0.0.1:70000\n", "endpoint"},
      {peer + "endpoint=[127.0.0.1]:5\n", "endpoint"},
      {peer + "endpoint=::1:5\n", "endpoint"},
      {peer + "endpoint=[fe80::1%eth0]:5\n", "endpoint"},
      {peer + "allowed_ip=10.0.0.1\n", "allowed_ip"},
      {peer + "allowed_ip=10.0.0.0/33\n", "allowed_ip"},
      {peer + "protocol_version=2\n", "protocol_version"},
      {peer + "update_only=yes\n", "update_only"},
      {peer + "remove=1\n", "remove"},
      {peer + "replace_allowed_ips=false\n", "replace_allowed_ips"},
      {peer + "private_key=" + secret + "\n", "private_key"},
  };
  // Any 16 lowercase hex digits in a row count as leaked key material.
  const std::regex keyMaterial("[0-9a-f]{16}");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto applied = device.IpcSet(c.text);
    ASSERT_FALSE(applied);
    EXPECT_NE(applied.error().text.find(c.named), std::string::npos) << applied.error().text;
    EXPECT_FALSE(std::regex_search(applied.error().text, keyMaterial)) << applied.error().text;
  }
}

TEST_F(Ipc, DumpsWhatWasSetInOrder) {
  // peer1 gets a preshared key, an IPv4-mapped IPv6 endpoint, the largest keepalive and two
  // prefixes with host bits set. peer2 gets only an endpoint and one prefix.
  ASSERT_TRUE(device.IpcSet("private_key=" + own.privateHex + "\nfwmark=0\nlisten_port=0\n"
                            "public_key=" + peer1.publicHex + "\n"
                            "preshared_key=" + peer2.privateHex + "\n"
                            "endpoint=[::ffff:127.0.0.1]:51820\n"
                            "persistent_keepalive_interval=65535\n"
                            "protocol_version=1\n"
                            "allowed_ip=10.1.2.3/16\nallowed_ip=fd00::5/64\n"
                            "public_key=" + peer2.publicHex + "\n"
                            "endpoint=[2001:db8::1]:820\n"
                            "allowed_ip=192.168.4.0/24\n"));
  const std::string zeros(64, '0');
  EXPECT_EQ(*device.IpcGet(), "private_key=" + own.privateHex + "\n"
                              "public_key=" + peer1.publicHex + "\n"
                              "preshared_key=" + peer2.privateHex + "\n"
                              "protocol_version=1\n"
                              "endpoint=127.0.0.1:51820\n"
                              "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                              "tx_bytes=0\nrx_bytes=0\n"
                              "persistent_keepalive_interval=65535\n"
                              "allowed_ip=10.1.0.0/16\nallowed_ip=fd00::/64\n"
                              "public_key=" + peer2.publicHex + "\n"
                              "preshared_key=" + zeros + "\n"
                              "protocol_version=1\n"
                              "endpoint=[2001:db8::1]:820\n"
                              "last_handshake_time_sec=0\nlast_handshake_time_nsec=0\n"
                              "tx_bytes=0\nrx_bytes=0\n"
                              "persistent_keepalive_interval=0\n"
                              "allowed_ip=192.168.4.0/24\n"
                              "errno=0\n");
  ASSERT_TRUE(device.Up());
  // Once Up, the dump includes a listen_port line.
  EXPECT_TRUE(dumpValue(*device.IpcGet(), "listen_port").has_value());
}

TEST_F(Ipc, PeerOperations) {
  const std::string p1 = "public_key=" + peer1.publicHex + "\n", p2 = "public_key=" + peer2.publicHex + "\n";
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> peersAfter;  // public keys, each followed by its prefixes
  };
  const std::string a = peer1.publicHex, b = peer2.publicHex;
  // Each case's outcome is read from the dump that follows it. A blank line or an invalid line
  // stops the text, so p2 after either one never appears. After our own public key, the allowed_ip
  // that follows is not kept by any peer. replace_peers is not taken as a peer key, so both peers
  // stay.
  const Case cases[] = {
      {"a prefix moves to the peer that claims it last",
       p1 + "allowed_ip=10.0.0.0/8\nallowed_ip=10.9.0.0/16\n" + p2 + "allowed_ip=10.0.0.0/8\n",
       {a, "10.9.0.0/16", b, "10.0.0.0/8"}},
      {"remove", p1 + p2 + p1 + "remove=true\nallowed_ip=10.0.0.0/8\n", {b}},
      {"update_only creates nothing", p1 + p2 + "update_only=true\nallowed_ip=10.0.0.0/8\n", {a}},
      {"update_only changes an existing peer", p1 + p1 + "update_only=true\nallowed_ip=10.0.0.0/8\n",
       {a, "10.0.0.0/8"}},
      {"replace_allowed_ips", p1 + "allowed_ip=10.0.0.0/8\n" + p1 + "replace_allowed_ips=true\nallowed_ip=11.0.0.0/8\n",
       {a, "11.0.0.0/8"}},
      {"replace_peers is no key of a peer", p1 + p2 + "replace_peers=true\n", {a, b}},
      {"our own key is no peer", "public_key=" + own.publicHex + "\nallowed_ip=10.0.0.0/8\n" + p1, {a}},
      {"a blank line ends the text", p1 + "\n" + p2, {a}},
      {"lines after an error are not applied", p1 + "bogus=1\n" + p2, {a}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This resets the device before each case: replace_peers clears every peer and the private key
    // is set again.
    ASSERT_TRUE(device.IpcSet("replace_peers=true\nprivate_key=" + own.privateHex + "\n"));
    (void)device.IpcSet(c.text);
    std::vector<std::string> seen;
    std::istringstream lines(*device.IpcGet());
    // Collects the dump's public keys and prefixes in order. Both "public_key=" and "allowed_ip="
    // are 11 characters long, so substr(11) leaves just the value.
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("public_key=")) seen.push_back(line.substr(11));
      if (line.starts_with("allowed_ip=")) seen.push_back(line.substr(11));
    }
    EXPECT_EQ(seen, c.peersAfter);
  }
}

}  // namespace
}  // namespace vorn::wireguard::testing
