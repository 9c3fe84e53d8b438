#pragma once
// Sentence-like segments of a text. A segment ends right after a line feed, "!", "." or "?"
// and nowhere else; the segments come in text order and joined give back the input byte for
// byte, which is what the corpus chunker relies on to compute offsets.
#include <string>
#include <string_view>
#include <vector>

namespace segmenter {

// Any bytes in: only the four ASCII terminator bytes split, so invalid UTF-8 passes through
// unchanged. An empty text gives no segments. Thread-safe, keeps no state.
std::vector<std::string> segment(std::string_view text);

}  // namespace segmenter
