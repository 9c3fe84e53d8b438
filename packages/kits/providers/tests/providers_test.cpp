// The providers through the corpus's interfaces: the default set, the shared embedding rules,
// blobs written and read back, refused blob shapes, and a corpus trained by all five.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "CorpusKit/corpus.hpp"
#include "stores.hpp"
#include "CorpusProviders/basis_codec.hpp"
#include "CorpusProviders/providers.hpp"
#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "platform/temp_dir.hpp"

namespace corpus_providers {
namespace {

using corpus_kit::CorpusErrorKind;
using vector_kit::VectorErrorKind;

const std::string kIngestText = "Alpha beta gamma. Delta epsilon!";

std::vector<std::unique_ptr<EmbeddingProvider>> trainable() {
  std::vector<std::unique_ptr<EmbeddingProvider>> out;
  out.push_back(new_random_indexing_provider());
  out.push_back(new_ppmi_provider());
  out.push_back(new_lsa_provider(64, 30, kLsaSeed));
  out.push_back(new_nmf_provider(32, 100, kNmfInitSeed, kNmfSeed));
  return out;
}

TEST(ProviderSet, FiveModelsInOrderAllEmpty) {
  auto models = build_embedding_providers();
  ASSERT_EQ(models.size(), 5u);
  const char* ids[] = {"random-indexing-v1", "ppmi-v1", "lsa-v1", "nmf-v1", "fdc-v1"};
  using Kind = EmbeddingModel::Kind;
  const Kind kinds[] = {Kind::RandomIndexing, Kind::Ppmi, Kind::Lsa, Kind::Nmf, Kind::Custom};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(models[i].kind, kinds[i]) << i;
    const vector_kit::Embedder& e = i < 4 ? static_cast<const vector_kit::Embedder&>(*models[i].provider)
                                          : *models[i].embedder;
    EXPECT_EQ(e.model_id(), ids[i]);
    EXPECT_EQ(e.model_version(), "1.0.0");
    // A fresh trainable provider: the zero code and an empty vector, never an error. "fdc-v1"
    // needs no training; it embeds whenever the lattice classifies the text.
    if (i < 4) {
      EXPECT_EQ(*e.embed_binary("some words here"), Code256{}) << ids[i];
      EXPECT_TRUE(e.embed_float("some words here")->empty()) << ids[i];
      EXPECT_EQ(models[i].provider->vocab_size(), 0u) << ids[i];
    } else {
      EXPECT_TRUE(e.embed_both("some words here"));
    }
  }
  const auto ri = models[0].provider->serialize_basis();
  const std::uint8_t seed[] = {0x58, 0x4d, 0x5f, 0x31, 0x56, 0x5f, 0x49, 0x52};
  EXPECT_TRUE(std::equal(std::begin(seed), std::end(seed), ri.begin() + 36));
}

TEST(Providers, IngestExampleTrainedAlone) {
  for (auto& p : trainable()) {
    const std::string id = p->model_id();
    p->train(std::vector<std::string>{kIngestText});
    EXPECT_EQ(p->vocab_size(), 5u) << id;
    auto both = p->embed_both(kIngestText);
    ASSERT_TRUE(both) << id;
    if (id == "lsa-v1") {
      // One document: every idf is 0, so no vector.
      EXPECT_TRUE(both->floats.empty());
      EXPECT_EQ(both->code, Code256{});
      EXPECT_EQ(p->serialize_counts().size(), 106u);
    } else if (id == "nmf-v1") {
      EXPECT_EQ(both->floats, std::vector<float>{1.0f});
      EXPECT_EQ(p->serialize_counts().size(), 106u);
    } else {
      ASSERT_EQ(both->floats.size(), 2048u) << id;
      int nonzero = 0;
      for (float x : both->floats) {
        if (x == 0.0f) continue;
        ++nonzero;
        EXPECT_FLOAT_EQ(std::fabs(x), 0.14142136f) << id;
      }
      EXPECT_EQ(nonzero, 50) << id;
      EXPECT_NE(both->code, Code256{});
    }
  }
}

TEST(Providers, FloatRulesAndNoMatchTexts) {
  const char* misses[] = {"random-indexing: vocab size 5, but 0 of 2 query token(s) matched",
                          "ppmi: vocab size 5, but 0 of 2 query token(s) matched",
                          "lsa: reduced vocab size 7, but 0 of 2 query token(s) matched",
                          "nmf: reduced vocab size 7, but 0 of 2 query token(s) matched"};
  auto providers = trainable();
  for (std::size_t i = 0; i < providers.size(); ++i) {
    auto& p = providers[i];
    p->train(std::vector<std::string>{kIngestText, "zeta eta"});
    EXPECT_TRUE(p->embed_float("")->empty());
    EXPECT_TRUE(p->embed_float("!!! ...")->empty());  // no tokens
    auto miss = p->embed_float("unknown words");
    if (i < 2) {
      // Random indexing counts five context vectors of the first text plus two of the second.
      ASSERT_FALSE(miss);
      EXPECT_EQ(miss.error().kind(), VectorErrorKind::EmbedFloatVocabMiss);
    } else {
      ASSERT_FALSE(miss);
      EXPECT_EQ(miss.error().text(), misses[i]);
    }
    EXPECT_EQ(*p->embed_binary("unknown words"), Code256{});
    auto both = p->embed_both("unknown words");
    ASSERT_TRUE(both);
    EXPECT_TRUE(both->floats.empty());
  }
  auto ri = new_random_indexing_provider();
  ri->train(std::vector<std::string>{kIngestText});
  EXPECT_EQ(ri->embed_float("unknown words").error().text(), misses[0]);
  auto ppmi = new_ppmi_provider();
  ppmi->train(std::vector<std::string>{kIngestText});
  EXPECT_EQ(ppmi->embed_float("unknown words").error().text(), misses[1]);
}

TEST(Providers, BlobsRoundTripAndDoNotDependOnFeedingOrder) {
  const std::vector<std::string> texts = {kIngestText, "The quick brown fox jumps over the lazy dog.",
                                          "Gamma rays and delta waves.", "Beta testing the fox."};
  std::vector<std::string> reversed(texts.rbegin(), texts.rend());
  auto a = trainable();
  auto b = trainable();
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::string id = a[i]->model_id();
    for (const auto& t : texts) a[i]->observe(t);
    for (const auto& t : reversed) b[i]->observe(t);
    if (id == "random-indexing-v1" || id == "ppmi-v1") {
      EXPECT_EQ(a[i]->serialize_counts(), b[i]->serialize_counts()) << id;
    }
    a[i]->train(texts);
    const auto basis = a[i]->serialize_basis();
    auto copy = a[i]->provider_from_basis(basis);
    ASSERT_TRUE(copy) << id;
    EXPECT_EQ((*copy)->serialize_basis(), basis) << id;
    EXPECT_EQ((*copy)->embed_both(texts[1])->floats, a[i]->embed_both(texts[1])->floats) << id;
    EXPECT_EQ((*copy)->embed_both(texts[1])->code, a[i]->embed_both(texts[1])->code) << id;

    const auto counts = a[i]->serialize_counts();
    auto fresh = trainable();
    auto& other = fresh[i];
    ASSERT_TRUE(other->restore_counts(counts)) << id;
    EXPECT_EQ(other->serialize_counts(), counts) << id;
    // A basis blob is no counts blob, and a failed restore changes nothing.
    auto wrong = other->restore_counts(basis);
    ASSERT_FALSE(wrong) << id;
    EXPECT_EQ(wrong.error().kind(), CorpusErrorKind::DecodingFailure);
    EXPECT_NE(wrong.error().text().find("basis codec: magic mismatch"), std::string::npos) << id;
    EXPECT_EQ(other->serialize_counts(), counts) << id;
  }
}

