/*
 * Checks the semantic ranker in the order its data flows: loading a model with its metadata,
 * turning text into hashed feature slots, scoring codes from those slots, and choosing a class
 * from the scored candidates. The load tests start from a small valid model and damage one thing
 * at a time, expecting a specific refusal. The feature tests hash the expected strings themselves
 * and compare slots. The selection tests skip the model and pass hand-written scores, so each
 * threshold can be hit exactly.
 */
#include <gtest/gtest.h>

#include <DezaradudIrodo/simhash.hpp>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "RazozuzAre/fdc_semantic_ranker.hpp"
#include "fixtures.hpp"

namespace {

using namespace lattice;
using lattice_test::ModelSpec;

// A three-code model over four slots; every slot votes for code 0, slot 1 also for code 2.
ModelSpec small_model() {
  // The rows hold 1 + 2 + 1 + 1 = 5 entries, which is the entry_count the mutations search for in
  // the metadata. Code 1 ("500") gets no vote, so it never becomes a candidate. Changing these
  // values breaks the text replacements and byte positions used below.
  ModelSpec m;
  m.feature_count = 4;
  m.codes = {"000", "500", "510"};
  m.norms = {10, 20, 30};
  m.rows = {{{0, 3}}, {{0, 3}, {2, 200}}, {{0, 3}}, {{0, 3}}};
  return m;
}

struct Mutation {
  const char* name;
  ModelRefusal want;
  std::function<void(ModelSpec&, std::string& model, std::string& meta)> apply;
};

// Replaces the digest in `meta` by that of `model`, so only the later check can fail.
void redigest(std::string& meta, const std::string& model) {
  // The key with its colon and opening quote is 16 characters long, so this lands on the first of
  // the 64 hex digits.
  auto at = meta.find("\"model_sha256\":\"") + 16;
  meta.replace(at, 64, lattice_test::hex_digest(model));
}

// Writes little-endian, lowest byte first.
void set_u32(std::string& model, std::size_t at, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) model[at + static_cast<std::size_t>(k)] = static_cast<char>((v >> (8 * k)) & 0xFF);
}

