#include "http/forwarding_proxy.hpp"

#include "http/diagnostic.hpp"
#include "http/error_reply.hpp"
#include "http/forward_headers.hpp"
#include "http/splice.hpp"
#include "http/transfer_coding.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

namespace vorn::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = beast::http;
using asio::use_awaitable;
using ResponseParser = FieldGuarded<bhttp::response_parser<bhttp::buffer_body>>;
using RequestBodyParser = FieldGuarded<bhttp::request_parser<bhttp::buffer_body, WipingAllocator<char>>>;

// Body bytes move in pieces of at most this size, each written out before
// the next is read.
constexpr std::size_t pieceSize = 32 * 1024;
// A parser's buffer reads no more than its spare capacity at a time; bodies
// need room for large reads.
constexpr std::size_t streamingCapacity = 64 * 1024;
// While a body streams, a read buffer holds at most this much: room for the
// body bytes in flight plus a chunk line or trailer section of up to 64 KiB.
// A longer one ends the exchange instead of growing the buffer without end.
constexpr std::size_t maxStreamingBuffer = streamingCapacity + 64 * 1024;

// Caps a read buffer for the time a body streams through it.
template <class Buffer>
class StreamingCap {
 public:
  explicit StreamingCap(Buffer& buffer) : buffer_(buffer) { buffer_.max_size(maxStreamingBuffer); }
  ~StreamingCap() { buffer_.max_size(std::numeric_limits<std::size_t>::max()); }
  StreamingCap(const StreamingCap&) = delete;
  StreamingCap& operator=(const StreamingCap&) = delete;

 private:
  Buffer& buffer_;
};

// The head exactly as Beast's serializer would write it.
std::string headText(const bhttp::request_header<RequestFields>& head) {
  RequestFields::writer out{head, head.version(), head.method()};
  return beast::buffers_to_string(out.get());
}

std::string headText(const bhttp::response_header<>& head) {
  bhttp::fields::writer out{head, head.version(), head.result_int()};
  return beast::buffers_to_string(out.get());
}

// Trailer fields are parsed into the same field list, after the head's.
template <class AnyFields>
std::string trailerText(const AnyFields& fields, std::size_t headCount) {
  std::string text;
  auto it = fields.begin();
  std::advance(it, static_cast<std::ptrdiff_t>(std::min<std::size_t>(headCount, std::distance(fields.begin(), fields.end()))));
  for (; it != fields.end(); ++it) {
    text.append(it->name_string()).append(": ").append(it->value()).append("\r\n");
  }
  return text;
}

template <class AnyFields>
std::size_t fieldCount(const AnyFields& fields) { return static_cast<std::size_t>(std::distance(fields.begin(), fields.end())); }

// Writes one body piece, as a chunk when `chunked`, behind `prefix` (a head
// that goes out in the same write).
template <class Stream>
asio::awaitable<ErrorCode> writePiece(Stream& stream, bool chunked, const char* data, std::size_t n,
                                      std::string_view prefix = {}) {
  std::array<char, 20> size{};
  std::size_t sizeLength = 0;
  if (chunked && n > 0) {
    auto end = std::to_chars(size.data(), size.data() + size.size() - 2, n, 16).ptr;
    *end++ = '\r';
    *end++ = '\n';
    sizeLength = static_cast<std::size_t>(end - size.data());
  }
  std::array<asio::const_buffer, 4> pieces = {asio::buffer(prefix.data(), prefix.size()),
                                              asio::buffer(size.data(), sizeLength), asio::buffer(data, n),
                                              asio::buffer("\r\n", chunked && n > 0 ? 2 : 0)};
  ErrorCode ec;
  co_await asio::async_write(stream, pieces, asio::redirect_error(use_awaitable, ec));
  co_return ec;
}

// Piece buffers are overwritten before they are read: no need to clear them.
std::unique_ptr<char[]> newPiece() { return std::make_unique_for_overwrite<char[]>(pieceSize); }

// A piece buffer that grows only as far as it is asked to: a small body that
// came in with its head never costs a whole piece.
class GrowingPiece {
 public:
  char* reserve(std::size_t size) {
    if (capacity_ < size) {
      data_ = std::make_unique_for_overwrite<char[]>(size);
      capacity_ = size;
    }
    return data_.get();
  }
  char* data() const { return data_.get(); }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
};

template <class Stream>
asio::awaitable<ErrorCode> writeLastChunk(Stream& stream, const std::string& trailers) {
  std::string text = "0\r\n" + trailers + "\r\n";
  ErrorCode ec;
  co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
  co_return ec;
}

