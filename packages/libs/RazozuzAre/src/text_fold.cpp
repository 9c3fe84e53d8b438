/*
 * Two text transforms live here. The normalizer walks UTF-8 one character at a time and swaps
 * forms such as ligatures, circled letters and fullwidth signs for plain ASCII, leaving other
 * characters as they were. The stemmer decodes a word to code points, lower-cases it, answers
 * listed exceptions at once and then runs suffix steps on a single buffer, each step reading what
 * the one before left. Two region offsets are measured once, after y is marked and before a suffix
 * is cut, and later steps compare against them, so the order of steps is part of the result.
 */
#include <algorithm>
#include <array>
#include <string_view>

#include "RazozuzAre/text_fold.hpp"
#include "unicode.hpp"

namespace lattice {

// ---- folding ------------------------------------------------------------------------------------

namespace {

// The replacement of one folded character, or an empty view when it passes unchanged.
std::string_view fold_of(char32_t c) {
  // The tables are static, so a view returned from them stays valid after the call. Entries follow
  // code point order: U+216C is index 12, which is "L", directly after "XII".
  static constexpr std::array<std::string_view, 16> kRoman = {"I",   "II", "III", "IV", "V", "VI", "VII", "VIII",
                                                              "IX",  "X",  "XI",  "XII", "L", "C", "D",   "M"};
  static constexpr std::array<std::string_view, 16> kRomanSmall = {"i",  "ii", "iii", "iv", "v", "vi", "vii", "viii",
                                                                   "ix", "x",  "xi",  "xii", "l", "c", "d",   "m"};
  static constexpr std::string_view kDigits = "0123456789";
  static constexpr std::string_view kUpper = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  static constexpr std::string_view kLower = "abcdefghijklmnopqrstuvwxyz";
  static constexpr std::array<std::string_view, 26> kParen = {
      "(a)", "(b)", "(c)", "(d)", "(e)", "(f)", "(g)", "(h)", "(i)", "(j)", "(k)", "(l)", "(m)",
      "(n)", "(o)", "(p)", "(q)", "(r)", "(s)", "(t)", "(u)", "(v)", "(w)", "(x)", "(y)", "(z)"};
  // U+FB05 and U+FB06 both give "st", hence the repeated last entry.
  static constexpr std::array<std::string_view, 7> kLigatures = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
  static constexpr std::string_view kSigns = "+-=()";
  // Printable ASCII, indexed by code point - 0x21, for the fullwidth block.
  static constexpr std::string_view kAscii =
      "!\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~";

  // Characters that sit outside a regular run are handled first. Superscript 1, 2 and 3 are in
  // Latin-1, which is why the superscript range below starts at 4.
  switch (c) {
    case 0x00A0: case 0x2007: case 0x202F: case 0x3000: return " ";
    case 0x00B9: return "1";
    case 0x00B2: return "2";
    case 0x00B3: return "3";
    case 0x2070: return "0";
    case 0x2044: return "/";
    case 0x00BC: return "1/4";
    case 0x00BD: return "1/2";
    case 0x00BE: return "3/4";
    case 0x2153: return "1/3";
    case 0x2154: return "2/3";
    case 0x2116: return "No";
    case 0x24EA: return "0";
    default: break;
  }
  // The offset is taken from U+2070, not from the start of the range, so U+2074 gives index 4 and
  // the digit "4".
  if (c >= 0x2074 && c <= 0x2079) return kDigits.substr(c - 0x2070, 1);
  if (c >= 0x2080 && c <= 0x2089) return kDigits.substr(c - 0x2080, 1);
  if (c >= 0x207A && c <= 0x207E) return kSigns.substr(c - 0x207A, 1);
  if (c >= 0x208A && c <= 0x208E) return kSigns.substr(c - 0x208A, 1);
  if (c >= 0x2160 && c <= 0x216F) return kRoman[c - 0x2160];
  if (c >= 0x2170 && c <= 0x217F) return kRomanSmall[c - 0x2170];
  // This run starts at one, not zero, hence the + 1: U+2460 gives "1" and U+2468 gives "9". The
  // circled numbers from ten up pass unchanged.
  if (c >= 0x2460 && c <= 0x2468) return kDigits.substr(c - 0x2460 + 1, 1);
  if (c >= 0x249C && c <= 0x24B5) return kParen[c - 0x249C];
  if (c >= 0x24B6 && c <= 0x24CF) return kUpper.substr(c - 0x24B6, 1);
  if (c >= 0x24D0 && c <= 0x24E9) return kLower.substr(c - 0x24D0, 1);
  if (c >= 0xFB00 && c <= 0xFB06) return kLigatures[c - 0xFB00];
  // U+FF21 gives index 0x20, the 33rd entry, "A".
  if (c >= 0xFF01 && c <= 0xFF5E) return kAscii.substr(c - 0xFF01, 1);
  return {};
}

}  // namespace

// Makes one pass and does not fold a replacement again. The reserved size is only a first guess,
// since output can outgrow input: U+2177 takes three bytes and becomes the four bytes of "viii".
std::string TextNormalizer::normalize(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size();) {
    auto c = static_cast<unsigned char>(word[i]);
    if (c < 0x80) {  // nothing below U+0080 folds
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    auto d = platform::utf8::decode_one(word, i);
    i += d.len;
    // An invalid sequence becomes U+FFFD, which has no fold and is therefore written out as
    // itself.
    char32_t cp = d.valid ? d.cp : U'\uFFFD';
    if (auto f = fold_of(cp); !f.empty()) {
      out.append(f);
    } else {
      platform::utf8::append(out, cp);
    }
  }
  return out;
}

// ---- stemming -----------------------------------------------------------------------------------
//
// The steps and lists of the published English (Porter2) stemmer, with these differences that
// the compiled lexicon's keys depend on:
//  - the prelude marks a y that follows a NON-vowel (Porter2: one that follows a vowel), and the
//    marked Y counts as a vowel; so the final y of -edly, -ingly and -eedly is always marked and
//    those suffixes never match (accommodatingly -> accommodating via -li);
//  - step 2 takes the first listed suffix that ends the word and lies in R1, skipping matches
//    before R1, and turns -ogi into -og after any letter.

namespace {

using Word = std::u32string;
constexpr char32_t kMarkedY = 0x110000;  // outside Unicode, so no input character equals it

// Only these ASCII letters and the marker are vowels. An accented letter counts as a non-vowel in
// every region and syllable test.
bool is_vowel(char32_t c) {
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u' || c == 'y' || c == kMarkedY;
}

bool ends_with(const Word& w, std::u32string_view suffix) {
  // Without this check the iterator below would point before the start of a short word.
  if (w.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), w.end() - static_cast<std::ptrdiff_t>(suffix.size()));
}

bool starts_with(const Word& w, std::u32string_view prefix) {
  return w.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), w.begin());
}

