#include "generator.hpp"

#include <CanonJson/json.hpp>
#include <RazozuzAre/documents.hpp>
#include <RazozuzAre/facility.hpp>
#include <RazozuzAre/fdc_code.hpp>
#include <RazozuzAre/fdc_semantic_ranker.hpp>
#include <RazozuzAre/features.hpp>
#include <RazozuzAre/text_fold.hpp>
#include <RazozuzAre/word_class.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cmath>
#include <deque>
#include <set>
#include <unordered_set>

namespace lattice_gen {
namespace {

// Versions the classifier's documents carry in this release.
constexpr std::string_view kLexiconVersion = "1.1.0";
constexpr std::string_view kFrameVersion = "1.1.0";
constexpr std::string_view kSignaturesVersion = "2.0.0";
constexpr std::string_view kMetadataVersion = "1.0.0";
constexpr std::string_view kWordClassVersion = "1.1.0";
constexpr std::string_view kGraphVersion = "1.0.0";

constexpr std::uint64_t kFeatureCount = 16384;
constexpr std::size_t kCodesPerSlot = 128;
constexpr int kWeightScale = 24;
constexpr std::uint64_t kMinTexts = 1;
// A code's share of texts holding a slot is read as if the code had this many texts more, each
// holding the slot as often as all texts do (see `slot_weight`).
constexpr double kPriorTexts = 50.0;
// A code's training texts: its own words plus its senses down to this depth of its trees.
constexpr std::size_t kTrainingDepth = 5;
constexpr std::size_t kMaxTrainingSynsets = 1500;
// Bounds on a code's trees and term lists, so a broad anchor (every bird, every city) cannot
// swamp the matcher with rare names.
constexpr std::size_t kMaxTreeSynsets = 4000;
// Title terms are strong evidence: a code keeps only the words of its anchors and their nearest
// hyponyms, so the device and concept trees (hundreds of gadgets, every kind of act) cannot
// outvote a subject's own words by sheer number.
constexpr std::size_t kMaxTitleTerms = 80;
constexpr std::size_t kMaxArticleTerms = 500;
// A word this frequent in the corpus has everyday senses; it becomes a title term of a code only
// through its first WordNet sense ("work" the activity, not "work" the product; "study" the
// inquiry, not the room), so a common word does not vote for whatever code holds a rare sense.
constexpr std::uint64_t kEverydayCount = 25;
// A stem this frequent in the corpus (all words sharing it counted) is read in running text as
// the lexicon's sense of it; it becomes a title term of a code only when that sense lies in the
// code's own tree. Otherwise "translation" (of programs) made every text that translates
// something vote for programming, and "print" (the photograph) every text that prints.
constexpr std::uint64_t kCommonStemCount = 50;
// A word met this often is in nearly every text ("say" 818 times, "think" 601, "first" 1,361,
// "day" 687; "dance" 133, "design" 142, "public" 438): it says nothing of a text's subject, so it
// is no label, alias or title term in any sense.
constexpr std::uint64_t kEveryTextCount = 500;
// A label or alias word met this often is read in running text as the lexicon's sense of it, and
// names its code only where that reading allows it (see `LabelReadings`).
constexpr std::uint64_t kOwnReadingCount = 50;
constexpr std::size_t kMinKeyLength = 3, kMaxKeyLength = 36;
// How many of the corpus's most frequent nouns and verbs the word-class table lists.
constexpr std::size_t kNounWords = 3000, kVerbWords = 2000;

// Programming languages whose names mean nothing else; their ids are the code detector's.
struct NamedQid {
  std::string_view name, qid;
};
constexpr NamedQid kProgrammingLanguages[] = {
    {"javascript", "Q2005"}, {"kotlin", "Q3816639"}, {"typescript", "Q978185"}};

constexpr std::string_view kShapeNames[] = {"nonAlpha",  "ing",  "ed",   "ize/ise", "ate", "tion/sion",
                                            "ness",      "ment", "ity/ty", "er/or/ar", "ly", "plain"};

using SynsetKey = std::pair<Pos, std::uint32_t>;
SynsetKey key_of(const Synset& s) { return {s.pos, s.offset}; }

std::size_t code_points(std::string_view s) {
  return static_cast<std::size_t>(std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

void put(std::string& out, std::string_view s) { canon_json::write_json_string(s, out); }

void put_list(std::string& out, const std::vector<std::string>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    put(out, items[i]);
  }
  out += ']';
}

template <class Int>
void put_numbers(std::string& out, const std::vector<Int>& items) {
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    out += fmt::format("{}", items[i]);
  }
  out += ']';
}

// A WordNet lemma the classifier can meet as one word of a text.
bool single_word(std::string_view lemma) {
  if (lemma.empty() || lemma.front() == '\'') return false;
  return std::ranges::all_of(lemma, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\''; });
}

std::string lemma_text(std::string_view lemma) {
  std::string t(lemma);
  std::ranges::replace(t, '_', ' ');
  return t;
}

// The definition of a gloss, without its quoted examples.
std::string_view definition(std::string_view gloss) {
  auto q = gloss.find('"');
  auto d = gloss.substr(0, q);
  while (!d.empty() && (d.back() == ' ' || d.back() == ';')) d.remove_suffix(1);
  return d;
}

// ---- lexicon ----------------------------------------------------------------------------------

struct Lexicon {
  std::map<std::string, std::string> entries;
  std::set<std::string> excluded;  // keys that never enter the lexicon or a term list
};

bool key_fits(std::string_view key) {
  auto n = code_points(key);
  return n >= kMinKeyLength && n <= kMaxKeyLength && key.find_first_of(" \t\r\n") == std::string_view::npos;
}

// True for the stems the classifier never lets take an item id (its block list); asked of the
// classifier itself so the two lists cannot drift apart.
bool blocked_stem(const std::string& key) {
  static const std::string probe = "Q1";
  bool has_non_digit = std::ranges::any_of(key, [](char c) { return c < '0' || c > '9'; });
  return has_non_digit && code_points(key) >= 3 && !lattice::choose_canonical_token("w", key, &probe);
}

// The synset a WordNet term stands for ("wn:", eight digits, "-", the part of speech), if any.
const Synset* synset_of_term(const WordNet& wn, std::string_view term) {
  if (!term.starts_with("wn:") || term.size() != 13 || term[11] != '-') return nullptr;
  auto pos = pos_from_letter(term.substr(12));
  const auto digits = term.substr(3, 8);
  std::uint32_t offset = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), offset);
  if (!pos || ec != std::errc{} || end != digits.data() + digits.size()) return nullptr;
  return wn.synset(*pos, offset);
}

// An instance (a named person, place or event), not a kind: it has an instance hypernym.
bool is_instance(const Synset& s) {
  return std::ranges::any_of(s.pointers, [](const Pointer& p) { return p.symbol == "@i"; });
}

// A word that running text writes only as a name is read as what WordNet names by it: the corpus
// meets "Twain" and "Potter" only as names, but their commonest-tagged senses are the number two
// and the craftsman, so every line signed "Mark Twain" voted for the couplet and the duet.
bool named_instance(const WordNet& wn, Pos pos, std::uint32_t offset) {
  const Synset* s = wn.synset(pos, offset);
  return s && is_instance(*s);
}

Lexicon build_lexicon(const Inputs& in, std::vector<std::string>& report) {
  Lexicon lex;
  for (auto& w : in.hand.stop) {
    lex.excluded.insert(w);
    lex.excluded.insert(lexicon_key(w));
  }
  auto usable = [&](const std::string& key) { return key_fits(key) && !lex.excluded.contains(key) && !blocked_stem(key); };

  std::map<std::string, LexiconCandidate> best;
  std::size_t words = 0;
  auto consider = [&](std::string_view word, Pos pos, const Sense& s) {
    auto key = lexicon_key(word);
    if (!usable(key)) return;
    auto uses = in.brown.find(std::string(word));
    LexiconCandidate c{s.tag_count, pos, s.number, s.offset, uses == in.brown.end() ? 0 : uses->second.total};
    c.name = uses != in.brown.end() && uses->second.proper == uses->second.total && named_instance(in.wordnet, pos, s.offset);
    auto [it, fresh] = best.try_emplace(std::move(key), c);
    if (!fresh && better_candidate(c, it->second)) it->second = c;
  };
  for (auto& [lemma_pos, senses] : in.wordnet.index()) {
    if (!single_word(lemma_pos.first)) continue;
    ++words;
    for (auto& s : senses) consider(lemma_pos.first, lemma_pos.second, s);
  }
  std::size_t forms = 0;
  for (auto& [form_pos, bases] : in.exceptions) {
    if (!single_word(form_pos.first)) continue;
    ++forms;
    // A form says what its base says: the forms of a word the lexicon never reads ("went" of
    // "go", too short to be a key; "did" of the stop word "do") stay out too, or "went" took
    // go's commonest sense, which is travel's, and every text that went somewhere voted for travel.
    auto unread = [&](const std::string& b) {
      auto k = lexicon_key(b);
      return !key_fits(k) || lex.excluded.contains(k);
    };
    if (std::ranges::all_of(bases, unread)) {
      if (auto key = lexicon_key(form_pos.first); !best.contains(key)) lex.excluded.insert(std::move(key));
      continue;
    }
    for (auto& base : bases)
      if (auto* senses = in.wordnet.senses(base, form_pos.second))
        for (auto& s : *senses) consider(form_pos.first, form_pos.second, s);
  }
  for (auto& [key, c] : best) lex.entries.emplace(key, synset_id(c.pos, c.offset));

  std::size_t languages = 0;
  auto name_qid = [&](std::string_view name, std::string_view qid) {
    auto key = lexicon_key(name);
    if (!usable(key)) return;
    lex.entries[key] = std::string(qid);
    ++languages;
  };
  for (auto& l : in.languages) {
    std::vector<std::string> parts;
    lattice::for_each_word(l.label, [&](std::string_view w) { parts.emplace_back(w); });
    if (parts.size() == 1 && parts[0] == l.label) name_qid(l.label, l.qid);
  }
  for (auto& p : kProgrammingLanguages) name_qid(p.name, p.qid);

  std::map<char, std::size_t> by_kind;
  for (auto& [k, v] : lex.entries) ++by_kind[v[0] == 'Q' ? 'Q' : v.back()];
  report.push_back(fmt::format("lexicon: {} entries from {} single-word lemmas and {} exception forms; {} item ids "
                               "(languages), synsets n {} v {} a {} r {}",
                               lex.entries.size(), words, forms, by_kind['Q'], by_kind['n'], by_kind['v'],
                               by_kind['a'], by_kind['r']));
  (void)languages;
  return lex;
}

