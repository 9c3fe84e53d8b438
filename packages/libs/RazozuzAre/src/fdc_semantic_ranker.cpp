/*
 * Scores codes for a text with a sparse linear model, then settles on one class. Words become
 * hashed feature slots, a slot's row of entries adds weights to code totals, and a total divided
 * by that code's norm gives the score. The loader checks the metadata against the binary model
 * before it fills the arrays, and scoring indexes them on the strength of those checks. Selection
 * needs no model: it takes the best-first candidate list, picks a main class and narrows it to a
 * division when the lead is clear enough.
 */
#include "RazozuzAre/fdc_semantic_ranker.hpp"

#include <DezaradudIrodo/simhash.hpp>
#include <RurerivezOvidov/sha256.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#include "RazozuzAre/fdc_code.hpp"

namespace lattice {

namespace {

// Must stay in ascending byte order, because the look-up is a binary search; a word added out of
// place could be missed.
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
      // Without the cast, a byte of 0x80 or more would sign-extend where char is signed and change
      // the upper hash bits.
      h ^= static_cast<std::uint8_t>(c);
      h *= dezaradud_irodo::kFnvPrime;
    }
  }
  return h;
}

constexpr std::size_t kMaxWords = 256;
constexpr std::size_t kSlotStop = 1023;  // stop once the set holds more than this
constexpr std::size_t kMaxFeatures = 1024;

// Assembles little-endian bytes one at a time, so neither the host's byte order nor the pointer's
// alignment matters.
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
  // Masking equals modulo only for a power of two: with 1024 slots the mask is 1023 and hash 1030
  // lands in slot 6. The loader enforces this for the model's count.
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
    // A stop word leaves prev alone, so "state of art" yields the pair state|art.
    if (w.empty() || is_stop_word(w)) return;
    ++words;  // counts towards the 256 even when skipped as a repeat
    if (!(have_prev && w == prev)) {
      const std::string_view v = w;
      const std::size_t n = v.size();
      insert(fnv_concat({"w:", v}));
      static constexpr std::string_view kPre[] = {"", "", "", "p3:", "p4:", "p5:"};
      static constexpr std::string_view kSuf[] = {"", "", "", "s3:", "s4:", "s5:"};
      // "book" gives p3:boo, s3:ook, p4:book and s4:book. The empty strings at 0 to 2 let the
      // length index the prefix tables directly.
      for (std::size_t j = 3; j <= 5 && j <= n; ++j) {
        insert(fnv_concat({kPre[j], v.substr(0, j)}));
        insert(fnv_concat({kSuf[j], v.substr(n - j)}));
      }
      if (have_prev) insert(fnv_concat({"b:", prev, "|", v}));
      prev = w;
      have_prev = true;
      // Tested only after a whole word, which adds at most 8 slots, so 1023 can grow to 1031
      // before the final trim.
      if (slots.size() > kSlotStop) done = true;
    }
    if (words >= kMaxWords) done = true;
  };
  // Bytes outside ASCII letters and digits end a word, so UTF-8 "café" contributes "caf".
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
  // The last word has no separator after it when the text ends in a letter or digit.
  if (!done && !word.empty()) take(word);
  // Slots are in ascending order, so the trim drops the highest slot numbers, not the latest
  // words.
  if (slots.size() > kMaxFeatures) slots.resize(kMaxFeatures);
  return slots;
}

// Returns the first check that fails. The order matters: the counts are bounded before the length
// is computed from them, and the length is confirmed before any header or array byte is read.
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
  // Scoring divides by these values, so a zero must not get through.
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
    // The hex built here is lowercase and compared exactly, so an uppercase digest in the metadata
    // is refused.
    if (hex != meta->model_sha256) return std::unexpected(ModelRefusal::DigestMismatch);
  }
  // Layout: 8 magic bytes, then F, C and E, F+1 offsets, E two-byte code indexes, E one-byte
  // weights. With F=4 and E=10 the offsets start at 20, the indexes at 40 and the weights at 60,
  // for 70 bytes in all.
  const auto* p = reinterpret_cast<const unsigned char*>(model.data());
  if (std::memcmp(p, "FDCSMR1\0", 8) != 0 || read_u32(p + 8) != F || read_u32(p + 12) != C ||
      read_u32(p + 16) != E) {
    return std::unexpected(ModelRefusal::BadHeader);
  }
  FdcSemanticRanker r;
  r.offsets_.resize(F + 1);
  for (std::uint64_t f = 0; f <= F; ++f) r.offsets_[f] = read_u32(p + 20 + 4 * f);
  // Together with the non-decreasing check below, this keeps every row inside 0..E, which the
  // scoring loop relies on.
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
  // A zero weight would raise a code's hit count without adding to its sum.
  if (std::find(r.weights_.begin(), r.weights_.end(), 0) != r.weights_.end()) {
    return std::unexpected(ModelRefusal::ZeroWeight);
  }
  r.feature_count_ = F;
  r.code_count_ = C;
  r.entry_count_ = E;
  r.codes_ = std::move(meta->codes);
  r.norms_ = std::move(meta->norms);
  return r;
}