template <class Stream>
asio::awaitable<ErrorCode> writeText(Stream& stream, const std::string& text) {
  ErrorCode ec;
  co_await asio::async_write(stream, asio::buffer(text), asio::redirect_error(use_awaitable, ec));
  co_return ec;
}

// A response body in a transfer coding other than chunked alone: Beast would
// frame it by a Content-Length that the coding overrides, or hand the coded
// bytes on after the coding's name is dropped as a hop-by-hop header. Either
// way the client would get something else than the origin sent.
bool bodyCodingUnknown(const ResponseParser& parser) {
  const auto& response = parser.get();
  auto coding = response.find(bhttp::field::transfer_encoding);
  if (coding == response.end() || parser.is_done()) return false;
  return !parser.chunked() || !listsOnlyChunked(response);
}

bool isIdempotent(bhttp::verb method) {
  using bhttp::verb;
  return method == verb::get || method == verb::head || method == verb::options || method == verb::trace ||
         method == verb::put || method == verb::delete_;
}

// What the proxy still needs of the client's request after its parser has
// moved on to the body.
struct ClientRequest {
  unsigned version = 11;
  bool keepAlive = false;
  bool head = false;
  bool replayable = false;  // no body and idempotent: may go out a second time
  bool expectsContinue = false;
  BodyFraming framing = BodyFraming::none;
  std::uint64_t length = 0;
  std::string upgrade;
};

// One forwarded request: the sender (request head and body out, then
// watching the client for going away) runs beside the receiver (response
// in, to the client), both on the client connection's strand.
class Forwarding {
 public:
  Forwarding(Exchange& ex, Transport& transport) : ex_(ex), transport_(transport) {}

  asio::awaitable<void> run();

 private:
  enum class Outcome { done, retry };

  asio::awaitable<Outcome> exchangeOnce();
  asio::awaitable<void> send();
  asio::awaitable<bool> sendBody();
  asio::awaitable<void> watchClient();
  asio::awaitable<void> stopSending();
  asio::awaitable<void> streamResponse(ResponseParser& parser);
  asio::awaitable<void> switchProtocols(ResponseParser& parser);
  asio::awaitable<void> replyError(const Error& error);
  // Hands a cleanly finished upstream connection back to the pool (once);
  // any other is closed later.
  void releaseUpstream(const ResponseParser& parser);
  // Until the sender of a request without a body has heard that its head
  // went out: the answer proves it did, but the sender may not have run
  // since, and until then the request looks unsent.
  asio::awaitable<void> awaitBodilessRequestOut();
  // releaseUpstream once that is so.
  asio::awaitable<void> releaseWhenSent(const ResponseParser& parser);
  // Closes the upstream connection unless the pool has it.
  void closeUpstream() {
    if (up_.conn) up_.conn.close();
  }
  // Ends the exchange without a reply: the client hears nothing more.
  asio::awaitable<void> abandon();

  Exchange& ex_;
  Transport& transport_;
  ClientRequest client_;
  std::string outboundHead_;
  Upstream up_;
  bool bodyMoved_ = false;      // the client's parser went into the body reader
  bool sentContinue_ = false;   // our own 100 Continue went to the client
  bool wroteInterim_ = false;   // some 1xx went to the client

  // Sender state, reset per attempt.
  std::optional<asio::steady_timer> sendDone_;
  bool sending_ = false;
  bool stopRequested_ = false;
  bool bodySent_ = false;
  bool clientGone_ = false;
  std::optional<Error> sendError_;
};

asio::awaitable<void> Forwarding::run() {
  Request& in = ex_.request();
  auto target = parseTarget(in.target());
  if (!target) co_return co_await replyError(target.error());

  RequestParser& parser = ex_.parser();
  client_.version = in.version();
  client_.keepAlive = in.keep_alive();
  client_.head = in.method() == bhttp::verb::head;
  client_.upgrade = upgradeType(in);
  if (parser.chunked()) {
    client_.framing = BodyFraming::chunked;
  } else if (parser.content_length().value_or(0) > 0) {
    client_.framing = BodyFraming::length;
    client_.length = *parser.content_length();
  }
  client_.replayable = client_.framing == BodyFraming::none && isIdempotent(in.method());
  client_.expectsContinue = client_.framing != BodyFraming::none && in.version() >= 11 &&
                            beast::iequals(in[bhttp::field::expect], "100-continue");

  auto outbound = outboundRequest(in, *target, client_.framing, client_.length);
  if (!outbound) co_return co_await replyError(outbound.error());
  outboundHead_ = headText(outbound->base());

  for (;;) {
    auto upstream = co_await transport_.Connect(*target);
    if (!upstream) co_return co_await replyError(upstream.error());
    up_ = std::move(*upstream);
    // The body goes out at once, so the client may send it now.
    if (client_.expectsContinue && !sentContinue_) {
      sentContinue_ = true;
      if (co_await writeText(ex_.stream(), "HTTP/1.1 100 Continue\r\n\r\n")) {
        closeUpstream();
        co_return co_await abandon();
      }
    }
    if (co_await exchangeOnce() == Outcome::done) co_return;
  }
}

