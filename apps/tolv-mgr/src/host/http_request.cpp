/*
 * Turns the text of an HTTP request head into an HttpRequest, judges its Host, Origin and bearer
 * values, and formats replies into bytes ready to send. The parser stores header values without
 * judging them, and the three access checks take those optional fields as they stand, so absent
 * and empty stay distinct until a check decides. The query is kept raw and is decoded only when a
 * parameter is asked for. The body field is left empty here; only its declared length is read.
 */
#include <platform/utf8.hpp>

#include <platform/decimal.hpp>

#include "host/http_request.hpp"

#include <openssl/crypto.h>

#include <array>
#include <limits>

#include <fmt/format.h>

#include "host/text.hpp"

namespace tolv_mgr {
namespace ht = host_text;

std::optional<HttpRequest> parse_request_head(std::string_view head_bytes) {
  // The views taken below all point into this string, so it must outlive them, and whatever goes
  // into the result is copied.
  const std::string head = platform::utf8::lossy(head_bytes);
  std::string_view rest = head;
  auto next_line = [&rest]() {
    const std::size_t eol = rest.find("\r\n");
    std::string_view line = rest.substr(0, eol);
    // Without a further CRLF the rest becomes empty, which is what ends the header loop.
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 2);
    return line;
  };

  HttpRequest req;
  const std::string_view request_line = next_line();
  const auto words = ht::split_words(request_line);
  // Only method and target are required; a missing protocol version is accepted.
  if (words.size() < 2) return std::nullopt;
  req.method = std::string(words[0]);
  const std::string_view target = words[1];
  const std::size_t q = target.find('?');
  req.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.query = std::string(target.substr(q + 1));

  while (!rest.empty()) {
    const std::string_view line = next_line();
    const std::size_t colon = line.find(':');
    // A line without a colon is skipped rather than failing the whole request.
    if (colon == std::string_view::npos) continue;
    const std::string name = ht::ascii_lower(ht::trim(line.substr(0, colon)));
    const std::string_view value = ht::trim(line.substr(colon + 1));
    if (name == "host") {
      req.host = std::string(value);
    } else if (name == "origin") {
      req.origin = std::string(value);
    } else if (name == "authorization") {
      // The value is already trimmed, so a scheme with no token after it has lost its space, fails
      // this test and leaves the bearer unset.
      if (value.size() >= 7 && (value.starts_with("Bearer ") || value.starts_with("bearer ")))
        req.bearer = std::string(ht::trim(value.substr(7)));
    } else if (name == "content-length") {
      // A length that does not parse counts as 0.
      req.content_length = static_cast<std::size_t>(
          platform::parse_unsigned_decimal(value, std::numeric_limits<std::size_t>::max()).value_or(0));
    }
  }
  return req;
}

bool host_allowed(const std::optional<std::string>& host) {
  if (!host) return true;
  const std::string_view trimmed = ht::trim(*host);
  if (trimmed.empty()) return true;
  const std::string value = ht::ascii_lower(trimmed);
  std::string_view name;
  // An IPv6 address has colons of its own, so it is cut at the bracket and not at the first colon:
  // "[::1]:4200" gives "::1", while "localhost:4200" gives "localhost". A bare "::1" is cut to an
  // empty name and refused.
  if (value.starts_with('[')) {
    std::string_view inner = value;
    while (inner.starts_with('[')) inner.remove_prefix(1);
    name = inner.substr(0, inner.find(']'));
    if (name.empty()) return false;
  } else {
    name = std::string_view(value).substr(0, value.find(':'));
    if (name.empty()) return false;
  }
  return name == "localhost" || name == "127.0.0.1" || name == "::1";
}