// ---- term lists -------------------------------------------------------------------------------

class TermMapper {
 public:
  TermMapper(const Lexicon& lex, const std::set<std::string>& stop) : lex_(lex), stop_(stop) {}

  // The term a word of a text becomes: the lexicon's id for its stem when the classifier would
  // take it, else the stem; none for stop words.
  std::optional<std::string> term(std::string_view word) const {
    if (stop_.contains(lattice::unicode_lower(word))) return std::nullopt;
    auto key = lexicon_key(word);
    if (code_points(key) < 2 || lex_.excluded.contains(key)) return std::nullopt;
    auto it = lex_.entries.find(key);
    auto chosen = lattice::choose_canonical_token(word, key, it == lex_.entries.end() ? nullptr : &it->second);
    return chosen ? std::move(*chosen) : key;
  }

  template <class Out>
  void terms(std::string_view text, Out&& out) const {
    lattice::for_each_word(text, [&](std::string_view w) {
      if (auto t = term(w)) out(std::move(*t));
    });
  }

 private:
  const Lexicon& lex_;
  const std::set<std::string>& stop_;
};

// Distinct items in first-seen order, at most `limit`.
class OrderedSet {
 public:
  explicit OrderedSet(std::size_t limit) : limit_(limit) {}
  void add(std::string s) {
    if (items_.size() >= limit_ || !seen_.insert(s).second) return;
    items_.push_back(std::move(s));
  }
  std::vector<std::string> sorted() const {
    auto v = items_;
    std::ranges::sort(v);
    return v;
  }
  std::size_t size() const { return items_.size(); }

 private:
  std::size_t limit_;
  std::unordered_set<std::string> seen_;
  std::vector<std::string> items_;
};

struct CodeTree {
  std::vector<const Synset*> anchors, title, article, training;
};

// A code's trees: the hyponyms and topic-domain members of its anchors, level by level. A
// synset that anchors a code is never entered from another code's tree, so the finer code
// keeps its own vocabulary.
CodeTree grow_tree(const WordNet& wn, const std::vector<const Synset*>& anchors, const std::set<SynsetKey>& all_anchors) {
  CodeTree tree;
  struct Item {
    const Synset* s;
    std::size_t depth;
    bool hyponym;
  };
  std::deque<Item> queue;
  std::set<SynsetKey> visited;
  for (auto* a : anchors)
    if (visited.insert(key_of(*a)).second) {
      queue.push_back({a, 0, true});
      tree.anchors.push_back(a);
    }
  while (!queue.empty()) {
    auto [s, depth, hyponym] = queue.front();
    queue.pop_front();
    if (depth == 1 && hyponym)
      tree.title.push_back(s);
    else if (depth > 0)
      tree.article.push_back(s);
    if (depth <= kTrainingDepth && tree.training.size() < kMaxTrainingSynsets) tree.training.push_back(s);
    for (auto& p : s->pointers) {
      bool hypo = p.symbol == "~" || p.symbol == "~i";
      if (!hypo && p.symbol != "-c") continue;
      if (visited.size() >= kMaxTreeSynsets) break;
      const Synset* t = wn.synset(p.pos, p.target);
      if (!t || all_anchors.contains(key_of(*t)) || !visited.insert(key_of(*t)).second) continue;
      queue.push_back({t, depth + 1, hypo});
    }
  }
  return tree;
}

// Whether a noun synset is a kind of a given one (composer and physicist of "person"), by its
// hypernyms and instance hypernyms. The answer is kept per synset, as every code asks about the
// same few hundred kinds.
class KindOf {
 public:
  KindOf(const WordNet& wn, std::string_view lemma) : wn_(wn) {
    if (const auto* senses = wn.senses(lemma, Pos::Noun); senses && !senses->empty()) root_ = senses->front().offset;
  }
  bool operator()(const Synset& s) {
    if (s.pos != Pos::Noun || !root_) return false;
    if (s.offset == *root_) return true;
    if (auto it = memo_.find(s.offset); it != memo_.end()) return it->second;
    memo_[s.offset] = false;  // a cycle in the data answers no
    bool yes = false;
    for (auto& p : s.pointers)
      if (p.symbol == "@" || p.symbol == "@i")
        if (const Synset* up = wn_.synset(p.pos, p.target); up && (*this)(*up)) {
          yes = true;
          break;
        }
    return memo_[s.offset] = yes;
  }

 private:
  const WordNet& wn_;
  std::optional<std::uint32_t> root_;
  std::unordered_map<std::uint32_t, bool> memo_;
};

// A named person: an instance (not a kind) of a kind of person.
bool named_person(const Synset& s, KindOf& person) {
  return is_instance(s) && person(s);
}

// The names of the people a code's trees hold (Schubert, an instance of composer; Faraday, of
// chemist and physicist): title terms of the code beyond the cap, so a person votes for the field
// the person is known for as strongly as the field's own words. An almanac line names a composer
// once, beside a city and a country that are title and label terms of the country's history.
// Only a name the lexicon reads as that person ("Berry" is the fruit, "Potter" the craftsman,
// "Tesla" the unit), that no person outside the trees shares ("Shaw" is a clarinetist, a
// playwright, a humorist and a physician) and that running text does not use for many people
// (`common`: "Louis", "Lincoln", "Franklin" are met too often in the corpus). The pieces of a
// hyphenated name ("Rimsky-Korsakov") that the lexicon does not hold are its terms too. The
// people whose names became terms are added to `named` when it is given.
std::set<std::string> people_terms(const WordNet& wn, const CodeTree& tree, const std::set<std::string>& own_senses,
                                   const TermMapper& mapper, KindOf& person, KindOf& inhabitant,
                                   const std::function<bool(const std::string&)>& common,
                                   std::vector<const Synset*>* named = nullptr) {
  std::set<std::string> out;
  auto shared_outside = [&](const std::string& lemma) {
    const auto* senses = wn.senses(lemma, Pos::Noun);
    if (!senses) return false;
    return std::ranges::any_of(*senses, [&](const Sense& x) {
      const Synset* other = wn.synset(Pos::Noun, x.offset);
      return other && named_person(*other, person) && !own_senses.contains(synset_id(Pos::Noun, x.offset));
    });
  };
  // The kinds that bring a person into the trees, other than where the person lived: Socrates is
  // a philosopher and an Athenian, and votes for philosophy, not for the history of Greece.
  auto in_field = [&](const Pointer& p) {
    if (p.symbol == ";c") return own_senses.contains(synset_id(p.pos, p.target));
    const Synset* kind = p.symbol == "@i" ? wn.synset(p.pos, p.target) : nullptr;
    return kind && own_senses.contains(synset_id(kind->pos, kind->offset)) && !inhabitant(*kind);
  };
  for (auto* v : {&tree.title, &tree.article})
    for (const Synset* s : *v) {
      if (!named_person(*s, person) || !std::ranges::any_of(s->pointers, in_field)) continue;
      const auto id = synset_id(s->pos, s->offset);
      for (auto& l : s->lemmas) {
        auto lower = lattice::unicode_lower(l);
        if (lower.find('_') != std::string::npos || shared_outside(lower)) continue;
        std::vector<std::string> pieces;
        bool hyphenated = lower.find('-') != std::string::npos;
        if (hyphenated) {
          for (std::size_t from = 0; from <= lower.size();) {
            auto to = std::min(lower.find('-', from), lower.size());
            pieces.push_back(lower.substr(from, to - from));
            from = to + 1;
          }
        } else {
          pieces.push_back(lower);
        }
        for (auto& piece : pieces) {
          if (!single_word(piece) || common(piece)) continue;
          auto t = mapper.term(piece);
          if (!t) continue;
          bool read_as_person = *t == id;
          bool unread = hyphenated && !t->starts_with("wn:") && !t->starts_with("Q");
          if (!read_as_person && !unread) continue;
          out.insert(std::move(*t));
          if (named && (named->empty() || named->back() != s)) named->push_back(s);
        }
      }
    }
  return out;
}

