/*
 * Turns the text files of a WordNet dictionary into in-memory maps: synsets by part of speech and
 * offset, senses by lemma, inflected forms with their bases. A file is read whole and cut into
 * lines; those outside the license header are split at blanks and checked before anything is
 * stored from them. Parsers return only the reason for a failure, for_each_line puts path and line
 * number in front, and the first error ends the load. WordNet::load depends on its order: index
 * entries are checked against synsets already stored, and tag counts go into senses the index
 * created.
 */
#include "wordnet.hpp"

#include <fmt/format.h>
#include <platform/files.hpp>

#include <charconv>

namespace lattice_gen {
namespace {

// The same offset can occur in several data files, so the part of speech fills the upper 32 bits:
// Verb (1) with offset 1740 gives 0x1000006CC.
std::uint64_t synset_key(Pos pos, std::uint32_t offset) {
  return (static_cast<std::uint64_t>(pos) << 32) | offset;
}

// Runs of blanks count as one separator, so no field is empty. The fields are views into `s` and
// must not outlive its buffer.
std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Succeeds only if the whole of `s` is one number that fits T: "12x", an empty string and an
// overflowing value all fail.
template <class T>
bool parse_number(std::string_view s, T& out, int base = 10) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc{} && p == s.data() + s.size();
}

// Changes A to Z alone, whatever the locale; other bytes pass through. Map keys are built with it,
// so lookups need lower-case lemmas.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The license text at the top of every WordNet file: its lines begin with two blanks.
bool is_header(std::string_view line) { return line.starts_with("  "); }

// The lines of a WordNet file without its license header.
template <class F>
std::expected<void, std::string> for_each_entry(const std::filesystem::path& path, F&& f) {
  // Header lines are dropped inside the visitor, after for_each_line has counted them, so reported
  // line numbers still match the file.
  return for_each_line(path, [&](std::string_view line) -> std::expected<void, std::string> {
    if (is_header(line)) return {};
    return f(line);
  });
}

}  // namespace

char pos_letter(Pos pos) {
  switch (pos) {
    case Pos::Noun: return 'n';
    case Pos::Verb: return 'v';
    case Pos::Adj: return 'a';
    case Pos::Adv: return 'r';
  }
  // Reached only by a value outside the four enumerators.
  return '?';
}

std::expected<Pos, std::string> pos_from_letter(std::string_view letter) {
  if (letter == "n") return Pos::Noun;
  if (letter == "v") return Pos::Verb;
  if (letter == "a" || letter == "s") return Pos::Adj;
  if (letter == "r") return Pos::Adv;
  return std::unexpected(fmt::format("unknown part of speech `{}`", letter));
}

std::string synset_id(Pos pos, std::uint32_t offset) {
  // Zero-padded to eight digits: Noun with offset 1740 becomes "wn:00001740-n".
  return fmt::format("wn:{:08}-{}", offset, pos_letter(pos));
}

std::expected<void, std::string> for_each_line(const std::filesystem::path& path, const LineVisitor& visit) {
  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  // Lines are views into `text`, which dies with this call, so a visitor must copy what it keeps.
  std::string_view rest = *text;
  std::size_t number = 0;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The last line may lack a newline. Without the npos test, `nl + 1` would wrap to 0 and the
    // loop would never end.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    if (auto r = visit(line); !r)
      return std::unexpected(fmt::format("{} line {}: {}", path.string(), number, r.error()));
  }
  return {};
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return std::unexpected(fmt::format("cannot read {}: {}", path.string(), text.error()));
  return text;
}

