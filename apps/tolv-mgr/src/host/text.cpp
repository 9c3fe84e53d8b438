/*
 * Splits text into words that are views into the caller's buffer, and lower-cases ASCII letters in
 * a copy.
 */
#include "host/text.hpp"

#include "platform/utf8.hpp"

namespace tolv_mgr::host_text {
using platform::utf8::Decoded;
using platform::utf8::decode_one;

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, word_start = 0;
  bool in_word = false;
  while (i < text.size()) {
    const Decoded d = decode_one(text, i);
    // Bytes that do not decode count as part of a word, not as a separator, since only a valid
    // code point is tested for white space.
    const bool space = d.valid && is_white_space(d.cp);
    if (space && in_word) {
      words.push_back(text.substr(word_start, i - word_start));
      in_word = false;
    } else if (!space && !in_word) {
      word_start = i;
      in_word = true;
    }
    i += d.len;
  }
  if (in_word) words.push_back(text.substr(word_start));
  return words;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace tolv_mgr::host_text
