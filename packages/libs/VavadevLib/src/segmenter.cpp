#include "VavadevLib/segmenter.hpp"

#include <cstdint>

namespace segmenter {
namespace {

// Bits 10 ("\n"), 33 ("!"), 46 (".") and 63 ("?"). Every byte of a multi-byte UTF-8 sequence is
// 0x80 or above, so testing bytes is the same as testing code points here.
constexpr std::uint64_t kTerminatorMask = 0x8000400200000400ULL;

inline bool is_terminator(unsigned char c) { return c < 64 && ((kTerminatorMask >> c) & 1u) != 0; }

}  // namespace

std::vector<std::string> segment(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t p = 0; p < text.size(); ++p) {
    if (is_terminator(static_cast<unsigned char>(text[p]))) {
      out.emplace_back(text.substr(start, p + 1 - start));
      start = p + 1;
    }
  }
  if (start < text.size()) out.emplace_back(text.substr(start));
  return out;
}

}  // namespace segmenter
