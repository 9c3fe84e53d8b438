#pragma once
// UTF-8 decoding shared by error texts, the value codec, LIKE and the host's wire formats.
#include <cstddef>
#include <string>
#include <string_view>

namespace platform::utf8 {

struct Decoded {
  char32_t cp;
  std::size_t len;  // bytes consumed when valid; length of the maximal invalid subpart otherwise
  bool valid;
};

// Decodes the sequence starting at `i` (i < s.size()). Overlongs, surrogates and values above
// U+10FFFF are invalid; an invalid sequence reports the length of its maximal subpart (at
// least 1), so a lossy reader replaces each subpart by one U+FFFD.
inline Decoded decode_one(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  char32_t cp;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0xFFFD, 1, false};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    if (i + k >= s.size()) return {0xFFFD, k, false};
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {0xFFFD, k, false};
    cp = cp << 6 | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

// True when the bytes are well-formed UTF-8 (by decode_one's rules). The one validity check
// of the code base: error texts, the value codec, JSON, wire formats and settings use it.
inline bool valid(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const Decoded d = decode_one(s, i);
    if (!d.valid) return false;
    i += d.len;
  }
  return true;
}

inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The bytes as UTF-8 text, each maximal invalid subpart replaced by one U+FFFD.
inline std::string lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const Decoded d = decode_one(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.len));
    } else {
      append(out, 0xFFFD);
    }
    i += d.len;
  }
  return out;
}

}  // namespace platform::utf8
