#pragma once
// Small text rules of the host's wire formats: lossy UTF-8, Unicode white space, the unsigned
// decimal rule of ports, lengths and limits.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv_mgr::host_text {

// The bytes as UTF-8 text, each maximal invalid subpart replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);
// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// `text` (well-formed UTF-8) without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
// The words of `text` (well-formed UTF-8) separated by runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view text);

std::string ascii_lower(std::string_view text);

// An unsigned decimal: an optional leading "+", then one or more ASCII digits and nothing else,
// at most `max`. None for anything else (a lone sign, white space, overflow).
std::optional<std::uint64_t> parse_unsigned(std::string_view text, std::uint64_t max);

}  // namespace tolv_mgr::host_text
