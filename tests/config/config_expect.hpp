#pragma once
// Field-by-field comparison of decoded configurations. Secrets are compared
// without printing them, so a failure never shows a password or a key.
#include <gtest/gtest.h>

#include "relay/config.hpp"

namespace vorn::relay {

inline void expectSamePeer(const Peer& actual, const Peer& expected, std::size_t number) {
  SCOPED_TRACE("peer " + std::to_string(number));
  EXPECT_EQ(actual.PublicKey, expected.PublicKey);
  EXPECT_TRUE(actual.PresharedKey == expected.PresharedKey);
  EXPECT_EQ(actual.Endpoint, expected.Endpoint);
  EXPECT_EQ(actual.AllowedIPs, expected.AllowedIPs);
  EXPECT_EQ(actual.Keepalive, expected.Keepalive);
}

inline void expectSameConfig(const Config& actual, const Config& expected) {
  EXPECT_EQ(actual.Name, expected.Name);
  EXPECT_TRUE(actual.PrivateKey == expected.PrivateKey);
  EXPECT_EQ(actual.Addresses, expected.Addresses);
  EXPECT_EQ(actual.DNS, expected.DNS);
  EXPECT_EQ(actual.MTU, expected.MTU);
  ASSERT_EQ(actual.Peers.size(), expected.Peers.size());
  for (std::size_t i = 0; i < actual.Peers.size(); ++i) expectSamePeer(actual.Peers[i], expected.Peers[i], i + 1);
  EXPECT_TRUE(actual.Password == expected.Password);
  EXPECT_EQ(actual.IdleSeconds, expected.IdleSeconds);
}

}  // namespace vorn::relay
