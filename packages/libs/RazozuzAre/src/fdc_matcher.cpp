/*
 * Picks a code for a text by comparing its features with term lists held per code, then reconciles
 * that lexical result with a semantic ranking. SignatureIndex turns the signature document into
 * sorted term sets; FdcMatcher numbers terms and codes and builds postings and idf once, after
 * which its methods only read them. match_features() ranks the scored codes and settles on one, on
 * a broader one, or on "000" when the evidence is thin. FdcClassifier::trace() drives it all: code
 * language first, then features, matcher and reconcile(), where the ranker may override the
 * lexical choice.
 */
#include "RazozuzAre/fdc_matcher.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>

#include "RazozuzAre/fdc_code.hpp"
#include "RazozuzAre/fdc_code_language.hpp"
#include "unicode.hpp"

namespace lattice {

namespace {

std::vector<std::string> sorted_unique(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Indexed by source list, in the order in which the constructor fills the four lists; kStrong uses
// the same order. An article term adds 0.25 times its idf, against 6 times for a label term, and
// does not count as strong.
constexpr std::array<double, 4> kListWeights = {6.0, 4.0, 3.0, 0.25};  // label, alias, title, article
constexpr std::array<bool, 4> kStrong = {true, true, true, false};

bool contains(const std::vector<std::uint32_t>& sorted, std::uint32_t t) {
  return std::binary_search(sorted.begin(), sorted.end(), t);
}

}  // namespace

// ---- signature index ----------------------------------------------------------------------------

SignatureIndex SignatureIndex::from(const SignaturesFile& doc) {
  SignatureIndex idx;
  idx.version = doc.version;
  for (const auto& e : doc.codes) {
    std::vector<std::string> all = e.terms;
    // Ancestor terms enter the full set only, not the source lists. They can therefore serve
    // evidence() but add nothing to a score by themselves.
    for (const auto* list : {&e.label_terms, &e.alias_terms, &e.title_terms, &e.article_terms, &e.ancestor_terms}) {
      all.insert(all.end(), list->begin(), list->end());
    }
    // A code that occurs twice keeps its last entry, in both maps alike.
    idx.term_sets.insert_or_assign(e.code, sorted_unique(std::move(all)));
    idx.source_sets.insert_or_assign(e.code, SourceTermSets{sorted_unique(e.label_terms), sorted_unique(e.alias_terms),
                                                            sorted_unique(e.title_terms),
                                                            sorted_unique(e.article_terms)});
  }
  return idx;
}

std::optional<SignatureIndex> SignatureIndex::build(std::string_view signatures_document) {
  auto doc = read_document<SignaturesFile>(signatures_document);
  if (!doc) return std::nullopt;
  return from(*doc);
}

// ---- matcher ------------------------------------------------------------------------------------

FdcMatcher::FdcMatcher(const SignatureIndex& index) {
  // 1. Vocabulary in ascending byte order.
  std::vector<std::string_view> vocab;
  for (const auto& [code, set] : index.term_sets) vocab.insert(vocab.end(), set.begin(), set.end());
  std::sort(vocab.begin(), vocab.end());
  vocab.erase(std::unique(vocab.begin(), vocab.end()), vocab.end());
  terms_.assign(vocab.begin(), vocab.end());
  term_index_.reserve(terms_.size());
  for (std::uint32_t t = 0; t < terms_.size(); ++t) term_index_.emplace(terms_[t], t);

  // Codes numbered in ascending byte order, so ascending numbers are ascending code texts.
  for (const auto& [code, set] : index.term_sets) codes_.push_back(code);
  // Both maps contribute, so code_number() succeeds for every key of either and its result can be
  // dereferenced below without a check.
  for (const auto& [code, sets] : index.source_sets) codes_.push_back(code);
  codes_ = sorted_unique(std::move(codes_));
  code_index_.reserve(codes_.size());
  for (std::uint32_t c = 0; c < codes_.size(); ++c) code_index_.emplace(codes_[c], c);

  auto numbers = [this](const std::vector<std::string>& set) {
    std::vector<std::uint32_t> out;
    out.reserve(set.size());
    for (const auto& t : set) {
      if (auto n = term_number(t)) out.push_back(*n);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  };

  // 2-3. Code terms and postings.
  code_terms_.resize(codes_.size());
  postings_.resize(terms_.size());
  for (const auto& [code, set] : index.term_sets) code_terms_[*code_number(code)] = numbers(set);
  for (std::uint32_t c = 0; c < codes_.size(); ++c) {
    if (!code_terms_[c]) continue;
    for (auto t : *code_terms_[c]) postings_[t].push_back(c);  // c ascending: lists stay sorted
  }

  // 4. Source lists. A source term outside every term set cannot match: a text term is always
  // in the vocabulary, so dropping it here changes no score.
  source_terms_.resize(codes_.size());
  for (const auto& [code, sets] : index.source_sets) {
    Sources s;
    s.lists[0] = numbers(sets.label);
    s.lists[1] = numbers(sets.alias);
    s.lists[2] = numbers(sets.title);
    s.lists[3] = numbers(sets.article);
    source_terms_[*code_number(code)] = std::move(s);
  }

  // These postings turn the source lists round: for a list and a term they give the codes, so
  // scores() visits only codes that share a term with the text.
  for (auto& lists : source_postings_) lists.resize(terms_.size());
  for (std::uint32_t c = 0; c < codes_.size(); ++c) {
    if (!source_terms_[c]) continue;
    for (std::size_t l = 0; l < 4; ++l) {
      for (auto t : source_terms_[c]->lists[l]) source_postings_[l][t].push_back(c);
    }
  }

  // 5-6. Document frequency over the four source lists, and idf.
  std::vector<std::uint32_t> df(terms_.size(), 0);
  std::size_t n_codes = 0;
  std::vector<std::uint32_t> merged;
  for (const auto& s : source_terms_) {
    if (!s) continue;
    ++n_codes;
    // A term in several lists of one code counts once for that code, so df cannot exceed the
    // number of codes and idf cannot be negative.
    merged.clear();
    for (const auto& l : s->lists) merged.insert(merged.end(), l.begin(), l.end());
    std::sort(merged.begin(), merged.end());
    merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
    for (auto t : merged) ++df[t];
  }
  const double N = static_cast<double>(n_codes == 0 ? 1 : n_codes);
  idf_.assign(terms_.size(), 0.0);
  for (std::size_t t = 0; t < terms_.size(); ++t) {
    // With 100 codes, a term found in 10 of them gets log(10), about 2.3, while one found in all
    // 100 gets 0 and no longer tells codes apart. A term in no source list keeps 0 as well.
    if (df[t] > 0) idf_[t] = std::log(N / static_cast<double>(df[t]));
  }
}

std::optional<std::uint32_t> FdcMatcher::term_number(std::string_view term) const {
  auto it = term_index_.find(term);
  if (it == term_index_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint32_t> FdcMatcher::code_number(std::string_view code) const {
  auto it = code_index_.find(code);
  if (it == code_index_.end()) return std::nullopt;
  return it->second;
}

double FdcMatcher::idf(std::string_view term) const {
  auto n = term_number(term);
  return n ? idf_[*n] : 0.0;
}

FdcMatcher::TextTerms FdcMatcher::text_terms(const FeatureCounts& counts) const {
  TextTerms out;
  out.reserve(counts.size());
  for (const auto& [token, count] : counts) {
    // Tokens outside the vocabulary are dropped here, so later steps can index by term number
    // without a check.
    if (auto n = term_number(token)) out.emplace_back(*n, count);
  }
  std::sort(out.begin(), out.end());
  // Different tokens never share a term number, so there is nothing to sum twice.
  return out;
}

LexicalScore FdcMatcher::score(std::uint32_t code, const TextTerms& terms) const {
  LexicalScore r{codes_[code], 0.0, 0, 0, 0};
  if (!source_terms_[code]) return r;
  std::vector<std::uint32_t> matched, strong;
  for (std::size_t l = 0; l < 4; ++l) {
    const auto& list = source_terms_[code]->lists[l];
    bool any = false;
    // Additions go in ascending term order within each list whichever side is walked, so the
    // float sum is the same as walking the whole list.
    auto hit = [&](std::uint32_t t) {
      if (idf_[t] <= 0.0) return;
      r.score += idf_[t] * kListWeights[l];
      matched.push_back(t);
      if (kStrong[l]) strong.push_back(t);
      any = true;
    };
    if (list.size() < terms.size()) {
      for (auto t : list) {
        // A pair with count 0 sorts no later than any entry of the same term, so the search lands
        // on that term whatever its count.
        auto it = std::lower_bound(terms.begin(), terms.end(), std::make_pair(t, std::uint64_t{0}));
        if (it != terms.end() && it->first == t) hit(t);
      }
    } else {
      for (const auto& [t, count] : terms) {
        if (contains(list, t)) hit(t);
      }
    }
    if (any) ++r.kinds;
  }
  auto distinct = [](std::vector<std::uint32_t>& v) {
    std::sort(v.begin(), v.end());
    return static_cast<std::uint64_t>(std::unique(v.begin(), v.end()) - v.begin());
  };
  r.distinct = distinct(matched);
  r.strong = distinct(strong);
  return r;
}

LexicalScore FdcMatcher::score_code(std::string_view code, const TextTerms& terms) const {
  auto c = code_number(code);
  if (!c) return LexicalScore{std::string(code), 0.0, 0, 0, 0};
  return score(*c, terms);
}

std::vector<LexicalScore> FdcMatcher::scores(const TextTerms& terms) const {
  // Candidates that can score are the codes holding a text term with idf > 0 in a source list
  // (any other candidate scores 0.0 and is dropped). Scores are added list by list and, within
  // a list, in ascending term order: the order of walking each code's lists one by one.
  const std::size_t n_codes = codes_.size();
  struct Acc {
    double score = 0;
    std::uint32_t distinct = 0, strong = 0, kinds = 0;
    // The maximum value means that no term was seen yet. Remembering the last term lets the second
    // pass count a term once per code without keeping a set.
    std::uint32_t last_term = UINT32_MAX, last_strong_term = UINT32_MAX;
    bool touched = false;
  };
  std::vector<Acc> acc(n_codes);
  std::vector<std::uint32_t> touched;
  for (std::size_t l = 0; l < 4; ++l) {
    for (const auto& [t, count] : terms) {
      if (idf_[t] <= 0.0) continue;
      const double add = idf_[t] * kListWeights[l];
      for (auto c : source_postings_[l][t]) {
        Acc& a = acc[c];
        if (!a.touched) {
          a.touched = true;
          touched.push_back(c);
        }
        a.score += add;
        // One bit per list: label and title hits set 1 and 4, together 5, which popcount later
        // turns into 2 kinds.
        a.kinds |= 1u << l;
      }
    }
  }
  // Distinct and strong term counts: a term held by several lists of one code counts once.
  for (const auto& [t, count] : terms) {
    if (idf_[t] <= 0.0) continue;
    // Terms are the outer loop this time, so all hits of one term on a code come together and a
    // comparison with the last term is enough.
    for (std::size_t l = 0; l < 4; ++l) {
      for (auto c : source_postings_[l][t]) {
        Acc& a = acc[c];
        if (a.last_term != t) {
          a.last_term = t;
          ++a.distinct;
        }
        if (kStrong[l] && a.last_strong_term != t) {
          a.last_strong_term = t;
          ++a.strong;
        }
      }
    }
  }
  std::vector<LexicalScore> kept;
  for (auto c : touched) {
    const Acc& a = acc[c];
    if (a.score > 0.0) {
      kept.push_back({codes_[c], a.score, a.distinct, a.strong, static_cast<std::uint64_t>(std::popcount(a.kinds))});
    }
  }
  return kept;
}

FdcClassification FdcMatcher::match_features(const FeatureCounts& counts) const {
  const FdcClassification none{"000", std::nullopt};
  if (counts.empty()) return none;
  const TextTerms terms = text_terms(counts);
  if (terms.empty()) return none;
  std::vector<LexicalScore> kept = scores(terms);
  if (kept.empty()) return none;
  // The counts of strong and distinct terms outrank the score, so a code with three strong terms
  // beats one with two and a higher score. The code text settles full ties and makes the order
  // definite.
  auto better = [](const LexicalScore& a, const LexicalScore& b) {
    if (a.strong != b.strong) return a.strong > b.strong;
    if (a.distinct != b.distinct) return a.distinct > b.distinct;
    if (a.kinds != b.kinds) return a.kinds > b.kinds;
    if (a.score != b.score) return a.score > b.score;
    return a.code < b.code;
  };
  // Only the top and the runner-up matter.
  std::partial_sort(kept.begin(), kept.begin() + std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(kept.size())),
                    kept.end(), better);
  const LexicalScore& r0 = kept[0];
  std::string chosen = "000";
  // Depth is the number of ancestors: "512" has three and "510" has two, but "501" also has only
  // two, since its parent is "500".
  const std::size_t depth = fdc_code::ancestors(r0.code).size();
  if (depth >= 3) {
    // A deep code must show two distinct terms, one of them strong, and a score of 2.5. With a
    // strong term but not the rest, the answer widens to the main class, from "512" to "500".
    if (r0.distinct >= 2 && r0.strong >= 1 && r0.score >= 2.5) {
      chosen = r0.code;
    } else if (r0.strong >= 1) {
      chosen = fdc_code::main_class(r0.code);
    }
  } else if (r0.strong >= 1 || r0.distinct >= 2 || (fdc_code::is_main_class_shaped(r0.code) && r0.distinct == 1)) {
    // Broader codes need less: one strong term, two distinct terms of whatever kind, or a single
    // term for a main class.
    chosen = r0.code;
  }
  if (kept.size() > 1) {
    const LexicalScore& r1 = kept[1];
    // A runner-up with equal counts and a close score makes the choice unsure, so the deepest
    // shared code replaces whatever was chosen. Scores of 10 and 9 give 10.35 > 10, and "512" with
    // "516" becomes "510"; scores of 10 and 8 give 9.2 and change nothing.
    if (r0.strong == r1.strong && r0.distinct == r1.distinct && r1.score * 1.15 > r0.score) {
      auto p0 = fdc_code::ancestors(r0.code);
      p0.push_back(r0.code);
      auto p1 = fdc_code::ancestors(r1.code);
      p1.push_back(r1.code);
      std::string common = "000";
      for (std::size_t k = 0; k < p0.size() && k < p1.size() && p0[k] == p1[k]; ++k) common = p0[k];
      chosen = common;
    }
  }
  if (chosen == "000") return none;
  // Looked up before chosen is moved into the result. A shared code without a term set of its own
  // gives no evidence.
  auto ev = evidence(chosen, counts);
  return {std::move(chosen), std::move(ev)};
}

std::optional<std::string> FdcMatcher::evidence(std::string_view code, const FeatureCounts& counts) const {
  auto c = code_number(code);
  if (!c || !code_terms_[*c]) return std::nullopt;
  const std::string* best = nullptr;
  std::uint64_t best_count = 0;
  for (const auto& [token, count] : counts) {
    if (token.empty() || token[0] != 'Q') continue;
    auto t = term_number(token);
    if (!t || !contains(*code_terms_[*c], *t)) continue;
    // The highest count wins and equal counts go to the lower byte order, so "Q42" beats "Q7" and
    // the result does not depend on the order of iteration.
    if (best == nullptr || count > best_count || (count == best_count && token < *best)) {
      best = &token;
      best_count = count;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

// Takes any alias term of the code as support, even one whose idf is 0 and which therefore adds
// nothing to the score.
bool FdcMatcher::alias_supported(std::string_view code, const FeatureCounts& counts) const {
  auto c = code_number(code);
  if (!c || !source_terms_[*c]) return false;
  const auto& alias = source_terms_[*c]->lists[1];
  if (alias.empty()) return false;
  for (const auto& [token, count] : counts) {
    if (auto t = term_number(token); t && contains(alias, *t)) return true;
  }
  return false;
}

// ---- classification -----------------------------------------------------------------------------

FdcClassifier::FdcClassifier(CanonicalizationLexicon lexicon, const SignatureIndex& index,
                             std::shared_ptr<const FdcSemanticRanker> ranker)
    : lexicon_(std::move(lexicon)), matcher_(index), ranker_(std::move(ranker)) {}

namespace {
constexpr std::array<WordClass, 2> kAllowed = {WordClass::Noun, WordClass::Verb};
}

ClassificationTrace FdcClassifier::trace(std::string_view text, const WordClassTable& table,
                                         const WordClassContext& ctx) const {
  ClassificationTrace tr;
  // Blank text leaves the trace without an answer, which callers can tell apart from an answer of
  // "000".
  if (uni::trim_white_space(text).empty()) return tr;
  if (auto code = FdcCodeLanguage::detect(text)) {
    tr.code_language = code;
    tr.answer = FdcClassification{*code, std::nullopt};
    return tr;
  }
  FeatureCounts counts = extract_features(text, lexicon_.entries, table, kAllowed, ctx);
  tr.lexical = matcher_.match_features(counts);
  tr.answer = reconcile(*tr.lexical, text, counts, &tr);
  return tr;
}

std::optional<FdcClassification> FdcClassifier::classify(std::string_view text, const WordClassTable& table,
                                                         const WordClassContext& ctx) const {
  return trace(text, table, ctx).answer;
}

FdcClassification FdcClassifier::reconcile(const FdcClassification& lexical, std::string_view text,
                                           const FeatureCounts& counts, ClassificationTrace* tr) const {
  // An alias match settles the matter without running the ranker, so the trace then holds no
  // semantic choice.
  if (lexical.code != "000" && matcher_.alias_supported(lexical.code, counts)) {
    if (tr) tr->alias_supported = true;
    return lexical;
  }
  // Asks for as many candidates as the ranker has codes, so that the lexical code can be found
  // below even when it ranks low.
  const auto candidates = ranker_->candidates(text, static_cast<std::size_t>(ranker_->code_count()));
  const auto choice = FdcSemanticRanker::select(candidates);
  if (tr) tr->semantic = choice;
  if (!choice) return lexical;
  if (lexical.code == "000") return {choice->code, std::nullopt};
  // Agreement on the main class is enough: a lexical "512" stands against a choice under "500" and
  // keeps its evidence.
  if (fdc_code::main_class(lexical.code) == choice->main_class) return lexical;
  // 128-bit products: scores of a legal but huge model overflow 64 bits when tripled.
  for (const auto& c : candidates) {
    // The lexical code survives with at least two thirds of the first candidate's score, tested in
    // whole numbers. Against 90, a score of 60 gives 180 >= 180 and stays, while 59 gives 177 and
    // yields to the ranker.
    if (c.code == lexical.code && 3 * static_cast<__int128>(c.score) >= 2 * static_cast<__int128>(candidates[0].score)) {
      return lexical;
    }
  }
  return {choice->code, std::nullopt};
}

}  // namespace lattice
