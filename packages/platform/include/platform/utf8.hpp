#pragma once
// UTF-8 decoding shared by error texts, the value codec, LIKE and the host's wire formats.
#include <cstddef>
#include <optional>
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

// The first invalid sequence, described the way a strict UTF-8 decoder reports it: a valid
// lead whose continuation runs into the end of the input is cut short ("incomplete"), anything
// else is broken. None when the bytes are well-formed. Stored records that must hold UTF-8
// text use it, so that each reports a bad one in the same words.
inline std::optional<std::string> first_problem(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const Decoded d = decode_one(s, i);
    if (d.valid) {
      i += d.len;
      continue;
    }
    const auto lead = static_cast<unsigned char>(s[i]);
    if (lead >= 0xC2 && lead <= 0xF4 && i + d.len == s.size()) {
      return "incomplete utf-8 byte sequence from index " + std::to_string(i);
    }
    return "invalid utf-8 sequence of " + std::to_string(d.len) + " bytes from index " + std::to_string(i);
  }
  return std::nullopt;
}

// The Unicode White_Space property.
inline bool is_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// `s` without its leading and trailing Unicode white space. An invalid sequence is not white
// space: it stays, as does everything between it and the next text.
inline std::string_view trim_white_space(std::string_view s) noexcept {
  std::size_t start = s.size(), end = 0, i = 0;
  while (i < s.size()) {
    const Decoded d = decode_one(s, i);
    if (!(d.valid && is_white_space(d.cp))) {
      if (start == s.size()) start = i;
      end = i + d.len;
    }
    i += d.len;
  }
  if (start == s.size()) return s.substr(0, 0);
  return s.substr(start, end - start);
}

}  // namespace platform::utf8