asio::awaitable<Forwarding::Outcome> Forwarding::exchangeOnce() {
  auto executor = co_await asio::this_coro::executor;
  sendDone_.emplace(executor, asio::steady_timer::time_point::max());
  sending_ = true;
  stopRequested_ = false;
  bodySent_ = false;
  clientGone_ = false;
  sendError_.reset();
  asio::co_spawn(executor, send(), asio::detached);

  for (;;) {
    auto parser = std::make_unique<ResponseParser>();
    parser->body_limit(boost::none);
    if (client_.head) parser->skip(true);
    ErrorCode ec;
    co_await bhttp::async_read_header(up_.conn, up_.buffer, *parser, asio::redirect_error(use_awaitable, ec));
    if (ec) {
      bool gotSome = parser->got_some();
      co_await stopSending();
      closeUpstream();
      if (clientGone_) {
        co_await abandon();
        co_return Outcome::done;
      }
      // An origin may close a kept-alive connection just as it is reused;
      // a request that can safely go out again does so on another one.
      if (up_.reused && client_.replayable && !gotSome && !wroteInterim_) co_return Outcome::retry;
      Error error = sendError_ ? *sendError_ : Error{"reading the response head: " + ec.message()};
      co_await replyError(error);
      co_return Outcome::done;
    }
    unsigned status = parser->get().result_int();
    if (status >= 200 && status != 101 && bodyCodingUnknown(*parser)) {
      co_await stopSending();
      closeUpstream();
      // Named: g++ 12 destroys a braced temporary in a co_await expression twice
      // (shown by an origin whose first chunk size overflows).
      const Error error{"origin framed its body with a transfer coding other than chunked"};
      co_await replyError(error);
      co_return Outcome::done;
    }
    if (status == 101 || status >= 200) {
      if (status == 101) {
        co_await switchProtocols(*parser);
      } else {
        co_await streamResponse(*parser);
      }
      co_return Outcome::done;
    }
    // Interim answers go on as they come; the client already has our own
    // 100 Continue if it asked for one.
    if (status == 100 && sentContinue_) continue;
    wroteInterim_ = true;
    if (co_await writeText(ex_.stream(), headText(clientResponseHead(parser->get().base())))) {
      clientGone_ = true;
      co_await stopSending();
      closeUpstream();
      co_await abandon();
      co_return Outcome::done;
    }
  }
}

asio::awaitable<void> Forwarding::send() {
  // Runs detached beside the receiver: nothing may leave it but through
  // sendError_, or the receiver would wait for it for ever.
  try {
    if (ErrorCode ec = co_await writeText(up_.conn, outboundHead_)) {
      sendError_ = Error{"writing the request: " + ec.message()};
    } else if (client_.framing == BodyFraming::none || co_await sendBody()) {
      bodySent_ = true;
      sendDone_->cancel();  // wakes a wait for the request to be out
      if (!stopRequested_) co_await watchClient();
    }
  } catch (const std::exception&) {
    sendError_ = Error{"sending the request failed"};
    closeUpstream();
  }
  sending_ = false;
  sendDone_->cancel();
}

