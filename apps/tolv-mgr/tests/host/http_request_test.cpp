// The request parser, the access rules, query parameters and the reply format.
#include <gtest/gtest.h>

#include <platform/utf8.hpp>

#include "host/control_channel.hpp"
#include "host/http_request.hpp"
#include "host/resident_host.hpp"
#include "host/text.hpp"

namespace {
using namespace tolv_mgr;

// These tests feed literal text to the functions that handle a request and check the exact
// results. A request head is split into method, path, query and the headers that matter; the
// access rules then judge the host, origin and bearer values, and query_param picks decoded values
// out of the query. Other cases cover the numeric settings with their fallbacks, the serialized
// replies, the control pipe's name and line format, and the text helpers. The tests share no
// state, so they can run in any order.
TEST(RequestHead, RequestLineAndTarget) {
  auto r = parse_request_head("GET /api/graph?estate=all&level=x HTTP/1.1\r\nHost: localhost");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->path, "/api/graph");
  EXPECT_EQ(r->query, "estate=all&level=x");
  EXPECT_EQ(r->host, "localhost");

  // Runs of any Unicode white space separate the words; the version may be missing.
  auto spaced = parse_request_head("POST\t \xC2\xA0/a?b?c");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->method, "POST");
  EXPECT_EQ(spaced->path, "/a");
  // Only the first question mark separates path from query; later ones belong to the query.
  EXPECT_EQ(spaced->query, "b?c");

  // The first line needs at least a method and a target. The third case shows that a blank first
  // line is not skipped in favour of the next one.
  EXPECT_FALSE(parse_request_head("GET"));
  EXPECT_FALSE(parse_request_head(""));
  EXPECT_FALSE(parse_request_head("   \r\nHost: x"));
  // Invalid bytes become U+FFFD rather than failing the request.
  auto bad = parse_request_head("GET /\xFF HTTP/1.1");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->path, "/\xEF\xBF\xBD");
}

TEST(RequestHead, HeadersThatCount) {
  auto r = parse_request_head(
      "POST /x HTTP/1.1\r\n"
      "  HOST  :  first \r\n"
      "no colon line\r\n"
      "Host: second\r\n"
      "Origin:\thttp://localhost \r\n"
      "Authorization: Bearer   tok en  \r\n"
      "Content-Length: +42\r\n"
      "X-Other: 1");
  ASSERT_TRUE(r);
  // The last Host header wins. Names match in any case and with spaces around them, and a line
  // without a colon is ignored.
  EXPECT_EQ(r->host, "second");
  EXPECT_EQ(r->origin, "http://localhost");
  // White space around the token is trimmed, but the space inside it stays.
  EXPECT_EQ(r->bearer, "tok en");
  EXPECT_EQ(r->content_length, 42u);
}

// The scheme is accepted as "Bearer" or "bearer" but not as "BEARER", so this is not a general
// case-insensitive match.
TEST(RequestHead, AuthorizationForms) {
  struct Case {
    const char* value;
    std::optional<std::string> bearer;
  } cases[] = {
      {"Bearer abc", "abc"},
      {"bearer abc", "abc"},
      {"BEARER abc", std::nullopt},
      {"Basic abc", std::nullopt},
      {"Bearer", std::nullopt},      // shorter than 7 bytes after trimming
      {"Bearer  ", std::nullopt},    // trimmed to "Bearer"
      {"Bearer x", "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = parse_request_head(std::string("POST /x\r\nAuthorization: ") + c.value);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->bearer, c.bearer);
  }
  // An unusable later header leaves the earlier bearer in place.
  auto r = parse_request_head("POST /x\r\nAuthorization: Bearer one\r\nAuthorization: Basic two");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->bearer, "one");
}