std::vector<SemanticCandidate> FdcSemanticRanker::candidates(std::string_view text, std::size_t limit) const {
  std::vector<SemanticCandidate> out;
  if (limit == 0) return out;
  auto features = semantic_features(text, feature_count_);
  if (features.empty()) return out;
  std::vector<std::int64_t> sum(code_count_, 0);
  std::vector<std::int64_t> hits(code_count_, 0);
  for (std::uint32_t f : features) {
    // Row f covers offsets_[f] up to but excluding offsets_[f + 1]; equal offsets mean the slot
    // has no entries.
    for (std::uint32_t e = offsets_[f]; e < offsets_[f + 1]; ++e) {
      sum[code_index_[e]] += weights_[e];
      hits[code_index_[e]] += 1;
    }
  }
  for (std::size_t i = 0; i < code_count_; ++i) {
    // Codes no feature touched are left out. A kept score is in millionths, rounded down: sum 300
    // over norm 1200 gives 250000, and a small sum over a huge norm can give 0.
    if (sum[i] <= 0) continue;
    // sum <= 255 * 2^32, so the product fits 64 bits.
    out.push_back({codes_[i], sum[i] * 1'000'000 / norms_[i], static_cast<std::uint64_t>(hits[i])});
  }
  // The code breaks the last tie, so equal scores and hits still come out in a fixed order.
  std::sort(out.begin(), out.end(), [](const SemanticCandidate& a, const SemanticCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.hits != b.hits) return a.hits > b.hits;
    return a.code < b.code;
  });
  if (out.size() > limit) out.resize(limit);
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
      // Compares the size before counting this member: the fifth still adds its score, the sixth
      // only raises the size.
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

// Expects candidates best first. Gives nothing when the list is empty, the best has fewer than 8
// hits, or no main class leads clearly.
std::optional<SemanticChoice> FdcSemanticRanker::select(const std::vector<SemanticCandidate>& c) {
  if (c.empty() || c[0].hits < 8) return std::nullopt;
  const Wide top = c[0].score;
  // The best must reach 1.5 times the second: 300 against 200 passes, 299 does not. Multiplying
  // both sides avoids division and its rounding.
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
    // Without a dominant candidate, the leading group needs 1.2 times the next one's score, such
    // as 600 against 500.
    if (g0 > 0 && (groups.size() == 1 || groups[1].score == 0 || 5 * g0 >= 6 * groups[1].score)) {
      main = groups[0].key;
    } else {
      return std::nullopt;
    }
  }

  // The main class stands as the code unless a division is picked below.
  SemanticChoice choice{main, main};
  std::vector<std::optional<std::string>> member_divisions;  // the first two members only
  std::vector<Group> dgroups;
  for (std::size_t i = 0; i < c.size(); ++i) {
    if (mains[i] != main) continue;
    auto d = fdc_code::division_under(c[i].code, main);
    // Copied before the next line moves the string out of d.
    if (member_divisions.size() < 2) member_divisions.push_back(d);
    if (d) add_member(dgroups, std::move(*d), c[i].score);
  }
  order_groups(dgroups);
  // A division backed by a single candidate is never picked.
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
        // Against a runner-up of 300, dom starts at 400 and strong at 480.
        dom = 3 * d0 >= 4 * d1;
        strong = 5 * d0 >= 8 * d1;
      }
    }
    // A member without a division is not replaced by the next member.
    const bool both = member_divisions.size() == 2 && member_divisions[0] && member_divisions[1];
    bool pick;
    if (both) {
      // A lead that is dom but not strong suffices only when the first two members both fall in
      // the leading division.
      pick = dom && (strong || (*member_divisions[0] == dgroups[0].key && *member_divisions[1] == dgroups[0].key));
    } else {
      pick = dom && strong;
    }
    if (pick) choice.code = dgroups[0].key;
  }
  return choice;
}

}  // namespace lattice
