#pragma once
// The WordNet database as the generator reads it: synsets from the data files, lemmas with
// their senses in sense order from the index files, and the tag count of every sense.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lattice_gen {

// Satellite adjectives are adjectives: the classifier's ids write both with "a".
enum class Pos : std::uint8_t { Noun = 0, Verb = 1, Adj = 2, Adv = 3 };
inline constexpr Pos kAllPos[] = {Pos::Noun, Pos::Verb, Pos::Adj, Pos::Adv};

char pos_letter(Pos pos);                      // n v a r
std::expected<Pos, std::string> pos_from_letter(std::string_view letter);  // n v a s r

struct Pointer {
  std::string symbol;  // "@", "~", "~i", "-c", ...
  std::uint32_t target = 0;
  Pos pos = Pos::Noun;
};

struct Synset {
  std::uint32_t offset = 0;
  Pos pos = Pos::Noun;
  std::vector<std::string> lemmas;  // as written, '_' between words, markers like "(a)" removed
  std::vector<Pointer> pointers;
  std::string gloss;  // definition and examples
};

struct Sense {
  std::uint32_t offset = 0;
  std::uint32_t number = 0;     // 1 for the first sense of the lemma in its part of speech
  std::uint32_t tag_count = 0;  // how often the sense was tagged in WordNet's corpus
};

// The synset id the classifier uses: "wn:", eight digits, "-", the part-of-speech letter.
std::string synset_id(Pos pos, std::uint32_t offset);

// One line of a data file; exposed for the tests.
std::expected<Synset, std::string> parse_data_line(std::string_view line, Pos file_pos);

class WordNet {
 public:
  // Reads data.*, index.* and index.sense from a WordNet 3.x dictionary directory.
  static std::expected<WordNet, std::string> load(const std::filesystem::path& dict);

  const Synset* synset(Pos pos, std::uint32_t offset) const;
  // Senses of a lower-case lemma ('_' between words) in sense order; none when not listed.
  const std::vector<Sense>* senses(std::string_view lemma, Pos pos) const;
  // Every (lemma, part of speech) of the index, in byte order of the lemma.
  const std::map<std::pair<std::string, Pos>, std::vector<Sense>>& index() const { return index_; }

 private:
  std::unordered_map<std::uint64_t, Synset> synsets_;  // key: pos << 32 | offset
  std::map<std::pair<std::string, Pos>, std::vector<Sense>> index_;
};

// Morphological exceptions: inflected form -> base lemmas, per part of speech.
using Exceptions = std::map<std::pair<std::string, Pos>, std::vector<std::string>>;
std::expected<Exceptions, std::string> load_exceptions(const std::filesystem::path& dir);

// Calls `visit` with each non-empty line of a source file (LF or CRLF line ends); the first
// error it returns stops the walk and comes back with the path and the line number.
using LineVisitor = std::function<std::expected<void, std::string>(std::string_view line)>;
std::expected<void, std::string> for_each_line(const std::filesystem::path& path, const LineVisitor& visit);

// The whole content of a source file; the error names the path.
std::expected<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace lattice_gen
