/*
 * Checks outboundRequest, which builds the request sent to an origin from a client's absolute-form
 * request, a parsed target and a body framing. Also checks clientResponseHead, which builds the
 * head returned to the client from an origin's response. Each case compares the whole multiset of
 * header fields, so an extra field, a missing field or a changed count of a repeated field such as
 * Cookie fails.
 */
#include "http/forward_headers.hpp"

#include <gtest/gtest.h>

#include <map>

namespace vorn::http {
namespace {

namespace bhttp = beast::http;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds an HTTP/1.1 (11) request with the absolute-form target a proxy receives; insert keeps
// repeated names in the order given.
Request requestWith(bhttp::verb method, const Headers& headers) {
  Request r{method, "http://origin.test:8080/p?q", 11};
  for (const auto& [name, value] : headers) r.insert(name, value);
  return r;
}

// Keys are the names exactly as emitted, so expected names must match in spelling; values of a
// repeated name are compared in insertion order.
std::multimap<std::string, std::string> headersOf(const Fields& fields) {
  std::multimap<std::string, std::string> out;
  for (const auto& f : fields) out.emplace(std::string(f.name_string()), std::string(f.value()));
  return out;
}

TEST(OutboundRequest, KeepsEndToEndHeadersOnly) {
  struct Case {
    const char* name;
    Headers in;
    std::multimap<std::string, std::string> out;
  };
  const std::multimap<std::string, std::string> hostOnly = {{"Host", "origin.test:8080"}};
  // Every expected set holds Host from the target, "origin.test:8080", even when the client sent
  // its own Host. X-Private goes because Connection names it. From Te only the trailers token
  // survives: "gzip, trailers;q=1" becomes "trailers".
  const Case cases[] = {
      {"hop-by-hop and named by Connection",
       {{"Connection", "keep-alive, X-Private"}, {"X-Private", "1"}, {"Keep-Alive", "300"},
        {"Proxy-Connection", "keep-alive"}, {"Proxy-Authorization", "Basic dm9ybjp4"}, {"Trailer", "X-Sum"},
        {"Upgrade", "websocket"}, {"Proxy-Authenticate", "Basic"}},
       hostOnly},
      {"forwarding headers", {{"Forwarded", "for=1.2.3.4"}, {"X-Forwarded-For", "1.2.3.4"},
                              {"X-Forwarded-Host", "a"}, {"X-Forwarded-Proto", "http"}}, hostOnly},
      {"end-to-end headers pass unchanged",
       {{"Authorization", "Bearer t"}, {"Accept-Encoding", "gzip"}, {"Cookie", "a=1"}, {"Cookie", "b=2"}},
       {{"Host", "origin.test:8080"}, {"Authorization", "Bearer t"}, {"Accept-Encoding", "gzip"},
        {"Cookie", "a=1"}, {"Cookie", "b=2"}}},
      {"Te kept only as trailers", {{"Te", "gzip, trailers;q=1"}}, {{"Host", "origin.test:8080"}, {"Te", "trailers"}}},
      {"Te without trailers dropped", {{"Te", "gzip"}}, hostOnly},
      {"upgrade kept", {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}},
       {{"Host", "origin.test:8080"}, {"Connection", "Upgrade"}, {"Upgrade", "websocket"}}},
      {"client Host replaced", {{"Host", "elsewhere.test"}}, hostOnly},
  };
  auto target = parseTarget("http://origin.test:8080/p?q");
  ASSERT_TRUE(target);
  for (const auto& c : cases) {
    auto out = outboundRequest(requestWith(bhttp::verb::get, c.in), *target, BodyFraming::none, 0);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(headersOf(*out), c.out) << c.name;
    // The absolute target is rewritten to origin form: path and query only.
    EXPECT_EQ(out->target(), "/p?q") << c.name;
    EXPECT_EQ(out->version(), 11u) << c.name;
  }
}

TEST(OutboundRequest, FramesTheBody) {
  struct Case {
    bhttp::verb method;
    BodyFraming framing;
    std::uint64_t length;
    const char* contentLength;  // nullptr: absent
    bool chunked;
  };
  // GET with no body gets no Content-Length, while POST with no body gets "0". A known length of 5
  // gives "5", and chunked gives one Transfer-Encoding and no Content-Length.
  const Case cases[] = {
      {bhttp::verb::get, BodyFraming::none, 0, nullptr, false},
      {bhttp::verb::post, BodyFraming::none, 0, "0", false},
      {bhttp::verb::put, BodyFraming::length, 5, "5", false},
      {bhttp::verb::post, BodyFraming::chunked, 0, nullptr, true},
  };
  auto target = parseTarget("http://origin.test/");
  for (const auto& c : cases) {
    // The input carries both Content-Length 0 and Transfer-Encoding chunked, so each case shows
    // the client's framing headers are replaced, not copied.
    auto in = requestWith(c.method, {{"Content-Length", "0"}, {"Transfer-Encoding", "chunked"}});
    auto out = outboundRequest(in, *target, c.framing, c.length);
    ASSERT_TRUE(out);
    auto cl = out->find(bhttp::field::content_length);
    if (c.contentLength) {
      ASSERT_NE(cl, out->end());
      EXPECT_EQ(cl->value(), c.contentLength);
    } else {
      EXPECT_EQ(cl, out->end());
    }
    EXPECT_EQ(out->count(bhttp::field::transfer_encoding), c.chunked ? 1u : 0u);
  }
}

TEST(OutboundRequest, RefusesAnUnprintableUpgrade) {
  auto target = parseTarget("http://origin.test/");
  auto out = outboundRequest(requestWith(bhttp::verb::get, {{"Connection", "upgrade"}, {"Upgrade", "web\x01socket"}}),
                             *target, BodyFraming::none, 0);
  ASSERT_FALSE(out);
  // The error quotes the Upgrade value as received, control byte included.
  EXPECT_EQ(out.error().text, "client tried to upgrade to an invalid protocol \"web\x01socket\"");
}

// Connection names close and X-Hop, so X-Hop goes along with Transfer-Encoding and Keep-Alive;
// Content-Encoding and Set-Cookie pass through.
TEST(ClientResponseHead, DropsHopByHopHeaders) {
  bhttp::response_header<> upstream;
  upstream.result(200);
  upstream.insert("Connection", "close, X-Hop");
  upstream.insert("X-Hop", "1");
  upstream.insert("Transfer-Encoding", "chunked");
  upstream.insert("Keep-Alive", "timeout=5");
  upstream.insert("Content-Encoding", "gzip");
  upstream.insert("Set-Cookie", "a=1");
  auto head = clientResponseHead(upstream);
  std::multimap<std::string, std::string> expected = {{"Content-Encoding", "gzip"}, {"Set-Cookie", "a=1"}};
  EXPECT_EQ(headersOf(head), expected);
}

}  // namespace
}  // namespace vorn::http