// Blobs whose shapes the encoders would read past: refused when decoded.
TEST(Providers, InconsistentShapesAreRefused) {
  auto refuse = [](const EmbeddingProvider& p, const Blob& blob, const std::string& needle) {
    auto r = p.provider_from_basis(blob);
    ASSERT_FALSE(r) << needle;
    EXPECT_EQ(r.error().kind(), CorpusErrorKind::DecodingFailure);
    EXPECT_NE(r.error().text().find(needle), std::string::npos) << r.error().text();
  };
  auto ri = new_random_indexing_provider();
  {
    BasisWriter w;
    w.prefix("RIB1", "random-indexing-v1", "1.0.0");
    w.u64(1);
    w.u32(1);
    w.string("abc");
    w.f32s(std::vector<float>(12, 1.0f));
    refuse(*ri, w.take(), "context vector of \"abc\" holds 12 floats");
  }
  auto lsa = new_lsa_provider(64, 30, kLsaSeed);
  auto lsa_blob = [](std::uint32_t k, std::map<std::string, std::uint64_t> index, std::size_t idf, std::size_t sv,
                     std::size_t rows) {
    BasisWriter w;
    w.prefix("LSB1", "lsa-v1", "1.0.0");
    w.u32(64);
    w.u32(30);
    w.u64(1);
    w.u32(3);
    w.u32(k);
    w.sorted_index_map(index);
    w.f32s(std::vector<float>(idf, 1.0f));
    w.u32(0);
    w.f32s(std::vector<float>(sv, 1.0f));
    w.f32_rows(std::vector<std::vector<float>>(rows, std::vector<float>(2, 1.0f)));
    return w.take();
  };
  refuse(*lsa, lsa_blob(3, {{"a", 0}, {"b", 1}}, 2, 2, 3), "latent_rank 3 exceeds");
  refuse(*lsa, lsa_blob(2, {{"a", 0}, {"b", 1}}, 1, 2, 2), "term_index has 2 terms but idf only 1");
  refuse(*lsa, lsa_blob(2, {{"a", 0}, {"b", 5}}, 2, 2, 2), "index 5 of \"b\"");
  refuse(*lsa, lsa_blob(2, {{"a", 1}, {"b", 1}}, 2, 2, 2), "index 1 of \"b\"");
  // Untrained shapes the provider writes itself stay valid.
  auto reset = new_lsa_provider(64, 30, kLsaSeed);
  reset->train(std::vector<std::string>{kIngestText, "alpha zeta"});
  reset->reset();
  EXPECT_TRUE(reset->provider_from_basis(reset->serialize_basis()));

  auto nmf = new_nmf_provider(32, 100, kNmfInitSeed, kNmfSeed);
  auto nmf_blob = [](std::uint32_t k, std::size_t rows, std::size_t width) {
    BasisWriter w;
    w.prefix("NMB1", "nmf-v1", "1.0.0");
    w.u32(32);
    w.u32(100);
    w.u64(1);
    w.u64(2);
    w.u32(2);
    w.u32(k);
    w.sorted_index_map({{"a", 0}, {"b", 1}, {"c", 2}});
    w.f32_rows(std::vector<std::vector<float>>(rows, std::vector<float>(width, 1.0f)));
    w.u32(0);
    return w.take();
  };
  refuse(*nmf, nmf_blob(2, 2, 2), "term_factors has 2 rows for 3 terms");
  refuse(*nmf, nmf_blob(2, 3, 1), "row 0 holds 1 values, latent_rank is 2");
  EXPECT_TRUE(nmf->provider_from_basis(nmf_blob(2, 3, 2)));
}