TEST(RankerLoad, EveryCheckRefusesInItsOrder) {
  auto build = [](const ModelSpec& m) {
    std::string model = lattice_test::model_bytes(m);
    return std::pair{model, lattice_test::metadata_json(m, model)};
  };
  // The assertion stops a mutation that no longer matches the metadata text, which would otherwise
  // leave the model valid and hide the cause.
  auto replace = [](std::string& s, const std::string& from, const std::string& to) {
    auto at = s.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    s.replace(at, from.size(), to);
  };
  // The byte positions follow from the small model: the code count is at 12, five offsets (0, 1,
  // 3, 4, 5) fill bytes 20 to 39, and the first code index starts at 40. "falling offsets" makes
  // them 0, 4, 2, 4, 5, keeping first and last right so that only the order is wrong. The last
  // byte is a weight: 9 is legal, so that case can fail on the digest alone.
  const Mutation cases[] = {
      {"metadata not a document", ModelRefusal::MetadataUnreadable, [](auto&, auto&, auto& meta) { meta = "{}"; }},
      {"other schema", ModelRefusal::WrongFeatureSchema, [&](auto&, auto&, auto& meta) { replace(meta, "fnv1a-v1", "fnv1a-v2"); }},
      {"feature_count 12288", ModelRefusal::BadFeatureCount, [&](auto&, auto&, auto& meta) { replace(meta, "\"feature_count\":4", "\"feature_count\":12288"); }},
      {"feature_count 0", ModelRefusal::BadFeatureCount, [&](auto&, auto&, auto& meta) { replace(meta, "\"feature_count\":4", "\"feature_count\":0"); }},
      {"feature_count 2^21", ModelRefusal::BadFeatureCount, [&](auto&, auto&, auto& meta) { replace(meta, "\"feature_count\":4", "\"feature_count\":2097152"); }},
      {"codes short", ModelRefusal::CodeCountMismatch, [&](auto&, auto&, auto& meta) { replace(meta, "\"000\",", ""); }},
      {"norms short", ModelRefusal::NormCountMismatch, [&](auto&, auto&, auto& meta) { replace(meta, "[10,20,30]", "[10,20]"); }},
      {"entry_count 0", ModelRefusal::BadEntryCount, [&](auto&, auto&, auto& meta) { replace(meta, "\"entry_count\":5", "\"entry_count\":0"); }},
      {"entry_count 2^32", ModelRefusal::BadEntryCount, [&](auto&, auto&, auto& meta) { replace(meta, "\"entry_count\":5", "\"entry_count\":4294967296"); }},
      {"norm 0", ModelRefusal::NonPositiveNorm, [&](auto&, auto&, auto& meta) { replace(meta, "[10,20,30]", "[10,0,30]"); }},
      {"norm negative", ModelRefusal::NonPositiveNorm, [&](auto&, auto&, auto& meta) { replace(meta, "[10,20,30]", "[10,20,-30]"); }},
      {"model one byte long", ModelRefusal::WrongModelLength, [](auto&, auto& model, auto& meta) { model.push_back('\1'); redigest(meta, model); }},
      {"model one byte short", ModelRefusal::WrongModelLength, [](auto&, auto& model, auto& meta) { model.pop_back(); redigest(meta, model); }},
      {"digest of other bytes", ModelRefusal::DigestMismatch, [](auto&, auto& model, auto&) { model.back() = 9; }},
      {"digest in upper case", ModelRefusal::DigestMismatch, [](auto&, auto&, auto& meta) {
         auto at = meta.find("\"model_sha256\":\"") + 16;
         std::transform(meta.begin() + static_cast<std::ptrdiff_t>(at), meta.begin() + static_cast<std::ptrdiff_t>(at + 64),
                        meta.begin() + static_cast<std::ptrdiff_t>(at), [](char c) { return static_cast<char>(std::toupper(c)); });
       }},
      {"magic", ModelRefusal::BadHeader, [](auto&, auto& model, auto& meta) { model[6] = '2'; redigest(meta, model); }},
      {"header code count", ModelRefusal::BadHeader, [](auto&, auto& model, auto& meta) { set_u32(model, 12, 4); redigest(meta, model); }},
      {"first offset", ModelRefusal::BadOffsets, [](auto&, auto& model, auto& meta) { set_u32(model, 20, 1); redigest(meta, model); }},
      {"last offset", ModelRefusal::BadOffsets, [](auto&, auto& model, auto& meta) { set_u32(model, 20 + 16, 4); redigest(meta, model); }},
      {"falling offsets", ModelRefusal::BadOffsets, [](auto&, auto& model, auto& meta) { set_u32(model, 24, 4); set_u32(model, 28, 2); redigest(meta, model); }},
      {"code index equal to C", ModelRefusal::CodeIndexOutOfRange, [](auto&, auto& model, auto& meta) { model[40] = 3; redigest(meta, model); }},
      {"weight 0", ModelRefusal::ZeroWeight, [](auto&, auto& model, auto& meta) { model.back() = 0; redigest(meta, model); }},
  };
  {
    auto [model, meta] = build(small_model());
    ASSERT_TRUE(FdcSemanticRanker::load(meta, model));
  }
  // Each case damages a freshly built pair, so mutations do not add up.
  for (const auto& c : cases) {
    auto m = small_model();
    auto [model, meta] = build(m);
    c.apply(m, model, meta);
    auto r = FdcSemanticRanker::load(meta, model);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name << ": " << to_string(r.error());
  }
}

TEST(RankerLoad, CodeCountAtTheIndexLimitIsRefused) {
  ModelSpec m = small_model();
  m.codes.clear();
  for (int i = 0; i < 65536; ++i) m.codes.push_back("c" + std::to_string(i));
  m.norms.assign(65536, 1);
  std::string model = lattice_test::model_bytes(m);
  auto r = FdcSemanticRanker::load(lattice_test::metadata_json(m, model), model);
  ASSERT_FALSE(r);
  // Codes and norms both number 65,536 and each norm is positive, so the lists agree; a code count
  // at the limit is reported under this refusal too.
  EXPECT_EQ(r.error(), ModelRefusal::NormCountMismatch);
}

std::vector<std::uint32_t> slots_of(std::initializer_list<std::string_view> strings, std::uint64_t f) {
  std::set<std::uint32_t> s;
  // Masking with f - 1 equals taking the remainder only because f is a power of two. The set sorts
  // and removes duplicates, so strings that collide on a slot count once, as the comparison needs.
  for (auto str : strings) s.insert(static_cast<std::uint32_t>(dezaradud_irodo::fnv1a64(str) & (f - 1)));
  return {s.begin(), s.end()};
}

