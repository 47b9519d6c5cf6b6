#include "http/forward_target.hpp"

#include <gtest/gtest.h>

namespace vorn::http {
namespace {

struct Split {
  const char* uri;
  const char* address;
  const char* hostHeader;
  const char* originForm;
  bool tls;
};

TEST(ParseTarget, SplitsAbsoluteUris) {
  const Split cases[] = {
      {"http://example.com", "example.com:80", "example.com", "/", false},
      {"http://example.com?x=1", "example.com:80", "example.com", "/?x=1", false},
      {"https://example.com/a", "example.com:443", "example.com", "/a", true},
      {"HTTP://Example.COM:8080/A%2fb?q=%zz;&r", "example.com:8080", "Example.COM:8080", "/A%2fb?q=%zz;&r", false},
      {"http://user:secret@example.com/x", "example.com:80", "example.com", "/x", false},
      {"http://[::1]:81/", "[::1]:81", "[::1]:81", "/", false},
      {"http://127.0.0.1:9/p#frag", "127.0.0.1:9", "127.0.0.1:9", "/p", false},
      {"http://b\xc3\xbc" "cher.example/", "xn--bcher-kva.example:80", "xn--bcher-kva.example", "/", false},
      {"http://%65xample.com/", "example.com:80", "example.com", "/", false},
  };
  for (const auto& c : cases) {
    auto t = parseTarget(c.uri);
    ASSERT_TRUE(t.has_value()) << c.uri << ": " << t.error().text;
    EXPECT_EQ(t->address(), c.address) << c.uri;
    EXPECT_EQ(t->hostHeader, c.hostHeader) << c.uri;
    EXPECT_EQ(t->originForm, c.originForm) << c.uri;
    EXPECT_EQ(t->tls(), c.tls) << c.uri;
  }
}

TEST(ParseTarget, RefusesWhatCannotBeForwarded) {
  const std::pair<const char*, const char*> cases[] = {
      {"ftp://example.com/", "unsupported URL scheme \"ftp\""},
      {"http:///path", "request URL has no host"},
      {"http:example.com", "request URL has no host"},
      {"http://example.com:0/", "invalid port \"0\" in request URL"},
      {"http://example.com:99999/", "invalid port \"99999\" in request URL"},
      {"http://example.com:8a/", "invalid port \"8a\" in request URL"},
      {"http://[::1/", "invalid host \"[::1\" in request URL"},
      {"http://a%0d%0aX-Injected%3a%201/", "invalid host \"a%0d%0aX-Injected%3a%201\" in request URL"},
      {"http://evil.test%00.example.com/", "invalid host \"evil.test%00.example.com\" in request URL"},
      {"http://a%20b:8080/", "invalid host \"a%20b\" in request URL"},
      {"http://a%7f/", "invalid host \"a%7f\" in request URL"},
      {"http://[::1%0a]/", "invalid host \"::1%0a\" in request URL"},
  };
  for (const auto& [uri, text] : cases) {
    auto t = parseTarget(uri);
    ASSERT_FALSE(t.has_value()) << uri;
    EXPECT_EQ(t.error().text, text) << uri;
  }
}

TEST(ParseTarget, KeysThePoolBySchemeHostAndPort) {
  EXPECT_EQ(parseTarget("http://Example.com/a")->poolKey(), parseTarget("http://example.com:80/b")->poolKey());
  EXPECT_NE(parseTarget("http://example.com:443/")->poolKey(), parseTarget("https://example.com/")->poolKey());
}

}  // namespace
}  // namespace vorn::http
