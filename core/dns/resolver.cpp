/*
 * Turns a host name into its A and AAAA records by asking configured upstream name servers. A
 * lookup asks for both types at once; each question goes to the upstreams batch by batch over UDP,
 * TCP or an encrypted transport, and the first conclusive answer cancels the rest of its batch.
 * Records with at least one address are cached for as long as their shortest TTL. Settings are
 * process-wide behind one mutex, and the upstream list is shared read-only. The functions at the
 * end build resolvers from text and reduce records to addresses.
 */
#include "core/dns/resolver.h"

#include <algorithm>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/byte_order.h"
#include "base/clock.h"
#include "base/ip_text.h"
#include "base/lru_ttl.h"
#include "base/settings.h"
#include "base/stream.h"
#include "base/url.h"
#include "core/common/setting_keys.h"
#include "core/common/stream.h"
#include "core/common/time_limit.h"
#include "core/dns/encrypted.h"
#include "core/relay/tcp.h"
#include "core/relay/udp.h"

namespace zelmio::core::dns {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Records = std::vector<Record>;
using LookupResult = std::expected<Records, std::string>;

std::mutex settings_mu;
ResolverSettings current_settings;

}  // namespace

std::uint16_t random_query_id() {
  std::uint8_t b[2] = {0, 0};
  if (!base::fill_random(b)) {
    // The system's source failing is no reason to stop resolving; the ID is
    // then only as unpredictable as the clock.
    auto t = static_cast<std::uint64_t>(Clock::now().time_since_epoch().count());
    // Folds bits 16 to 31 of the clock count onto the low 16, so that both halves affect the ID.
    return static_cast<std::uint16_t>(t ^ (t >> 16));
  }
  return static_cast<std::uint16_t>(b[0] << 8 | b[1]);
}

namespace {

// Folds ASCII letters only, whatever the locale; other bytes stay as they are.
std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

std::string rcode_text(std::uint8_t rc) {
  switch (rc) {
    case rcode::FormErr: return "FORMERR";
    case rcode::ServFail: return "SERVFAIL";
    case rcode::NXDomain: return "NXDOMAIN";
    case rcode::NotImp: return "NOTIMP";
    case rcode::Refused: return "REFUSED";
    default: return "response code " + std::to_string(rc);
  }
}

// One upstream's answer to one question.
struct Answer {
  // Starts as Failed, so the early returns in ask_upstream only have to fill in `error`.
  enum class Kind : std::uint8_t { Failed, Positive, Negative } kind = Kind::Failed;
  Message message;
  std::string error;
  // Copied from the upstream's `trust_negative`; it matters only when `kind` is Negative.
  bool trusted = false;
};

// The query must hold a question, since `front()` is taken without a check; ask_question puts in
// exactly one.
bool answers_question(const Message& reply, const Message& query) {
  if (!reply.header.response || reply.header.id != query.header.id) return false;
  // A reply to a truncated or refused question may leave it out; one that
  // names a question must name ours.
  if (reply.questions.empty()) return reply.header.tc || reply.header.rcode != rcode::NoError;
  const auto& a = reply.questions.front();
  const auto& q = query.questions.front();
  return reply.questions.size() == 1 && a.qtype == q.qtype && a.qclass == q.qclass && a.name.same_as(q.name);
}

// Gives nothing both for bytes that do not decode and for a message that belongs to another
// question. The UDP and TCP loops then read on, while the encrypted path reports an error.
std::optional<Message> decode_reply(base::ByteView bytes, const Message& query) {
  auto decoded = decode_message(bytes);
  auto* m = std::get_if<Message>(&decoded);
  if (!m || !answers_question(*m, query)) return std::nullopt;
  return std::move(*m);
}

// Over TCP each message follows its length as two big-endian bytes, in both directions. Nothing
// here limits the wait: a peer that sends only unrelated messages keeps the loop going until the
// time limit in ask_upstream ends it.
base::Task<base::Result<Message>> tcp_exchange(const DnsUpstream& up, base::ByteView query_wire, const Message& query,
                                               const relay::ConnectOpts& opts) {
  auto socket = co_await relay::tcp_connect_with_opts(up.address, opts);
  if (!socket) co_return std::unexpected(socket.error());
  common::TcpTransport stream(std::move(*socket));
  base::Bytes framed;
  // The cast loses nothing for the queries built here: one name of at most 255 bytes, the fixed
  // fields and an empty OPT record come to under 300 bytes.
  base::append_be16(framed, static_cast<std::uint16_t>(query_wire.size()));
  framed.insert(framed.end(), query_wire.begin(), query_wire.end());
  if (auto w = co_await base::write_all(stream, framed); !w) co_return std::unexpected(w.error());
  for (;;) {
    std::uint8_t len[2];
    if (auto r = co_await base::read_exact(stream, len); !r) co_return std::unexpected(r.error());
    base::Bytes body(base::load_be16(len));
    if (auto r = co_await base::read_exact(stream, body); !r) co_return std::unexpected(r.error());
    if (auto reply = decode_reply(body, query)) co_return std::move(*reply);
  }
}

base::Task<base::Result<Message>> udp_exchange(const DnsUpstream& up, base::ByteView query_wire, const Message& query,
                                               const relay::ConnectOpts& opts) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = relay::bind_udp_for_peer(ex, up.address, opts);
  if (!socket) co_return std::unexpected(socket.error());
  if (auto c = socket->connect(up.address); !c) co_return std::unexpected(c.error());
  if (auto s = co_await socket->send(query_wire); !s) co_return std::unexpected(s.error());
  // Larger than any UDP payload can be, so a datagram is not cut short by the buffer, even if it
  // exceeds the size advertised in the query.
  base::Bytes buf(65536);
  for (;;) {
    auto n = co_await socket->recv(buf);
    if (!n) co_return std::unexpected(n.error());
    // Anything that is not the answer to this question (garbage, another
    // ID, another question) is ignored: only the real answer ends the wait.
    auto reply = decode_reply(base::ByteView(buf).first(*n), query);
    if (!reply) continue;
    // A truncated reply is dropped and the same query, ID included, goes to the same upstream over
    // TCP. The TCP result stands even if it is an error, and it uses up the same time limit.
    if (reply->header.tc) co_return co_await tcp_exchange(up, query_wire, query, opts);
    co_return std::move(*reply);
  }
}