// The document count of an LSA or NMF counts blob is four bytes that nothing else in the blob
// backs: reading it allocates nothing in proportion to it, and it is written back unchanged.
TEST(Providers, CountsBlobDocumentCountsAreNotAllocated) {
  struct Case {
    const char* magic;
    const char* id;
    std::uint64_t seed;
    std::function<std::unique_ptr<EmbeddingProvider>()> make;
  };
  const Case cases[] = {
      {"LSAC", "lsa-v1", kLsaSeed, [] { return new_lsa_provider(64, 30, kLsaSeed); }},
      {"NMFC", "nmf-v1", kNmfSeed, [] { return new_nmf_provider(32, 100, kNmfInitSeed, kNmfSeed); }},
  };
  for (const Case& c : cases) {
    for (const std::uint32_t n : {10'000'000u, 0xffffffffu}) {
      SCOPED_TRACE(std::string(c.magic) + " " + std::to_string(n));
      BasisWriter w;
      w.prefix(c.magic, c.id, "1.0.0");
      w.u64(c.seed);
      w.u32(n);
      w.sorted_index_map({{"alpha", 0}});
      const Blob blob = w.take();
      auto p = c.make();
      const std::size_t before = mallinfo2().uordblks;
      ASSERT_TRUE(p->restore_counts(blob));
      // A handful of bytes for the vocabulary, never a slot per document.
      EXPECT_LT(mallinfo2().uordblks, before + (1u << 20));
      EXPECT_EQ(p->serialize_counts(), blob);
    }
    // The basis blob's count is read the same way.
    auto p = c.make();
    p->train(std::vector<std::string>{kIngestText});
    Blob basis = p->serialize_basis();
    auto copy = p->provider_from_basis(basis);
    ASSERT_TRUE(copy) << c.id;
    EXPECT_EQ((*copy)->serialize_basis(), basis) << c.id;
  }
}