// The scientists and inventors a code's trees name a kind of thing after ("Turing machine" of
// computing, "Geiger counter" of instruments, "Wheatstone bridge" of electrical engineering): such
// a person's name is a title term of that code too, and the words of the person's full name are
// its article terms, as they are of the field WordNet files the person under. Turing is only a
// mathematician there, and "Alan Mathison Turing died" went to mathematics on his surname and his
// given names. Only scientists and inventors, whose eponyms are their work: plants, dishes and
// animals are named after kings, saints and Bible people in their honour ("Joshua tree", "Caesar
// salad"), which made Joshua a word of botany and Caesar one of cookery. Only a kind (not a named
// thing: "Lincoln Memorial") named by a word that names nothing but people, that the lexicon reads
// as that person and running text does not use for many people (`common`), and only where one of
// the two definitions names the other: "Rhine wine" is the river's, "Harvey Wallbanger" is no
// physician's.
std::vector<const Synset*> eponymous_people(const WordNet& wn, const CodeTree& tree, const TermMapper& mapper,
                                            KindOf& person, KindOf& scientist, KindOf& inventor,
                                            const std::function<bool(const std::string&)>& common) {
  std::vector<const Synset*> out;
  std::set<SynsetKey> seen;
  for (auto* v : {&tree.anchors, &tree.title, &tree.article})
    for (const Synset* s : *v) {
      if (is_instance(*s) || person(*s)) continue;
      for (auto& l : s->lemmas) {
        const auto cut = l.find('_');
        if (cut == std::string::npos || cut == 0 || !std::isupper(static_cast<unsigned char>(l[0]))) continue;
        const auto name = lattice::unicode_lower(std::string_view(l).substr(0, cut));
        if (!single_word(name) || common(name)) continue;
        const auto* senses = wn.senses(name, Pos::Noun);
        const auto t = senses ? mapper.term(name) : std::nullopt;
        if (!t || !std::ranges::all_of(*senses, [&](const Sense& x) {
              const Synset* n = wn.synset(Pos::Noun, x.offset);
              return n && named_person(*n, person);
            }))
          continue;
        for (auto& x : *senses) {
          const Synset* who = wn.synset(Pos::Noun, x.offset);
          if (!who || *t != synset_id(Pos::Noun, x.offset)) continue;
          // The one the thing is named after: one of the two definitions names the other.
          if (!who->gloss.contains(lemma_text(l)) && !s->gloss.contains(std::string_view(l).substr(0, cut))) continue;
          if ((named_person(*who, scientist) || named_person(*who, inventor)) && seen.insert(key_of(*who)).second)
            out.push_back(who);
        }
      }
    }
  return out;
}

// The words of the full names of a code's people (the surname a title term by `people_terms`) are
// article terms of the code beyond the cap, as the words of every lemma within it are: a line
// names a person in full ("Oscar Fingal O'Flahertie Wills Wilde", "Maurice Ravel"), and the given
// names counted for the person's field only where the person lay among the first 500 senses of
// the trees. Wilde's birth, whose surname the lexicon reads as "wild", tied literature's one term
// with Dublin's port and fell to "000". The given names are weak terms: each counts one distinct
// hit, after the strong terms.
void add_full_names(const std::vector<const Synset*>& people, const TermMapper& mapper,
                    std::vector<std::string>& article_terms) {
  std::set<std::string> all(article_terms.begin(), article_terms.end());
  for (const Synset* p : people)
    for (auto& l : p->lemmas) mapper.terms(lemma_text(l), [&](std::string t) { all.insert(std::move(t)); });
  article_terms.assign(all.begin(), all.end());
}

// Calls `visit` with each synset below `from` through hyponym and instance links, at any depth
// and level by level, each once across calls sharing `seen`; a walk never enters an anchor of a
// code, and stops when `seen` holds a tree's bound.
template <class Visit>
void walk_below(const WordNet& wn, const Synset* from, const std::set<SynsetKey>& all_anchors, std::set<SynsetKey>& seen,
                Visit&& visit) {
  std::deque<const Synset*> queue{from};
  while (!queue.empty() && seen.size() < kMaxTreeSynsets) {
    const Synset* x = queue.front();
    queue.pop_front();
    for (auto& p : x->pointers) {
      if (p.symbol != "~" && p.symbol != "~i") continue;
      const Synset* t = wn.synset(p.pos, p.target);
      if (!t || all_anchors.contains(key_of(*t)) || !seen.insert(key_of(*t)).second) continue;
      visit(t);
      queue.push_back(t);
    }
  }
}

// The kinds of place a text names: a named place is an instance (not a kind) of a geographical
// area or a district (France, Missouri, Bulgaria, the Kalahari, Paris), not every instance WordNet
// files under location (a sign of the zodiac, the Mohorovicic discontinuity); a settlement is one
// of a town, a city, a village or a port, the place where something happened rather than what a
// text is about.
class PlaceKinds {
 public:
  explicit PlaceKinds(const WordNet& wn)
      : area_(wn, "geographical_area"), district_(wn, "district"), urban_(wn, "urban_area"), village_(wn, "village"),
        port_(wn, "port") {}
  bool named(const Synset& s) { return is_instance(s) && (area_(s) || district_(s)); }
  bool settlement(const Synset& s) { return is_instance(s) && (urban_(s) || village_(s) || port_(s)); }

 private:
  KindOf area_, district_, urban_, village_, port_;
};

// Adds the single-word names of `s` that the lexicon reads as `s` itself and that running text
// does not use for other things (`common`).
void add_names_read_as_itself(const Synset& s, const TermMapper& mapper,
                              const std::function<bool(const std::string&)>& common, std::set<std::string>& out) {
  const auto id = synset_id(s.pos, s.offset);
  for (auto& l : s.lemmas) {
    auto lower = lattice::unicode_lower(l);
    if (!single_word(lower) || common(lower)) continue;
    if (auto t = mapper.term(lower); t && *t == id) out.insert(std::move(*t));
  }
}

// The named places below a code's anchors at any depth (a tree never enters another code's
// anchor), other than settlements: title terms of the code beyond the cap, as people are. A
// country, state or region lies as deep as WordNet files it ("Bulgaria" is a Balkan country, a
// European country; "Panama" a Central American country), and below the first level it was one
// article term, so "In Bulgaria, the April Uprising takes place" found no strong term at all.
// Only a name the lexicon reads as that place and that running text does not use for other
// things (`common`: an everyday word of the corpus). A settlement is not taken: a city names
// where something happened rather than what a line is about, and every city of a country's
// provinces would enter the lists.
std::set<std::string> place_terms(const WordNet& wn, const std::vector<const Synset*>& anchors,
                                  const std::set<SynsetKey>& all_anchors, const TermMapper& mapper, PlaceKinds& kinds,
                                  const std::function<bool(const std::string&)>& common) {
  std::set<std::string> out;
  std::set<SynsetKey> seen;
  for (auto* a : anchors)
    walk_below(wn, a, all_anchors, seen, [&](const Synset* t) {
      if (kinds.named(*t) && !kinds.settlement(*t)) add_names_read_as_itself(*t, mapper, common, out);
    });
  return out;
}

// A word too short to be a lexicon key is left to its bare stem, so the classifier cannot tell
// its senses apart; where WordNet gives it more than one, it is an abbreviation of many things
// and no title term: "CO" is Colorado, cobalt, carbon monoxide and a commanding officer, "La"
// lanthanum, Louisiana and a note, "PA" Pennsylvania, protactinium, a pascal and a father, and
// "Ken Kesey born in La Junta, CO" voted twice for metallurgy. An abbreviation of one thing
// ("VT", "NY", "Fe") stays.
bool ambiguous_abbreviation(const WordNet& wn, const std::string& lower) {
  if (code_points(lexicon_key(lower)) >= kMinKeyLength) return false;
  std::size_t senses = 0;
  for (Pos pos : kAllPos)
    if (const auto* s = wn.senses(lower, pos)) senses += s->size();
  return senses > 1;
}

// Words whose stem is an irregular form of another word (WordNet's exception lists): the lexicon
// reads the stem as that word, so "boring" (drilling, a kind of production) shares its key "bore"
// with the past of "bear", and is read as "bear", which is also how "born" is read.
class IrregularReadings {
 public:
  explicit IrregularReadings(const Exceptions& exceptions) {
    for (auto& [form_pos, bases] : exceptions)
      if (single_word(form_pos.first))
        for (auto& base : bases)
          if (base != form_pos.first) bases_[lexicon_key(form_pos.first)].insert(base);
  }
  // Whether `lower` is read as `id` only because its stem is a form of another word whose sense
  // `id` is.
  bool read_as_another_word(const WordNet& wn, const std::string& id, const std::string& lower) const {
    const auto key = lexicon_key(lower);
    auto it = bases_.find(key);
    if (it == bases_.end()) return false;
    for (auto& base : it->second) {
      if (lexicon_key(base) == key) continue;
      for (Pos pos : kAllPos)
        if (const auto* senses = wn.senses(base, pos))
          for (auto& x : *senses)
            if (synset_id(pos, x.offset) == id) return true;
    }
    return false;
  }

 private:
  std::map<std::string, std::set<std::string>> bases_;  // key of a form -> the words it is a form of
};

// The synset and every synset it is a kind or an instance of.
std::set<SynsetKey> kinds_of(const WordNet& wn, const Synset* s) {
  std::deque<const Synset*> queue{s};
  std::set<SynsetKey> seen{key_of(*s)};
  while (!queue.empty()) {
    const Synset* x = queue.front();
    queue.pop_front();
    for (auto& p : x->pointers)
      if (p.symbol == "@" || p.symbol == "@i")
        if (const Synset* up = wn.synset(p.pos, p.target); up && seen.insert(key_of(*up)).second) queue.push_back(up);
  }
  return seen;
}

// The holiday of a day off: a day on which work is suspended by law or custom.
const Synset* day_off(const WordNet& wn) {
  const auto* senses = wn.senses("holiday", Pos::Noun);
  return senses && senses->size() >= 2 ? wn.synset(Pos::Noun, (*senses)[1].offset) : nullptr;
}

