/*
 * Times decodeConfig on three inputs: a typical client document with two peers, a document whose
 * one peer has an allowed list filling almost the whole input limit, and a small document padded
 * by one long "comment" string to just under that limit. Each case decodes the same prebuilt
 * string on every iteration, so only decoding is timed. Each case reports bytes per second, so the
 * three throughputs can be compared directly.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "relay/config.hpp"

namespace vorn::relay {
namespace {

constexpr std::size_t inputLimit = 1024 * 1024;

const std::string typicalDocument = R"({"name":"office","privateKey":"cHJpdmF0ZS1rZXktcHJpdmF0ZS1rZXktcHJpdmF0ZTE=",
"addresses":["10.8.0.2/32","fd00::2"],"dns":["10.8.0.1","10.8.0.53"],"mtu":1380,
"peers":[{"publicKey":"cHVibGljLWtleS1wdWJsaWMta2V5LXB1YmxpYy1rMQ==","presharedKey":"cHJlc2hhcmVkLWtleS1wcmVzaGFyZWQta2V5LXByZTE=",
"endpoint":"vpn.example.net:51820","allowedIPs":["10.8.0.0/24","192.168.10.0/24"],"keepalive":25},
{"publicKey":"cHVibGljLWtleS1wdWJsaWMta2V5LXB1YmxpYy1rMg==","endpoint":"[2001:db8::1]:51820","allowedIPs":["fd00::/64"]}],
"password":"correct-horse-battery-staple","idleSeconds":900})";

// One peer whose allowed list fills the whole input limit.
std::string largeAllowedList() {
  std::string document = R"({"password":"correct-horse-battery-staple","peers":[{"allowedIPs":[)";
  for (unsigned i = 0; document.size() < inputLimit - 32; ++i) {
    if (i != 0) document += ',';
    document += '"' + std::to_string(10 + i % 200) + '.' + std::to_string(i / 200 % 256) + ".0.0/16\"";
  }
  return document + "]}]}";
}

// A small document carrying a comment member that fills the input limit.
std::string largeIgnoredMember() {
  std::string document = R"({"password":"correct-horse-battery-staple","comment":")";
  // Filling to inputLimit - 3 and then adding the closing quote and brace (2 bytes) leaves the
  // document at inputLimit - 1 bytes, one byte under the limit.
  document.append(inputLimit - document.size() - 3, 'x');
  return document + "\"}";
}

void decode(benchmark::State& state, const std::string& document) {
  for (auto _ : state) {
    auto config = decodeConfig(document);
    benchmark::DoNotOptimize(config);
  }
  // Reporting the bytes decoded makes the benchmark output show throughput, not just time per
  // call.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * document.size()));
}

void BM_DecodeTypical(benchmark::State& state) { decode(state, typicalDocument); }
// The large document is built before decode's timed loop starts, so building it is not measured.
void BM_DecodeLargeAllowedList(benchmark::State& state) { decode(state, largeAllowedList()); }
void BM_DecodeLargeIgnoredMember(benchmark::State& state) { decode(state, largeIgnoredMember()); }

BENCHMARK(BM_DecodeTypical);
// These cases decode about 1 MiB per iteration, so microseconds are easier to read than the
// default nanoseconds.
BENCHMARK(BM_DecodeLargeAllowedList)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeLargeIgnoredMember)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vorn::relay