TEST(FdcProvider, UnavailableLatticeGivesNoVectorNeverAnError) {
  FdcProvider fdc;
  EXPECT_EQ(*fdc.embed_binary(""), Code256{});
  auto both = fdc.embed_both("A text about the history of mathematics.");
  ASSERT_TRUE(both);
  if (!both->floats.empty()) {
    // With compiled reference data the vector has 256 entries of unit length.
    ASSERT_EQ(both->floats.size(), 256u);
    float s = 0;
    for (float x : both->floats) s += x * x;
    EXPECT_NEAR(s, 1.0f, 1e-5f);
  }
}

// A corpus opened with the default set trains the four providers on its live chunks and
// stores counts, bases and vectors.
// Random indexing's counts (2,048 floats a token) and PPMI's (every co-occurring pair) go to
// the store in pieces of about a megabyte straight from the provider's state, so a write holds no
// whole copy of a blob that reaches hundreds of megabytes; the pieces are the bytes of
// serialize_counts, and so is what both backends store.
TEST(Providers, LargeCountsStreamInBoundedPiecesAndStoreTheSameBytes) {
  // 40,000 words drawn from 3,000: about 300,000 distinct pairs.
  std::string text;
  std::uint64_t x = 7;
  for (int i = 0; i < 40000; ++i) {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    text += "word" + std::to_string((x >> 33) % 3000) + (i % 7 == 6 ? ". " : " ");
  }
  struct Case {
    std::unique_ptr<EmbeddingProvider> provider;
    std::size_t max_row;  // the most one entry of the blob takes
  };
  Case cases[] = {{new_random_indexing_provider(), 2 * 2048 * sizeof(float)}, {new_ppmi_provider(), 64 * 1024}};
  for (auto& c : cases) {
    auto& p = c.provider;
    SCOPED_TRACE(p->model_id());
    p->observe(text);
    const Blob whole = p->serialize_counts();
    ASSERT_GT(whole.size(), 4 * corpus_kit::BlobPieces::kPieceBytes);
    Blob joined;
    joined.reserve(whole.size());
    const std::size_t before = mallinfo2().uordblks;
    std::size_t heap_grew = 0;
    const auto pieces = p->counts_pieces();
    EXPECT_EQ(pieces.size, whole.size());
    std::size_t count = 0;
    std::size_t largest = 0;
    pieces.write([&](std::span<const std::uint8_t> piece) {
      heap_grew = std::max(heap_grew, mallinfo2().uordblks - before);
      ++count;
      largest = std::max(largest, piece.size());
      joined.insert(joined.end(), piece.begin(), piece.end());
      return true;
    });
    // The writer's buffer of up to two pieces and its key order: never the blob.
    EXPECT_LT(heap_grew, 3 * corpus_kit::BlobPieces::kPieceBytes) << "the writer holds no whole copy of the blob";
    EXPECT_TRUE(joined == whole);
    EXPECT_GT(count, 2u);
    // A piece ends after the entry that filled it.
    EXPECT_LE(largest, corpus_kit::BlobPieces::kPieceBytes + c.max_row);
  }
  const auto& p = cases[0].provider;
  const Blob whole = p->serialize_counts();

  platform::TempDir dir;
  ASSERT_TRUE(dovizidiriz_odi::load_or_create_install_key(dir.path()));
  dovizidiriz_odi::BackendConfiguration cfg;
  cfg.backend = dovizidiriz_odi::SqliteBackendKind{dir.file("estate.sqlite"), 5.0};
  cfg.instance_id = uuid::Uuid::new_v4();
  auto keyed = dovizidiriz_odi::SqliteStorage::make(cfg);
  ASSERT_TRUE(keyed) << keyed.error().message();
  const std::vector<dovizidiriz_odi::StorageBackendPtr> backends = {*keyed,
                                                                   dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4())};
  for (const auto& backend : backends) {
    ASSERT_TRUE(backend->apply_schema(corpus_kit::ProviderCounts::schema()));
    corpus_kit::ProviderCounts table(backend);
    corpus_kit::ProviderCountsRecord rec{"random-indexing-v1", "1.0.0", {}, 1, 3000, 1704164645};
    ASSERT_TRUE(table.save(rec, p->counts_pieces()));
    auto back = table.load("random-indexing-v1", "1.0.0");
    ASSERT_TRUE(back && *back);
    EXPECT_TRUE((*back)->counts == whole);
    EXPECT_EQ((*back)->vocab_size, 3000);
    auto restored = new_random_indexing_provider();
    ASSERT_TRUE(restored->restore_counts((*back)->counts));
    EXPECT_TRUE(restored->serialize_counts() == whole);
  }
}

