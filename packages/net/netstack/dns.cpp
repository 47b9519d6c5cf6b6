#include "netstack/dns.hpp"

#include "netstack/completion.hpp"
#include "netstack/dial.hpp"
#include "netstack/dns_message.hpp"
#include "netstack/lwip_address.hpp"

extern "C" {
#include "lwip/pbuf.h"
#include "lwip/udp.h"
}

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace vorn::netstack {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;
using std::chrono::steady_clock;
constexpr std::uint16_t dnsPort = 53;
// Without a deadline a silent server set is given up after this many rounds.
constexpr int roundsWithoutDeadline = 3;

// One query over UDP to one server, waiting for its reply until a deadline.
class UdpExchange final : public Stack::Member, public std::enable_shared_from_this<UdpExchange> {
 public:
  UdpExchange(std::shared_ptr<Stack> stack, IpAddress server, Bytes query, Deadline deadline,
              Completion<Result<Bytes>> completion)
      : stack_(std::move(stack)),
        server_(std::move(server)),
        query_(std::move(query)),
        deadline_(deadline),
        completion_(std::move(completion)),
        timer_(stack_->executor()) {}

  void start() {
    if (stack_->isClosed()) return finish(fail("the tunnel network is closed"));
    if (!stack_->hasFamily(server_.family())) return finish(fail("no local address of the DNS server's family"));
    pcb_ = udp_new_ip_type(server_.isV4() ? IPADDR_TYPE_V4 : IPADDR_TYPE_V6);
    if (pcb_ == nullptr) return finish(fail("out of memory"));
    udp_recv(pcb_, onReceive, this);
    stack_->attach(shared_from_this());
    pbuf* packet = pbuf_alloc(PBUF_TRANSPORT, static_cast<u16_t>(query_.size()), PBUF_RAM);
    if (packet == nullptr) return finish(fail("out of memory"));
    std::memcpy(packet->payload, query_.data(), query_.size());
    const ip_addr_t destination = toLwip(server_);
    const err_t error = udp_sendto(pcb_, packet, &destination, dnsPort);
    pbuf_free(packet);
    if (error != ERR_OK) return finish(fail(error == ERR_RTE ? "no route to the DNS server" : lwip_strerr(error)));
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](const ErrorCode& e) {
      if (!e) self->finish(fail(ErrorKind::NoAnswer, "no answer"));
    });
  }

  void abandon(const char* reason) { finish(fail(reason)); }
  void networkClosed() override { finish(fail(ErrorKind::Closed, "the tunnel network is closed")); }

 private:
  static void onReceive(void* arg, udp_pcb*, pbuf* packet, const ip_addr_t* from, u16_t port) {
    static_cast<UdpExchange*>(arg)->received(packet, from, port);
  }

  void received(pbuf* packet, const ip_addr_t* from, u16_t port) {
    const ip_addr_t server = toLwip(server_);
    // Only the server's own reply to this query's id ends the wait.
    const bool fromServer = port == dnsPort && ip_addr_cmp_zoneless(from, &server);
    Bytes reply(packet->tot_len);
    pbuf_copy_partial(packet, reply.data(), packet->tot_len, 0);
    pbuf_free(packet);
    if (fromServer && reply.size() >= 2 && reply[0] == query_[0] && reply[1] == query_[1]) finish(std::move(reply));
  }

  void finish(Result<Bytes> result) {
    auto self = shared_from_this();
    if (pcb_ != nullptr) {
      udp_remove(pcb_);
      pcb_ = nullptr;
    }
    timer_.cancel();
    stack_->detach(this);
    completion_.complete(std::move(result));
  }

  std::shared_ptr<Stack> stack_;
  IpAddress server_;
  Bytes query_;
  Deadline deadline_;
  Completion<Result<Bytes>> completion_;
  asio::steady_timer timer_;
  udp_pcb* pcb_ = nullptr;
};