asio::awaitable<bool> Forwarding::sendBody() {
  // Beast's converting move takes its own parser type, not one derived from it.
  using HeadParser = bhttp::request_parser<bhttp::empty_body, WipingAllocator<char>>;
  RequestBodyParser body(std::move(static_cast<HeadParser&>(ex_.parser())));
  bodyMoved_ = true;
  body.body_limit(boost::none);
  std::size_t headCount = fieldCount(body.get());
  bool chunked = client_.framing == BodyFraming::chunked;
  ex_.buffer().reserve(streamingCapacity);
  StreamingCap cap(ex_.buffer());
  auto piece = newPiece();
  while (!body.is_done()) {
    body.get().body().data = piece.get();
    body.get().body().size = pieceSize;
    ErrorCode ec;
    co_await bhttp::async_read_some(ex_.stream(), ex_.buffer(), body, asio::redirect_error(use_awaitable, ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      if (!stopRequested_) {
        sendError_ = Error{"reading the request body: " + ec.message()};
        // Without the rest of the body the origin will not answer.
        closeUpstream();
      }
      co_return false;
    }
    std::size_t n = pieceSize - body.get().body().size;
    if (n == 0) continue;
    if (ErrorCode wec = co_await writePiece(up_.conn, chunked, piece.get(), n)) {
      sendError_ = Error{"writing the request body: " + wec.message()};
      co_return false;
    }
  }
  if (chunked) {
    if (ErrorCode ec = co_await writeLastChunk(up_.conn, trailerText(body.get(), headCount))) {
      sendError_ = Error{"writing the request body: " + ec.message()};
      co_return false;
    }
  }
  co_return true;
}

// The only way to learn that a client went away while its request is in
// flight is a read that ends; a byte that arrives instead is the client's
// next request, left for the server.
//
// It waits for the socket to become readable before it reads: a read started
// at once would nearly always find nothing and cost a system call for it.
// The read is recv with MSG_DONTWAIT because Asio's own blocking-mode read
// would wait for data after a readiness that turned out stale.
asio::awaitable<void> Forwarding::watchClient() {
  if (ex_.buffer().size() > 0) co_return;
  auto& socket = ex_.stream().socket();
  for (;;) {
    ErrorCode ec;
    co_await socket.async_wait(asio::socket_base::wait_read, asio::redirect_error(use_awaitable, ec));
    if (ec) break;
    auto room = ex_.buffer().prepare(4096);
    ssize_t n = ::recv(socket.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) {
      ex_.buffer().commit(static_cast<std::size_t>(n));
      co_return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    break;  // end of stream or a socket error
  }
  if (stopRequested_) co_return;
  clientGone_ = true;
  closeUpstream();
}

asio::awaitable<void> Forwarding::stopSending() {
  if (!sending_) co_return;
  stopRequested_ = true;
  // A sender still in the body may wait on either side.
  if (!bodySent_) closeUpstream();
  ex_.stream().cancel();
  ErrorCode ignored;
  while (sending_) co_await sendDone_->async_wait(asio::redirect_error(use_awaitable, ignored));
}

asio::awaitable<void> Forwarding::streamResponse(ResponseParser& parser) {
  auto& response = parser.get();
  std::size_t headCount = fieldCount(response);
  auto head = clientResponseHead(response.base());

  enum class Framing { none, length, chunked, untilClose } framing;
  if (parser.is_done()) {
    framing = Framing::none;
  } else if (parser.content_length()) {
    framing = Framing::length;
  } else if (client_.version >= 11) {
    framing = Framing::chunked;
    head.set(bhttp::field::transfer_encoding, "chunked");
    std::string announced;
    for (auto it = response.find(bhttp::field::trailer); it != response.end() && it->name() == bhttp::field::trailer;
         ++it)
      announced += (announced.empty() ? "" : ", ") + std::string(it->value());
    if (!announced.empty()) head.set(bhttp::field::trailer, announced);
  } else {
    framing = Framing::untilClose;
  }
  bool keepClient = client_.keepAlive && framing != Framing::untilClose;
  if (!keepClient) {
    head.set(bhttp::field::connection, "close");
  } else if (client_.version < 11) {
    head.set(bhttp::field::connection, "keep-alive");
  }

  bool chunked = framing == Framing::chunked;
  GrowingPiece piece;
  // Body bytes that came in with the head go out with it: nothing waits.
  std::size_t first = 0;
  if (!parser.is_done() && up_.buffer.size() > 0) {
    // The body bytes at hand are fewer than the bytes buffered.
    std::size_t room = std::min(pieceSize, up_.buffer.size());
    response.body().data = piece.reserve(room);
    response.body().size = room;
    ErrorCode ec;
    up_.buffer.consume(parser.put(up_.buffer.data(), ec));
    if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) {
      co_await stopSending();
      closeUpstream();
      const Error error{"reading the response body: " + ec.message()};
      co_return co_await replyError(error);
    }
    first = room - response.body().size;
    if (parser.is_done()) co_await releaseWhenSent(parser);
  }
  bool failed = static_cast<bool>(co_await writePiece(ex_.stream(), chunked, piece.data(), first, headText(head)));
  if (!parser.is_done()) up_.buffer.reserve(streamingCapacity);
  StreamingCap cap(up_.buffer);
  while (!failed && !parser.is_done()) {
    response.body().data = piece.reserve(pieceSize);
    response.body().size = pieceSize;
    ErrorCode ec;
    co_await bhttp::async_read_some(up_.conn, up_.buffer, parser, asio::redirect_error(use_awaitable, ec));
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      if (!clientGone_) logDiagnostic("forwarding: reading the response body: " + ec.message());
      failed = true;
      break;
    }
    // The origin is done with this exchange: its connection can serve the
    // next request while the last piece still goes to the client.
    if (parser.is_done()) co_await releaseWhenSent(parser);
    std::size_t n = pieceSize - response.body().size;
    if (n > 0 && co_await writePiece(ex_.stream(), chunked, piece.data(), n)) failed = true;
  }
  if (!failed && parser.is_done()) co_await releaseWhenSent(parser);
  if (!failed && chunked) {
    failed = static_cast<bool>(co_await writeLastChunk(ex_.stream(), trailerText(response, headCount)));
  }

  co_await stopSending();
  closeUpstream();
  if (failed || clientGone_) co_return co_await abandon();
  if (bodySent_) ex_.markBodyConsumed();
  ex_.markResponded(keepClient && bodySent_);
}