// What the running queries of a resolver have in common. It is const once built and held by
// shared_ptr, so each coroutine can keep it alive for itself without a lock.
struct Shared {
  std::vector<DnsUpstream> upstreams;
  relay::ConnectOpts opts;
  std::shared_ptr<const EncryptedTransport> encrypted;
};

// Puts one query to one upstream and sorts the outcome into an Answer. Encoding errors, timeouts
// and transport errors come back as Failed with a text, so callers need no separate error path.
// The query is taken by value because this coroutine is spawned as an operation of its own.
base::Task<Answer> ask_upstream(std::shared_ptr<const Shared> shared, std::size_t index, Message query) {
  const auto& up = shared->upstreams[index];
  Answer answer;
  answer.trusted = up.trust_negative;
  auto wire = encode_message(query);
  if (!wire) {
    answer.error = "query cannot be encoded";
    co_return answer;
  }
  // The lambda captures nothing and takes what it needs as parameters, so its coroutine frame owns
  // `shared`, `wire` and `query`. `up` is a reference into the vector that `shared` keeps alive.
  auto exchange = [](std::shared_ptr<const Shared> shared, const DnsUpstream& up, base::Bytes wire,
                     Message query) -> base::Task<base::Result<Message>> {
    switch (up.transport) {
      case DnsTransport::Udp: co_return co_await udp_exchange(up, wire, query, shared->opts);
      case DnsTransport::Tcp: co_return co_await tcp_exchange(up, wire, query, shared->opts);
      case DnsTransport::Tls:
      case DnsTransport::Https: {
        auto bytes = co_await shared->encrypted->exchange(up, wire, shared->opts);
        if (!bytes) co_return std::unexpected(bytes.error());
        auto reply = decode_reply(*bytes, query);
        if (!reply) co_return base::fail(base::IoErrorKind::InvalidData, "upstream reply does not answer the query");
        co_return std::move(*reply);
      }
    }
    co_return base::fail_other("unknown transport");
  };
  auto body = exchange(shared, up, std::move(*wire), query);
  // The result has two layers: an empty outer one means the time ran out, an inner error means the
  // exchange itself failed. The limit covers a single upstream in a single attempt, connecting and
  // any switch to TCP included.
  auto done = co_await common::within(resolver_settings().request_timeout, std::move(body));
  if (!done) {
    answer.error = "request timed out";
    co_return answer;
  }
  if (!*done) {
    answer.error = done->error().display();
    co_return answer;
  }
  auto& reply = **done;
  // NXDOMAIN and a NOERROR reply without answers are both Negative; other codes stay Failed.
  // Positive only means that the answer section is not empty: a lone CNAME counts, and lookup
  // checks for addresses later.
  if (reply.header.rcode == rcode::NXDomain || (reply.header.rcode == rcode::NoError && reply.answers.empty())) {
    answer.kind = Answer::Kind::Negative;
    answer.error = reply.header.rcode == rcode::NXDomain ? "no such name" : "no records found";
  } else if (reply.header.rcode == rcode::NoError) {
    answer.kind = Answer::Kind::Positive;
  } else {
    answer.error = "upstream answered " + rcode_text(reply.header.rcode);
  }
  answer.message = std::move(reply);
  co_return answer;
}

