#include "RazozuzAre/fdc_semantic_ranker.hpp"

#include <DezaradudIrodo/simhash.hpp>
#include <RurerivezOvidov/sha256.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include "RazozuzAre/fdc_code.hpp"

namespace lattice {

namespace {

constexpr std::array<std::string_view, 30> kStopWords = {
    "a",  "about", "an", "and", "are",  "as",  "at",   "be",    "been", "by",   "for",  "from", "has",  "have", "in",
    "into", "is",  "it", "its", "of",   "on",  "or",   "that",  "the",  "their", "this", "to",  "was",  "were", "with"};

bool is_stop_word(std::string_view w) {
  return std::binary_search(kStopWords.begin(), kStopWords.end(), w);
}

// FNV-1a 64 of the concatenation of `parts`, without building it.
std::uint64_t fnv_concat(std::initializer_list<std::string_view> parts) {
  std::uint64_t h = dezaradud_irodo::kFnvOffsetBasis;
  for (auto p : parts) {
    for (char c : p) {
      h ^= static_cast<std::uint8_t>(c);
      h *= dezaradud_irodo::kFnvPrime;
    }
  }
  return h;
}

constexpr std::size_t kMaxWords = 256;
constexpr std::size_t kSlotStop = 1023;  // stop once the set holds more than this
constexpr std::size_t kMaxFeatures = 1024;

std::uint32_t read_u32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

using Wide = __int128;  // products of legal but huge scores overflow 64 bits

}  // namespace

std::string_view to_string(ModelRefusal r) {
  switch (r) {
    case ModelRefusal::MetadataUnreadable: return "metadata document does not read";
    case ModelRefusal::WrongFeatureSchema: return "feature_schema is not ascii-word-bigram-affix-fnv1a-v1";
    case ModelRefusal::BadFeatureCount: return "feature_count is not a power of two in 1..2^20";
    case ModelRefusal::CodeCountMismatch: return "codes do not number code_count";
    case ModelRefusal::NormCountMismatch: return "norms do not number code_count, or code_count is 65,536 or more";
    case ModelRefusal::BadEntryCount: return "entry_count is not in 1..2^32-1";
    case ModelRefusal::NonPositiveNorm: return "a norm is not positive";
    case ModelRefusal::WrongModelLength: return "model length is not 24 + 4F + 3E";
    case ModelRefusal::DigestMismatch: return "model_sha256 is not the model's digest";
    case ModelRefusal::BadHeader: return "model header does not match";
    case ModelRefusal::BadOffsets: return "offsets do not run from 0 to E without decreasing";
    case ModelRefusal::CodeIndexOutOfRange: return "a code index is not below code_count";
    case ModelRefusal::ZeroWeight: return "a weight is 0";
  }
  return "unknown";
}

std::vector<std::uint32_t> semantic_features(std::string_view text, std::uint64_t feature_count) {
  std::vector<std::uint32_t> slots;  // ascending, distinct
  if (feature_count == 0) return slots;
  const std::uint64_t mask = feature_count - 1;
  auto insert = [&](std::uint64_t h) {
    auto s = static_cast<std::uint32_t>(h & mask);
    auto it = std::lower_bound(slots.begin(), slots.end(), s);
    if (it == slots.end() || *it != s) slots.insert(it, s);
  };

  std::size_t words = 0;
  std::string prev, word;
  bool have_prev = false;
  bool done = false;
  auto take = [&](const std::string& w) {
    if (w.empty() || is_stop_word(w)) return;
    ++words;  // counts towards the 256 even when skipped as a repeat
    if (!(have_prev && w == prev)) {
      const std::string_view v = w;
      const std::size_t n = v.size();
      insert(fnv_concat({"w:", v}));
      static constexpr std::string_view kPre[] = {"", "", "", "p3:", "p4:", "p5:"};
      static constexpr std::string_view kSuf[] = {"", "", "", "s3:", "s4:", "s5:"};
      for (std::size_t j = 3; j <= 5 && j <= n; ++j) {
        insert(fnv_concat({kPre[j], v.substr(0, j)}));
        insert(fnv_concat({kSuf[j], v.substr(n - j)}));
      }
      if (have_prev) insert(fnv_concat({"b:", prev, "|", v}));
      prev = w;
      have_prev = true;
      if (slots.size() > kSlotStop) done = true;
    }
    if (words >= kMaxWords) done = true;
  };
  for (std::size_t i = 0; i < text.size() && !done; ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      word.push_back(static_cast<char>(c + 32));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      word.push_back(c);
    } else if (!word.empty()) {
      take(word);
      word.clear();
    }
  }
  if (!done && !word.empty()) take(word);
  if (slots.size() > kMaxFeatures) slots.resize(kMaxFeatures);
  return slots;
}