TEST(RankerFeatures, HashedStrings) {
  constexpr std::uint64_t F = 1u << 20;
  // Each word gives itself plus prefixes and suffixes of 3 to 5 letters, as far as its length
  // allows: "fun" stops at 3. "is" is a stop word, so it gives nothing and the pair joins its
  // neighbours, computing|fun.
  EXPECT_EQ(semantic_features("Quantum computing is fun", F),
            slots_of({"w:quantum", "p3:qua", "s3:tum", "p4:quan", "s4:ntum", "p5:quant", "s5:antum", "w:computing",
                      "p3:com", "s3:ing", "p4:comp", "s4:ting", "p5:compu", "s5:uting", "b:quantum|computing", "w:fun",
                      "p3:fun", "s3:fun", "b:computing|fun"},
                     F));
  EXPECT_EQ(semantic_features("cat in hat", F),
            slots_of({"w:cat", "p3:cat", "s3:cat", "w:hat", "p3:hat", "s3:hat", "b:cat|hat"}, F));
  // Immediate repeats collapse, so no go|go pair appears; in the next case a later "go" still
  // forms stop|go.
  EXPECT_EQ(semantic_features("go go go stop", F), semantic_features("go stop", F));
  EXPECT_EQ(semantic_features("go stop go", F),
            slots_of({"w:go", "w:stop", "p3:sto", "s3:top", "p4:stop", "s4:stop", "b:go|stop", "b:stop|go"}, F));
  EXPECT_EQ(semantic_features("\xC3\x9Cn\xC3\xAF" "code", F), semantic_features("n code", F));
  for (const char* none : {"", ".,;!?", "the of and", "\xE4\xB8\x80\xE4\xBA\x8C"}) {
    EXPECT_TRUE(semantic_features(none, F).empty()) << none;
  }
}

TEST(RankerFeatures, AtMost256WordsAnd1024Slots) {
  constexpr std::uint64_t F = 1u << 20;
  // Consonant pairs: none is a stop word, none repeats.
  const std::string consonants = "bcdfghjklmnpqrsvwxz";
  // Two-letter words have no prefixes or suffixes, so 256 of them give at most 256 words and 255
  // pairs, 511 features. That is below 1,024, so only the word limit can make the two texts equal.
  std::string first256, all300;
  int n = 0;
  for (char a : consonants) {
    for (char b : consonants) {
      if (n == 300) break;
      std::string w{a, b};
      if (n++ < 256) first256 += w + " ";
      all300 += w + " ";
    }
  }
  EXPECT_EQ(semantic_features(all300, F), semantic_features(first256, F));
  // The first 256 words alone give 256 words, 255 pairs, 3 shared prefixes and 100 + 256 + 256
  // suffixes, 1,126 strings in all, so the slot limit takes effect after the word limit.
  std::string long_words;
  for (int k = 0; k < 400; ++k) long_words += "word" + std::to_string(100000 + k) + "x ";
  auto slots = semantic_features(long_words, F);
  EXPECT_EQ(slots.size(), 1024u);
  EXPECT_TRUE(std::is_sorted(slots.begin(), slots.end()));
}

TEST(RankerCandidates, VotesScoresAndOrder) {
  auto m = small_model();
  std::string model = lattice_test::model_bytes(m);
  auto r = FdcSemanticRanker::load(lattice_test::metadata_json(m, model), model);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->candidates("anything", 0).empty());
  EXPECT_TRUE(r->candidates("the of and", 3).empty());
  // With four slots every text's features are slots out of {0, 1, 2, 3}.
  auto c = r->candidates("alpha beta gamma delta epsilon", 3);
  ASSERT_FALSE(c.empty());
  for (std::size_t k = 1; k < c.size(); ++k) EXPECT_GE(c[k - 1].score, c[k].score);
  const auto slots = semantic_features("alpha beta gamma delta epsilon", 4);
  const bool has_one = std::binary_search(slots.begin(), slots.end(), 1u);
  std::vector<SemanticCandidate> want;
  // A score is the summed weights times 1,000,000, divided by the code's norm. One hit gives "510"
  // 6,666,666, while "000" gets 300,000 per slot and at most 1,200,000, so "510" leads whenever
  // slot 1 is present.
  if (has_one) want.push_back({"510", 200 * 1'000'000 / 30, 1});
  want.push_back({"000", static_cast<std::int64_t>(3 * slots.size()) * 1'000'000 / 10, slots.size()});
  EXPECT_EQ(c, want);
  EXPECT_EQ(r->candidates("alpha beta gamma delta epsilon", 1).size(), 1u);
}