// Decides when to stop asking. A Positive answer from any upstream will do, but a Negative one
// counts only where `trust_negative` is set, which plain upstreams parsed here have and encrypted
// ones do not. Elsewhere "no such name" leaves the remaining upstreams a chance.
bool conclusive(const Answer& a) {
  return a.kind == Answer::Kind::Positive || (a.kind == Answer::Kind::Negative && a.trusted);
}

// Asks a batch of upstreams at once; the first conclusive answer ends the
// others.
base::Task<std::vector<Answer>> ask_batch(std::shared_ptr<const Shared> shared, std::size_t first, std::size_t count,
                                          const Message& query) {
  auto ex = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(ex, ask_upstream(shared, 0, query), asio::deferred));
  std::vector<Op> ops;
  for (std::size_t i = first; i < first + count; ++i) {
    // With `deferred` nothing runs yet; the operations start together when the group below is
    // awaited.
    ops.push_back(asio::co_spawn(ex, ask_upstream(shared, i, query), asio::deferred));
  }
  auto [order, errors, answers] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(
                                          [](std::exception_ptr e, const Answer& a) {
                                            return !e && conclusive(a) ? asio::cancellation_type::all
                                                                       : asio::cancellation_type::none;
                                          },
                                          asio::use_awaitable);
  std::vector<Answer> out;
  // `order` lists positions by completion while `errors` and `answers` are indexed by launch
  // position. Walking `order` hands the answers on in the order they arrived, so the caller meets
  // the earliest conclusive one first.
  for (std::size_t i : order) {
    if (errors[i]) continue;  // cancelled after another one concluded
    out.push_back(std::move(answers[i]));
  }
  co_return out;
}

// Works through the upstreams in batches, one batch after another: five upstreams with
// `concurrent` 2 are asked as 0 and 1, then 2 and 3, then 4. An inconclusive Negative is held
// until the pass is over, since a later batch may still give a Positive; after that it is
// returned, even if other upstreams failed. Only a pass of nothing but failures leads to another
// attempt. The message is built once, so all of them carry the same ID.
base::Task<Answer> ask_question(std::shared_ptr<const Shared> shared, Name name, std::uint16_t type) {
  Message query;
  query.header.id = random_query_id();
  query.header.rd = true;
  query.questions.push_back(Question{std::move(name), type, kClassIn});
  query.edns = Edns{.udp_size = 1232, .ext_rcode = 0, .version = 0, .flags = 0, .options = {}};
  const auto& s = resolver_settings();
  Answer last;
  last.error = "no upstream name server";
  std::optional<Answer> negative;
  // At least 1, because a step of 0 would never move the loop below past the first upstream.
  std::size_t batch = std::max<std::size_t>(1, s.concurrent);
  for (int attempt = 0; attempt < std::max(1, s.attempts); ++attempt) {
    for (std::size_t first = 0; first < shared->upstreams.size(); first += batch) {
      std::size_t count = std::min(batch, shared->upstreams.size() - first);
      for (auto& a : co_await ask_batch(shared, first, count, query)) {
        if (conclusive(a)) co_return std::move(a);
        if (a.kind == Answer::Kind::Negative) negative = std::move(a);
        else last = std::move(a);
      }
    }
    // Every upstream answered, just not with a trusted word: that is the
    // answer; asking again would only repeat it.
    if (negative) co_return std::move(*negative);
  }
  co_return last;
}

