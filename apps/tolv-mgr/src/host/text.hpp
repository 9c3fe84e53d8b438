#pragma once
// Small text rules of the host's wire formats: Unicode white space, words, ASCII case. UTF-8
// validity, lossy decoding and the White_Space property are platform::utf8's, the unsigned
// decimal rule platform::parse_unsigned_decimal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/utf8.hpp"

namespace tolv_mgr::host_text {

using platform::utf8::is_white_space;

// `text` (well-formed UTF-8) without leading and trailing Unicode white space.
inline std::string_view trim(std::string_view text) { return platform::utf8::trim_white_space(text); }
// The words of `text` (well-formed UTF-8) separated by runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view text);

std::string ascii_lower(std::string_view text);

}  // namespace tolv_mgr::host_text