std::expected<FdcSemanticRanker, ModelRefusal> FdcSemanticRanker::load(std::string_view metadata_document,
                                                                       std::string_view model) {
  auto meta = read_document<FdcSemanticMetadata>(metadata_document);
  if (!meta) return std::unexpected(ModelRefusal::MetadataUnreadable);
  if (meta->feature_schema != kFeatureSchema) return std::unexpected(ModelRefusal::WrongFeatureSchema);
  const std::uint64_t F = meta->feature_count, C = meta->code_count, E = meta->entry_count;
  if (F < 1 || F > (1u << 20) || (F & (F - 1)) != 0) return std::unexpected(ModelRefusal::BadFeatureCount);
  if (meta->codes.size() != C) return std::unexpected(ModelRefusal::CodeCountMismatch);
  if (meta->norms.size() != C || C >= 65536) return std::unexpected(ModelRefusal::NormCountMismatch);
  if (E < 1 || E > 0xFFFFFFFFull) return std::unexpected(ModelRefusal::BadEntryCount);
  for (auto n : meta->norms) {
    if (n <= 0) return std::unexpected(ModelRefusal::NonPositiveNorm);
  }
  // F and E are bounded above, so this cannot overflow 64 bits.
  if (model.size() != 24 + 4 * F + 3 * E) return std::unexpected(ModelRefusal::WrongModelLength);
  {
    auto d = rurerivez_ovidov::sha256::digest(model);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(64);
    for (auto b : d) {
      hex.push_back(kHex[b >> 4]);
      hex.push_back(kHex[b & 15]);
    }
    if (hex != meta->model_sha256) return std::unexpected(ModelRefusal::DigestMismatch);
  }
  const auto* p = reinterpret_cast<const unsigned char*>(model.data());
  if (std::memcmp(p, "FDCSMR1\0", 8) != 0 || read_u32(p + 8) != F || read_u32(p + 12) != C ||
      read_u32(p + 16) != E) {
    return std::unexpected(ModelRefusal::BadHeader);
  }
  FdcSemanticRanker r;
  r.offsets_.resize(F + 1);
  for (std::uint64_t f = 0; f <= F; ++f) r.offsets_[f] = read_u32(p + 20 + 4 * f);
  if (r.offsets_[0] != 0 || r.offsets_[F] != E) return std::unexpected(ModelRefusal::BadOffsets);
  for (std::uint64_t f = 1; f <= F; ++f) {
    if (r.offsets_[f] < r.offsets_[f - 1]) return std::unexpected(ModelRefusal::BadOffsets);
  }
  const unsigned char* ci = p + 24 + 4 * F;
  r.code_index_.resize(E);
  for (std::uint64_t e = 0; e < E; ++e) {
    r.code_index_[e] = static_cast<std::uint16_t>(ci[2 * e] | ci[2 * e + 1] << 8);
    if (r.code_index_[e] >= C) return std::unexpected(ModelRefusal::CodeIndexOutOfRange);
  }
  const unsigned char* w = ci + 2 * E;
  r.weights_.assign(w, w + E);
  if (std::find(r.weights_.begin(), r.weights_.end(), 0) != r.weights_.end()) {
    return std::unexpected(ModelRefusal::ZeroWeight);
  }
  r.feature_count_ = F;
  r.code_count_ = C;
  r.entry_count_ = E;
  r.codes_ = std::move(meta->codes);
  r.norms_ = std::move(meta->norms);
  std::vector<std::uint32_t> order(C);
  for (std::uint32_t i = 0; i < C; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&r](std::uint32_t a, std::uint32_t b) { return r.codes_[a] < r.codes_[b]; });
  r.code_rank_.resize(C);
  for (std::uint32_t k = 0; k < C; ++k) r.code_rank_[order[k]] = k;
  auto intern = [](std::vector<std::string>& keys, const std::string& key) {
    auto it = std::find(keys.begin(), keys.end(), key);
    if (it != keys.end()) return static_cast<std::uint32_t>(it - keys.begin());
    keys.push_back(key);
    return static_cast<std::uint32_t>(keys.size() - 1);
  };
  std::unordered_map<std::string, std::uint32_t> division_ids;
  r.main_id_.resize(C);
  r.division_id_.resize(C);
  for (std::uint32_t i = 0; i < C; ++i) {
    const std::string main = fdc_code::main_class(r.codes_[i]);
    r.main_id_[i] = intern(r.main_keys_, main);
    r.division_id_[i] = -1;
    if (auto d = fdc_code::division_under(r.codes_[i], main)) {
      auto [it, fresh] = division_ids.try_emplace(*d, static_cast<std::uint32_t>(r.division_keys_.size()));
      if (fresh) r.division_keys_.push_back(*d);
      r.division_id_[i] = static_cast<std::int32_t>(it->second);
    }
    r.index_of_code_[r.codes_[i]].push_back(i);
  }
  return r;
}