std::optional<IpAddress> ip_literal(const std::string& name) {
  if (auto v4 = base::parse_ipv4_text(name)) return boost::asio::ip::address_v4(*v4);
  if (auto v6 = base::parse_ipv6_text(name)) return boost::asio::ip::address_v6(*v6);
  return std::nullopt;
}

// Resolver over a fixed list of upstreams with its own cache. `lookup` is const, hence the mutable
// mutex and map.
class UpstreamResolver final : public Resolver {
 public:
  explicit UpstreamResolver(std::shared_ptr<const Shared> shared)
      : shared_(std::move(shared)), cache_(std::chrono::hours(24 * 365), resolver_settings().cache_size) {}

  // Address literals are answered at once, with a TTL of 0 and without touching the cache.
  // Otherwise the name is checked, then the cache, and only then are the upstreams asked. Failures
  // are not cached, so the next lookup asks again.
  base::Task<LookupResult> lookup(std::string text) const override {
    if (auto ip = ip_literal(text)) {
      Record r;
      r.rtype = ip->is_v4() ? rtype::A : rtype::AAAA;
      r.data = RData::address(*ip);
      co_return Records{std::move(r)};
    }
    auto name = Name::parse(text);
    // The empty text and "." both parse to the root, which has no labels and is refused here.
    if (!name || name->labels.empty()) co_return std::unexpected("invalid name " + text);
    // The key ignores letter case and one trailing dot, so "Example.TEST." and "example.test"
    // share an entry.
    std::string key = lower(text);
    if (!key.empty() && key.back() == '.') key.pop_back();
    if (auto hit = cached(key)) co_return std::move(*hit);
    if (shared_->upstreams.empty()) co_return std::unexpected(std::string("no upstream name server"));

    using namespace asio::experimental::awaitable_operators;
    // Waits for both questions. A failure comes back as an Answer and not as an exception, so a
    // failed A question does not cancel the AAAA one.
    auto [a, aaaa] = co_await (ask_question(shared_, *name, rtype::A) && ask_question(shared_, *name, rtype::AAAA));
    Records records;
    for (auto* answer : {&a, &aaaa}) {
      if (answer->kind != Answer::Kind::Positive) continue;
      records.insert(records.end(), answer->message.answers.begin(), answer->message.answers.end());
    }
    // One address of either type is enough for success. The upstream's own error is passed on only
    // if both questions failed; if either got a reply without a usable address, the name counts as
    // having no record.
    if (addresses_of(records).empty()) {
      if (a.kind == Answer::Kind::Failed && aaaa.kind == Answer::Kind::Failed) co_return std::unexpected(a.error);
      co_return std::unexpected("no record found for " + text);
    }
    store(key, records);
    co_return records;
  }

 private:
  struct Entry {
    Records records;
    Clock::time_point expires;
  };

  std::optional<Records> cached(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    // The entry is used and copied while the lock is held, since another thread may change the map
    // as soon as it is released.
    auto* e = cache_.get(key, now);
    if (!e) return std::nullopt;
    if (e->expires <= now) {
      cache_.remove(key);
      return std::nullopt;
    }
    // Rounded up, so an entry with 0.4 s left reports 1 and a hit does not hand out a TTL lowered
    // to 0. With TTLs of 300 and 60 stored, a hit 20 s later has 40 s left and both records show
    // 40.
    auto left = static_cast<std::uint32_t>(std::chrono::ceil<std::chrono::seconds>(e->expires - now).count());
    Records out = e->records;
    for (auto& r : out) r.ttl = std::min(r.ttl, left);
    return out;
  }

  // The whole list expires with its shortest TTL: a CNAME of 300 s and its A record of 60 s are
  // kept for 60 s, because the chain is no longer complete after that. A single TTL of 0 keeps the
  // list out of the cache.
  void store(const std::string& key, const Records& records) const {
    std::uint32_t ttl = UINT32_MAX;
    for (const auto& r : records) ttl = std::min(ttl, r.ttl);
    if (ttl == 0 || resolver_settings().cache_size == 0) return;
    std::lock_guard lock(mu_);
    auto now = Clock::now();
    cache_.insert(key, Entry{records, now + std::chrono::seconds(ttl)}, now);
  }