// The days a calendar keeps are known by their names: a feast or a fast is named in a text
// ("Candlemas", "Purim", "Erev Yom Kippur") rather than called a holy day, and the names lie
// below the first level of the tree that holds them. The days below every anchor that is a kind
// of holiday (a day on which work is suspended by law or custom), at any depth; a tree never
// enters another code's anchor.
std::vector<const Synset*> named_days(const WordNet& wn, const std::vector<const Synset*>& anchors,
                                      const std::set<SynsetKey>& all_anchors) {
  std::vector<const Synset*> days;
  const Synset* holiday = day_off(wn);
  if (!holiday) return days;
  std::set<SynsetKey> seen;
  for (auto* a : anchors) {
    auto above = kinds_of(wn, a);
    if (!above.contains(key_of(*holiday))) continue;
    // A day that is also a kind of a narrower anchor of another code is that code's: Christmas
    // is a legal holiday, but a holy day first.
    auto anothers = [&](const Synset* t) {
      return std::ranges::any_of(kinds_of(wn, t),
                                 [&](const SynsetKey& k) { return all_anchors.contains(k) && !above.contains(k); });
    };
    walk_below(wn, a, all_anchors, seen, [&](const Synset* t) {
      if (!anothers(t)) days.push_back(t);
    });
  }
  return days;
}

// The days a calendar names beside its holidays: WordNet files Mother's Day, Halloween, Arbor Day
// and St Patrick's Day not as holidays but as days assigned to an observance, the kind the holiday
// is one of, where no code's tree reaches them; "Mother's Day in Malawi" held no word of customs,
// and the country decided it. A code anchored on a kind of holiday whose own kind (a direct
// hypernym) no code anchors takes that kind and the named days below it (a headword written as a
// name, not a payday or a wedding day), at any depth; a walk never enters an anchor, so the
// holidays stay their codes' own. A narrower holiday lends nothing: the kind of a religious
// holiday is the holiday, anchored, and that of a movable feast is the feast day, itself a holiday
// (under it are the feasts of every faith, Rosh Hashanah and Eid beside Easter).
struct Observances {
  std::vector<const Synset*> kinds, days;
};

Observances observance_days(const WordNet& wn, const std::vector<const Synset*>& anchors,
                            const std::set<SynsetKey>& all_anchors) {
  Observances out;
  const Synset* holiday = day_off(wn);
  if (!holiday) return out;
  auto named = [](const Synset& s) {
    return !s.lemmas.empty() && s.lemmas.front().front() >= 'A' && s.lemmas.front().front() <= 'Z';
  };
  std::set<SynsetKey> seen;
  for (auto* a : anchors) {
    if (!kinds_of(wn, a).contains(key_of(*holiday))) continue;
    for (auto& p : a->pointers) {
      const Synset* kind = p.symbol == "@" ? wn.synset(p.pos, p.target) : nullptr;
      if (!kind || all_anchors.contains(key_of(*kind)) || kinds_of(wn, kind).contains(key_of(*holiday))) continue;
      if (seen.insert(key_of(*kind)).second) out.kinds.push_back(kind);
      walk_below(wn, kind, all_anchors, seen, [&](const Synset* t) {
        if (named(*t)) out.days.push_back(t);
      });
    }
  }
  return out;
}

// Named events (the battles of Waterloo and the Somme, the sieges of the Alamo and Vicksburg, a
// revolution or a war known by one word) are instances of an event kind, deep in the trees where
// only article terms are: a text names the event, and the event is the subject, so the names the
// trees hold are title terms beyond the cap. Only a name the lexicon reads as that event and the
// corpus meets rarely (`common`): "Vietnam" is the country before it is the war.
std::set<std::string> named_events(const CodeTree& tree, const TermMapper& mapper, KindOf& event,
                                   const std::function<bool(const std::string&)>& common) {
  std::set<std::string> out;
  for (auto* v : {&tree.title, &tree.article})
    for (const Synset* s : *v) {
      if (is_instance(*s) && event(*s))
        add_names_read_as_itself(*s, mapper, common, out);
    }
  return out;
}

// An event is told by its verb as often as by its noun: a monarch is crowned more often than
// named at a coronation, a people rises rather than holds an uprising. The verbs WordNet derives
// from a code's anchors that are events (acts and happenings: a coronation, a rebellion, a
// robbery, a baptism) are the code's title terms, where the lexicon reads the verb in that sense
// and the corpus meets its stem rarely (`common_stem`: "play", "build" and "fight" are told of
// anything): "crowned" is read as investing with regal power, and voted for numismatics through
// the crown coin before.
std::set<std::string> event_verbs(const WordNet& wn, const std::vector<const Synset*>& anchors, const TermMapper& mapper,
                                  KindOf& event, const std::set<std::string>& medium,
                                  const std::function<bool(const std::string&)>& common_stem) {
  std::set<std::string> out;
  std::set<SynsetKey> seen;
  for (const Synset* a : anchors) {
    if (!event(*a)) continue;
    for (auto& p : a->pointers) {
      const Synset* v = p.symbol == "+" && p.pos == Pos::Verb ? wn.synset(p.pos, p.target) : nullptr;
      if (!v || !seen.insert(key_of(*v)).second) continue;
      for (auto& l : v->lemmas) {
        auto lower = lattice::unicode_lower(l);
        if (!single_word(lower) || common_stem(lower)) continue;
        if (auto t = mapper.term(lower); t && *t == synset_id(v->pos, v->offset) && !medium.contains(*t))
          out.insert(std::move(*t));
      }
    }
  }
  return out;
}

// The kinds of person WordNet derives from a code's anchors, the ones who practise the field (the
// astronomer of astronomy, the criminologist of criminology, the organist of the organ, the
// obstetrician of obstetrics): a text names the person as often as the field, and the kind lies
// outside the anchor's tree or deep in it, where only article terms are. Title terms of the code
// beyond the cap, as people are, where the lexicon reads the word as that kind, no word the corpus
// meets often is read so (`common_reading`: the rare "nipper" is read as the kind "child" is, so
// every text about children would vote for the psychology of the young), and no other code holds
// the kind as its own (`claimed`).
std::set<std::string> derived_agents(const WordNet& wn, const std::vector<const Synset*>& anchors, const std::string& code,
                                     const TermMapper& mapper, KindOf& person, const std::set<std::string>& medium,
                                     const std::map<std::string, std::set<std::string>>& claimed,
                                     const std::function<bool(const std::string&)>& common_reading) {
  std::set<std::string> out;
  std::set<SynsetKey> seen;
  for (const Synset* a : anchors)
    for (auto& p : a->pointers) {
      const Synset* k = p.symbol == "+" && p.pos == Pos::Noun ? wn.synset(p.pos, p.target) : nullptr;
      if (!k || is_instance(*k) || !person(*k) || !seen.insert(key_of(*k)).second) continue;
      const auto id = synset_id(k->pos, k->offset);
      if (common_reading(id)) continue;
      if (auto it = claimed.find(id); it != claimed.end() && !it->second.contains(code)) continue;
      for (auto& l : k->lemmas) {
        auto lower = lattice::unicode_lower(l);
        if (!single_word(lower)) continue;
        if (auto t = mapper.term(lower); t && *t == id && !medium.contains(*t)) out.insert(std::move(*t));
      }
    }
  return out;
}

// The senses each code holds as its own: its anchors and their direct hyponyms, the synsets its
// title terms come from.
std::map<std::string, std::set<std::string>> claimed_senses(const WordNet& wn,
                                                            const std::map<std::string, std::vector<const Synset*>>& anchors,
                                                            const std::set<SynsetKey>& all_anchors) {
  std::map<std::string, std::set<std::string>> claimed;  // sense -> codes
  for (auto& [code, list] : anchors)
    for (auto* a : list) {
      claimed[synset_id(a->pos, a->offset)].insert(code);
      for (auto& p : a->pointers)
        if (p.symbol == "~" || p.symbol == "~i")
          if (const Synset* t = wn.synset(p.pos, p.target); t && !all_anchors.contains(key_of(*t)))
            claimed[synset_id(t->pos, t->offset)].insert(code);
    }
  return claimed;
}

// How running text reads the words of labels and aliases, weighed against the codes' trees. A
// label or alias term is the strongest evidence and an alias answer is not checked again, so a
// word met often in running text must be read there in the sense its code means. Two readings
// show that it is not:
// - a name (an instance: a country, a city, a person) whose reading only the trees of other main
//   classes hold: "India" is geography's country, and every Indian text voted for the religions
//   of India (294);
// - a reading no tree holds, neither derived from nor above a sense of the code, of a word whose
//   stem the code's tree holds only through another word: sign languages hold "signing", and
//   every sign, signature and signed treaty voted for them; "designate" is no interior design.
// Everything else stays, since for most label words the lexicon's reading is a sense next to the
// code's own ("language" the communication, the code's the speech) or lies in a sibling code's
// tree ("computer", the machine, is in 004's tree, and names programming too; "Europe", the
// continent, is in 914's and names Europe's history). Taking out every word whose reading lies
// outside its code's lineage lost package descriptions and textbook sentences.
class LabelReadings {
 public:
  LabelReadings(const WordNet& wn, const Exceptions& exceptions, const std::map<std::string, CodeTree>& trees)
      : wn_(wn), exceptions_(exceptions) {
    for (auto& [code, tree] : trees) {
      auto main = lattice::fdc_code::main_class(code);
      auto& own = senses_[code];
      for (auto* v : {&tree.anchors, &tree.title, &tree.article})
        for (auto* s : *v) {
          own.insert(key_of(*s));
          classes_[key_of(*s)].insert(main);
        }
    }
    for (auto& [lemma_pos, senses] : wn.index())
      if (single_word(lemma_pos.first)) lemmas_of_key_[lexicon_key(lemma_pos.first)].push_back(lemma_pos);
  }