void FdcSemanticRanker::votes(std::string_view text, std::vector<std::int64_t>& sum,
                              std::vector<std::int64_t>& hits) const {
  sum.assign(code_count_, 0);
  hits.assign(code_count_, 0);
  for (std::uint32_t f : semantic_features(text, feature_count_)) {
    for (std::uint32_t e = offsets_[f]; e < offsets_[f + 1]; ++e) {
      sum[code_index_[e]] += weights_[e];
      hits[code_index_[e]] += 1;
    }
  }
}

std::vector<SemanticCandidate> FdcSemanticRanker::candidates(std::string_view text, std::size_t limit) const {
  std::vector<SemanticCandidate> out;
  if (limit == 0) return out;
  std::vector<std::int64_t> sum, hits;
  votes(text, sum, hits);
  // Sort small records (the code's byte order as a precomputed rank breaks ties), then copy
  // the codes of the kept candidates once.
  struct Ranked {
    std::int64_t score;
    std::int64_t hits;
    std::uint32_t rank;
    std::uint32_t index;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(code_count_);
  for (std::uint32_t i = 0; i < code_count_; ++i) {
    if (sum[i] <= 0) continue;
    // sum <= 255 * 2^32, so the product fits 64 bits.
    ranked.push_back({sum[i] * 1'000'000 / norms_[i], hits[i], code_rank_[i], i});
  }
  auto better = [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.hits != b.hits) return a.hits > b.hits;
    return a.rank < b.rank;
  };
  if (ranked.size() > limit) {
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(limit), ranked.end(), better);
    ranked.resize(limit);
  } else {
    std::sort(ranked.begin(), ranked.end(), better);
  }
  out.reserve(ranked.size());
  for (const auto& r : ranked) out.push_back({codes_[r.index], r.score, static_cast<std::uint64_t>(r.hits)});
  return out;
}

namespace {

struct Group {
  std::string key;
  Wide score = 0;       // sum of the five highest member scores
  std::size_t size = 0;
};

// Adds a member. Candidates come best first, so a group's first five members are its five
// highest scores. Groups are few (ten main classes, a handful of divisions): a linear look-up.
void add_member(std::vector<Group>& groups, std::string key, std::int64_t score) {
  for (auto& g : groups) {
    if (g.key == key) {
      if (g.size++ < 5) g.score += score;
      return;
    }
  }
  groups.push_back({std::move(key), score, 1});
}

void order_groups(std::vector<Group>& groups) {
  std::sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.key < b.key;
  });
}

}  // namespace

