#include "RazozuzAre/features.hpp"

#include <unicode/brkiter.h>
#include <unicode/utext.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <mutex>

#include "RazozuzAre/text_fold.hpp"
#include "unicode.hpp"

namespace lattice {

namespace {

constexpr std::array<std::string_view, 53> kQidBlockList = {
    "a",    "an",   "and",   "are",   "as",   "at",   "be",   "but",  "by",    "for",  "from",  "if",   "in",   "into",
    "is",   "it",   "its",   "of",    "on",   "or",   "the",  "to",   "was",   "we",   "were",  "with", "api",  "app",
    "bash", "bin",  "cli",   "cmd",   "dev",  "etc",  "file", "get",  "git",   "index", "key",  "local", "lock", "prune",
    "put",  "read", "run",   "set",   "signal", "src", "tmp",  "usr",  "valu",  "value", "var"};

bool blocked(std::string_view stem) {
  return std::find(kQidBlockList.begin(), kQidBlockList.end(), stem) != kQidBlockList.end();
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    i += platform::utf8::decode_one(s, i).len;
    ++n;
  }
  return n;
}

bool has_alphanumeric(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto d = platform::utf8::decode_one(s, i);
    if (d.valid && uni::is_alphanumeric(d.cp)) return true;
    i += d.len;
  }
  return false;
}

// A word-break iterator for one call, cloned from one built for the process: ICU iterators keep
// position state and must not be shared, and one kept per thread would be a thread_local with a
// destructor, which glibc registers at the thread's first use and ends the process over when
// the registration cannot allocate (memory short). A clone shares the prototype's rules. A
// prototype that could not be built (memory short) is tried again by the next call.
std::unique_ptr<icu::BreakIterator> word_iterator() {
  static std::mutex mu;
  static std::unique_ptr<const icu::BreakIterator> prototype;  // set once, never changed
  const icu::BreakIterator* from = nullptr;
  {
    std::lock_guard lock(mu);
    if (!prototype) {
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::BreakIterator> b(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
      if (U_FAILURE(status) || !b) return nullptr;
      prototype = std::move(b);
    }
    from = prototype.get();
  }
  return std::unique_ptr<icu::BreakIterator>(from->clone());
}

}  // namespace

void for_each_word(std::string_view text, const std::function<void(std::string_view)>& word) {
  if (text.empty()) return;
  const std::unique_ptr<icu::BreakIterator> bi = word_iterator();
  UErrorCode status = U_ZERO_ERROR;
  // Closed on every way out, a callback that runs out of memory included.
  const std::unique_ptr<UText, decltype(&utext_close)> ut(
      utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status), &utext_close);
  if (bi == nullptr || U_FAILURE(status)) return;
  // Leaves the iterator holding no pointer into this text, before the text is closed.
  struct Detach {
    icu::BreakIterator& bi;
    ~Detach() { bi.setText(icu::UnicodeString()); }
  } detach{*bi};
  bi->setText(ut.get(), status);
  if (U_SUCCESS(status)) {
    // Boundaries are byte offsets into the UTF-8 text (the UText's native indexes).
    int32_t start = bi->first();
    for (int32_t end = bi->next(); end != icu::BreakIterator::DONE; start = end, end = bi->next()) {
      auto piece = text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
      if (has_alphanumeric(piece)) word(piece);
    }
  }
}

std::optional<std::string> choose_canonical_token(std::string_view word, std::string_view stem, const std::string* id) {
  if (id == nullptr) return std::nullopt;
  if (id->empty() || (*id)[0] != 'Q') return *id;
  if (char_count(stem) < 3) return std::nullopt;
  if (std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (blocked(stem)) return std::nullopt;
  if (std::any_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return *id;
}

FeatureCounts extract_features(std::string_view text, const LexiconEntries& lexicon, const WordClassTable& table,
                               std::span<const WordClass> allowed, const WordClassContext& ctx) {
  FeatureCounts counts;
  for_each_word(text, [&](std::string_view w) {
    std::string s = Stemmer::stem(unicode_lower(TextNormalizer::normalize(w)));
    if (s.empty()) return;
    auto it = lexicon.find(s);
    auto c = choose_canonical_token(w, s, it == lexicon.end() ? nullptr : &it->second);
    const bool qid = c && !c->empty() && (*c)[0] == 'Q';
    const WordClass k = table.class_of(w, ctx);
    if (qid || std::find(allowed.begin(), allowed.end(), k) != allowed.end()) {
      ++counts[c ? std::move(*c) : std::move(s)];
    }
  });
  return counts;
}

}  // namespace lattice