TEST(ProviderSet, CorpusStoresCountsBasesAndVectors) {
  auto backend = dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
  auto corpus = corpus_kit::Corpus::open_many(backend, build_embedding_providers());
  ASSERT_TRUE(corpus) << corpus.error().debug();
  ASSERT_TRUE((*corpus)->ingest_job(kIngestText, "doc-1", 1704164645000));
  corpus_kit::ProviderBasis basis(backend);
  corpus_kit::ProviderCounts counts(backend);
  for (const char* id : {"random-indexing-v1", "ppmi-v1", "lsa-v1", "nmf-v1"}) {
    auto b = basis.load(id, "1.0.0");
    ASSERT_TRUE(b && *b) << id;
    EXPECT_EQ((*b)->trained_chunk_count, 1) << id;
  }
  ASSERT_TRUE((*corpus)->save_counts(1704164645));
  for (const char* id : {"random-indexing-v1", "ppmi-v1", "lsa-v1", "nmf-v1"}) {
    auto c = counts.load(id, "1.0.0");
    ASSERT_TRUE(c && *c) << id;
    EXPECT_EQ((*c)->doc_count, 1) << id;
    EXPECT_EQ((*c)->vocab_size, 5) << id;
  }
  auto rows = backend->row_store()->query("vectors", {});
  ASSERT_TRUE(rows);
  std::map<std::string, int> per_model;
  for (const auto& row : *rows) ++per_model[*row.at("model_id").as_text()];
  // A code for every model; floats where there is a vector (LSA has none for one document,
  // fdc-v1 none while the lattice is unavailable).
  for (const char* id : {"random-indexing-v1", "ppmi-v1", "lsa-v1", "nmf-v1", "fdc-v1"}) {
    EXPECT_GE(per_model[id], 1) << id;
  }
  EXPECT_EQ(per_model["random-indexing-v1"], 2);
  EXPECT_EQ(per_model["nmf-v1"], 2);
  EXPECT_EQ(per_model["lsa-v1"], 1);
}

}  // namespace
}  // namespace corpus_providers