// One past the first non-vowel that follows the first vowel at or after `from`; n if none.
std::size_t region_after(const Word& w, std::size_t from) {
  // For "running" from 0 the first vowel is at 1 and the next non-vowel at 2, so the result is 3.
  // From 3 the same walk gives 6.
  std::size_t i = from;
  while (i < w.size() && !is_vowel(w[i])) ++i;
  if (i >= w.size()) return w.size();
  ++i;
  while (i < w.size() && is_vowel(w[i])) ++i;
  return i >= w.size() ? w.size() : i + 1;
}

// The listed prefixes override the general rule, which would give 3 for "generate" where 5 is
// wanted.
std::size_t region1(const Word& w) {
  if (starts_with(w, U"gener") || starts_with(w, U"arsen")) return 5;
  if (starts_with(w, U"commun")) return 6;
  return region_after(w, 0);
}

// A short syllable ending at position `end` (exclusive) of a word of `end` characters.
bool short_syllable_at(const Word& w, std::size_t end) {
  // A two-letter word needs only vowel then non-vowel. Longer ones need non-vowel, vowel,
  // non-vowel, with w, x and marked y barred at the end: "hop" passes, "how" does not.
  if (end == 2) return is_vowel(w[0]) && !is_vowel(w[1]);
  if (end < 3) return false;
  char32_t last = w[end - 1];
  return !is_vowel(w[end - 3]) && is_vowel(w[end - 2]) && !is_vowel(last) && last != 'w' && last != 'x' &&
         last != kMarkedY;
}