asio::awaitable<void> Forwarding::releaseWhenSent(const ResponseParser& parser) {
  co_await awaitBodilessRequestOut();
  releaseUpstream(parser);
}

asio::awaitable<void> Forwarding::awaitBodilessRequestOut() {
  ErrorCode ignored;
  while (client_.framing == BodyFraming::none && sending_ && !bodySent_ && !sendError_)
    co_await sendDone_->async_wait(asio::redirect_error(use_awaitable, ignored));
}

void Forwarding::releaseUpstream(const ResponseParser& parser) {
  if (!up_.conn || !parser.keep_alive() || parser.need_eof() || !bodySent_ || sendError_ || clientGone_) return;
  transport_.Release(std::move(up_));
  up_.conn = Conn();
}

asio::awaitable<void> Forwarding::switchProtocols(ResponseParser& parser) {
  const auto& response = parser.get();
  std::string offered = upgradeType(response);
  std::optional<Error> refusal;
  if (!isPrintableAscii(offered)) {
    refusal = Error{"origin switched to an invalid protocol \"" + offered + "\""};
  } else if (!beast::iequals(offered, client_.upgrade)) {
    refusal = Error{"origin switched to protocol \"" + offered + "\" when \"" + client_.upgrade + "\" was asked for"};
  }
  // Stopping the sender before it has heard that its head went out would
  // take the request for unsent and end a switch the origin has made.
  if (!refusal) co_await awaitBodilessRequestOut();
  co_await stopSending();
  if (refusal) {
    closeUpstream();
    co_return co_await replyError(*refusal);
  }
  if (clientGone_ || !bodySent_) {
    closeUpstream();
    co_return co_await abandon();
  }
  auto taken = ex_.hijack();
  if (!taken) {
    closeUpstream();
    co_return co_await abandon();
  }
  Conn& client = taken->conn;
  auto head = response.base();
  head.version(11);
  std::string opening = headText(head);
  // Bytes either side sent right behind its head belong to the new protocol.
  opening.append(static_cast<const char*>(up_.buffer.data().data()), up_.buffer.size());
  bool failed = static_cast<bool>(co_await writeText(client, opening));
  if (!failed && taken->buffer.size() > 0) {
    std::string early(static_cast<const char*>(taken->buffer.data().data()), taken->buffer.size());
    failed = static_cast<bool>(co_await writeText(up_.conn, early));
  }
  if (failed) {
    client.close();
    closeUpstream();
    co_return;
  }
  co_await splice(client, up_.conn, nullptr, {.ending = SpliceOptions::Ending::Together});
}

asio::awaitable<void> Forwarding::replyError(const Error& error) {
  auto reply = errorReply(bhttp::status::bad_gateway, "vorn-net: " + error.text);
  if (!bodyMoved_) co_return co_await ex_.respond(std::move(reply));
  // The request body was partly read: this connection cannot carry another
  // request.
  reply.version(client_.version >= 11 ? 11 : 10);
  reply.keep_alive(false);
  reply.prepare_payload();
  ErrorCode ec;
  co_await bhttp::async_write(ex_.stream(), reply, asio::redirect_error(use_awaitable, ec));
  ex_.markResponded(false);
}

asio::awaitable<void> Forwarding::abandon() {
  ex_.abort();
  co_return;
}

}  // namespace

ForwardingProxy::ForwardingProxy(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

asio::awaitable<void> ForwardingProxy::Serve(Exchange& ex) {
  Forwarding forwarding(ex, *transport_);
  co_await forwarding.run();
}

}  // namespace vorn::http
