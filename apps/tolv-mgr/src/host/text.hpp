#pragma once
// Small text rules of the host's wire formats: Unicode white space, words, ASCII case. UTF-8
// validity and lossy decoding are platform::utf8's, the unsigned decimal rule
// platform::parse_unsigned_decimal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolv_mgr::host_text {

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// `text` (well-formed UTF-8) without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);
// The words of `text` (well-formed UTF-8) separated by runs of Unicode white space.
std::vector<std::string_view> split_words(std::string_view text);

std::string ascii_lower(std::string_view text);

}  // namespace tolv_mgr::host_text