bool has_vowel(const Word& w, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to && i < w.size(); ++i) {
    if (is_vowel(w[i])) return true;
  }
  return false;
}

// Removes the last `n` characters (n <= size). erase, not resize: never a growing path.
void chop(Word& w, std::size_t n) { w.erase(w.size() - n); }

// The suffix must already be known to be there, as chop would underflow on a shorter word.
void replace_suffix(Word& w, std::size_t suffix_len, std::u32string_view by) {
  chop(w, suffix_len);
  w.append(by);
}

struct Rule {
  std::u32string_view suffix;
  std::u32string_view by;
};

// Order matters because the first fitting rule wins. "organization" ends in both "ization" and
// "ation"; the longer one stands first, giving "organize" and not "organizate".
constexpr Rule kStep2[] = {
    {U"ational", U"ate"}, {U"tional", U"tion"}, {U"enci", U"ence"},   {U"anci", U"ance"},  {U"abli", U"able"},
    {U"entli", U"ent"},   {U"izer", U"ize"},    {U"ization", U"ize"}, {U"ation", U"ate"},  {U"ator", U"ate"},
    {U"alism", U"al"},    {U"aliti", U"al"},    {U"alli", U"al"},     {U"fulness", U"ful"}, {U"ousli", U"ous"},
    {U"ousness", U"ous"}, {U"iveness", U"ive"}, {U"iviti", U"ive"},   {U"biliti", U"ble"}, {U"bli", U"ble"},
    {U"ogi", U"og"},      {U"fulli", U"ful"},   {U"lessli", U"less"},
};

constexpr Rule kStep3[] = {
    {U"ational", U"ate"}, {U"tional", U"tion"}, {U"alize", U"al"}, {U"icate", U"ic"},
    {U"iciti", U"ic"},    {U"ical", U"ic"},     {U"ful", U""},     {U"ness", U""},
};

constexpr std::u32string_view kStep4[] = {U"ement", U"ance", U"ence", U"able", U"ible", U"ment", U"ant", U"ent", U"ism",
                                          U"ate",   U"iti",  U"ous",  U"ive",  U"ize",  U"al",   U"er",  U"ic"};

struct Exception {
  std::string_view word;
  std::string_view stem;
};

// Compared with the whole lower-cased word before any step runs. Words that map to themselves are
// kept from the steps: "news" would lose its s and "sky" would end as "ski".
constexpr Exception kExceptions[] = {
    {"skis", "ski"},   {"skies", "sky"},   {"dying", "die"},   {"lying", "lie"},   {"tying", "tie"},
    {"idly", "idl"},   {"gently", "gentl"}, {"ugly", "ugli"},  {"early", "earli"}, {"only", "onli"},
    {"singly", "singl"}, {"sky", "sky"},   {"news", "news"},   {"howe", "howe"},   {"atlas", "atlas"},
    {"cosmos", "cosmos"}, {"bias", "bias"}, {"andes", "andes"},
};

// Words left alone once step 1a has run, so "innings" stops at "inning". Step 1b would otherwise
// cut it to "inn" and then to "in".
constexpr std::u32string_view kAfterStep1a[] = {U"inning", U"outing",  U"canning", U"herring",
                                                U"earring", U"proceed", U"exceed",  U"succeed"};

// The marker must be turned back into y before encoding, since it is not a Unicode code point.
std::string finish(Word w) {
  for (char32_t& c : w) {
    if (c == kMarkedY) c = 'y';
  }
  return uni::encode(w);
}

}  // namespace

