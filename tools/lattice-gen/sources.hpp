#pragma once
// The generator's other inputs: Wikidata's language ids, the Brown corpus's word counts and the
// hand-written tables of the data directory.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace lattice_gen {

struct Language {
  std::string qid;    // "Q1860"
  std::string label;  // English name, "English"
};
// The languages that have a two-letter code, in file order.
std::expected<std::vector<Language>, std::string> load_languages(const std::filesystem::path& file);

// How often each lower-case alphabetic word of the tagged corpus was a noun, a verb, anything.
struct WordCounts {
  std::uint64_t noun = 0, verb = 0, total = 0;
  std::uint64_t proper = 0;  // as a proper noun ("Twain/np")
};
struct BrownCounts {
  std::map<std::string, WordCounts> words;
  // Possessive forms ("pope's"), which `words` leaves out; `noun` and `proper` count the uses
  // tagged as a common or a proper noun's possessive.
  std::map<std::string, WordCounts> possessives;
  std::string sha256;  // of the corpus texts in file-name order, lower-case hex
};
std::expected<BrownCounts, std::string> load_brown(const std::filesystem::path& dir);
// One token "word/tag" of the corpus, exposed for the tests: the word lower-cased when it is
// alphabetic, and whether the tag is a common noun, a verb form or a proper noun.
struct TaggedWord {
  std::string word;  // empty when not alphabetic
  bool noun = false, verb = false;
  bool proper = false;  // a proper noun, singular or plural
};
TaggedWord classify_token(std::string_view token);
// A possessive token ("Pope's/np$"): the form lower-cased with its "'s" when the word is letters
// followed by "'s", and whether the tag is a common or a proper noun's possessive; else no word.
TaggedWord classify_possessive(std::string_view token);

// SHA-256 of bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

struct Anchor {
  std::string code, lemma;  // lemma lower-case, '_' between words
  char pos = 'n';
  std::uint32_t sense = 1;
};

struct HandWritten {
  std::vector<std::pair<std::string, std::string>> frame;  // code, label; file order
  std::vector<Anchor> anchors;
  std::map<std::string, std::vector<std::string>> aliases;  // code -> alias words
  std::map<std::string, std::string> descriptions;         // code -> text
  std::set<std::string> stop;                               // lower-case words
  std::set<std::string> medium;                             // lower-case words naming the medium
};
// Reads frame.tsv, anchors.tsv, aliases.tsv, descriptions.tsv, stop.txt and medium.txt; every code named
// in the other tables must be a code of the frame.
std::expected<HandWritten, std::string> load_hand_written(const std::filesystem::path& dir);

}  // namespace lattice_gen
