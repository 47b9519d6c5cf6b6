// Large bodies stream through the proxy both ways, byte for byte.
#include "forward_fixture.hpp"

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include <thread>

namespace vorn::http::testing {
namespace {

// 256 MiB in each direction, sent in 1 MiB pieces. The size is a whole number of pieces, so every
// loop writes full pieces only.
constexpr std::uint64_t bigSize = 256ull << 20;
constexpr std::size_t pieceSize = 1 << 20;

// The byte at each offset of the test stream.
char patternAt(std::uint64_t offset) { return static_cast<char>((offset * 2654435761u) >> 13); }

// A byte depends only on its offset in the stream, so any piece can be checked wherever the proxy
// split or rejoined it.
void fillPattern(std::vector<char>& piece, std::uint64_t offset, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) piece[i] = patternAt(offset + i);
}

// Reads a response body piece by piece; returns how many bytes matched the
// pattern before the first difference (or the end).
std::uint64_t readPatternBody(tcp::socket& socket, boost::beast::flat_buffer& buffer,
                              bhttp::response_parser<bhttp::buffer_body>& parser) {
  std::vector<char> piece(pieceSize);
  buffer.reserve(pieceSize);
  std::uint64_t offset = 0;
  while (!parser.is_done()) {
    // With a buffer_body, the parser writes body bytes into piece and counts body().size down as
    // it fills. The bytes received this round are the piece size minus what is left.
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    ErrorCode ec;
    bhttp::read_some(socket, buffer, parser, ec);
    // need_buffer only means that piece is full, which happens on most rounds of a large body.
    if (ec && ec != bhttp::error::need_buffer) {
      ADD_FAILURE() << "reading the body: " << ec.message();
      break;
    }
    std::size_t n = piece.size() - parser.get().body().size;
    for (std::size_t i = 0; i < n; ++i)
      if (piece[i] != patternAt(offset + i)) return offset + i;
    offset += n;
  }
  return offset;
}

// Echoes a request body back as a chunked response while it arrives.
void echoOrigin(tcp::socket& socket) {
  boost::beast::flat_buffer buffer;
  bhttp::request_parser<bhttp::buffer_body> parser;
  // Beast's default body limit is far below 256 MiB.
  parser.body_limit(boost::none);
  bhttp::read_header(socket, buffer, parser);
  // The response head goes out before any of the body is read, so the proxy has to carry both
  // directions at the same time.
  asio::write(socket, asio::buffer(std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")));
  buffer.reserve(pieceSize);
  std::vector<char> piece(pieceSize);
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    ErrorCode ec;
    bhttp::read_some(socket, buffer, parser, ec);
    if (ec && ec != bhttp::error::need_buffer) return;
    std::size_t n = piece.size() - parser.get().body().size;
    // An empty chunk would be the zero-size chunk that ends the body.
    if (n == 0) continue;
    char size[32];
    // The chunk size is written in hex; a full piece of 1048576 bytes gives "100000\r\n".
    int len = std::snprintf(size, sizeof size, "%zx\r\n", n);
    asio::write(socket, std::array<asio::const_buffer, 3>{asio::buffer(size, static_cast<std::size_t>(len)), asio::buffer(piece.data(), n),
                                   asio::buffer("\r\n", 2)});
  }
  // The zero-size chunk ends the chunked response.
  asio::write(socket, asio::buffer(std::string("0\r\n\r\n")));
}

void downloadOrigin(tcp::socket& socket) {
  boost::beast::flat_buffer buffer;
  bhttp::request<bhttp::string_body> request;
  bhttp::read(socket, buffer, request);
  asio::write(socket, asio::buffer("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(bigSize) + "\r\n\r\n"));
  std::vector<char> piece(pieceSize);
  for (std::uint64_t offset = 0; offset < bigSize; offset += pieceSize) {
    fillPattern(piece, offset, pieceSize);
    asio::write(socket, asio::buffer(piece));
  }
}

TEST(ForwardingBodies, StreamsAQuarterGigabyteEachWay) {
  struct Case {
    const char* name;
    Origin::Serve origin;
    bool upload;  // the client sends the pattern as a chunked POST body
  };
  const Case cases[] = {{"GET download", downloadOrigin, false}, {"POST echo", echoOrigin, true}};
  for (const auto& c : cases) {
    Origin origin(c.origin);
    ProxyUnderTest proxy;
    Client client(proxy.port());
    std::string uri = "http://127.0.0.1:" + std::to_string(origin.port()) + "/big";
    // The upload runs on its own thread because the echo sends data back while the client is still
    // sending. The main thread reads the response, so neither side's socket buffers stay full.
    std::thread uploader;
    if (c.upload) {
      client.send("POST " + uri + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bigSize) + "\r\n\r\n");
      uploader = std::thread([&client] {
        std::vector<char> piece(pieceSize);
        for (std::uint64_t offset = 0; offset < bigSize; offset += pieceSize) {
          fillPattern(piece, offset, pieceSize);
          ErrorCode ec;
          asio::write(client.socket(), asio::buffer(piece), ec);
          // A failed write just stops the upload; the body check on the main thread then reports
          // the shortfall.
          if (ec) return;
        }
      });
    } else {
      client.send("GET " + uri + " HTTP/1.1\r\nHost: x\r\n\r\n");
    }
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.body_limit(boost::none);
    bhttp::read_header(client.socket(), client.buffer(), parser);
    EXPECT_EQ(parser.get().result_int(), 200u) << c.name;
    // The whole body has to match the pattern: the first differing offset would be reported
    // instead of bigSize.
    EXPECT_EQ(readPatternBody(client.socket(), client.buffer(), parser), bigSize) << c.name;
    EXPECT_TRUE(parser.is_done()) << c.name;
    if (uploader.joinable()) uploader.join();
  }
}

}  // namespace
}  // namespace vorn::http::testing