TEST(RequestHead, ContentLengthRule) {
  struct Case {
    const char* value;
    // Digits with an optional leading plus count; other text gives 0. The largest 64-bit value,
    // 18446744073709551615, still fits, while a longer number becomes 0 and is not clamped.
    std::size_t expected;
  } cases[] = {
      {"10", 10}, {"+10", 10}, {"0010", 10}, {"-1", 0}, {"+", 0}, {"1e3", 0}, {"12 3", 0},
      {"99999999999999999999999", 0}, {"18446744073709551615", 18446744073709551615ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = parse_request_head(std::string("POST /x\r\nContent-Length: ") + c.value);
    // An unusable length does not reject the head; the request parses and its length counts as 0.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->content_length, c.expected);
  }
}

TEST(AccessRules, HostTable) {
  struct Case {
    std::optional<std::string> host;
    bool allowed;
  } cases[] = {
      {std::nullopt, true},       {"", true},
      {"   ", true},              {"localhost", true},
      {"localhost:9999", true},   {"LocalHost:1", true},
      {"127.0.0.1", true},        {"127.0.0.1:4200", true},
      {"[::1]", true},            {"[::1]:4200", true},
      {"[[::1]]", true},          {"::1", false},
      {"[]", false},              {":4200", false},
      {"localhost.evil", false},  {"evil.example", false},
      {"127.0.0.2", false},       {"[::2]", false},
      {"[localhost]", true},      {" localhost ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host.value_or("<absent>"));
    EXPECT_EQ(host_allowed(c.host), c.allowed);
  }
}

// Stricter than the host rule: the value must be http or https, an accepted host and optionally a
// colon with digits, with nothing after it. Even a trailing slash is refused. Browsers send the
// literal "null" for opaque origins, and that is refused although a missing header is allowed.
TEST(AccessRules, OriginTable) {
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  } cases[] = {
      {std::nullopt, true},
      {"", true},
      {"http://localhost", true},
      {"http://localhost:4200", true},
      {"HTTP://LOCALHOST:4200", true},
      {"https://127.0.0.1:1", true},
      {"http://[::1]:8080", true},
      {"https://[::1]", true},
      {"http://localhost/", false},
      {"http://localhost:4200/", false},
      {"http://localhost:", false},
      {"http://localhost:42a", false},
      {"http://localhost.evil", false},
      {"null", false},
      {"file://", false},
      {"http://127.0.0.1:80:81", false},
      {"ftp://localhost", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.origin.value_or("<absent>"));
    EXPECT_EQ(origin_allowed(c.origin), c.allowed);
  }
}

// Equality alone is not enough: the server token must also have at least 16 bytes, so a matching
// pair of 15 bytes or of empty strings is refused. Nothing is trimmed here, which is why a leading
// space on both sides still matches.
TEST(AccessRules, BearerTable) {
  const std::string token = "0123456789abcdef";  // 16 bytes
  struct Case {
    const char* name;
    std::optional<std::string> bearer;
    std::string server;
    bool allowed;
  } cases[] = {
      {"equal", token, token, true},
      {"absent", std::nullopt, token, false},
      {"last byte differs", "0123456789abcdeX", token, false},
      {"first byte differs", "X123456789abcdef", token, false},
      {"longer", token + "0", token, false},
      {"shorter", token.substr(0, 15), token, false},
      {"server token of 15 bytes", token.substr(0, 15), token.substr(0, 15), false},
      {"empty server token", "", "", false},
      {"spaces count", " " + token, " " + token, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bearer_allowed(c.bearer, c.server), c.allowed);
  }
}

TEST(QueryParam, DecodingAndMatching) {
  const std::string q = "estate=all&level=community&focus=a%2Fb+c";
  EXPECT_EQ(query_param(q, "estate"), "all");
  EXPECT_EQ(query_param(q, "level"), "community");
  // In a value, %2F becomes a slash and a plus becomes a space.
  EXPECT_EQ(query_param(q, "focus"), "a/b c");
  EXPECT_EQ(query_param(q, "missing"), std::nullopt);
  EXPECT_EQ(query_param("", "estate"), std::nullopt);
  // The first of several equal names wins, the opposite of repeated Host headers.
  EXPECT_EQ(query_param("estate=one&estate=two", "estate"), "one");
  // Names are compared undecoded: "es%74ate" would decode to "estate" but does not match it.
  EXPECT_EQ(query_param("es%74ate=x", "estate"), std::nullopt);
  // Empty pieces between ampersands are skipped, and a name without an equals sign is present with
  // an empty value, which differs from nullopt.
  EXPECT_EQ(query_param("&&estate&x=1", "estate"), "");
  // Escapes that are not two hex digits stay as written, here one with wrong letters and one cut
  // short.
  EXPECT_EQ(query_param("a=%zz%4", "a"), "%zz%4");
  EXPECT_EQ(query_param("a=%4a%4A%", "a"), "JJ%");
  // The byte is decoded first and repaired afterwards, so an escape that yields invalid UTF-8
  // turns into U+FFFD.
  EXPECT_EQ(query_param("a=%FF", "a"), "\xEF\xBF\xBD");
  EXPECT_EQ(query_param("a=x=y", "a"), "x=y");
}

// Numbers are clamped to 1 through 1024, so "0" gives 1 and "5000" gives 1024. Text that does not
// parse gives 16, and that includes a number too large to hold: it falls back to 16 instead of
// being clamped to 1024.
TEST(Limits, MaxConnectionsRule) {
  struct Case {
    std::optional<std::string> text;
    std::size_t expected;
  } cases[] = {
      {std::nullopt, 16}, {"", 16},     {"0", 1},       {"1", 1},         {"+8", 8},
      {"1024", 1024},     {"5000", 1024}, {"abc", 16},  {"-1", 16},       {" 8", 16},
      {"99999999999999999999999999", 16}, {"\xFF", 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("<absent>"));
    EXPECT_EQ(parse_max_connections(c.text), c.expected);
  }
}

// Unlike the connection limit, nothing is clamped: 65536 does not fit in 16 bits and gives the
// default 4200, not 65535 or a wrapped 0. A plain "0" is kept as 0.
TEST(Limits, PortRule) {
  struct Case {
    const char* text;
    std::uint16_t expected;
  } cases[] = {
      {"+4300", 4300}, {"4300", 4300}, {"0", 0}, {"65535", 65535}, {"65536", 4200}, {"42x", 4200},
      {"-1", 4200},    {" 4300", 4200}, {"", 4200}, {"+", 4200},    {"-", 4200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_http_port(c.text), c.expected);
  }
}

TEST(Reply, StatusLinesAndFixedBodies) {
  EXPECT_EQ(serialize_reply(HttpReply{421, "application/json", "{}"}),
            "HTTP/1.1 421 Misdirected Request\r\nContent-Type: application/json\r\nContent-Length: 2\r\n"
            "Connection: close\r\n\r\n{}");
  EXPECT_EQ(reason_phrase(500), "Internal Server Error");
  // 299 has no phrase of its own and falls back to "OK".
  EXPECT_EQ(reason_phrase(299), "OK");
  // The literal reply below states Content-Length: 47, so editing the body means changing both
  // places.
  EXPECT_EQ(kServiceUnavailableBody.size(), 47u);
  EXPECT_EQ(service_unavailable_reply(),
            "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
            "Content-Length: 47\r\nConnection: close\r\n\r\n{\"error\":\"service_unavailable\",\"retry_after\":1}");
}

// The whole name is pinned, so a change in how the hexadecimal part is derived from the argument
// shows up here. Empty text also gets a full name.
TEST(Pipe, EndpointName) {
  EXPECT_EQ(control_pipe_name(""), "tolvane-mgr-cbf29ce484222325.sock");
  EXPECT_EQ(control_pipe_name("a"), "tolvane-mgr-af63dc4c8601ec8c.sock");
}

// The first tab splits the line. The path before it is trimmed, while the body after it is kept
// byte for byte, including later tabs and a trailing carriage return. Without a tab the whole line
// is the path and the body is empty.
TEST(Pipe, LineSplitting) {
  struct Case {
    const char* line;
    const char* path;
    const char* body;
  } cases[] = {
      {"/api/control/retention\t{\"seconds\":1}", "/api/control/retention", "{\"seconds\":1}"},
      {"  /p \t b\tc\r", "/p", " b\tc\r"},
      {"/p", "/p", ""},
      {" /p  ", "/p", ""},
      {"\t{}", "", "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const PipeRequest r = parse_pipe_line(c.line);
    EXPECT_EQ(r.path, c.path);
    EXPECT_EQ(r.body, c.body);
  }
  // A peer passes when its number equals the second argument or is 0.
  EXPECT_TRUE(pipe_peer_allowed(1000, 1000));
  EXPECT_TRUE(pipe_peer_allowed(0, 1000));
  EXPECT_FALSE(pipe_peer_allowed(1001, 1000));
}

TEST(Text, WhiteSpaceAndUtf8) {
  namespace ht = host_text;
  // Trimming covers Unicode white space beyond ASCII, such as the multi-byte characters at both
  // ends here, and leaves inner spaces alone.
  EXPECT_EQ(ht::trim("\xE3\x80\x80 x y\xC2\x85\t"), "x y");
  EXPECT_EQ(ht::trim(" \t "), "");
  // A Unicode line separator next to a space counts as one gap, as do the two plain spaces, so
  // there are three words and no empty ones.
  EXPECT_EQ(ht::split_words("a\xE2\x80\xA8 b  c").size(), 3u);
  // The broken lead byte is replaced alone and the "(" after it survives. The cut-off four-byte
  // character at the end becomes a single U+FFFD, not one for each byte.
  EXPECT_EQ(platform::utf8::lossy("a\xC3(b\xF0\x9F\x98"), "a\xEF\xBF\xBD(b\xEF\xBF\xBD");
  EXPECT_TRUE(platform::utf8::valid("\xF0\x9F\x98\x80"));
  EXPECT_FALSE(platform::utf8::valid("\xED\xA0\x80"));  // a surrogate
}

}  // namespace
