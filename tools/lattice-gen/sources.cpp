/*
 * Loads the generator's non-WordNet inputs and turns them into plain structs, with failures
 * returned as error text. The language list goes through the JSON reader and is filtered, corpus
 * tokens are split, classified by tag and tallied per word, and the hand-written tables share one
 * tab-separated reader. The frame table is loaded before the other tables because its codes are
 * what their codes are checked against. Results keep file order or sit in sorted containers, and
 * corpus files are sorted before reading, so directory order cannot change the output.
 */
#include "sources.hpp"

#include <CanonJson/reader.hpp>
#include <RurerivezOvidov/sha256.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>

#include "wordnet.hpp"

namespace lattice_gen {
namespace {

// One entry of the language list as it stands in the JSON. The optional lets the code list be
// missing, which load_languages treats the same as an empty one.
struct LanguageRecord {
  std::string wd;
  std::string label;
  std::optional<std::vector<std::string>> iso6391;
};

// Each field is paired with a lambda that parses straight into v, so v may be partly filled when
// the read fails. Only the id is required.
canon_json::Status read_json(canon_json::Reader& r, LanguageRecord& v) {
  using canon_json::Presence;
  return r.read_record({"struct Language", "struct Language with 3 elements"},
                       {{"wd", Presence::Required, [&](auto& rd) { return canon_json::read_into(rd, v.wd); }},
                        {"label", Presence::Defaulted, [&](auto& rd) { return canon_json::read_into(rd, v.label); }},
                        {"iso6391", Presence::Defaulted,
                         [&](auto& rd) { return canon_json::read_into(rd, v.iso6391); }}});
}

// Cuts at each tab and keeps empty cells, so "a\t" gives "a" and "", and an empty line gives one
// empty cell. read_table relies on this to notice a trailing tab or a blank column.
std::vector<std::string> split_tabs(std::string_view line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  for (;;) {
    auto t = line.find('\t', i);
    out.emplace_back(line.substr(i, t == std::string_view::npos ? std::string_view::npos : t - i));
    if (t == std::string_view::npos) return out;
    i = t + 1;
  }
}

// Lines of a hand-written table: lines starting with '#' are comments.
std::expected<std::vector<std::vector<std::string>>, std::string> read_table(const std::filesystem::path& path,
                                                                             std::size_t columns) {
  std::vector<std::vector<std::string>> rows;
  auto r = for_each_line(path, [&](std::string_view line) -> std::expected<void, std::string> {
    // Only a '#' in the first position makes a comment; later in a line it is ordinary text.
    if (line.front() == '#') return {};
    auto cells = split_tabs(line);
    // Later code indexes cells by number and takes the first character of one without checking,
    // which this test on count and emptiness makes valid.
    if (cells.size() != columns || std::ranges::any_of(cells, [](auto& c) { return c.empty(); }))
      return std::unexpected(fmt::format("expected {} non-empty columns", columns));
    rows.push_back(std::move(cells));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return rows;
}

// Plain ASCII ranges keep the answer independent of the locale. An empty word is refused
// explicitly, since all_of is true for an empty range.
bool is_alpha_word(std::string_view w) {
  return !w.empty() && std::ranges::all_of(w, [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  std::string out;
  // Two digits per byte, zero-padded: 10 becomes "0a", which keeps the length at 64.
  for (auto b : rurerivez_ovidov::sha256::digest(bytes)) out += fmt::format("{:02x}", b);
  return out;
}

std::expected<std::vector<Language>, std::string> load_languages(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return std::unexpected(text.error());
  canon_json::Reader r(*text);
  std::vector<LanguageRecord> records;
  auto st = canon_json::read_into(r, records);
  if (st) st = r.finish();
  if (!st) return std::unexpected(fmt::format("{}: {}", file.string(), st.error().text()));
  std::vector<Language> out;
  for (auto& rec : records) {
    // This skip comes before the id check, so a malformed id is an error only for a language that
    // has a two-letter code.
    if (!rec.iso6391 || rec.iso6391->empty()) continue;
    if (rec.wd.size() < 2 || rec.wd[0] != 'Q') return std::unexpected(fmt::format("{}: bad id {}", file.string(), rec.wd));
    out.push_back({rec.wd, rec.label});
  }
  return out;
}

namespace {

// A corpus token "word/tag" split at its last '/', the word lower-cased (ASCII) and the tag bare:
// tags carry decorations, "fw-" for foreign words, "-tl" (title), "-hl" (headline), "-nc"
// (cited), and contractions join two tags with '+'; only the first tag counts. None when the
// token holds no '/' after its first character.
struct SplitToken {
  // Both views point into the caller's token and are valid only as long as it is; the lower-cased
  // copy is owned.
  std::string_view word, tag;
  std::string lower;
};
std::optional<SplitToken> split_token(std::string_view token) {
  // The last slash is the separator because a word may hold one itself: "and/or/cc" splits into
  // "and/or" and "cc".
  auto slash = token.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  SplitToken out{token.substr(0, slash), token.substr(slash + 1), {}};
  out.lower.reserve(out.word.size());
  for (char c : out.word) out.lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  // The foreign-word prefix has to go before the cut at '-', or "fw-nn" would be reduced to "fw"
  // instead of "nn".
  if (out.tag.starts_with("fw-")) out.tag.remove_prefix(3);
  out.tag = out.tag.substr(0, out.tag.find('+'));
  out.tag = out.tag.substr(0, out.tag.find('-'));
  return out;
}

}  // namespace

TaggedWord classify_token(std::string_view token) {
  TaggedWord out;
  auto t = split_token(token);
  // A word with an apostrophe, hyphen, digit or slash leaves the result empty, which load_brown
  // takes as the signal to try the possessive form.
  if (!t || !is_alpha_word(t->word)) return out;
  // A word whose tag matches none of the groups below is still returned, so "the/at" counts
  // towards the total with no flag set.
  out.word = std::move(t->lower);
  out.noun = t->tag == "nn" || t->tag == "nns";
  out.verb = t->tag == "vb" || t->tag == "vbd" || t->tag == "vbg" || t->tag == "vbn" || t->tag == "vbz";
  out.proper = t->tag == "np" || t->tag == "nps";
  return out;
}

TaggedWord classify_possessive(std::string_view token) {
  TaggedWord out;
  auto t = split_token(token);
  // The suffix test runs first, so the subtraction cannot wrap. A bare "'s" leaves an empty stem,
  // which is_alpha_word refuses.
  if (!t || !t->word.ends_with("'s") || !is_alpha_word(t->word.substr(0, t->word.size() - 2))) return out;
  out.word = std::move(t->lower);
  out.noun = t->tag == "nn$" || t->tag == "nns$";
  out.proper = t->tag == "np$" || t->tag == "nps$";
  return out;
}

std::expected<BrownCounts, std::string> load_brown(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> files;
  // Listing errors are collected here instead of thrown. The loop stops at the first one and the
  // check after it reports it, so a partial listing is not taken for the corpus.
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    auto name = it->path().filename().string();
    // The corpus texts are named c, a genre letter and two digits (ca01 .. cr09).
    if (name.size() == 4 && name[0] == 'c' && name[1] >= 'a' && name[1] <= 'r' && std::isdigit(static_cast<unsigned char>(name[2])) &&
        std::isdigit(static_cast<unsigned char>(name[3])))
      files.push_back(it->path());
  }
  if (ec) return std::unexpected(fmt::format("cannot list {}: {}", dir.string(), ec.message()));
  if (files.size() < 500) return std::unexpected(fmt::format("{}: expected the 500 corpus texts, found {}", dir.string(), files.size()));
  // Directory order is unspecified, and the digest covers the texts joined in this order, so
  // without the sort it could differ between machines.
  std::ranges::sort(files);
  BrownCounts out;
  std::string all;
  for (auto& f : files) {
    auto text = read_file(f);
    if (!text) return std::unexpected(text.error());
    all += *text;
    // Tokens are views into this file's text, which outlives the inner loop; the map keys are
    // owned strings.
    std::string_view rest = *text;
    while (!rest.empty()) {
      auto b = rest.find_first_not_of(" \t\r\n");
      if (b == std::string_view::npos) break;
      rest.remove_prefix(b);
      auto e = rest.find_first_of(" \t\r\n");
      // When no whitespace follows, e is npos and the token runs to the end of the file; the next
      // line then empties the rest and ends the loop.
      auto token = rest.substr(0, e);
      rest = e == std::string_view::npos ? std::string_view{} : rest.substr(e);
      auto tw = classify_token(token);
      // True for any token that is not a plain word, "term-end/nn" included. If the second
      // classifier also returns no word, the token is dropped, so a token is counted in one map at
      // most.
      bool possessive = tw.word.empty();
      if (possessive) tw = classify_possessive(token);
      if (tw.word.empty()) continue;
      auto& c = (possessive ? out.possessives : out.words)[tw.word];
      ++c.total;
      // The flags add 0 or 1. At most one is set per token, so noun, verb and proper together
      // never exceed the total.
      c.noun += tw.noun;
      c.verb += tw.verb;
      c.proper += tw.proper;
    }
  }
  out.sha256 = sha256_hex(all);
  return out;
}

std::expected<HandWritten, std::string> load_hand_written(const std::filesystem::path& dir) {
  HandWritten hw;
  auto frame = read_table(dir / "frame.tsv", 2);
  if (!frame) return std::unexpected(frame.error());
  // The set serves duplicate detection and lookup, while hw.frame keeps the rows in file order.
  std::set<std::string> codes;
  for (auto& row : *frame) {
    if (!codes.insert(row[0]).second) return std::unexpected(fmt::format("frame.tsv: code {} twice", row[0]));
    hw.frame.emplace_back(row[0], row[1]);
  }
  auto known = [&](const std::string& file, const std::string& code) -> std::expected<void, std::string> {
    if (!codes.contains(code)) return std::unexpected(fmt::format("{}: code {} is not in frame.tsv", file, code));
    return {};
  };
  auto anchors = read_table(dir / "anchors.tsv", 4);
  if (!anchors) return std::unexpected(anchors.error());
  for (auto& row : *anchors) {
    if (auto k = known("anchors.tsv", row[0]); !k) return std::unexpected(k.error());
    // The first character is taken before the cell's length is known to be one; the check below
    // refuses longer cells such as "nv".
    Anchor a{row[0], row[1], row[2][0], 0};
    // Parsing must consume the whole cell: "1x" stops early, "-1" does not parse as unsigned and
    // an oversized number sets ec. Zero is refused because senses count from one.
    auto [p, ec] = std::from_chars(row[3].data(), row[3].data() + row[3].size(), a.sense);
    if (row[2].size() != 1 || std::string_view("nvar").find(a.pos) == std::string_view::npos || ec != std::errc{} ||
        p != row[3].data() + row[3].size() || a.sense == 0)
      return std::unexpected(fmt::format("anchors.tsv: bad anchor {} {} {}", row[1], row[2], row[3]));
    hw.anchors.push_back(std::move(a));
  }
  auto aliases = read_table(dir / "aliases.tsv", 2);
  if (!aliases) return std::unexpected(aliases.error());
  for (auto& row : *aliases) {
    if (auto k = known("aliases.tsv", row[0]); !k) return std::unexpected(k.error());
    // A code may appear on several rows here, each adding an alias in file order, unlike the
    // description table, where a second row is an error.
    hw.aliases[row[0]].push_back(row[1]);
  }
  auto desc = read_table(dir / "descriptions.tsv", 2);
  if (!desc) return std::unexpected(desc.error());
  for (auto& row : *desc) {
    if (auto k = known("descriptions.tsv", row[0]); !k) return std::unexpected(k.error());
    if (!hw.descriptions.emplace(row[0], row[1]).second)
      return std::unexpected(fmt::format("descriptions.tsv: code {} twice", row[0]));
  }
  auto stop = read_table(dir / "stop.txt", 1);
  if (!stop) return std::unexpected(stop.error());
  // Repeated words merge silently in the set, and words are stored as written, with no
  // lower-casing.
  for (auto& row : *stop) hw.stop.insert(row[0]);
  auto medium = read_table(dir / "medium.txt", 1);
  if (!medium) return std::unexpected(medium.error());
  for (auto& row : *medium) hw.medium.insert(row[0]);
  return hw;
}

}  // namespace lattice_gen