  std::shared_ptr<const Shared> shared_;
  // Guards `cache_`. It is taken only inside cached and store, neither of which suspends, so it is
  // not held while waiting for the network.
  mutable std::mutex mu_;
  mutable base::LruTtlMap<std::string, Entry> cache_;
};

// Accepts an IPv4 literal or an IPv6 literal in brackets. A host name gives nothing, so an
// upstream's address needs no lookup of its own.
std::optional<common::SocketAddr> socket_addr_of(const std::string& host, std::uint16_t port) {
  if (auto v4 = base::parse_ipv4_text(host)) return common::SocketAddrV4{*v4, port};
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    if (auto v6 = base::parse_ipv6_text(std::string_view(host).substr(1, host.size() - 2))) {
      return common::SocketAddrV6{*v6, port, 0, 0};
    }
  }
  return std::nullopt;
}

// The URL must have a known scheme, a literal address, an explicit port and a fragment; the
// fragment is stored in the upstream as it stands. No default port is filled in.
std::optional<DnsUpstream> encrypted_upstream(std::string_view text) {
  auto url = base::parse_url(text);
  if (!url || !url->has_host() || !url->port || !url->fragment) return std::nullopt;
  DnsTransport transport;
  if (url->scheme == "dot" || url->scheme == "dots") transport = DnsTransport::Tls;
  else if (url->scheme == "doh" || url->scheme == "dohs") transport = DnsTransport::Https;
  else return std::nullopt;
  auto addr = socket_addr_of(*url->host, *url->port);
  if (!addr) return std::nullopt;
  return DnsUpstream{*addr, transport, *url->fragment, false};
}

bool is_encrypted_scheme(std::string_view text) {
  auto n = base::scheme_length(text);
  if (n == 0) return false;
  auto scheme = lower(std::string(text.substr(0, n)));
  return scheme == "dot" || scheme == "dots" || scheme == "doh" || scheme == "dohs";
}

// An address without a port gets port 53, and the bare forms are tried before the form with a
// port. The result uses UDP, and its negative answers are conclusive.
std::optional<DnsUpstream> plain_upstream(std::string_view text) {
  if (auto v4 = base::parse_ipv4_text(text)) return DnsUpstream{common::SocketAddrV4{*v4, 53}, DnsTransport::Udp, {}, true};
  if (auto v6 = base::parse_ipv6_text(text)) {
    return DnsUpstream{common::SocketAddrV6{*v6, 53, 0, 0}, DnsTransport::Udp, {}, true};
  }
  if (auto sa = common::parse_socket_addr(text)) return DnsUpstream{*sa, DnsTransport::Udp, {}, true};
  return std::nullopt;
}

}  // namespace

// Refreshes a copy that belongs to the calling thread and returns a reference to it, so the lock
// is not needed while the fields are read. The next call on the same thread overwrites that copy.
const ResolverSettings& resolver_settings() {
  std::lock_guard lock(settings_mu);
  static thread_local ResolverSettings copy;
  copy = current_settings;
  return copy;
}

void set_resolver_settings(const ResolverSettings& s) {
  std::lock_guard lock(settings_mu);
  current_settings = s;
}

// Keeps the order of the records and any duplicates; CNAMEs and other types without an address are
// skipped.
std::vector<IpAddress> addresses_of(const std::vector<Record>& records) {
  std::vector<IpAddress> out;
  for (const auto& r : records) {
    if (auto ip = r.data.as_address(r.rtype)) out.push_back(*ip);
  }
  return out;
}

