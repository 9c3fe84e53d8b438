// The providers' models checked against worked values: index vectors, the PMI weights, the
// reduced vocabulary rule, the fdc-v1 code vectors and the blobs' exact sizes.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "dense2048.hpp"
#include "factor_cores.hpp"
#include "fdc_core.hpp"
#include "ppmi_core.hpp"
#include "random_indexing_core.hpp"

namespace corpus_providers::detail {
namespace {

const std::string kIngestText = "Alpha beta gamma. Delta epsilon!";

// The buffer starts as zeros and must hold kWidth floats, because to_dense gets only a pointer and
// no length.
std::vector<float> dense(const SparseVec& v) {
  std::vector<float> out(kWidth);
  v.to_dense(out.data());
  return out;
}

// Positions and values of the non-zero entries.
std::vector<std::pair<std::size_t, float>> nonzero(const std::vector<float>& v) {
  std::vector<std::pair<std::size_t, float>> out;
  for (std::size_t i = 0; i < v.size(); ++i)
    if (v[i] != 0.0f) out.emplace_back(i, v[i]);
  return out;
}

// The pairs are compared in the order the generator yields them, so a change to the draw order
// fails here even if the set of positions stays the same.
TEST(IndexVector, AbcHasTheDocumentedPairs) {
  const auto iv = random_index_vector("ABC");  // lower-cased first
  const std::pair<int, float> want[] = {{1072, 1}, {792, -1}, {1722, -1}, {1310, 1}, {695, 1},
                                        {1357, -1}, {319, 1}, {1080, 1}, {305, 1}, {1940, -1}};
  ASSERT_EQ(iv.n, 10);
  for (int k = 0; k < 10; ++k) {
    EXPECT_EQ(iv.pos[k], want[k].first) << k;
    EXPECT_EQ(iv.sign[k], want[k].second) << k;
  }
}

TEST(RandomIndexing, ContextVectorsSumTheNeighboursIndexVectors) {
  RandomIndexingState s;
  // A lone token has no neighbours, so it leaves no context row.
  s.observe("alpha");
  EXPECT_TRUE(s.context.empty());
  // Each observed text has its own window. If this one ran on from the earlier "alpha", the row of
  // "alpha" would also hold the index vector of "alpha" and the exact comparison with "beta" would
  // fail.
  s.observe("alpha beta");
  s.flush();
  ASSERT_EQ(s.context.size(), 2u);
  SparseVec beta;
  beta.add(random_index_vector("beta"), 1.0f);
  EXPECT_EQ(dense(s.context.at("alpha")), dense(beta));

  RandomIndexingState ingest;
  ingest.observe(kIngestText);
  auto e = ingest.encode_text(kIngestText);
  ASSERT_TRUE(e.vector);
  const auto nz = nonzero(*e.vector);
  // All five tokens lie within four places of each other, full stop included, so each index vector
  // is summed four times. Five vectors of ten entries on separate positions give 50 equal
  // magnitudes, and unit length makes each 1/sqrt(50) = 0.14142136.
  ASSERT_EQ(nz.size(), 50u);
  for (auto [i, v] : nz) EXPECT_FLOAT_EQ(std::fabs(v), 0.14142136f) << i;
  const auto basis = ingest.encode("RIB1");
  const auto counts = ingest.encode("RICT");
  // Five rows of 2,048 four-byte floats take 40,960 bytes; the remaining 114 hold the prefix,
  // seed, row count and tokens.
  EXPECT_EQ(counts.size(), 41074u);
  // Basis and counts differ only in their four-byte magic, so the comparison starts after it.
  EXPECT_TRUE(std::equal(basis.begin() + 4, basis.end(), counts.begin() + 4));
}

TEST(RandomIndexing, SparseAndDenseFormsAgreeBitForBit) {
  // Enough neighbours to push one token past the sparse limit, against a plain dense sum.
  std::string text;
  for (int i = 0; i < 400; ++i) text += "hub w" + std::to_string(i) + " ";
  RandomIndexingState s;
  s.observe(text);
  s.flush();
  ASSERT_TRUE(s.context.at("hub").dense());
  std::vector<std::string> tokens;
  for (int i = 0; i < 400; ++i) {
    tokens.push_back("hub");
    tokens.push_back("w" + std::to_string(i));
  }
  // The reference sum adds only 1 and -1, which floats hold exactly at these sizes. The order of
  // the additions therefore cannot matter, and plain equality is the right check.
  std::vector<float> want(kWidth, 0.0f);
  for (std::size_t j = 0; j < tokens.size(); ++j) {
    if (tokens[j] != "hub") continue;
    // The window is four tokens to each side, clamped at both ends. The test on j keeps the
    // unsigned subtraction from wrapping: j = 2 starts at 0, j = 6 runs from 2 to 10.
    for (std::size_t k = j >= 4 ? j - 4 : 0; k <= std::min(tokens.size() - 1, j + 4); ++k) {
      // Only the centre's own position is left out; other occurrences of "hub" in the window count
      // as neighbours.
      if (k == j) continue;
      const auto iv = random_index_vector(tokens[k]);
      std::vector<float> full(kWidth, 0.0f);
      for (int q = 0; q < iv.n; ++q) full[iv.pos[q]] = iv.sign[q];
      for (std::size_t p = 0; p < kWidth; ++p) want[p] += full[p];
    }
  }
  EXPECT_EQ(dense(s.context.at("hub")), want);
}

// The weight is ln(pair count * total pairs / (row sum * column sum)). "alpha beta" has 2 ordered
// pairs, giving ln(1 * 2 / (1 * 1)) = ln 2. "alpha beta gamma" has 6, and each token takes part in
// 2, giving ln(1 * 6 / (2 * 2)) = ln 1.5. "alpha alpha" yields no positive weight, so it gets no
// basis row but still counts in the vocabulary.
TEST(Ppmi, WeightsOfTheWorkedExamples) {
  struct Case {
    const char* text;
    std::size_t rows;
    float weight;
  } cases[] = {{"alpha beta", 2, 0.6931472f}, {"alpha beta gamma", 3, 0.4054651f}, {"alpha alpha", 0, 0.0f}};
  for (const auto& c : cases) {
    PpmiState s;
    s.count_text(c.text);
    s.fit();
    EXPECT_EQ(s.basis.size(), c.rows) << c.text;
    if (c.rows == 0) {
      EXPECT_EQ(s.vocab_size(), 1u);
      continue;
    }
    for (auto [i, v] : nonzero(dense(s.basis.at("alpha")))) {
      // Index vectors of different tokens may share a position, adding two weights.
      const float r = std::fabs(v) / c.weight;
      EXPECT_TRUE(std::fabs(r - 1.0f) < 1e-5f || std::fabs(r - 2.0f) < 1e-5f) << c.text << " at " << i;
    }
  }
}

TEST(Ppmi, IngestExampleCountsAndVector) {
  PpmiState s;
  s.count_text(kIngestText);
  s.fit();
  // Five tokens with four neighbours each make 20 ordered pairs, so the full stop does not cut the
  // window. Each weight is then ln(1 * 20 / (4 * 4)) = ln 1.25 = 0.22314358.
  EXPECT_EQ(s.counts.total_pairs, 20u);
  EXPECT_EQ(s.counts.total_tokens, 5u);
  EXPECT_EQ(s.encode_counts().size(), 453u);
  for (const auto& [token, row] : s.basis) {
    for (auto [i, v] : nonzero(dense(row))) EXPECT_FLOAT_EQ(std::fabs(v), 0.22314358f) << token << " " << i;
  }
  auto e = s.encode_text(kIngestText);
  ASSERT_TRUE(e.vector);
  const auto nz = nonzero(*e.vector);
  ASSERT_EQ(nz.size(), 50u);
  for (auto [i, v] : nz) EXPECT_FLOAT_EQ(std::fabs(v), 0.14142136f) << i;
}

TEST(Ppmi, CountsBlobOfAlphaBeta) {
  PpmiState s;
  s.count_text("alpha beta");
  BasisWriter w;
  w.prefix("PPMC", "ppmi-v1", "1.0.0");
  w.u64(kPpmiSeed);
  // One text of two tokens gives two ordered pairs, one from each side, so both totals are 2.
  w.u64(2);
  w.u64(2);
  w.sorted_index_map({{"alpha", 1}, {"beta", 1}});
  // The centres follow in byte order, each with its own map of context counts.
  w.u32(2);
  w.string("alpha");
  w.sorted_index_map({{"beta", 1}});
  w.string("beta");
  w.sorted_index_map({{"alpha", 1}});
  EXPECT_EQ(s.encode_counts(), w.take());
}

// A centre's context counts against a plain map through inserts that grow and wrap the
// table, counts that pass 2^32 - 1 (kept exact, not saturated), and a row replaced by a
// decoded one.
TEST(Ppmi, ContextCountsStayExactThroughGrowthAndPastThirtyTwoBits) {
  ContextCounts row;
  std::map<std::uint32_t, std::uint64_t> want;
  std::uint64_t x = 11;
  for (int i = 0; i < 20000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    // The shift takes the high bits, as the low bits of such a generator repeat with short
    // periods. The largest id, 2999 * 4099 = 12,292,901, fits 32 bits.
    const auto c = static_cast<std::uint32_t>((x >> 33) % 3000) * 4099u;  // spread ids, some colliding slots
    row.add(c);
    ++want[c];
  }
  // Ids 7 to 10 are no multiples of 4099, so they are new keys. Three adds carry the first two
  // counts across the 32-bit limit (0xFFFFFFFE becomes 0x100000001); the other two start beyond
  // it.
  const std::uint64_t big[] = {0xFFFFFFFEull, 0xFFFFFFFFull, 0x100000000ull, 0x123456789ull};
  for (std::uint32_t k = 0; k < 4; ++k) {
    row.set(7 + k, big[k]);
    want[7 + k] = big[k];
  }
  for (std::uint32_t k = 0; k < 4; ++k) {
    for (int n = 0; n < 3; ++n) row.add(7 + k);
    want[7 + k] += 3;
  }
  row.set(8, 5);  // a wide count replaced by a small one
  want[8] = 5;
  EXPECT_EQ(row.size(), want.size());
  std::map<std::uint32_t, std::uint64_t> got;
  row.for_each([&](std::uint32_t c, std::uint64_t n) { got[c] = n; });
  EXPECT_EQ(got, want);
  for (const auto& [c, n] : want) EXPECT_EQ(row.count(c), n) << c;
  // Id 1 was never inserted, and looking it up gives 0.
  EXPECT_EQ(row.count(1), 0u);
  const auto ids = row.contexts();
  EXPECT_EQ(std::set<std::uint32_t>(ids.begin(), ids.end()).size(), want.size());
  row.clear();
  EXPECT_EQ(row.size(), 0u);
  EXPECT_EQ(row.count(7), 0u);
}

TEST(ReducedVocab, KeepsAllUpToTheLimitThenFrequentTermsInByteOrder) {
  auto words = [](int n, int from = 0) {
    std::string t;
    for (int i = from; i < from + n; ++i) t += "t" + std::to_string(i) + " ";
    return t;
  };
  TermCounts exact;
  exact.add_document(words(512));
  // At exactly the limit every term stays, even though each occurs in one document only.
  EXPECT_EQ(build_reduced_vocab(exact, 512).terms.size(), 512u);

  TermCounts over;
  over.add_document(words(513));
  over.add_document("t5 t7");
  auto r = build_reduced_vocab(over, 512);
  // One term over the limit, only terms found in at least two documents remain: here t5 and t7.
  EXPECT_EQ(r.terms, (std::vector<std::string>{"t5", "t7"}));

  TermCounts singles;
  // Six disjoint ranges of 100 words make 600 terms, each in a single document, so nothing
  // survives the cut.
  for (int d = 0; d < 6; ++d) singles.add_document(words(100, d * 100));
  EXPECT_TRUE(build_reduced_vocab(singles, 512).terms.empty());

  TermCounts ties;
  ties.add_document("b abc ab " + words(600));
  ties.add_document("b abc ab");
  EXPECT_EQ(build_reduced_vocab(ties, 512).terms, (std::vector<std::string>{"ab", "abc", "b"}));

  TermCounts c;
  c.add_document("a a b");
  // observe_document adds new tokens to the vocabulary but neither a document nor any document
  // frequency: "c" gets id 2 with frequency 0, and "b" stays at 1.
  c.observe_document("b c");
  // An empty document still takes a slot, which keeps the document count at 2.
  c.add_document("");
  EXPECT_EQ(c.document_count(), 2u);
  EXPECT_EQ(c.documents()[0], (TermDocument{{0, 2}, {1, 1}}));
  EXPECT_TRUE(c.documents()[1].empty());
  EXPECT_EQ(c.tokens(), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(c.document_frequency(1), 1u);
  EXPECT_EQ(c.document_frequency(2), 0u);
}

TEST(Factorising, RanksFollowTheShapeOfTheCounts) {
  std::vector<std::string> three, five;
  for (int d = 0; d < 3; ++d) {
    std::string t;
    for (int i = 0; i < 40; ++i)
      if (i % 3 == d || i < 5) t += "w" + std::to_string(i) + " ";
    three.push_back(t);
  }
  for (int d = 0; d < 5; ++d) {
    std::string t;
    for (int i = 0; i < 20; ++i)
      if (i % 5 == d || i == 0) t += "v" + std::to_string(i) + " ";
    five.push_back(t);
  }
  LsaState lsa;
  for (const auto& t : three) lsa.counts.add_document(t);
  lsa.fit();
  EXPECT_EQ(lsa.latent_rank, 3u);
  EXPECT_EQ(lsa.encode_text(three[0]).vector->size(), 3u);

  NmfState nmf;
  nmf.init_seed = 0xdeadbeefcafebabeull;
  for (const auto& t : five) nmf.counts.add_document(t);
  nmf.fit();
  EXPECT_EQ(nmf.latent_rank, 5u);
  EXPECT_EQ(nmf.encode_text(five[1]).vector->size(), 5u);

  // One document: LSA weighs every term 0, NMF has rank 1.
  LsaState one_lsa;
  one_lsa.counts.add_document(kIngestText);
  one_lsa.fit();
  EXPECT_FALSE(one_lsa.encode_text(kIngestText).vector);
  EXPECT_EQ(one_lsa.encode_counts().size(), 106u);
  NmfState one_nmf;
  one_nmf.counts.add_document(kIngestText);
  one_nmf.fit();
  // A vector of one entry scaled to unit length can only be 1.
  EXPECT_EQ(*one_nmf.encode_text(kIngestText).vector, std::vector<float>{1.0f});
  EXPECT_EQ(one_nmf.encode_counts().size(), 106u);
}

TEST(Factorising, FreshBlobsHaveTheDocumentedSizes) {
  LsaState lsa;
  lsa.simhash_seed = 0x4c53415f56315f4dull;
  NmfState nmf;
  nmf.init_seed = 0xdeadbeefcafebabeull;
  nmf.simhash_seed = 0x4e4d465f56315f4dull;
  EXPECT_EQ(lsa.encode_basis().size(), 68u);
  EXPECT_EQ(lsa.encode_counts().size(), 40u);
  EXPECT_EQ(nmf.encode_basis().size(), 68u);
  EXPECT_EQ(nmf.encode_counts().size(), 40u);
  const auto b = nmf.encode_basis();
  // Both seeds are stored little-endian, the initial one first, right after the prefix and two
  // 32-bit settings, which end at byte 32.
  const std::uint8_t seeds[] = {0xbe, 0xba, 0xfe, 0xca, 0xef, 0xbe, 0xad, 0xde, 0x4d, 0x5f, 0x31, 0x56, 0x5f, 0x46, 0x4d, 0x4e};
  EXPECT_TRUE(std::equal(std::begin(seeds), std::end(seeds), b.begin() + 32));
}

TEST(Fdc, CodeValuesAndChainVectors) {
  const auto v000 = fdc_raw_values("000");
  EXPECT_FLOAT_EQ(v000[0], -0.6142267f);
  EXPECT_FLOAT_EQ(v000[1], -0.8673351f);
  EXPECT_FLOAT_EQ(v000[2], 0.9854938f);
  EXPECT_FLOAT_EQ(v000[3], 0.8719736f);
  const auto v500 = fdc_raw_values("500");
  EXPECT_FLOAT_EQ(v500[0], 0.243775f);
  EXPECT_FLOAT_EQ(v500[1], -0.3816128f);
  EXPECT_FLOAT_EQ(v500[2], -0.0583912f);
  EXPECT_FLOAT_EQ(v500[3], -0.2636604f);

  FdcUnitCache cache;
  auto root = fdc_vector_of_chain({"000"}, cache);
  ASSERT_TRUE(root);
  ASSERT_EQ(root->size(), kFdcWidth);
  float norm = 0.0f;
  for (float x : *root) norm += x * x;
  EXPECT_NEAR(norm, 1.0f, 1e-5f);
  // A deeper chain starting at the same root must give a different vector, even with the cache
  // already filled by the first call.
  auto chain = fdc_vector_of_chain({"000", "500", "510", "512", "512.4"}, cache);
  ASSERT_TRUE(chain);
  EXPECT_NE(*chain, *root);
}

}  // namespace
}  // namespace corpus_providers::detail