std::optional<SemanticChoice> FdcSemanticRanker::select(const std::vector<SemanticCandidate>& c) {
  if (c.empty() || c[0].hits < 8) return std::nullopt;
  const Wide top = c[0].score;
  const bool dominant = top > 0 && (c.size() == 1 || c[1].score == 0 || 2 * top >= 3 * Wide(c[1].score));

  std::vector<std::string> mains;
  mains.reserve(c.size());
  for (const auto& cand : c) mains.push_back(fdc_code::main_class(cand.code));
  std::string main;
  if (dominant) {
    main = mains[0];
  } else {
    std::vector<Group> groups;
    for (std::size_t i = 0; i < c.size(); ++i) add_member(groups, mains[i], c[i].score);
    order_groups(groups);
    const Wide g0 = groups[0].score;
    if (g0 > 0 && (groups.size() == 1 || groups[1].score == 0 || 5 * g0 >= 6 * groups[1].score)) {
      main = groups[0].key;
    } else {
      return std::nullopt;
    }
  }

  SemanticChoice choice{main, main};
  std::vector<std::optional<std::string>> member_divisions;  // the first two members only
  std::vector<Group> dgroups;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (mains[i] != main) continue;
    auto d = fdc_code::division_under(c[i].code, main);
    if (member_divisions.size() < 2) member_divisions.push_back(d);
    if (d) add_member(dgroups, std::move(*d), c[i].score);
  }
  order_groups(dgroups);
  if (!dgroups.empty() && dgroups[0].size >= 2) {
    const Wide d0 = dgroups[0].score;
    bool dom = false, strong = false;
    if (dgroups.size() == 1) {
      dom = strong = d0 >= 1;
    } else if (d0 > 0) {
      const Wide d1 = dgroups[1].score;
      if (d1 == 0) {
        dom = strong = true;
      } else {
        dom = 3 * d0 >= 4 * d1;
        strong = 5 * d0 >= 8 * d1;
      }
    }
    // A member without a division is not replaced by the next member.
    const bool both = member_divisions.size() == 2 && member_divisions[0] && member_divisions[1];
    bool pick;
    if (both) {
      pick = dom && (strong || (*member_divisions[0] == dgroups[0].key && *member_divisions[1] == dgroups[0].key));
    } else {
      pick = dom && strong;
    }
    if (pick) choice.code = dgroups[0].key;
  }
  return choice;
}


namespace {

// The five highest scores of a group, and its size.
struct TopFive {
  std::array<std::int64_t, 5> best{};
  std::size_t size = 0;
  void add(std::int64_t score) {
    std::size_t n = std::min<std::size_t>(size, 5);
    if (n < 5) {
      best[n] = score;
      ++n;
    } else if (score > best[4]) {
      best[4] = score;
    } else {
      ++size;
      return;
    }
    for (std::size_t k = n - 1; k > 0 && best[k] > best[k - 1]; --k) std::swap(best[k], best[k - 1]);
    ++size;
  }
  Wide sum() const {
    Wide s = 0;
    for (std::size_t k = 0; k < std::min<std::size_t>(size, 5); ++k) s += best[k];
    return s;
  }
};

// Index of the best and second-best groups (score descending, then key ascending).
std::pair<std::ptrdiff_t, std::ptrdiff_t> two_best(const std::vector<TopFive>& groups,
                                                   const std::vector<std::string>& keys) {
  std::ptrdiff_t a = -1, b = -1;
  auto before = [&](std::ptrdiff_t x, std::ptrdiff_t y) {
    const Wide sx = groups[static_cast<std::size_t>(x)].sum(), sy = groups[static_cast<std::size_t>(y)].sum();
    if (sx != sy) return sx > sy;
    return keys[static_cast<std::size_t>(x)] < keys[static_cast<std::size_t>(y)];
  };
  for (std::ptrdiff_t g = 0; g < static_cast<std::ptrdiff_t>(groups.size()); ++g) {
    if (groups[static_cast<std::size_t>(g)].size == 0) continue;
    if (a < 0 || before(g, a)) {
      b = a;
      a = g;
    } else if (b < 0 || before(g, b)) {
      b = g;
    }
  }
  return {a, b};
}

}  // namespace