  // Whether some code's tree holds the sense `token` stands for, or a sense it is derived from.
  bool held_anywhere(const std::string& token) const {
    const Synset* reading = synset_of(token);
    if (!reading || classes_.contains(key_of(*reading))) return true;
    return related(*reading, {"+", "\\"}, [&](const SynsetKey& k) { return classes_.contains(k); });
  }

  // Whether `word` (lower case), whose term is `token`, names `code`.
  bool names(const std::string& token, const std::string& word, const std::string& code) const {
    const Synset* reading = synset_of(token);
    auto tree = senses_.find(code);
    if (!reading || tree == senses_.end()) return true;
    auto main = lattice::fdc_code::main_class(code);
    auto held = classes_.find(key_of(*reading));
    if (held != classes_.end() && held->second.contains(main)) return true;
    if (related(*reading, {"+", "\\"}, [&](const SynsetKey& k) { return held_by(k, main); })) return true;
    if (held != classes_.end())
      return !related(*reading, {"@i"}, [](const SynsetKey&) { return true; });
    if (related(*reading, {"~", "~i"}, [&](const SynsetKey& k) { return tree->second.contains(k); })) return true;
    bool own_word = false, other_word = false;
    auto bases = base_forms(word);
    if (auto it = lemmas_of_key_.find(lexicon_key(word)); it != lemmas_of_key_.end())
      for (auto& [lemma, pos] : it->second)
        for (auto& x : *wn_.senses(lemma, pos))
          if (tree->second.contains({pos, x.offset})) (bases.contains(lemma) ? own_word : other_word) = true;
    return own_word || !other_word;
  }

 private:
  const Synset* synset_of(const std::string& token) const { return synset_of_term(wn_, token); }
  bool held_by(const SynsetKey& k, const std::string& main) const {
    auto it = classes_.find(k);
    return it != classes_.end() && it->second.contains(main);
  }
  template <class Pred>
  static bool related(const Synset& s, std::initializer_list<std::string_view> symbols, Pred&& pred) {
    return std::ranges::any_of(s.pointers, [&](const Pointer& p) {
      return std::ranges::find(symbols, p.symbol) != symbols.end() && pred(SynsetKey{p.pos, p.target});
    });
  }
  // The lemmas a label word can be a form of: itself, its listed exception bases, and what the
  // regular endings leave ("signs" is "sign", not "signing").
  std::set<std::string> base_forms(const std::string& w) const {
    std::set<std::string> out{w};
    for (Pos pos : kAllPos)
      if (auto it = exceptions_.find({w, pos}); it != exceptions_.end()) out.insert(it->second.begin(), it->second.end());
    struct Ending {
      std::string_view end, base;
    };
    static constexpr Ending kEndings[] = {{"s", ""},   {"ses", "s"}, {"xes", "x"}, {"zes", "z"}, {"ches", "ch"},
                                          {"shes", "sh"}, {"men", "man"}, {"ies", "y"}, {"es", "e"}, {"es", ""},
                                          {"ed", "e"},  {"ed", ""},   {"ing", "e"}, {"ing", ""}, {"er", ""},
                                          {"er", "e"},  {"est", ""},  {"est", "e"}};
    for (auto& e : kEndings)
      if (w.size() > e.end.size() + 1 && w.ends_with(e.end))
        out.insert(w.substr(0, w.size() - e.end.size()) + std::string(e.base));
    return out;
  }

  const WordNet& wn_;
  const Exceptions& exceptions_;
  std::map<std::string, std::set<SynsetKey>> senses_;    // code -> the senses of its trees
  std::map<SynsetKey, std::set<std::string>> classes_;   // sense -> main classes whose trees hold it
  std::map<std::string, std::vector<std::pair<std::string, Pos>>> lemmas_of_key_;
};

struct CodeData {
  std::string code, label;
  std::vector<std::string> label_terms, alias_terms, title_terms, article_terms;
  std::vector<std::string> training_texts;
};