// The arguments travel through async_initiate, which keeps copies until the
// operation starts: with use_awaitable that is only when the caller awaits,
// after this function has returned and its parameters are gone.
template <class Token>
auto asyncUdpExchange(std::shared_ptr<Stack> stack, IpAddress server, Bytes query, Deadline deadline, Token&& token) {
  return asio::async_initiate<Token, void(Result<Bytes>)>(
      [](auto handler, std::shared_ptr<Stack> network, IpAddress dnsServer, Bytes message, Deadline limit) {
        const auto tunnel = network->executor();
        Completion<Result<Bytes>> completion(std::move(handler), tunnel);
        auto slot = completion.slot();
        auto exchange = std::make_shared<UdpExchange>(std::move(network), std::move(dnsServer), std::move(message),
                                                      limit, std::move(completion));
        if (slot.is_connected()) {
          slot.assign([exchange, tunnel](asio::cancellation_type type) {
            if (type != asio::cancellation_type::none) {
              asio::post(tunnel, [exchange] { exchange->abandon("operation cancelled"); });
            }
          });
        }
        asio::post(tunnel, [exchange] { exchange->start(); });
      },
      token, std::move(stack), std::move(server), std::move(query), deadline);
}

asio::awaitable<Result<Conn>> dial(std::shared_ptr<Stack> stack, IpAddress address, std::uint16_t port,
                                   Deadline deadline) {
  auto caller = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<Conn>)>(
      [&](auto handler) { startDial(stack, std::move(address), port, deadline, caller, {}, std::move(handler)); },
      asio::use_awaitable);
}

// The same query over TCP, for a reply that came back truncated over UDP.
asio::awaitable<Result<Bytes>> tcpExchange(std::shared_ptr<Stack> stack, IpAddress server, const Bytes& query,
                                           Deadline deadline) {
  auto conn = co_await dial(stack, server, dnsPort, deadline);
  if (!conn) co_return std::unexpected(conn.error());
  co_return co_await exchangeOverStream(std::move(*conn), query, deadline);
}

std::string lookupError(const std::string& name, const std::string& reason) {
  return "lookup " + name + " through the tunnel: " + reason;
}

// One record type, asked of each server in turn, round after round, with
// the wait per attempt doubling from one second, until the deadline.
asio::awaitable<Result<std::vector<IpAddress>>> resolve(std::shared_ptr<Stack> stack, std::string name,
                                                        RecordType type, Deadline deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  const auto id = static_cast<std::uint16_t>(randombytes_uniform(0x10000));
  auto query = buildQuery(name, type, id);
  if (!query) co_return std::unexpected(query.error());
  std::string lastError = "no answer from the DNS servers";
  auto perAttempt = std::chrono::milliseconds(1000);
  const auto& servers = stack->dnsServers();
  std::vector<bool> failed(servers.size(), false);
  for (int round = 0; deadline != noDeadline || round < roundsWithoutDeadline; ++round, perAttempt *= 2) {
    for (std::size_t index = 0; index < servers.size(); ++index) {
      if (failed[index]) continue;
      const IpAddress& server = servers[index];
      const auto now = steady_clock::now();
      if (now >= deadline) co_return fail(ErrorKind::TimedOut, lookupError(name, lastError + " before the deadline"));
      const Deadline attemptDeadline = deadline - now < perAttempt ? deadline : now + perAttempt;
      auto reply = co_await asyncUdpExchange(stack, server, *query, attemptDeadline, asio::use_awaitable);
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        co_return fail(ErrorKind::Cancelled, lookupError(name, "operation cancelled"));
      }
      if (stack->isClosed()) co_return fail(ErrorKind::Closed, lookupError(name, "the tunnel network is closed"));
      Result<DnsReply> parsed = reply ? parseReply(*reply, type, id) : std::unexpected(reply.error());
      if (parsed && parsed->truncated) {
        auto full = co_await tcpExchange(stack, server, *query, deadline);
        parsed = full ? parseReply(*full, type, id) : std::unexpected(full.error());
      }
      // Silent so far: asked again in the next round, with longer to answer.
      if (!parsed && parsed.error().kind == ErrorKind::NoAnswer) continue;
      if (parsed && parsed->rcode == DnsReply::nameError) {
        co_return fail(ErrorKind::NoSuchHost, lookupError(name, "no such host"));
      }
      if (parsed && parsed->rcode == DnsReply::noError && !parsed->truncated) co_return std::move(parsed->addresses);
      // A server that refuses, fails, answers what cannot be read or cannot
      // be reached has answered: asking it again before the deadline would
      // only delay the caller's next resolver, and one that answers at once
      // would be asked without pause until then.
      lastError = parsed ? "server " + server.toString() + " failed with code " + std::to_string(parsed->rcode)
                         : parsed.error().text;
      failed[index] = true;
      if (std::all_of(failed.begin(), failed.end(), [](bool f) { return f; })) co_return fail(lookupError(name, lastError));
    }
  }
  co_return fail(lookupError(name, lastError));
}

}  // namespace

