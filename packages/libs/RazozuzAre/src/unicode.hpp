#pragma once
// Small Unicode services shared by the classifier's sources. Any bytes are accepted: an
// invalid UTF-8 subpart reads as one U+FFFD.
#include <platform/utf8.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace lattice::uni {

inline bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// The code points of `s`, invalid subparts as U+FFFD.
inline std::u32string decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    auto d = platform::utf8::decode_one(s, i);
    out.push_back(d.valid ? d.cp : U'\uFFFD');
    i += d.len;
  }
  return out;
}

inline std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) platform::utf8::append(out, c);
  return out;
}

// The White_Space property (the set ICU reports) and the trim by it are the platform's.
using platform::utf8::is_white_space;
using platform::utf8::trim_white_space;
bool is_alphabetic(char32_t c);   // Alphabetic property
bool is_alphanumeric(char32_t c);  // Alphabetic or Numeric

}  // namespace lattice::uni
