#pragma once
// Builds the classifier's eight reference documents from WordNet, Wikidata's language ids, the
// Brown corpus and the hand-written tables. Everything is iterated in a fixed order and no
// clock is read, so the same inputs always give the same bytes.
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "sources.hpp"
#include "wordnet.hpp"

namespace lattice_gen {

struct Inputs {
  WordNet wordnet;
  Exceptions exceptions;
  std::vector<Language> languages;
  std::map<std::string, WordCounts> brown;
  std::map<std::string, WordCounts> brown_possessives;  // "pope's", which `brown` leaves out
  HandWritten hand;
  std::map<std::string, std::string> source_digests;  // source name -> SHA-256 (lower-case hex)
};

// The documents, under the file names the library embeds them by.
struct Output {
  std::map<std::string, std::string> files;  // file name -> bytes
  std::vector<std::string> report;           // one line per fact worth printing
};

std::expected<Output, std::string> generate(const Inputs& in);

// Reads every document back through the classifier's own readers and checks, and checks the
// facts that tie them together; the first failure is the error.
std::expected<void, std::string> verify(const Output& out);

// The lexicon key of a word: the classifier's stem of the folded, lower-cased word.
std::string lexicon_key(std::string_view word);

// The model weight of a feature slot for a code, from how many of the code's texts hold the
// slot (`in_code` of `code_texts`) and how many of all texts do (`in_all` of `all_texts`):
// clamp(round(24 * log2(P(f|c) / P(f))), 1, 255), where P(f|c) counts 50 texts more for the code,
// holding the slot at the rate P(f) of all texts. Zero when none of the code's texts holds the
// slot: it then casts no vote for the code. (Counting slots met in a single text keeps the rows
// dense: the ranker answers only when at least eight of a text's slots vote for its top code.)
std::uint8_t slot_weight(std::uint64_t in_code, std::uint64_t code_texts, std::uint64_t in_all,
                         std::uint64_t all_texts);

// Better lexicon value first: a sense of the word that is commoner in running text (several words
// share a stem: "computer" and "compute" are one key, and typical text means the machine), then
// more tagged uses, then nouns before verbs before adjectives before adverbs, then the lower sense
// number, then the lower offset.
struct LexiconCandidate {
  std::uint32_t tag_count = 0;
  Pos pos = Pos::Noun;
  std::uint32_t sense = 0;
  std::uint32_t offset = 0;
  std::uint64_t word_uses = 0;  // how often the word the sense belongs to occurs in the corpus
  // A named one (an instance: a person, a place) of a word the corpus meets only as a name.
  bool name = false;
};
bool better_candidate(const LexiconCandidate& a, const LexiconCandidate& b);

}  // namespace lattice_gen
