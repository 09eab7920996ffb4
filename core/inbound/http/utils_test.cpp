/*
 * Runs the HTTP message helpers over tables of cases and compares what they give with literal
 * text. Small builders turn name and value pairs into Beast requests or header sets, and small
 * printers turn addresses and header names back into strings, so a row holds nothing but plain
 * values. Each loop builds its input afresh from the row, since several helpers rewrite the
 * message they are handed. The origin test chains the helpers in the order a forwarded request
 * needs: parse the target, fill a missing authority from Host, then write the target and Host for
 * the origin.
 */
#include "core/inbound/http/utils.h"

#include <sstream>

#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

namespace zelmio::core::inbound::http {
namespace {

using common::Address;
using common::DomainName;
using common::SocketAddrV4;
using common::SocketAddrV6;

// Folds a missing address into the word "none", so that one text column in the tables covers both
// outcomes.
std::string show(const std::optional<Address>& a) { return a ? a->to_string() : std::string("none"); }

TEST(HttpDestination, TargetsGiveTheirAddress) {
  struct Case {
    std::string_view target;
    std::string_view want;  // Address::to_string, "none" for no address, "bad" when the target does not parse
  };
  const Case cases[] = {
      {"example.com:443", "example.com:443"},
      {"example.com", "example.com:80"},
      {"http://example.com/a?b", "example.com:80"},
      {"HTTP://Example.com/", "Example.com:80"},
      {"https://example.com/", "example.com:443"},
      {"http://example.com:8080", "example.com:8080"},
      {"http://user:pw@example.com:81/x", "example.com:81"},
      {"http://example.com:/x", "example.com:80"},
      {"[2001:db8::1]:443", "[2001:db8::1]:443"},
      {"http://[::1]/", "[::1]:80"},
      {"10.1.2.3:22", "10.1.2.3:22"},
      {"http://10.1.2.3/", "10.1.2.3:80"},
      // Numeric-looking hosts that are no IPv4 address stay names.
      {"1.2.3.4.5:80", "1.2.3.4.5:80"},
      {"0001.0002.0003.0004:80", "0001.0002.0003.0004:80"},
      {"010.1.1.1:80", "010.1.1.1:80"},
      {"ftp://example.com/", "none"},
      {"ftp://example.com:21/", "example.com:21"},
      {"/path?q", "none"},
      {"*", "none"},
      {"[zz::1]:443", "none"},
      {"[fe80::1%25eth0]:80", "none"},
      {"http://:80/", ":80"},
      // Malformed targets.
      {"http://example.com:99999/", "bad"},
      {"http://example.com:8o/", "bad"},
      {"example.com:443:1", "bad"},
      {"http://exa mple.com/", "bad"},
      {"http://example.com/a b", "bad"},
      {"foo/bar", "bad"},
      {"http://[::1/", "bad"},
      {"http://a]b/", "bad"},
      {"", "bad"},
  };
  for (const auto& c : cases) {
    auto uri = parse_request_uri(c.target);
    // Has to come before the address check, because a target that did not parse leaves no value in
    // uri to read.
    if (c.want == "bad") {
      EXPECT_FALSE(uri) << c.target;
      continue;
    }
    ASSERT_TRUE(uri) << c.target;
    EXPECT_EQ(show(http_host_addr(*uri)), c.want) << c.target;
  }
}

TEST(HttpDestination, AddressKinds) {
  auto v6 = http_host_addr(*parse_request_uri("[::1]:443"));
  ASSERT_TRUE(v6 && v6->socket_addr() && !v6->socket_addr()->is_v4());
  auto v4 = http_host_addr(*parse_request_uri("127.0.0.1:80"));
  ASSERT_TRUE(v4 && v4->socket_addr() && v4->socket_addr()->is_v4());
  auto name = http_host_addr(*parse_request_uri("localhost:80"));
  ASSERT_TRUE(name && name->domain());
  // A name too long for the SOCKS address form still names a destination;
  // the route step refuses it.
  std::string long_name(300, 'a');
  auto big = http_host_addr(*parse_request_uri(long_name + ":443"));
  ASSERT_TRUE(big && big->domain());
  EXPECT_EQ(big->domain()->name.size(), 300u);
}

// Builds an HTTP/1.1 GET (version 11). insert adds a field even when its name is already present,
// where set would replace it; the row with two Host headers depends on both of them reaching the
// request.
beast_http::request<beast_http::empty_body> get(std::string target, std::vector<std::pair<std::string, std::string>> h) {
  beast_http::request<beast_http::empty_body> r{beast_http::verb::get, target, 11};
  for (auto& [k, v] : h) r.insert(k, v);
  return r;
}

TEST(HttpDestination, OriginFormTakesTheHostHeader) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view want_addr;
    std::string_view want_target;
  };
  const Case cases[] = {
      {{{"Host", "example.com:8080"}}, "example.com:8080", "http://example.com:8080/p?q=1"},
      {{{"Host", "example.com"}, {"Host", "other.test"}}, "example.com:80", "http://example.com/p?q=1"},
      {{{"Host", "[::1]:81"}}, "[::1]:81", "http://[::1]:81/p?q=1"},
      {{}, "none", "/p?q=1"},
      {{{"Host", "exa\x01mple.com"}}, "none", "/p?q=1"},
      {{{"Host", "example.com\xc3\xa9"}}, "none", "/p?q=1"},
      {{{"Host", "example.com:http"}}, "none", "/p?q=1"},
      {{{"Host", "a b"}}, "none", "/p?q=1"},
  };
  for (const auto& c : cases) {
    auto req = get("/p?q=1", c.headers);
    auto uri = *parse_request_uri(req.target());
    auto addr = http_rebuild_uri(req, uri);
    EXPECT_EQ(show(addr), c.want_addr);
    EXPECT_EQ(std::string(req.target()), c.want_target);
    // On success the parsed uri and the request must carry the same target, as http_rebuild_uri
    // updates both.
    if (addr) {
      EXPECT_EQ(uri.to_string(), c.want_target);
    }
  }
}