FdcSemanticRanker::Verdict FdcSemanticRanker::decide(std::string_view text, std::string_view code) const {
  Verdict v;
  std::vector<std::int64_t> sum, hits;
  votes(text, sum, hits);
  // Candidate order: score descending, hits descending, code ascending.
  auto before = [&](std::uint32_t a, std::uint32_t b, std::int64_t sa, std::int64_t sb) {
    if (sa != sb) return sa > sb;
    if (hits[a] != hits[b]) return hits[a] > hits[b];
    return code_rank_[a] < code_rank_[b];
  };
  std::vector<std::int64_t> score(code_count_, 0);
  std::int64_t first = -1, second = -1;  // code indexes
  std::size_t count = 0;
  std::vector<TopFive> mains(main_keys_.size());
  for (std::uint32_t i = 0; i < code_count_; ++i) {
    if (sum[i] <= 0) continue;
    ++count;
    score[i] = sum[i] * 1'000'000 / norms_[i];
    mains[main_id_[i]].add(score[i]);
    const auto ui = static_cast<std::uint32_t>(i);
    if (first < 0 || before(ui, static_cast<std::uint32_t>(first), score[i], score[static_cast<std::size_t>(first)])) {
      second = first;
      first = i;
    } else if (second < 0 || before(ui, static_cast<std::uint32_t>(second), score[i], score[static_cast<std::size_t>(second)])) {
      second = i;
    }
  }
  if (count == 0) return v;
  v.top_score = score[static_cast<std::size_t>(first)];
  if (auto it = index_of_code_.find(std::string(code)); it != index_of_code_.end()) {
    for (auto i : it->second) {
      if (sum[i] > 0 && (!v.code_score || score[i] > *v.code_score)) v.code_score = score[i];
    }
  }
  const auto top_i = static_cast<std::size_t>(first);
  if (hits[top_i] < 8) return v;
  const Wide top = score[top_i];
  const bool dominant =
      top > 0 && (count == 1 || score[static_cast<std::size_t>(second)] == 0 ||
                  2 * top >= 3 * Wide(score[static_cast<std::size_t>(second)]));
  std::uint32_t main;
  if (dominant) {
    main = main_id_[top_i];
  } else {
    auto [g0, g1] = two_best(mains, main_keys_);
    const Wide s0 = mains[static_cast<std::size_t>(g0)].sum();
    const Wide s1 = g1 < 0 ? 0 : mains[static_cast<std::size_t>(g1)].sum();
    if (!(s0 > 0 && (g1 < 0 || s1 == 0 || 5 * s0 >= 6 * s1))) return v;
    main = static_cast<std::uint32_t>(g0);
  }
  SemanticChoice choice{main_keys_[main], main_keys_[main]};
  // Members of the main class: division groups, and the first two members in candidate order.
  std::vector<TopFive> divisions(division_keys_.size());
  std::int64_t m0 = -1, m1 = -1;
  for (std::uint32_t i = 0; i < code_count_; ++i) {
    if (sum[i] <= 0 || main_id_[i] != main) continue;
    if (division_id_[i] >= 0) divisions[static_cast<std::size_t>(division_id_[i])].add(score[i]);
    if (m0 < 0 || before(i, static_cast<std::uint32_t>(m0), score[i], score[static_cast<std::size_t>(m0)])) {
      m1 = m0;
      m0 = i;
    } else if (m1 < 0 || before(i, static_cast<std::uint32_t>(m1), score[i], score[static_cast<std::size_t>(m1)])) {
      m1 = i;
    }
  }
  auto [d0i, d1i] = two_best(divisions, division_keys_);
  if (d0i >= 0 && divisions[static_cast<std::size_t>(d0i)].size >= 2) {
    const Wide d0 = divisions[static_cast<std::size_t>(d0i)].sum();
    bool dom = false, strong = false;
    if (d1i < 0) {
      dom = strong = d0 >= 1;
    } else if (d0 > 0) {
      const Wide d1 = divisions[static_cast<std::size_t>(d1i)].sum();
      if (d1 == 0) {
        dom = strong = true;
      } else {
        dom = 3 * d0 >= 4 * d1;
        strong = 5 * d0 >= 8 * d1;
      }
    }
    const std::int32_t first_div = m0 >= 0 ? division_id_[static_cast<std::size_t>(m0)] : -1;
    const std::int32_t second_div = m1 >= 0 ? division_id_[static_cast<std::size_t>(m1)] : -1;
    bool pick;
    if (first_div >= 0 && second_div >= 0) {
      pick = dom && (strong || (first_div == d0i && second_div == d0i));
    } else {
      pick = dom && strong;
    }
    if (pick) choice.code = division_keys_[static_cast<std::size_t>(d0i)];
  }
  v.choice = std::move(choice);
  return v;
}

}  // namespace lattice