bool origin_allowed(const std::optional<std::string>& origin) {
  if (!origin) return true;
  const std::string_view trimmed = ht::trim(*origin);
  if (trimmed.empty()) return true;
  const std::string value = ht::ascii_lower(trimmed);
  static constexpr std::array<std::string_view, 6> kBases = {
      "http://127.0.0.1", "http://localhost", "http://[::1]",
      "https://127.0.0.1", "https://localhost", "https://[::1]",
  };
  for (std::string_view base : kBases) {
    if (!std::string_view(value).starts_with(base)) continue;
    std::string_view rest = std::string_view(value).substr(base.size());
    if (rest.empty()) return true;
    if (rest.front() != ':') continue;
    rest.remove_prefix(1);
    if (rest.empty()) continue;
    bool digits = true;
    for (char c : rest) digits = digits && c >= '0' && c <= '9';
    if (digits) return true;
  }
  return false;
}

bool bearer_allowed(const std::optional<std::string>& bearer, std::string_view control_token) {
  // The minimum length means an empty or short control token refuses every request. The sizes must
  // be equal before the comparison, which reads the same number of bytes from both.
  if (!bearer || control_token.size() < kMinControlTokenLen || bearer->size() != control_token.size())
    return false;
  // The time taken must not tell an attacker how many leading bytes were right.
  return CRYPTO_memcmp(bearer->data(), control_token.data(), control_token.size()) == 0;
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  std::size_t start = 0;
  // The last piece sets start to one past the size, which ends the loop; a start equal to the size
  // is still valid and gives an empty piece, as after a trailing "&".
  while (start <= query.size()) {
    const std::size_t amp = query.find('&', start);
    const std::string_view piece = query.substr(start, amp == std::string_view::npos ? amp : amp - start);
    start = amp == std::string_view::npos ? query.size() + 1 : amp + 1;
    if (piece.empty()) continue;
    const std::size_t eq = piece.find('=');
    const std::string_view key = piece.substr(0, eq);
    if (key != name) continue;
    // A key without "=" yields an empty string, not none.
    const std::string_view raw = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    std::string bytes;
    bytes.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (c == '+') {
        bytes.push_back(' ');
      } else if (c == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 && hex_value(raw[i + 2]) >= 0) {
        bytes.push_back(static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2])));
        i += 2;
      } else {
        bytes.push_back(c);
      }
    }
    // UTF-8 is checked only once all bytes are decoded, because one character may span several
    // escapes, as "%C3%A9" does.
    return platform::utf8::lossy(bytes);
  }
  return std::nullopt;
}

std::size_t parse_max_connections(const std::optional<std::string>& text) {
  if (!text || !platform::utf8::valid(*text)) return kDefaultMaxConnections;
  const auto v = platform::parse_unsigned_decimal(*text, std::numeric_limits<std::size_t>::max());
  if (!v) return kDefaultMaxConnections;
  if (*v == 0) return 1;
  // The ceiling is applied after parsing, so "5000" becomes 1024 instead of falling back to the
  // default of 16.
  return *v > kMaxConnectionsCeiling ? kMaxConnectionsCeiling : static_cast<std::size_t>(*v);
}

std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 421: return "Misdirected Request";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // A status without a case above is sent as "OK", so a new error status needs its own case.
    default: return "OK";
  }
}

std::string serialize_reply(const HttpReply& reply) {
  std::string out = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n", reply.status,
      reason_phrase(reply.status), reply.content_type, reply.body.size());
  // One buffer, one write: a separate small write for the body would wait on the peer's
  // delayed acknowledgement.
  out.append(reply.body);
  return out;
}

// The body must already be encoded JSON; it is passed through unchanged.
HttpReply json_reply(std::uint16_t status, std::string body) {
  return HttpReply{status, "application/json", std::move(body)};
}
HttpReply not_found_reply() { return HttpReply{404, "text/plain; charset=utf-8", "not found"}; }
HttpReply internal_error_reply() { return json_reply(500, R"({"error":"internal"})"); }

std::string_view service_unavailable_reply() {
  // Built once, on the first call, and kept in static storage so the returned view stays valid
  // after the call. The Retry-After value repeats the retry_after in the body, so the two must
  // change together.
  static const std::string reply = fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\nRetry-After: 1\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      kServiceUnavailableBody.size(), kServiceUnavailableBody);
  return reply;
}

}  // namespace tolv_mgr