asio::awaitable<Result<std::vector<std::uint8_t>>> exchangeOverStream(Conn conn, const std::vector<std::uint8_t>& query,
                                                                      Deadline deadline) {
  // Closing the stream at the deadline ends whichever read or write waits.
  // The timer may have fired with its handler still queued when the exchange
  // ends and this frame goes away, so the handler holds only a weak handle.
  const auto stream = std::make_shared<Conn>(std::move(conn));
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  timer.async_wait([weak = std::weak_ptr<Conn>(stream)](const ErrorCode& error) {
    if (const auto live = weak.lock(); live && !error) live->close();
  });
  const std::array<std::uint8_t, 2> prefix{static_cast<std::uint8_t>(query.size() >> 8),
                                           static_cast<std::uint8_t>(query.size())};
  const std::array<asio::const_buffer, 2> frame{asio::buffer(prefix), asio::buffer(query)};
  auto [writeError, written] = co_await asio::async_write(*stream, frame, asio::as_tuple(asio::use_awaitable));
  std::array<std::uint8_t, 2> length{};
  Bytes reply;
  ErrorCode error = writeError;
  if (!error) {
    std::tie(error, std::ignore) =
        co_await asio::async_read(*stream, asio::buffer(length), asio::as_tuple(asio::use_awaitable));
  }
  if (!error) {
    reply.resize(length[0] << 8 | length[1]);
    std::tie(error, std::ignore) =
        co_await asio::async_read(*stream, asio::buffer(reply), asio::as_tuple(asio::use_awaitable));
  }
  timer.cancel();
  stream->close();
  if (error && steady_clock::now() >= deadline) co_return fail(ErrorKind::NoAnswer, "no answer");
  if (error) co_return fail(error.message());
  co_return reply;
}

asio::awaitable<Result<std::vector<IpAddress>>> lookupHost(std::shared_ptr<Stack> stack, std::string name,
                                                           Deadline deadline) {
  co_await asio::this_coro::throw_if_cancelled(false);
  if (stack->isClosed()) co_return fail(ErrorKind::Closed, lookupError(name, "the tunnel network is closed"));
  if (!isDomainName(name)) co_return fail(lookupError(name, "not a valid domain name"));
  if (stack->dnsServers().empty()) co_return fail(lookupError(name, "no DNS servers are configured"));
  const std::string qualified = name.ends_with('.') ? name : name + ".";
  const bool v4 = stack->hasFamily(IpAddress::Family::v4);
  const bool v6 = stack->hasFamily(IpAddress::Family::v6);

  std::vector<Result<std::vector<IpAddress>>> answers;  // in the order they are returned
  if (v4 && v6) {
    auto [six, four] = co_await (resolve(stack, qualified, RecordType::aaaa, deadline) &&
                                 resolve(stack, qualified, RecordType::a, deadline));
    answers.push_back(std::move(six));
    answers.push_back(std::move(four));
  } else {
    answers.push_back(co_await resolve(stack, qualified, v6 ? RecordType::aaaa : RecordType::a, deadline));
  }

  // A name that exists for one family but not the other still resolves.
  std::vector<IpAddress> addresses;
  bool anySucceeded = false;
  for (auto& answer : answers) {
    if (!answer) continue;
    anySucceeded = true;
    addresses.insert(addresses.end(), answer->begin(), answer->end());
  }
  if (!anySucceeded) co_return std::unexpected(answers.front().error());
  co_return addresses;
}

}  // namespace vorn::netstack