std::expected<std::vector<CodeData>, std::string> build_codes(const Inputs& in, const Lexicon& lex,
                                                              std::vector<std::string>& report) {
  const auto& hw = in.hand;
  std::map<std::string, std::vector<const Synset*>> anchors;
  std::set<SynsetKey> all_anchors;
  for (auto& a : hw.anchors) {
    auto pos = pos_from_letter(std::string_view(&a.pos, 1));
    const auto* senses = pos ? in.wordnet.senses(a.lemma, *pos) : nullptr;
    if (!senses || a.sense > senses->size())
      return std::unexpected(fmt::format("anchor {} {} {} of code {} is not a WordNet sense", a.lemma, a.pos, a.sense, a.code));
    const Synset* s = in.wordnet.synset(*pos, (*senses)[a.sense - 1].offset);
    anchors[a.code].push_back(s);
    all_anchors.insert(key_of(*s));
  }

  TermMapper mapper(lex, hw.stop);
  KindOf person(in.wordnet, "person"), inhabitant(in.wordnet, "inhabitant"), event(in.wordnet, "event");
  KindOf scientist(in.wordnet, "scientist"), inventor(in.wordnet, "inventor");
  // Words of the medium (software, package, data, ...): never label, alias or title terms, in
  // article lists only of the computing codes, and left out of the model's training texts.
  std::set<std::string> medium;
  for (auto& w : hw.medium) mapper.terms(w, [&](std::string t) { medium.insert(std::move(t)); });
  auto without_medium = [&](std::string_view text) {
    std::string out;
    lattice::for_each_word(text, [&](std::string_view w) {
      if (auto t = mapper.term(w); t && medium.contains(*t)) return;
      if (!out.empty()) out += ' ';
      out += w;
    });
    return out;
  };
  auto everyday = [&](const std::string& lower) {
    auto it = in.brown.find(lower);
    return it != in.brown.end() && it->second.total > kEverydayCount;
  };
  std::map<std::string, std::uint64_t> stem_uses;
  for (auto& [w, c] : in.brown) stem_uses[lexicon_key(w)] += c.total;
  auto common_stem = [&](const std::string& lower) {
    auto it = stem_uses.find(lexicon_key(lower));
    return it != stem_uses.end() && it->second > kCommonStemCount;
  };
  // A verb is measured by its stem, every form counted ("sayings" is "say"); any other word by
  // itself, as its stem also gathers words of other meaning ("personality" shares "personal"'s
  // stem, and is psychology's word).
  auto in_every_text = [&](const std::string& token, const std::string& lower) {
    if (token.ends_with("-v")) {
      auto it = stem_uses.find(lexicon_key(lower));
      return it != stem_uses.end() && it->second > kEveryTextCount;
    }
    auto it = in.brown.find(lower);
    return it != in.brown.end() && it->second.total > kEveryTextCount;
  };
  // The lexicon's senses that everyday words are read as. A rare word of a code's tree that the
  // lexicon reads in another part of speech, as a sense an everyday word of another stem is also
  // read as ("diminutive", grammar's noun, read as the adjective "tiny" shares), is no title term:
  // it made the everyday word vote for the code ("tiny animals" for language).
  std::map<std::string, std::vector<std::string>> common_readers;  // sense -> everyday keys read as it
  for (auto& [key, id] : lex.entries)
    if (auto it = stem_uses.find(key); it != stem_uses.end() && it->second > kEverydayCount)
      common_readers[id].push_back(key);
  auto read_for_another_word = [&](const std::string& id, const std::string& lower) {
    auto it = common_readers.find(id);
    if (it == common_readers.end()) return false;
    auto own = lexicon_key(lower);
    return std::ranges::find(it->second, own) == it->second.end();
  };
  // The senses the lexicon gives to words whose stem the corpus meets often.
  std::set<std::string> common_readings;
  for (auto& [key, id] : lex.entries)
    if (auto it = stem_uses.find(key); it != stem_uses.end() && it->second > kCommonStemCount) common_readings.insert(id);
  auto read_as_common = [&](const std::string& id) { return common_readings.contains(id); };
  auto sense_number = [&](std::string_view lemma, const Synset* s) -> std::uint32_t {
    if (const auto* senses = in.wordnet.senses(lemma, s->pos))
      for (auto& x : *senses)
        if (x.offset == s->offset) return x.number;
    return 1;
  };
  const auto claimed = claimed_senses(in.wordnet, anchors, all_anchors);
  std::map<std::string, CodeTree> trees;
  for (auto& [code, label] : hw.frame) trees.emplace(code, grow_tree(in.wordnet, anchors[code], all_anchors));
  LabelReadings label_readings(in.wordnet, in.exceptions, trees);
  auto read_otherwise = [&](const std::string& token, const std::string& lower, const std::string& code) {
    auto it = in.brown.find(lower);
    return it != in.brown.end() && it->second.total > kOwnReadingCount && !label_readings.names(token, lower, code);
  };
  // A rare label or alias word can share its reading with an everyday word of another stem, and
  // where no tree holds that reading (nor a sense it is derived from) the everyday word is all
  // running text brings to it: "indoor" of indoor games is read as the adverb "inside, indoors",
  // so every text that went inside voted for indoor games; "media" of journalism is read as a
  // medium of storage or communication, which "medium" is read as too. A reading that a tree
  // holds stays ("railway", read as the railway company that "railroad" is too, names railway
  // engineering), as the title lists keep such words where their code holds the sense.
  auto read_as_everyday_word_only = [&](const std::string& token, const std::string& lower) {
    return token.starts_with("wn:") && read_for_another_word(token, lower) && !label_readings.held_anywhere(token);
  };
  PlaceKinds places(in.wordnet);
  const IrregularReadings irregular(in.exceptions);
  std::vector<CodeData> codes;
  std::size_t label_total = 0, alias_total = 0, title_total = 0, article_total = 0, training_total = 0;
  for (auto& [code, label] : hw.frame) {
    CodeData d{code, label, {}, {}, {}, {}, {}};
    const CodeTree& tree = trees.at(code);

    OrderedSet label_terms(SIZE_MAX), alias_terms(SIZE_MAX), title_terms(kMaxTitleTerms), article_terms(kMaxArticleTerms);
    auto topical = [&](OrderedSet& list) {
      return [&](std::string t) {
        if (!medium.contains(t)) list.add(std::move(t));
      };
    };
    // A label or alias term is the strongest evidence and an alias answer is not checked again,
    // so a word of nearly every text is neither: "sayings" is read as "say", and every narrative
    // that said something voted for quotations; "thinking" as "think"; "first" (of the First
    // World War) sent every first flight, first broadcast and first day of a feast to the war,
    // "home" every text that went home to home economics, "American" every American to its
    // literature, "States" (the nations) every state to altered states of mind.
    auto named_by = [&](OrderedSet& list) {
      return [&](std::string_view w) {
        auto t = mapper.term(w);
        if (!t || medium.contains(*t) || (t->starts_with("wn:") && in_every_text(*t, lattice::unicode_lower(w)))) return;
        if (read_otherwise(*t, lattice::unicode_lower(w), code)) return;
        if (read_as_everyday_word_only(*t, lattice::unicode_lower(w))) return;
        list.add(std::move(*t));
      };
    };
    lattice::for_each_word(label, named_by(label_terms));
    // A label made only of such words keeps them: every code needs a label term.
    if (label_terms.size() == 0) mapper.terms(label, topical(label_terms));
    if (label_terms.size() == 0) mapper.terms(label, [&](std::string t) { label_terms.add(std::move(t)); });
    auto alias_it = hw.aliases.find(code);
    if (alias_it != hw.aliases.end())
      for (auto& alias : alias_it->second) lattice::for_each_word(alias, named_by(alias_terms));
    std::set<std::string> own_senses;
    for (auto* v : {&tree.anchors, &tree.title, &tree.article})
      for (auto* x : *v) own_senses.insert(synset_id(x->pos, x->offset));
    auto single_lemmas = [&](const Synset* s) {
      for (auto& l : s->lemmas) {
        auto lower = lattice::unicode_lower(l);
        if (!single_word(lower) || (everyday(lower) && sense_number(lower, s) > 1)) continue;
        if (ambiguous_abbreviation(in.wordnet, lower)) continue;
        auto t = mapper.term(lower);
        // Not even in its own sense: "day" is chronology's, and every feast day, every verse
        // that passed a day and every almanac line voted for the calendar.
        if (!t || (t->starts_with("wn:") && in_every_text(*t, lower))) continue;
        if (t->starts_with("wn:") && !own_senses.contains(*t) &&
            (common_stem(lower) || (t->back() != pos_letter(s->pos) && read_for_another_word(*t, lower))))
          continue;
        // A person's name only where the lexicon reads it as that person: "Shaw" of the
        // playwright is read as the clarinetist, and sent every line signed "G. B. Shaw" to drama.
        if (named_person(*s, person) && *t != synset_id(s->pos, s->offset)) continue;
        // Nor a rare word read as a sense another code holds as its own: "nun" (the letter of
        // writing systems) is read as the religious, whose code is the clergy's; "Lucifer" (the
        // morning star of astronomy) as Satan.
        if (t->starts_with("wn:") && !own_senses.contains(*t))
          if (auto it = claimed.find(*t); it != claimed.end() && !it->second.contains(code)) continue;
        // Nor a word read as another word's sense through an irregular form: "boring", drilling,
        // made every "born" of an almanac line vote for production.
        if (t->starts_with("wn:") && !own_senses.contains(*t) && irregular.read_as_another_word(in.wordnet, *t, lower))
          continue;
        mapper.terms(lower, topical(title_terms));
      }
    };
    for (auto* s : tree.anchors) single_lemmas(s);
    for (auto* s : tree.title) single_lemmas(s);
    std::vector<const Synset*> field_people;
    auto people = people_terms(in.wordnet, tree, own_senses, mapper, person, inhabitant, everyday, &field_people);
    // The kinds of person derived from the anchors count beyond the cap too.
    const auto agents = derived_agents(in.wordnet, tree.anchors, code, mapper, person, medium, claimed, read_as_common);
    people.insert(agents.begin(), agents.end());
    const auto eponymous = eponymous_people(in.wordnet, tree, mapper, person, scientist, inventor, everyday);
    for (auto* who : eponymous) people.insert(synset_id(who->pos, who->offset));
    // Events named or told by their verb count beyond the cap, as people do.
    for (auto& found : {named_events(tree, mapper, event, everyday),
                        event_verbs(in.wordnet, tree.anchors, mapper, event, medium, common_stem)})
      people.insert(found.begin(), found.end());
    auto named_places = place_terms(in.wordnet, tree.anchors, all_anchors, mapper, places, everyday);
    // A day's name of several words ("Yom Kippur", "Rosh Hashanah") is known by its word that
    // names nothing else: one the lexicon has no key for, which no text uses in another sense.
    auto days = named_days(in.wordnet, tree.anchors, all_anchors);
    const auto observed = observance_days(in.wordnet, tree.anchors, all_anchors);
    days.insert(days.end(), observed.days.begin(), observed.days.end());
    for (auto* s : days) {
      single_lemmas(s);
      for (auto& l : s->lemmas)
        if (l.find('_') != std::string::npos)
          lattice::for_each_word(lemma_text(l), [&](std::string_view w) {
            auto key = lexicon_key(w);
            if (!key_fits(key) || lex.entries.contains(key) || lex.excluded.contains(key) ||
                std::ranges::none_of(key, [](char c) { return c >= 'a' && c <= 'z'; }))
              return;
            if (auto t = mapper.term(w)) title_terms.add(std::move(*t));
          });
    }
    auto all_lemma_words = [&](const Synset* s) {
      for (auto& l : s->lemmas) mapper.terms(lemma_text(l), [&](std::string t) { article_terms.add(std::move(t)); });
    };
    for (auto* s : tree.anchors) mapper.terms(definition(s->gloss), [&](std::string t) { article_terms.add(std::move(t)); });
    for (auto* s : tree.anchors) all_lemma_words(s);
    for (auto* s : tree.title) all_lemma_words(s);
    for (auto* s : tree.article) all_lemma_words(s);
    // An alias is the code's own word: it also counts as a title and an article term, so a text
    // naming it matches the code in as many lists as a word of the code's trees would.
    for (auto& t : alias_terms.sorted()) {
      title_terms.add(t);
      article_terms.add(t);
    }

    d.label_terms = label_terms.sorted();
    d.alias_terms = alias_terms.sorted();
    d.title_terms = title_terms.sorted();
    {
      std::set<std::string> title(d.title_terms.begin(), d.title_terms.end());
      title.insert(people.begin(), people.end());
      title.insert(named_places.begin(), named_places.end());
      d.title_terms.assign(title.begin(), title.end());
    }
    d.article_terms = article_terms.sorted();
    field_people.insert(field_people.end(), eponymous.begin(), eponymous.end());
    add_full_names(field_people, mapper, d.article_terms);
    // Outside computing the medium's words stay out of the article lists too: every description
    // of a program mentions them, and as article terms they still counted one distinct hit each,
    // which decided the many ties between a topic code and a code with a large article list.
    if (lattice::fdc_code::main_class(code) != "000")
      std::erase_if(d.article_terms, [&](const std::string& t) { return medium.contains(t); });
    if (d.label_terms.empty()) return std::unexpected(fmt::format("code {}: its label gives no term", code));

    d.training_texts.push_back(without_medium(label));
    if (alias_it != hw.aliases.end())
      for (auto& alias : alias_it->second) d.training_texts.push_back(without_medium(alias));
    if (auto it = hw.descriptions.find(code); it != hw.descriptions.end())
      d.training_texts.push_back(without_medium(it->second));
    // The kind of observance and its named days train the ranker too: a name of several everyday
    // words ("Mother's Day", "Flag Day") gives no term the matcher can count, but its pair of
    // words is a feature of the ranker.
    std::vector<const Synset*> training = tree.training;
    for (auto* list : {&observed.kinds, &observed.days})
      for (auto* s : *list)
        if (training.size() < kMaxTrainingSynsets && std::ranges::find(training, s) == training.end()) training.push_back(s);
    for (auto* s : training) {
      std::string text;
      for (auto& l : s->lemmas) text += lemma_text(l) + ", ";
      text += s->gloss;
      d.training_texts.push_back(without_medium(text));
    }
    label_total += d.label_terms.size();
    alias_total += d.alias_terms.size();
    title_total += d.title_terms.size();
    article_total += d.article_terms.size();
    training_total += d.training_texts.size();
    codes.push_back(std::move(d));
  }
  // A main class also counts the aliases of every code under it as its own aliases and title
  // terms: a text that names two subjects of one class ("Bible" and "prayer", "gene" and "DNA")
  // gathers its votes at the class instead of splitting them between two sections, and the class
  // answer, being alias-supported, is not overridden by the ranker.
  std::map<std::string, std::set<std::string>> class_aliases;
  for (auto& d : codes)
    if (auto m = lattice::fdc_code::main_class(d.code); m != d.code)
      class_aliases[m].insert(d.alias_terms.begin(), d.alias_terms.end());
  for (auto& d : codes) {
    auto it = class_aliases.find(d.code);
    if (it == class_aliases.end()) continue;
    std::set<std::string> title(d.title_terms.begin(), d.title_terms.end());
    title.insert(it->second.begin(), it->second.end());
    title_total += title.size() - d.title_terms.size();
    d.title_terms.assign(title.begin(), title.end());
    std::set<std::string> alias(d.alias_terms.begin(), d.alias_terms.end());
    alias.insert(it->second.begin(), it->second.end());
    alias_total += alias.size() - d.alias_terms.size();
    d.alias_terms.assign(alias.begin(), alias.end());
  }
  report.push_back(fmt::format("signatures: {} codes; terms label {} alias {} title {} article {}; {} training texts",
                               codes.size(), label_total, alias_total, title_total, article_total, training_total));
  return codes;
}

