#pragma once
// The pure parts of the loopback HTTP server: request heads, the access rules, query
// parameters and the reply format. Nothing here touches a socket.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolv_mgr {

inline constexpr std::size_t kHttpReadChunk = 8192;
inline constexpr std::size_t kHttpMaxHead = 65536;
inline constexpr std::size_t kHttpMaxBody = 1048576;
inline constexpr std::size_t kMinControlTokenLen = 16;
inline constexpr std::size_t kDefaultMaxConnections = 16;
inline constexpr std::size_t kMaxConnectionsCeiling = 1024;

struct HttpRequest {
  std::string method;
  std::string path;   // the target before its first "?", not decoded
  std::string query;  // the target after its first "?", empty without one
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> bearer;
  std::size_t content_length = 0;
  std::string body;
};

// Parses a request head (the bytes before the blank line): the request line and the four
// headers that count. None when the request line has fewer than two words.
std::optional<HttpRequest> parse_request_head(std::string_view head);

// The Host rule of GET requests.
bool host_allowed(const std::optional<std::string>& host);
// The Origin rule of control requests.
bool origin_allowed(const std::optional<std::string>& origin);
// The bearer rule: a server token of at least 16 bytes, equal in length and, compared in
// constant time, in content.
bool bearer_allowed(const std::optional<std::string>& bearer, std::string_view control_token);

// The first value of `name` in a raw query, "+" and %XX decoded, as lossy UTF-8; none when the
// query has no such key. Keys are compared undecoded.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The connection limit from the text of TOLV_MGR_HTTP_MAX_CONNECTIONS: 16 when absent or
// unreadable, 0 raised to 1, above 1024 lowered to 1024.
std::size_t parse_max_connections(const std::optional<std::string>& text);

struct HttpReply {
  std::uint16_t status = 200;
  std::string content_type;
  std::string body;
};

std::string_view reason_phrase(std::uint16_t status);
// Status line, Content-Type, Content-Length, Connection: close, blank line, body.
std::string serialize_reply(const HttpReply& reply);

HttpReply json_reply(std::uint16_t status, std::string body);
HttpReply not_found_reply();
HttpReply internal_error_reply();

// The fixed answer of the accept thread when no connection permit is free.
inline constexpr std::string_view kServiceUnavailableBody = R"({"error":"service_unavailable","retry_after":1})";
std::string_view service_unavailable_reply();

}  // namespace tolv_mgr