std::vector<SemanticCandidate> cands(std::initializer_list<std::pair<const char*, std::int64_t>> list, std::uint64_t top_hits = 8) {
  std::vector<SemanticCandidate> out;
  // Only the first candidate takes top_hits; 8 is enough to pass the hit check and 7 is not.
  for (auto [code, score] : list) out.push_back({code, score, out.empty() ? top_hits : 8});
  return out;
}

TEST(RankerSelect, Thresholds) {
  // A top score at least 1.5 times the second decides the group alone: 300 over 200 passes, 300
  // over 201 does not. Then the hundreds groups are summed, and the best needs at least 1.2 times
  // the next: 401 against 300 gives "200", 600 against 500 passes, 600 against 501 gives no
  // choice.
  struct Case {
    const char* name;
    std::vector<SemanticCandidate> c;
    // Within the chosen group a division such as 510 needs two members and a lead over the next.
    // At 400 to 300 it is taken only if the first two candidates both belong to it; with a much
    // larger lead it is taken even when "500" ranks first. Otherwise the answer stays at the
    // group.
    std::optional<SemanticChoice> want;
  } cases[] = {
      {"no candidates", {}, std::nullopt},
      {"top with 7 hits", cands({{"510", 900}}, 7), std::nullopt},
      {"single candidate", cands({{"516", 900}}), SemanticChoice{"500", "500"}},
      {"dominant 300 over 200", cands({{"510", 300}, {"210", 200}, {"220", 200}}), SemanticChoice{"500", "500"}},
      {"300 over 201: the groups decide", cands({{"510", 300}, {"210", 201}, {"220", 200}}), SemanticChoice{"200", "200"}},
      {"groups 600 and 500", cands({{"110", 300}, {"120", 300}, {"210", 250}, {"220", 250}}), SemanticChoice{"100", "100"}},
      {"groups 600 and 501", cands({{"110", 300}, {"120", 300}, {"220", 251}, {"210", 250}}), std::nullopt},
      {"divisions 400 and 300, first two in the first", cands({{"510", 220}, {"516", 180}, {"520", 160}, {"521", 140}}),
       SemanticChoice{"510", "500"}},
      {"divisions 400 and 300, first two apart", cands({{"520", 300}, {"510", 200}, {"516", 200}}), SemanticChoice{"500", "500"}},
      {"strongly dominant division", cands({{"510", 210}, {"516", 190}, {"520", 150}, {"530", 150}}), SemanticChoice{"510", "500"}},
      {"single-member first division", cands({{"510", 900}, {"500", 100}}), SemanticChoice{"500", "500"}},
      {"member without division first, dominant and strong", cands({{"500", 900}, {"510", 100}, {"516", 100}}),
       SemanticChoice{"510", "500"}},
      {"member without division first, not strong", cands({{"500", 900}, {"510", 100}, {"516", 100}, {"520", 80}, {"521", 70}}),
       SemanticChoice{"500", "500"}},
  };
  for (const auto& c : cases) EXPECT_EQ(FdcSemanticRanker::select(c.c), c.want) << c.name;
}

TEST(RankerSelect, HugeScoresDoNotOverflow) {
  const std::int64_t big = 1'000'000'000'000'000'000;  // legal: 255 * 2^32 * 10^6 / norm 1 is larger
  // The two leading scores are equal, so the top candidate cannot decide alone and the group sums
  // have to be compared.
  auto c = cands({{"510", big}, {"516", big}, {"520", big - 1}, {"521", big - 1}, {"530", big - 2}, {"610", big}});
  auto s = FdcSemanticRanker::select(c);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->main_class, "500");  // group 500 sums five scores near 5e18; times six is beyond 64 bits
}

}  // namespace