std::expected<Synset, std::string> parse_data_line(std::string_view line, Pos file_pos) {
  Synset s;
  // Fields stand before the first bar, the gloss after it. Without a bar the whole line is the
  // head and the gloss stays empty.
  auto bar = line.find(" | ");
  std::string_view head = line.substr(0, bar);
  if (bar != std::string_view::npos) {
    std::string_view g = line.substr(bar + 3);
    while (!g.empty() && g.back() == ' ') g.remove_suffix(1);
    s.gloss = std::string(g);
  }
  auto f = split_blanks(head);
  if (f.size() < 4 || !parse_number(f[0], s.offset)) return std::unexpected("bad synset head");
  auto pos = pos_from_letter(f[2]);
  if (!pos) return std::unexpected(pos.error());
  if (*pos != file_pos) return std::unexpected("part of speech differs from its file");
  s.pos = *pos;
  unsigned words = 0;
  // The word count is hexadecimal, unlike the other numbers here: "0a" means ten words.
  if (!parse_number(f[3], words, 16)) return std::unexpected("bad word count");
  std::size_t i = 4;
  // Each word takes two fields, the second of which is skipped; the extra one is the pointer
  // count. Two words need 4 + 4 + 1 = 9 fields, with the pointer count in f[8].
  if (f.size() < i + 2 * static_cast<std::size_t>(words) + 1) return std::unexpected("truncated word list");
  for (unsigned w = 0; w < words; ++w, i += 2) {
    std::string_view word = f[i];
    // Adjectives may carry a syntactic marker: "(a)", "(p)" or "(ip)".
    if (auto paren = word.find('('); paren != std::string_view::npos && word.ends_with(")"))
      word = word.substr(0, paren);
    s.lemmas.emplace_back(word);
  }
  unsigned pointers = 0;
  if (!parse_number(f[i], pointers)) return std::unexpected("bad pointer count");
  ++i;
  // A pointer takes four fields, of which the last is not kept. Further fields may follow, such as
  // the sentence frames of verbs, so only a shortage is an error.
  if (f.size() < i + 4 * static_cast<std::size_t>(pointers)) return std::unexpected("truncated pointers");
  for (unsigned p = 0; p < pointers; ++p, i += 4) {
    Pointer ptr;
    ptr.symbol = std::string(f[i]);
    auto ppos = pos_from_letter(f[i + 2]);
    if (!parse_number(f[i + 1], ptr.target) || !ppos) return std::unexpected("bad pointer");
    ptr.pos = *ppos;
    s.pointers.push_back(std::move(ptr));
  }
  return s;
}

