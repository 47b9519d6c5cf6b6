// The built relay driven as its parent drives it: one document on standard
// input, one reply line on standard output, an exit status.
#include "base/base64.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

namespace {

using vorn::testing::ChildProcess;

// Gives a base64 text of 32 equal bytes, so a key of a fixed length. The distinct fills 'a' and
// 'b' keep the private key and the peer's key apart.
std::string key(char fill) { return vorn::base64::encode(std::string(32, fill)); }

// What one run gave: `line` from readLine, `rest` from readRest after it, `status` from wait. The
// tests compare `rest` with "" to prove the reply was exactly one line.
struct Outcome {
  std::optional<std::string> line;
  std::string rest;
  std::optional<int> status;
};

// Input is closed before reading because the relay waits as long as its input stays open, as the
// last test shows. Without closeInput, readLine would hang.
Outcome launch(const std::string& document) {
  ChildProcess relay(VORN_NET_BINARY);
  relay.write(document);
  relay.closeInput();
  Outcome o;
  o.line = relay.readLine();
  o.rest = relay.readRest();
  o.status = relay.wait();
  return o;
}

// A document that passes the password check: a 16-character password, key 'a' and one address.
// `extra` is spliced in after `peers`, so it must begin with a comma.
std::string document(const std::string& peers, const std::string& extra = "") {
  return "{\"password\":\"0123456789abcdef\",\"privateKey\":\"" + key('a') +
         "\",\"addresses\":[\"10.7.0.2/24\"],\"peers\":" + peers + extra + "}";
}

// `fields` goes after allowedIPs, so a repeated key appears twice in the object. The Endpoint case
// expects the later, empty value to be the one read.
std::string peer(const std::string& fields) {
  return "{\"publicKey\":\"" + key('b') + "\",\"endpoint\":\"127.0.0.1:51820\",\"allowedIPs\":[\"10.7.0.0/24\"]" + fields + "}";
}

TEST(Launch, FailureRepliesAndExitStatus) {
  struct Case {
    std::string document;
    std::string reply;
  };
  const Case cases[] = {
      {"", R"({"error":"設定の形が違います: )"},
      {"  \n ", R"({"error":"設定の形が違います: )"},
      {"[]", R"({"error":"設定の形が違います: )"},
      {"{} {}", R"({"error":"設定の形が違います: )"},
      {"null", R"({"error":"中継口の合言葉が短すぎます"})"},
      {R"({"password":"short","peers":[]})", R"({"error":"中継口の合言葉が短すぎます"})"},
      {document("[]"), R"({"error":"相手（[Peer]）がありません"})"},
      {document("[" + peer(",\"endpoint\":\"\"") + "]"), R"({"error":"相手 1 の Endpoint がありません"})"},
      {document("[" + peer(",\"allowedIPs\":[\"a<b&c\"]") + "]"),
       R"({"error":"相手 1 の AllowedIPs（a\u003cb\u0026c）を読めません"})"},
      {document("[" + peer("") + "]", ",\"dns\":[\"1.1.1.1:53\"]"), R"({"error":"DNS（1.1.1.1:53）を読めません"})"},
  };
  for (const auto& c : cases) {
    auto o = launch(c.document);
    ASSERT_TRUE(o.line) << c.document;
    EXPECT_TRUE(o.line->starts_with(c.reply)) << *o.line;
    EXPECT_TRUE(o.line->ends_with("}"));
    EXPECT_EQ(o.rest, "");  // exactly one line, then end of file
    EXPECT_EQ(o.status, 1) << c.document;
  }
}

// 4 bytes of "null" plus (1<<20) - 4 + 100 spaces make 1 MiB + 100 bytes, so the junk lies past
// the limit and only the password error shows. With 4 + 1000 + 1 bytes, the "x" lies within the
// limit and breaks the shape.
TEST(Launch, OneMebibyteLimit) {
  const std::string valid = "null";
  auto padded = launch(valid + std::string((1 << 20) - valid.size() + 100, ' ') + "junk-beyond-the-limit");
  EXPECT_EQ(padded.line, R"({"error":"中継口の合言葉が短すぎます"})");
  auto junk = launch(valid + std::string(1000, ' ') + "x");
  ASSERT_TRUE(junk.line);
  EXPECT_TRUE(junk.line->starts_with(R"({"error":"設定の形が違います: )"));
}

// Neither a line in 1.5 s nor an exit within 10 ms proves the relay is still waiting. The finished
// document is {"password":null}.
TEST(Launch, WaitsWithoutLimitWhileInputStaysOpen) {
  ChildProcess relay(VORN_NET_BINARY);
  relay.write("{\"password\":");
  EXPECT_EQ(relay.readLine(std::chrono::milliseconds(1500)), std::nullopt);
  EXPECT_EQ(relay.wait(std::chrono::milliseconds(10)), std::nullopt);
  relay.write("null}");
  relay.closeInput();
  EXPECT_EQ(relay.readLine(), R"({"error":"中継口の合言葉が短すぎます"})");
  EXPECT_EQ(relay.wait(), 1);
}

}  // namespace
