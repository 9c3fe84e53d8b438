/*
 * Pins the exact output of the built-in embedders, so that a change in hashing, token ids or
 * preset settings shows up as a failed test. The deterministic embedder is checked against its
 * free functions. The hashed-token one gets a recording callback as its inference, which shows how
 * many ids arrive and how often it is called.
 */
#include <gtest/gtest.h>

#include "CorpusKit/embedding.hpp"
#include "CorpusKit/text.hpp"
#include "builtin_embedders.hpp"

namespace corpus_kit {
namespace {

TEST(BuiltinEmbedders, DeterministicVector) {
  EXPECT_EQ(fnv1a64("abc"), 0xe71fa2190541574bull);
  EXPECT_EQ(fnv1a64(""), kFnvOffset);
  auto v = deterministic_vector("abc");
  ASSERT_EQ(v.size(), 32u);
  const float want[] = {0.5510764f, -0.06737268f, 0.25970566f, 0.87135124f};
  // EXPECT_FLOAT_EQ allows a few units in the last place; the embedder's own floats must match v
  // exactly further down.
  for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(v[i], want[i]) << i;
  for (float x : v) {
    EXPECT_GE(x, -1.0f);
    EXPECT_LT(x, 1.0f);
  }
  auto e = make_deterministic_embedder();
  EXPECT_EQ(e->model_id(), "corpus-deterministic-v1");
  EXPECT_EQ(e->model_version(), "1.0.0");
  auto both = e->embed_both("abc");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->floats, v);
  EXPECT_EQ(both->code, e->embed_binary("abc").value());
  EXPECT_TRUE(e->embed_float("").value().empty());
  EXPECT_EQ(e->embed_binary("").value(), Code256{});
}

TEST(BuiltinEmbedders, HashedTokenIds) {
  const std::vector<std::string> abc{"abc"};
  // One token gives one id. The literals are pinned because other ids would feed a model different
  // input for the same text.
  EXPECT_EQ(hash_token_ids(abc, 128, 30522 - 2), std::vector<std::uint32_t>{1141});
  EXPECT_EQ(hash_token_ids(abc, 2048, 256000 - 2), std::vector<std::uint32_t>{136917});
}

TEST(BuiltinEmbedders, HashedTokenEmbedderPresetsAndInference) {
  struct Case {
    EmbeddingModel::Kind kind;
    const char* id;
    std::uint64_t tag;
    std::size_t passed;  // ids handed over for a 300-token text
  } cases[] = {
      {EmbeddingModel::Kind::MiniLmV6, "minilm-v6", 0x4d494e4c4d5f7631ull, 128},
      {EmbeddingModel::Kind::MpnetBaseV2, "mpnet-base-v2", 0x4d504e45545f7631ull, 128},
      {EmbeddingModel::Kind::EmbeddingGemma300m, "embedding-gemma-300m", 0x454d42474d5f7631ull, 300},
  };
  std::string text;
  // The 300 words are all distinct and exceed 128, so the first two presets must cut the list
  // while the third passes it whole.
  for (int i = 0; i < 300; ++i) text += "w" + std::to_string(i) + " ";
  for (const auto& c : cases) {
    std::vector<std::size_t> calls;
    auto e = HashedTokenEmbedder::preset(c.kind, [&](std::span<const std::uint32_t> ids) -> vector_kit::EmbedOutcome {
      calls.push_back(ids.size());
      for (auto id : ids) EXPECT_GE(id, 2u);
      // Three floats are enough: the embedder is expected to hand on whatever length the inference
      // returns.
      return std::vector<float>{1.0f, -1.0f, 0.5f};
    });
    EXPECT_EQ(e->model_id(), c.id);
    EXPECT_EQ(e->tag(), c.tag);
    auto both = e->embed_both(text);
    ASSERT_TRUE(both) << c.id;
    EXPECT_EQ(both->floats.size(), 3u);
    EXPECT_EQ(calls, std::vector<std::size_t>{c.passed}) << c.id << ": one inference per embed_both";
    calls.clear();
    EXPECT_EQ(e->embed_binary("").value(), Code256{});
    EXPECT_TRUE(calls.empty()) << "an empty text never reaches the inference";
    // Punctuation is not treated like an empty text: the inference still runs, once, with zero
    // ids.
    ASSERT_TRUE(e->embed_float("!!! ..."));
    EXPECT_EQ(calls, std::vector<std::size_t>{0}) << "a text without tokens passes an empty id list";
  }
  // The callback reports failure by returning a string, which must come back inside the embedder's
  // error.
  auto failing = HashedTokenEmbedder::preset(EmbeddingModel::Kind::MiniLmV6,
                                             [](std::span<const std::uint32_t>) -> vector_kit::EmbedOutcome {
                                               return std::string("model offline");
                                             });
  auto r = failing->embed_both("hello");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().debug(), "EmbeddingFailed(\"model offline\")");
}

}  // namespace
}  // namespace corpus_kit