// Literal forms are tried before the two aliases, so an alias that reads as an address or an
// encrypted URL is not looked up in the settings. Aliases are compared exactly, and their
// endpoints are read when the text is parsed; an endpoint that does not parse gives nothing.
std::optional<DnsUpstream> parse_dns_upstream(std::string_view text) {
  if (auto up = encrypted_upstream(text)) return up;
  // An encrypted scheme that lacks one of its parts is skipped, never read
  // as something else.
  if (is_encrypted_scheme(text)) return std::nullopt;
  if (auto up = plain_upstream(text)) return up;
  const auto& s = base::settings();
  if (text == s.text_or(common::kDnsAliasPlainSetting, common::kDefaultDnsAliasPlain)) {
    auto addr = plain_upstream(s.text_or(common::kLocalDnsDirectSetting, common::kDefaultLocalDnsDirect));
    return addr;
  }
  if (text == s.text_or(common::kDnsAliasTlsSetting, common::kDefaultDnsAliasTls)) {
    return encrypted_upstream(s.text_or(common::kDnsAliasTlsEndpointSetting, common::kDefaultDnsAliasTlsEndpoint));
  }
  return std::nullopt;
}

// A null `encrypted` is replaced by the standard transport. An empty upstream list is accepted:
// such a resolver still answers address literals and fails other names.
std::shared_ptr<const Resolver> make_resolver(std::vector<DnsUpstream> upstreams, relay::ConnectOpts opts,
                                              std::shared_ptr<const EncryptedTransport> encrypted) {
  auto shared = std::make_shared<const Shared>(
      Shared{std::move(upstreams), std::move(opts), encrypted ? std::move(encrypted) : make_encrypted_transport()});
  return std::make_shared<const UpstreamResolver>(std::move(shared));
}

// Upstreams are asked in the sorted order of the set, not in the order someone wrote them. Texts
// that do not parse are dropped silently, and different texts for the same upstream, such as an
// address with and without ":53", count once.
std::shared_ptr<const Resolver> parse_dns_upstreams(const std::set<std::string>& texts, relay::ConnectOpts opts) {
  std::vector<DnsUpstream> upstreams;
  for (const auto& t : texts) {
    if (auto up = parse_dns_upstream(t); up && std::find(upstreams.begin(), upstreams.end(), *up) == upstreams.end()) {
      upstreams.push_back(std::move(*up));
    }
  }
  return make_resolver(std::move(upstreams), std::move(opts), make_encrypted_transport());
}

// Uses the single local DNS server from the settings. Only the plain form is read here, so an
// alias or an encrypted URL in that setting leaves the list empty.
std::shared_ptr<const Resolver> build_resolver(relay::ConnectOpts opts) {
  std::vector<DnsUpstream> upstreams;
  auto text = base::settings().text_or(common::kLocalDnsDirectSetting, common::kDefaultLocalDnsDirect);
  if (auto up = plain_upstream(text)) upstreams.push_back(std::move(*up));
  return make_resolver(std::move(upstreams), std::move(opts), make_encrypted_transport());
}

// A null `secure` is an ordinary error result, which resolve_line_server_name relies on for its
// fallback.
base::Task<base::Result<std::vector<IpAddress>>> secure_resolve(const Resolver* secure, std::string name) {
  if (!secure) co_return base::fail_other("[DNS] secure resolve call ,but not set secure resolve");
  auto records = co_await secure->lookup(name);
  if (!records) co_return base::fail_other("[DNS] secure resolve " + name + " failed,err:" + records.error());
  co_return addresses_of(*records);
}

base::Task<base::Result<std::vector<IpAddress>>> bare_resolve(const Resolver& bare, std::string name) {
  auto records = co_await bare.lookup(name);
  if (!records) co_return base::fail_other("[DNS] bare resolve " + name + " failed,err:" + records.error());
  auto ips = addresses_of(*records);
  // A Resolver may succeed with records that hold no address; here that becomes an error, so a
  // successful result has at least one address.
  if (ips.empty()) co_return base::fail_other("[DNS] bare resolve " + name + " failed,err:no record found for " + name);
  co_return ips;
}

// Any error from the secure resolver, a null one included, leads to the bare one, and the first
// error text is dropped. The fallback looks only at success or error, so an empty list from the
// secure side would be returned as it is. `name` is copied for the first call because the second
// still needs it.
base::Task<base::Result<std::vector<IpAddress>>> resolve_line_server_name(const Resolver* secure,
                                                                         const Resolver& bare, std::string name) {
  auto ips = co_await secure_resolve(secure, name);
  if (ips) co_return ips;
  co_return co_await bare_resolve(bare, std::move(name));
}

}  // namespace zelmio::core::dns