// What an origin is sent: the request as the inbound prepares it, from the
// target the client wrote (and its Host header for an origin-form one).
TEST(HttpDestination, OriginsAreSentTheOriginFormAndTheTargetsAuthorityAsHost) {
  using V = beast_http::verb;
  struct Case {
    V method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view want;  // the request head as it goes out
  };
  const Case cases[] = {
      // Absolute form: the authority replaces the client's Host, in place of
      // all of them; the other headers keep their case and order.
      {V::get, "http://example.com:8080/p?q=1", {{"X-MiXeD", "a"}, {"Host", "other.test"}, {"Host", "x"}},
       "GET /p?q=1 HTTP/1.1\r\nX-MiXeD: a\r\nHost: example.com:8080\r\n\r\n"},
      {V::get, "http://example.com/p", {}, "GET /p HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {V::get, "https://example.com/p", {}, "GET /p HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      // The port only as written, even the scheme's own.
      {V::get, "http://example.com:80/", {}, "GET / HTTP/1.1\r\nHost: example.com:80\r\n\r\n"},
      {V::get, "http://example.com", {}, "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {V::get, "http://example.com?q", {}, "GET /?q HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {V::get, "http://user:pw@example.com:81/x", {}, "GET /x HTTP/1.1\r\nHost: example.com:81\r\n\r\n"},
      {V::get, "http://[2001:db8::1]:8080/x", {}, "GET /x HTTP/1.1\r\nHost: [2001:db8::1]:8080\r\n\r\n"},
      {V::get, "http://[::1]/", {}, "GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n"},
      // A Host the client wrote just so stays as it was written.
      {V::get, "http://example.com/", {{"host", "example.com"}, {"Accept", "*/*"}},
       "GET / HTTP/1.1\r\nhost: example.com\r\nAccept: */*\r\n\r\n"},
      // An authority-form target on a method other than CONNECT.
      {V::get, "example.com:8080", {}, "GET / HTTP/1.1\r\nHost: example.com:8080\r\n\r\n"},
      // Origin form: the client's Host stands.
      {V::get, "/p?q", {{"host", "example.com:8080"}}, "GET /p?q HTTP/1.1\r\nhost: example.com:8080\r\n\r\n"},
      // Server-wide OPTIONS, asked either way; with a path it is about that path.
      {V::options, "*", {{"Host", "example.com"}}, "OPTIONS * HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {V::options, "http://example.com:81", {}, "OPTIONS * HTTP/1.1\r\nHost: example.com:81\r\n\r\n"},
      {V::options, "http://example.com/", {}, "OPTIONS / HTTP/1.1\r\nHost: example.com\r\n\r\n"},
      {V::options, "http://example.com?q", {}, "OPTIONS /?q HTTP/1.1\r\nHost: example.com\r\n\r\n"},
  };
  for (const auto& c : cases) {
    beast_http::request<beast_http::empty_body> req{c.method, c.target, 11};
    for (const auto& [k, v] : c.headers) req.insert(k, v);
    auto uri = parse_request_uri(req.target());
    ASSERT_TRUE(uri) << c.target;
    // Read before http_rebuild_uri runs, since that call fills in uri->authority from the Host
    // header. Read afterwards, it would be true for the origin-form rows too, and
    // http_target_for_origin would take the Host value for an authority the client wrote in its
    // target.
    const bool gave_authority = uri->authority.has_value();
    if (!gave_authority) {
      ASSERT_TRUE(http_rebuild_uri(req, *uri)) << c.target;
    }
    ASSERT_TRUE(http_host_addr(*uri)) << c.target;
    http_target_for_origin(req, *uri, gave_authority);
    std::ostringstream out;
    // Streaming writes the whole message, which for an empty body is the head and its closing
    // blank line. Comparing that text also pins the order and letter case of the headers, which a
    // lookup by name would not show.
    out << req;
    EXPECT_EQ(out.str(), c.want) << c.target;
  }
}

// Uses insert for the same reason as get: rows with two Connection values need both, in the order
// given.
beast_http::fields headers(std::vector<std::pair<std::string, std::string>> h) {
  beast_http::fields f;
  for (auto& [k, v] : h) f.insert(k, v);
  return f;
}

TEST(HttpKeepAlive, VersionThenProxyConnectionThenConnection) {
  struct Case {
    unsigned version;
    std::vector<std::pair<std::string, std::string>> headers;
    bool proxy;
    bool want;
  };
  // Each verdict starts from the version's default and later headers override it. Version 11 with
  // Proxy-Connection "keep-alive" and Connection "close" goes yes, yes, no. "close, x-foo" is not
  // "close" as a whole value and decides nothing, so the same header gives true for version 11 and
  // false for version 10.
  const Case cases[] = {
      {10, {}, true, false},
      {11, {}, true, true},
      {20, {}, false, true},
      {10, {{"Proxy-Connection", "keep-alive"}}, true, true},
      {10, {{"Proxy-Connection", "keep-alive"}}, false, false},
      {11, {{"Proxy-Connection", "keep-alive"}, {"Connection", "close"}}, true, false},
      {11, {{"Connection", "close"}, {"Connection", "keep-alive"}}, true, true},
      {11, {{"Connection", "keep-alive"}, {"Connection", "CLOSE"}}, true, false},
      {10, {{"Connection", "Upgrade, Keep-Alive"}}, false, true},
      {11, {{"Connection", "close, x-foo"}}, false, true},
      {10, {{"Connection", "close, x-foo"}}, false, false},
      {10, {{"Connection", "keep-alive\x01"}}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http_check_keep_alive(c.version, headers(c.headers), c.proxy), c.want)
        << c.version << " " << (c.headers.empty() ? "" : c.headers.front().second);
  }
}

// Lists the names as they were written and in stored order, so a test sees the letter case of what
// is left as well as which fields are left.
std::string names(const beast_http::fields& f) {
  std::string out;
  for (const auto& h : f) out += std::string(h.name_string()) + ";";
  return out;
}

// A value is skipped as "close" only when that is all it says: "close, X-Foo" still gets X-Foo
// removed. The empty piece in "X-A, , bad name" removes nothing, and the field "bad name", with a
// space in its name, is expected to stay even though it is listed.
TEST(HttpHopHeaders, StripsListedAndFixedNames) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> in;
    std::string_view left;
  };
  const Case cases[] = {
      {{{"Connection", "X-Foo"}, {"x-foo", "1"}, {"X-Bar", "2"}}, "X-Bar;"},
      {{{"Connection", "close"}, {"X-Foo", "1"}}, "X-Foo;"},
      {{{"Connection", "close, X-Foo"}, {"X-Foo", "1"}, {"Host", "h"}}, "Host;"},
      {{{"Proxy-Connection", "X-A, , bad name"}, {"X-A", "1"}, {"bad name", "2"}}, "bad name;"},
      // Known names listed too, every field of a listed name in any case,
      // and the others left (the fields keep same-named ones together).
      {{{"X-A", "1"}, {"Connection", "x-b, content-language"}, {"Content-Language", "en"}, {"X-C", "3"},
        {"X-B", "2"}, {"x-a", "4"}, {"x-B", "5"}},
       "X-A;x-a;X-C;"},
      {{{"Keep-Alive", "1"},
        {"Transfer-Encoding", "chunked"},
        {"TE", "trailers"},
        {"Trailer", "x"},
        {"Upgrade", "h2c"},
        {"Proxy-Authorization", "Basic eDp5"},
        {"proxy-authorization", "Basic eDp5"},
        {"Proxy-Authenticate", "Basic"},
        {"Proxy-Connection", "keep-alive"},
        {"Content-Length", "3"}},
       "Content-Length;"},
  };
  for (const auto& c : cases) {
    auto f = headers(c.in);
    http_strip_hop_headers(f);
    EXPECT_EQ(names(f), c.left);
  }
}

TEST(HttpHopHeaders, KeepAliveIsWrittenBack) {
  struct Case {
    unsigned version;
    bool keep;
    std::string_view want;  // the Connection values afterwards
  };
  // Where the decision equals the version's default (11 with true, 10 with false) nothing is
  // written and both old values stay. In the other two rows a single value replaces both, although
  // the fields were added under different letter case.
  const Case cases[] = {
      {11, true, "old;older;"}, {11, false, "close;"}, {10, true, "keep-alive;"}, {10, false, "old;older;"}};
  for (const auto& c : cases) {
    auto f = headers({{"connection", "old"}, {"Connection", "older"}});
    http_apply_keep_alive(c.version, f, c.keep);
    std::string values;
    for (auto v : header_values(f, "Connection")) values += std::string(v) + ";";
    // The failure text joins version and flag without a gap: "110" means version 11 with keep
    // false.
    EXPECT_EQ(values, c.want) << c.version << c.keep;
  }
}

// The blank line right after each status line shows that no header is sent, not even a
// Content-Length. The "|" marks where the first response ends.
TEST(HttpRefusals, BareResponses) {
  std::ostringstream out;
  out << http_bad_request() << "|" << http_internal_error();
  EXPECT_EQ(out.str(), "HTTP/1.1 400 Bad Request\r\n\r\n|HTTP/1.1 500 Internal Server Error\r\n\r\n");
}

}  // namespace
}  // namespace zelmio::core::inbound::http
