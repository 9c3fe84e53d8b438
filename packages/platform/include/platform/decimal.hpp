#pragma once
// The unsigned decimal rule of ports, lengths, limits and status codes.
#include <cstdint>
#include <optional>
#include <string_view>

namespace platform {

// An optional leading "+", then one or more ASCII digits and nothing else, at most `max`
// (leading zeros allowed). None for anything else: a lone sign, white space, a value past
// `max` (checked before it could wrap).
inline std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (v > (max - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

}  // namespace platform