// ---- semantic model ---------------------------------------------------------------------------

struct Model {
  std::string bytes;
  std::vector<std::int64_t> norms;
  std::uint64_t entries = 0, texts = 0;
};

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A code with few training texts (a label and a description, no WordNet tree) has few slots and a
// small norm, so the one or two words of its description outweigh whole trees of other codes:
// "United States" in the description of American literature sent every almanac line of the
// United States to literature. No norm is below half the median norm. (The weights of such a
// code are drawn toward the average already, see `slot_weight`; a floor of 70% on top of that
// made the smallest codes too faint to name a text their words decide.)
void floor_norms(std::vector<std::int64_t>& norms) {
  if (norms.empty()) return;
  auto sorted = norms;
  std::ranges::sort(sorted);
  const std::int64_t floor = sorted[sorted.size() / 2] * 50 / 100;
  for (auto& n : norms) n = std::max(n, floor);
}

Model train_model(const std::vector<CodeData>& codes) {
  const std::size_t C = codes.size();
  std::vector<std::vector<std::uint32_t>> in_code(C, std::vector<std::uint32_t>(kFeatureCount, 0));
  std::vector<std::uint64_t> in_all(kFeatureCount, 0), code_texts(C, 0);
  std::uint64_t all_texts = 0;
  for (std::size_t c = 0; c < C; ++c)
    for (auto& text : codes[c].training_texts) {
      for (auto slot : lattice::semantic_features(text, kFeatureCount)) {
        ++in_code[c][slot];
        ++in_all[slot];
      }
      ++code_texts[c];
      ++all_texts;
    }

  std::vector<std::uint32_t> offsets{0};
  std::vector<std::uint16_t> index;
  std::vector<std::uint8_t> weights;
  std::vector<double> square_sums(C, 0.0);
  std::vector<std::pair<std::uint8_t, std::uint16_t>> row;
  for (std::uint64_t f = 0; f < kFeatureCount; ++f) {
    row.clear();
    for (std::size_t c = 0; c < C; ++c)
      if (auto w = slot_weight(in_code[c][f], code_texts[c], in_all[f], all_texts))
        row.emplace_back(w, static_cast<std::uint16_t>(c));
    // Strongest codes first, the earlier code on equal weights; then kept in code order.
    std::ranges::sort(row, [](auto& a, auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    if (row.size() > kCodesPerSlot) row.resize(kCodesPerSlot);
    std::ranges::sort(row, [](auto& a, auto& b) { return a.second < b.second; });
    for (auto [w, c] : row) {
      index.push_back(c);
      weights.push_back(w);
      square_sums[c] += static_cast<double>(w) * w;
    }
    offsets.push_back(static_cast<std::uint32_t>(index.size()));
  }

  Model m;
  m.entries = index.size();
  m.texts = all_texts;
  for (double s : square_sums) m.norms.push_back(std::max<std::int64_t>(1, std::llround(std::sqrt(s))));
  floor_norms(m.norms);
  auto& b = m.bytes;
  b.reserve(24 + 4 * kFeatureCount + 3 * m.entries);
  b.append("FDCSMR1", 7);
  b += '\0';
  put_u32(b, static_cast<std::uint32_t>(kFeatureCount));
  put_u32(b, static_cast<std::uint32_t>(C));
  put_u32(b, static_cast<std::uint32_t>(m.entries));
  for (auto o : offsets) put_u32(b, o);
  for (auto c : index) {
    b += static_cast<char>(c & 0xFF);
    b += static_cast<char>(c >> 8);
  }
  for (auto w : weights) b += static_cast<char>(w);
  return m;
}

// ---- word classes -----------------------------------------------------------------------------

std::pair<std::vector<std::string>, std::vector<std::string>> word_classes(const std::map<std::string, WordCounts>& brown) {
  // A word joins a list when that class is at least 40% of its uses; the tagger calls every word
  // ending in "ly" OTHER, so such nouns and verbs are listed however rare they are.
  auto pick = [&](auto count_of, std::size_t limit) {
    std::vector<std::pair<std::uint64_t, std::string>> ranked;
    std::set<std::string> chosen;
    for (auto& [w, c] : brown) {
      auto n = count_of(c);
      if (w.size() < 2 || n * 5 < c.total * 2) continue;
      if (w.ends_with("ly") && n >= 2) chosen.insert(w);
      else if (n >= 3) ranked.emplace_back(n, w);
    }
    std::ranges::sort(ranked, [](auto& a, auto& b) { return a.first != b.first ? a.first > b.first : a.second < b.second; });
    for (std::size_t i = 0; i < ranked.size() && i < limit; ++i) chosen.insert(ranked[i].second);
    return std::vector<std::string>(chosen.begin(), chosen.end());
  };
  return {pick([](const WordCounts& c) { return c.noun; }, kNounWords),
          pick([](const WordCounts& c) { return c.verb; }, kVerbWords)};
}

// The tagger calls every word holding an apostrophe OTHER, so such a word was never a noun of a
// text: a possessive ("the pope's court", "Goethe's Faust") did not count, nor did the names
// WordNet writes with an apostrophe, title terms no text could match ("B'Av" of Tisha b'Av,
// "O'Neill", "O'Casey"). The possessive forms the corpus tags as a noun's in at least 40% of their
// uses (not "one's", a pronoun's) and the words of WordNet's nouns that hold an apostrophe join
// the nouns however rare they are, as the table's "ly" nouns do.
void add_apostrophe_nouns(std::vector<std::string>& nouns, const std::map<std::string, WordCounts>& possessives,
                          const WordNet& wn) {
  std::set<std::string> all(nouns.begin(), nouns.end());
  for (auto& [form, c] : possessives)
    if ((c.noun + c.proper) * 5 >= c.total * 2) all.insert(form);
  for (auto& [lemma_pos, senses] : wn.index())
    if (lemma_pos.second == Pos::Noun && lemma_pos.first.find('\'') != std::string::npos)
      lattice::for_each_word(lemma_text(lemma_pos.first), [&](std::string_view w) {
        if (w.find('\'') != std::string_view::npos) all.insert(lattice::unicode_lower(w));
      });
  nouns.assign(all.begin(), all.end());
}

// A text names a person in the possessive as often as not ("the comedian's show", "Constantine's
// army"), and the corpus meets few people's possessives. The possessive of every word that is a
// label, alias or title term of a code and that the lexicon reads as a person (a kind or a named
// one) is a noun too.
void add_people_possessives(std::vector<std::string>& nouns, const WordNet& wn, const Lexicon& lex,
                            const std::set<std::string>& stop, const std::vector<CodeData>& codes) {
  std::set<std::string> strong;
  for (auto& d : codes)
    for (auto* list : {&d.label_terms, &d.alias_terms, &d.title_terms}) strong.insert(list->begin(), list->end());
  TermMapper mapper(lex, stop);
  KindOf person(wn, "person");
  std::set<std::string> all(nouns.begin(), nouns.end());
  for (auto& [lemma_pos, senses] : wn.index()) {
    const auto& lemma = lemma_pos.first;
    if (lemma_pos.second != Pos::Noun || !single_word(lemma) || lemma.find('\'') != std::string::npos) continue;
    auto t = mapper.term(lemma);
    if (!t || !strong.contains(*t)) continue;
    const Synset* reading = synset_of_term(wn, *t);
    if (reading && reading->pos == Pos::Noun && person(*reading)) all.insert(lattice::unicode_lower(lemma) + "'s");
  }
  nouns.assign(all.begin(), all.end());
}

}  // namespace

std::string lexicon_key(std::string_view word) {
  return lattice::Stemmer::stem(lattice::unicode_lower(lattice::TextNormalizer::normalize(word)));
}

std::uint8_t slot_weight(std::uint64_t in_code, std::uint64_t code_texts, std::uint64_t in_all, std::uint64_t all_texts) {
  if (in_code < kMinTexts || code_texts == 0 || in_all == 0) return 0;
  // The code's share is drawn toward the share of all texts: a code of three texts (a label, an
  // alias, a description) that holds a word once had a share of a third, five hundred times the
  // share of a code of 1,500 senses that holds it once, and the few words of the smallest codes
  // decided short texts on the ranker's vote.
  const double average = static_cast<double>(in_all) / static_cast<double>(all_texts);
  double ratio = ((static_cast<double>(in_code) + kPriorTexts * average) /
                  (static_cast<double>(code_texts) + kPriorTexts)) /
                 average;
  double w = std::round(kWeightScale * std::log2(ratio));
  return static_cast<std::uint8_t>(std::clamp(w, 1.0, 255.0));
}

bool better_candidate(const LexiconCandidate& a, const LexiconCandidate& b) {
  if (a.word_uses != b.word_uses) return a.word_uses > b.word_uses;
  if (a.name != b.name) return a.name;
  if (a.tag_count != b.tag_count) return a.tag_count > b.tag_count;
  if (a.pos != b.pos) return a.pos < b.pos;
  if (a.sense != b.sense) return a.sense < b.sense;
  return a.offset < b.offset;
}

std::expected<Output, std::string> generate(const Inputs& in) {
  Output out;
  Lexicon lex = build_lexicon(in, out.report);
  auto codes = build_codes(in, lex, out.report);
  if (!codes) return std::unexpected(codes.error());
  std::ranges::sort(*codes, [](auto& a, auto& b) { return a.code < b.code; });

  {  // CanonicalizationLexicon; every document is written compact with its keys in byte order.
    std::string s = "{\"entries\":{";
    bool first = true;
    for (auto& [k, v] : lex.entries) {
      if (!first) s += ',';
      first = false;
      put(s, k);
      s += ':';
      put(s, v);
    }
    s += "},\"language\":\"en\",\"version\":";
    put(s, kLexiconVersion);
    s += '}';
    out.files["CanonicalizationLexicon.json"] = std::move(s);
  }
  {  // FdcFrame
    std::string s = "{\"codes\":[";
    for (std::size_t i = 0; i < codes->size(); ++i) {
      s += i ? ",{\"code\":" : "{\"code\":";
      put(s, (*codes)[i].code);
      s += ",\"label\":";
      put(s, (*codes)[i].label);
      s += '}';
    }
    s += "],\"frame_version\":";
    put(s, kFrameVersion);
    s += '}';
    out.files["FdcFrame.json"] = std::move(s);
  }
  {  // SignaturesFile
    std::string s = "{\"codes\":[";
    for (std::size_t i = 0; i < codes->size(); ++i) {
      auto& d = (*codes)[i];
      s += i ? ",{\"alias_terms\":" : "{\"alias_terms\":";
      put_list(s, d.alias_terms);
      s += ",\"ancestor_terms\":[],\"article_terms\":";
      put_list(s, d.article_terms);
      s += ",\"code\":";
      put(s, d.code);
      s += ",\"label_terms\":";
      put_list(s, d.label_terms);
      s += ",\"title_terms\":";
      put_list(s, d.title_terms);
      s += '}';
    }
    s += "],\"source_weights\":{\"alias\":4,\"article\":1,\"label\":3,\"title\":2},\"version\":";
    put(s, kSignaturesVersion);
    s += '}';
    out.files["SignaturesFile.json"] = std::move(s);
  }
  {  // The semantic model and its metadata
    Model m = train_model(*codes);
    std::vector<std::string> code_texts;
    for (auto& d : *codes) code_texts.push_back(d.code);
    std::string s = fmt::format("{{\"code_count\":{},\"codes\":", codes->size());
    put_list(s, code_texts);
    s += fmt::format(",\"entry_count\":{},\"feature_count\":{},\"feature_schema\":", m.entries, kFeatureCount);
    put(s, lattice::kFeatureSchema);
    s += ",\"model_sha256\":";
    put(s, sha256_hex(m.bytes));
    s += ",\"norms\":";
    put_numbers(s, m.norms);
    s += fmt::format(",\"training\":{{\"codes_per_slot\":{},\"minimum_texts\":2,\"scale\":{},\"sources\":{{", kCodesPerSlot,
                     kWeightScale);
    bool first = true;
    for (auto& [name, sha] : in.source_digests) {
      if (!first) s += ',';
      first = false;
      put(s, name);
      s += ':';
      put(s, sha);
    }
    s += fmt::format("}},\"texts\":{},\"tree_depth\":{}}},\"version\":", m.texts, kTrainingDepth);
    put(s, kMetadataVersion);
    s += '}';
    auto [lo, hi] = std::ranges::minmax(m.norms);
    out.report.push_back(fmt::format("model: {} entries over {} slots, norms {} to {}, {} training texts", m.entries,
                                     kFeatureCount, lo, hi, m.texts));
    out.files["FdcSemanticMetadata.json"] = std::move(s);
    out.files["FdcSemanticModel.bin"] = std::move(m.bytes);
  }
  {  // WordClassTable
    auto [nouns, verbs] = word_classes(in.brown);
    add_apostrophe_nouns(nouns, in.brown_possessives, in.wordnet);
    add_people_possessives(nouns, in.wordnet, lex, in.hand.stop, *codes);
    std::string s = "{\"min_os_version\":\"17.0\",\"nouns\":";
    put_list(s, nouns);
    s += ",\"snapshot_date\":\"2026-07-04\",\"table_version\":";
    put(s, kWordClassVersion);
    s += ",\"verbs\":";
    put_list(s, verbs);
    s += '}';
    out.report.push_back(fmt::format("word classes: {} nouns, {} verbs", nouns.size(), verbs.size()));
    out.files["WordClassTable.json"] = std::move(s);
  }
  {  // GraphFile: no source of the class graph is packaged, so it holds no edge.
    std::string s = "{\"edges\":{},\"relation\":\"direct instance-of and subclass-of parents (P31, P279)\","
                    "\"source\":\"none packaged: only verified edges are listed\",\"version\":";
    put(s, kGraphVersion);
    s += '}';
    out.files["GraphFile.json"] = std::move(s);
  }
  {  // ModelArtifact: the shape tagger's fixed weights.
    const auto& w = lattice::TaggerWeights::built_in();
    std::string s = "{\"emission_weights\":[";
    for (std::size_t r = 0; r < w.emission.size(); ++r) {
      if (r) s += ',';
      put_numbers(s, std::vector<std::int32_t>(w.emission[r].begin(), w.emission[r].end()));
    }
    s += "],\"hmm_viterbi_version\":\"hmm-viterbi-3\",\"initial_weights\":";
    put_numbers(s, std::vector<std::int32_t>(w.initial.begin(), w.initial.end()));
    s += ",\"license\":\"fixed weights, no corpus text\",\"obs_alphabet\":";
    put_list(s, std::vector<std::string>(std::begin(kShapeNames), std::end(kShapeNames)));
    s += ",\"schema_version\":1,\"source\":\"shape classes of unlisted words\",\"states\":[\"noun\",\"verb\",\"other\"]}";
    out.files["ModelArtifact.json"] = std::move(s);
  }
  return out;
}

std::expected<void, std::string> verify(const Output& out) {
  auto file = [&](const char* name) -> std::string_view {
    auto it = out.files.find(name);
    return it == out.files.end() ? std::string_view{} : std::string_view(it->second);
  };
  auto lex = lattice::read_document<lattice::CanonicalizationLexicon>(file("CanonicalizationLexicon.json"));
  if (!lex) return std::unexpected("CanonicalizationLexicon does not read: " + lex.error());
  for (auto& [key, id] : lex->entries)
    if (!key_fits(key)) return std::unexpected(fmt::format("lexicon key `{}` has the wrong length or a blank", key));
  auto frame = lattice::read_document<lattice::FdcFrame>(file("FdcFrame.json"));
  if (!frame) return std::unexpected("FdcFrame does not read: " + frame.error());
  auto sig = lattice::read_document<lattice::SignaturesFile>(file("SignaturesFile.json"));
  if (!sig) return std::unexpected("SignaturesFile does not read: " + sig.error());
  auto meta = lattice::read_document<lattice::FdcSemanticMetadata>(file("FdcSemanticMetadata.json"));
  if (!meta) return std::unexpected("FdcSemanticMetadata does not read: " + meta.error());
  auto ranker = lattice::FdcSemanticRanker::load(file("FdcSemanticMetadata.json"), file("FdcSemanticModel.bin"));
  if (!ranker) return std::unexpected(fmt::format("the semantic model is refused: {}", lattice::to_string(ranker.error())));
  auto classes = lattice::read_document<lattice::WordClassDocument>(file("WordClassTable.json"));
  if (!classes) return std::unexpected("WordClassTable does not read: " + classes.error());
  auto graph = lattice::read_document<lattice::GraphFile>(file("GraphFile.json"));
  if (!graph) return std::unexpected("GraphFile does not read: " + graph.error());
  auto tagger = lattice::read_document<lattice::ModelArtifact>(file("ModelArtifact.json"));
  if (!tagger || !lattice::TaggerWeights::from(*tagger))
    return std::unexpected("ModelArtifact does not give the tagger's weights");

  // The classifier builds from them exactly as the program's first use does.
  lattice::Documents docs{file("CanonicalizationLexicon.json"), file("FdcFrame.json"), file("SignaturesFile.json"),
                          file("FdcSemanticMetadata.json"),     file("FdcSemanticModel.bin"), file("WordClassTable.json"),
                          file("GraphFile.json"),               file("ModelArtifact.json")};
  if (auto tables = lattice::build_tables(docs); !tables)
    return std::unexpected("the classifier does not build from them: " + tables.error());

  // Frame, signatures and metadata list the same codes in the same, ascending order.
  if (frame->codes.size() != sig->codes.size() || frame->codes.size() != meta->codes.size())
    return std::unexpected("frame, signatures and model list different numbers of codes");
  for (std::size_t i = 0; i < frame->codes.size(); ++i) {
    const auto& code = frame->codes[i].code;
    if (sig->codes[i].code != code || meta->codes[i] != code)
      return std::unexpected(fmt::format("code {} stands at different places in frame, signatures and model", code));
    if (i && !(frame->codes[i - 1].code < code)) return std::unexpected(fmt::format("frame not ascending at {}", code));
  }
  for (std::string_view main : {"000", "100", "200", "300", "400", "500", "600", "700", "800", "900"})
    if (std::ranges::none_of(frame->codes, [&](auto& e) { return e.code == main; }))
      return std::unexpected(fmt::format("main class {} missing from the frame", main));
  return {};
}

}  // namespace lattice_gen