// "hopefulness" shows the flow: step 2 makes it "hopeful", step 3 "hope", and step 5 keeps the e
// because "hop" is a short syllable.
std::string Stemmer::stem(std::string_view word) {
  Word w = uni::decode(word);
  // 1. Two characters or fewer: as given.
  if (w.size() <= 2) return uni::encode(w);
  // 2-3. Lower case, then the whole-word exceptions.
  std::string lower = unicode_lower(uni::encode(w));
  for (const auto& e : kExceptions) {
    if (lower == e.word) return std::string(e.stem);
  }
  w = uni::decode(lower);

  // 4. Prelude.
  if (!w.empty() && w[0] == '\'') w.erase(0, 1);
  if (!w.empty() && w[0] == 'y') w[0] = kMarkedY;
  // Runs left to right, and a marked y is itself a vowel, so a second y directly after one stays
  // plain. "happy" gets its y marked, "say" does not.
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (w[i] == 'y' && !is_vowel(w[i - 1])) w[i] = kMarkedY;
  }

  // 5. Regions.
  const std::size_t r1 = region1(w);
  // The second region starts its search where the first begins, so r2 is never less than r1.
  // Neither is measured again as the word shrinks; a suffix that starts before them fails the
  // test.
  const std::size_t r2 = region_after(w, r1);
  // Callers check ends_with first. A len above the word's size would wrap around and wrongly pass.
  auto in_r1 = [&](std::size_t len) { return w.size() - len >= r1; };
  auto in_r2 = [&](std::size_t len) { return w.size() - len >= r2; };

  // 6. Step 0.
  for (std::u32string_view s : {std::u32string_view(U"'s'"), std::u32string_view(U"'s"), std::u32string_view(U"'")}) {
    // The longest ending is tried first and only one is cut; starting with the bare apostrophe
    // would leave "'s" behind.
    if (ends_with(w, s)) {
      chop(w, s.size());
      break;
    }
  }

  // 7. Step 1a.
  if (ends_with(w, U"sses")) {
    replace_suffix(w, 4, U"ss");
  } else if (ends_with(w, U"ied") || ends_with(w, U"ies")) {
    // The length is taken with the suffix still on: "ties" has 4 characters and gives "tie",
    // "cries" has 5 and gives "cri".
    replace_suffix(w, 3, w.size() <= 4 ? U"ie" : U"i");
  } else if (ends_with(w, U"ss") || ends_with(w, U"us")) {
    // unchanged
  } else if (ends_with(w, U"s")) {
    // The vowel must come before the letter next to the s. "gaps" becomes "gap", while "gas" stays
    // whole.
    if (w.size() >= 3 && has_vowel(w, 0, w.size() - 2)) w.pop_back();
  }
  for (auto keep : kAfterStep1a) {
    if (w == keep) return finish(std::move(w));
  }

  // 8. Step 1b.
  if (ends_with(w, U"eedly")) {
    if (in_r1(5)) replace_suffix(w, 5, U"ee");
  } else if (ends_with(w, U"eed")) {
    // A match outside R1 still ends this step, so "feed" is not tried against "ed" below. "agreed"
    // becomes "agree".
    if (in_r1(3)) replace_suffix(w, 3, U"ee");
  } else {
    std::size_t len = 0;
    for (std::u32string_view s :
         {std::u32string_view(U"ingly"), std::u32string_view(U"edly"), std::u32string_view(U"ing"), std::u32string_view(U"ed")}) {
      if (ends_with(w, s)) {
        len = s.size();
        break;
      }
    }
    // Without a vowel in what remains the ending is part of the word, as in "sing".
    if (len != 0 && has_vowel(w, 0, w.size() - len)) {
      chop(w, len);
      // The letters l, s and z are absent, so "falling" leaves "fall" and "hissing" leaves "hiss".
      static constexpr std::u32string_view kDoubles = U"bdfgmnprt";
      const std::size_t n = w.size();
      if (n >= 2 && (ends_with(w, U"at") || ends_with(w, U"bl") || ends_with(w, U"iz"))) {
        w.push_back('e');
      } else if (n >= 2 && w[n - 1] == w[n - 2] && kDoubles.find(w[n - 1]) != std::u32string_view::npos) {
        w.pop_back();
      } else if (n >= 2 && region1(w) == n && short_syllable_at(w, n)) {
        // Restores the e of a short word: "hoping" is cut to "hop", whose own first region is
        // empty, and becomes "hope". The region is measured afresh because r1 belongs to the uncut
        // word.
        w.push_back('e');
      }
    }
  }

  // 9. Step 1c.
  if (w.size() > 2 && (w.back() == 'y' || w.back() == kMarkedY) && !is_vowel(w[w.size() - 2])) w.back() = 'i';

  // 10. Step 2.
  static constexpr std::u32string_view kLiEnding = U"cdeghkmnrt";
  // A plain -li is tried before the table, and removing it skips the table. "quickly", now
  // "quickli", has k before the ending and becomes "quick".
  bool li_removed = false;
  if (w.size() >= 3 && ends_with(w, U"li") && in_r1(2) &&
      kLiEnding.find(w[w.size() - 3]) != std::u32string_view::npos) {
    chop(w, 2);
    li_removed = true;
  }
  if (!li_removed) {
    for (const auto& rule : kStep2) {
      if (ends_with(w, rule.suffix) && in_r1(rule.suffix.size())) {
        replace_suffix(w, rule.suffix.size(), rule.by);
        break;
      }
    }
  }

  // 11. Step 3.
  bool step3 = false;
  for (const auto& rule : kStep3) {
    if (ends_with(w, rule.suffix) && in_r1(rule.suffix.size())) {
      replace_suffix(w, rule.suffix.size(), rule.by);
      step3 = true;
      break;
    }
  }
  // Needs the stricter second region, and is tried only when no table rule applied.
  if (!step3 && ends_with(w, U"ative") && in_r2(5)) chop(w, 5);

  // 12. Step 4.
  std::u32string_view longest;
  // Picks by length, whatever the list order. "replacement" ends in "ement", "ment" and "ent", and
  // takes "ement"; if that lies before R2, the shorter ones are not tried.
  for (auto s : kStep4) {
    if (s.size() > longest.size() && ends_with(w, s)) longest = s;
  }
  if (longest.empty() && ends_with(w, U"ion")) {
    // The stem must end in s or t, as in "adoption" to "adopt". The size check keeps the index
    // from wrapping.
    if (w.size() > 3 && (w[w.size() - 4] == 's' || w[w.size() - 4] == 't') && in_r2(3)) chop(w, 3);
  } else if (!longest.empty() && in_r2(longest.size())) {
    chop(w, longest.size());
  }

  // 13. Step 5.
  if (!w.empty()) {
    // The guard above matters, since a word can be used up: "''s" loses its first apostrophe and
    // then "'s".
    const std::size_t n = w.size();
    if (w[n - 1] == 'e') {
      if (n - 1 >= r2) {
        w.pop_back();
      } else if (n - 1 >= r1) {
        // Applies the test of short_syllable_at to the n - 1 characters before the e.
        bool short_before = false;
        if (n == 3) {
          short_before = is_vowel(w[0]) && !is_vowel(w[1]);
        } else if (n > 3) {
          char32_t last = w[n - 2];
          short_before = !is_vowel(w[n - 4]) && is_vowel(w[n - 3]) && !is_vowel(last) && last != 'w' &&
                         last != 'x' && last != kMarkedY;
        }
        if (!short_before) w.pop_back();
      }
    } else if (w[n - 1] == 'l') {
      // Finishes what step 1b left: "controlling" was cut to "controll" with r2 at 7, the last l
      // is at 7, and the result is "control".
      if (n - 1 >= r2 && n >= 2 && w[n - 2] == 'l') w.pop_back();
    }
  }
  return finish(std::move(w));
}

}  // namespace lattice