std::expected<WordNet, std::string> WordNet::load(const std::filesystem::path& dict) {
  WordNet wn;
  static constexpr std::pair<Pos, const char*> kFiles[] = {
      {Pos::Noun, "noun"}, {Pos::Verb, "verb"}, {Pos::Adj, "adj"}, {Pos::Adv, "adv"}};
  // The data files come first because the index pass looks up its offsets in `synsets_`.
  for (auto [pos, name] : kFiles) {
    auto r = for_each_entry(dict / fmt::format("data.{}", name),
                           [&](std::string_view line) -> std::expected<void, std::string> {
                             auto s = parse_data_line(line, pos);
                             if (!s) return std::unexpected(s.error());
                             auto key = synset_key(pos, s->offset);
                             wn.synsets_.emplace(key, std::move(*s));
                             return {};
                           });
    if (!r) return std::unexpected(r.error());
  }
  // index.POS: lemma pos synset_cnt p_cnt [ptr_symbol...] sense_cnt tagsense_cnt offsets...
  for (auto [pos, name] : kFiles) {
    auto r = for_each_entry(dict / fmt::format("index.{}", name),
                           [&](std::string_view line) -> std::expected<void, std::string> {
                             auto f = split_blanks(line);
                             unsigned count = 0, ptrs = 0;
                             if (f.size() < 4 || !parse_number(f[2], count) || !parse_number(f[3], ptrs))
                               return std::unexpected("bad index line");
                             // Four leading fields, the pointer symbols, then two counts precede
                             // the offsets. With two symbols and one synset, the offset is f[8]
                             // and the line has exactly nine fields.
                             std::size_t first = 4 + ptrs + 2;
                             if (f.size() != first + count) return std::unexpected("bad synset list");
                             auto& senses = wn.index_[{lower_ascii(f[0]), pos}];
                             for (unsigned k = 0; k < count; ++k) {
                               Sense s;
                               if (!parse_number(f[first + k], s.offset))
                                 return std::unexpected("bad synset offset");
                               // Guarantees that the offset of a sense in a loaded index resolves
                               // through synset().
                               if (!wn.synset(pos, s.offset)) return std::unexpected("unknown synset");
                               s.number = k + 1;
                               senses.push_back(s);
                             }
                             return {};
                           });
    if (!r) return std::unexpected(r.error());
  }
  // index.sense: lemma%ss_type:lex_filenum:lex_id:head:head_id offset sense_number tag_cnt
  auto r = for_each_entry(dict / "index.sense", [&](std::string_view line) -> std::expected<void, std::string> {
    auto f = split_blanks(line);
    auto pct = f.empty() ? std::string_view::npos : f[0].find('%');
    // `number` is parsed only to validate the line; the sense is matched by its offset below.
    std::uint32_t offset = 0, number = 0, tags = 0;
    if (f.size() != 4 || pct == std::string_view::npos || pct + 1 >= f[0].size() ||
        !parse_number(f[1], offset) || !parse_number(f[2], number) || !parse_number(f[3], tags))
      return std::unexpected("bad sense line");
    // Indexed by the digit after '%'. Slot 0 is a filler that the range check keeps out of reach;
    // 5, the satellite adjectives, maps to Adj like 3.
    static constexpr Pos kByType[] = {Pos::Noun, Pos::Noun, Pos::Verb, Pos::Adj, Pos::Adv, Pos::Adj};
    int type = f[0][pct + 1] - '0';
    if (type < 1 || type > 5) return std::unexpected("bad synset type");
    // "dog%1:05:00::" looks up "dog" as a noun.
    auto it = wn.index_.find({lower_ascii(f[0].substr(0, pct)), kByType[type]});
    // A lemma missing from the index is skipped, not treated as an error.
    if (it == wn.index_.end()) return {};
    for (auto& s : it->second)
      if (s.offset == offset) s.tag_count = tags;
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return wn;
}

// The pointer refers into this object's map, so it must not outlive the WordNet; null means no
// such synset.
const Synset* WordNet::synset(Pos pos, std::uint32_t offset) const {
  auto it = synsets_.find(synset_key(pos, offset));
  return it == synsets_.end() ? nullptr : &it->second;
}

const std::vector<Sense>* WordNet::senses(std::string_view lemma, Pos pos) const {
  // The lemma is used as given, so one with capitals finds nothing.
  auto it = index_.find({std::string(lemma), pos});
  return it == index_.end() ? nullptr : &it->second;
}

std::expected<Exceptions, std::string> load_exceptions(const std::filesystem::path& dir) {
  Exceptions exc;
  static constexpr std::pair<Pos, const char*> kFiles[] = {
      {Pos::Noun, "noun.exc"}, {Pos::Verb, "verb.exc"}, {Pos::Adj, "adj.exc"}, {Pos::Adv, "adv.exc"}};
  for (auto [pos, name] : kFiles) {
    auto r = for_each_entry(dir / name, [&](std::string_view line) -> std::expected<void, std::string> {
      auto f = split_blanks(line);
      if (f.size() < 2) return std::unexpected("exception without a base form");
      // A form listed again adds to its existing bases. "axes ax axis" in the noun file stores
      // "ax" and "axis", in that order, under "axes".
      auto& bases = exc[{lower_ascii(f[0]), pos}];
      for (std::size_t k = 1; k < f.size(); ++k) bases.push_back(lower_ascii(f[k]));
      return {};
    });
    if (!r) return std::unexpected(r.error());
  }
  return exc;
}

}  // namespace lattice_gen
