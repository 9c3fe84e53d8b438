// What a counts write costs in memory: each provider's counts go to a keyed SQLite estate in
// pieces, and the process's private resident memory (VmRSS less shared memory, sampled through
// the write) grows by the record SQLite builds (the blob's size, once) and a few MiB of pieces
// and cache, never by a second copy of the blob. Measured for the first write of a row, for its
// replacement, and for a replacement whose zero pages are made resident first, as a kernel
// without a shared zero page does; the stored bytes are those of serialize_counts.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "CorpusKit/embedding.hpp"
#include "CorpusProviders/providers.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "platform/memory.hpp"
#include "platform/temp_dir.hpp"
#include "platform/zero_pages.hpp"
#include "stores.hpp"

namespace corpus_providers {
namespace {

using corpus_kit::BlobPieces;

constexpr std::size_t kMiB = std::size_t{1} << 20;

// AddressSanitizer keeps freed memory in quarantine and maps shadow memory beside every
// allocation, so resident memory says nothing of the write there: such a build checks only the
// stored bytes, on the small blobs.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kResidentMemoryMeasured = false;
#else
constexpr bool kResidentMemoryMeasured = true;
#endif

// Starts a new peak: the kernel sets VmHWM back to the present VmRSS.
bool reset_peak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
  f.flush();
  return static_cast<bool>(f);
}

// FNV-1a over a blob's pieces, so a large blob is compared without a second whole copy.
std::uint64_t fnv(const BlobPieces& pieces) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  pieces.write([&](std::span<const std::uint8_t> piece) {
    for (std::uint8_t b : piece) h = (h ^ b) * 0x100000001b3ull;
    return true;
  });
  return h;
}
std::uint64_t fnv(std::span<const std::uint8_t> bytes) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ull;
  return h;
}

// A pseudo-random word of letters, distinct for distinct n.
std::string word(std::uint64_t n) {
  std::string w = "w";
  do {
    w += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n);
  return w;
}

// Counts whose blob reaches about `bytes`: random indexing and LSA/NMF grow with distinct
// tokens (8 KB and about 14 bytes each), PPMI with distinct pairs (about 14 bytes each).
void grow_counts(EmbeddingProvider& p, std::size_t bytes) {
  const std::string id = p.model_id();
  std::uint64_t x = 11;
  auto next = [&] {
    x = x * 6364136223846793005ull + 1442695040888963407ull;
    return x >> 33;
  };
  std::string text;
  auto feed = [&] {
    p.observe(text);
    text.clear();
  };
  if (id == "ppmi-v1") {
    const std::uint64_t vocab = bytes / 140 + 10;
    for (std::size_t i = 0; i < bytes / 14 / 12; ++i) {
      text += word(next() % vocab);
      text += i % 9 == 8 ? ". " : " ";
      if (text.size() > 64 * 1024) feed();
    }
  } else {
    const std::size_t per_token = id == "random-indexing-v1" ? 2048 * 4 + 10 : 14;
    for (std::size_t i = 0; i < bytes / per_token; ++i) {
      text += word(i);
      text += ' ';
      if (text.size() > 64 * 1024) feed();
    }
  }
  feed();
}

std::unique_ptr<EmbeddingProvider> make(const std::string& id) {
  if (id == "random-indexing-v1") return new_random_indexing_provider();
  if (id == "ppmi-v1") return new_ppmi_provider();
  if (id == "lsa-v1") return new_lsa_provider(64, 30, kLsaSeed);
  return new_nmf_provider(32, 100, kNmfInitSeed, kNmfSeed);
}

struct Written {
  std::size_t blob = 0;
  std::size_t growth = 0;     // peak private resident memory during the write, over what it was before
  std::size_t hwm_growth = 0;  // the same of VmHWM, shared memory included
  std::size_t key_order = 0;  // the writer's key order: a pointer or an index a token at most
};

// One counts write of `p` as the corpus makes it, measured from a trimmed heap.
Written measured_write(const corpus_kit::ProviderCounts& table, const EmbeddingProvider& p, std::int64_t docs) {
  malloc_trim(0);
  EXPECT_TRUE(reset_peak());
  const auto before = platform::resident_memory();
  const auto pieces = p.counts_pieces();
  corpus_kit::ProviderCountsRecord rec{p.model_id(), p.model_version(), {}, docs,
                                       static_cast<std::int64_t>(p.vocab_size()), 1704164645};
  std::size_t peak = 0;
  {
    platform::PrivatePeakSampler sampler;
    auto saved = table.save(rec, pieces);
    EXPECT_TRUE(saved) << saved.error().debug();
    peak = sampler.peak();
  }
  const auto after = platform::resident_memory();
  return {static_cast<std::size_t>(pieces.size), peak - before->private_bytes(), after->peak - before->rss,
          static_cast<std::size_t>(p.vocab_size()) * sizeof(void*)};
}

// The cases span the sizes a large estate reaches: 5 MB for every provider, and one large
// blob each as far as the provider's own state allows in a test (random indexing's 200 MB of
// counts take 25,000 tokens; PPMI's and LSA's take several times their blob in maps).
TEST(CountsWrite, ResidentGrowthIsTheRecordAndAFewMiBForEveryProvider) {
  struct Case {
    const char* id;
    std::size_t mb;
  };
  const Case cases[] = {{"random-indexing-v1", 5}, {"random-indexing-v1", 200}, {"ppmi-v1", 5},
                        {"ppmi-v1", 40},           {"lsa-v1", 5},               {"lsa-v1", 30},
                        {"nmf-v1", 5}};
  for (const Case& c : cases) {
    if (!kResidentMemoryMeasured && c.mb > 5) continue;
    SCOPED_TRACE(fmt::format("{} {} MB", c.id, c.mb));
    platform::TempDir dir;
    ASSERT_TRUE(dovizidiriz_odi::load_or_create_install_key(dir.path()));
    dovizidiriz_odi::BackendConfiguration cfg;
    // The smallest page cache, so the cache's share of the growth is small and fixed.
    cfg.backend = dovizidiriz_odi::SqliteBackendKind{dir.file("estate.sqlite"), 5.0,
                                                     dovizidiriz_odi::SqliteBackendKind::kMinPageCacheKib};
    cfg.instance_id = uuid::Uuid::new_v4();
    auto backend = dovizidiriz_odi::SqliteStorage::make(cfg);
    ASSERT_TRUE(backend) << backend.error().message();
    ASSERT_TRUE((*backend)->apply_schema(corpus_kit::ProviderCounts::schema()));
    corpus_kit::ProviderCounts table(*backend);

    auto p = make(c.id);
    grow_counts(*p, c.mb * kMiB / 2);
    const Written first = measured_write(table, *p, 1);  // a new row
    grow_counts(*p, c.mb * kMiB);
    const Written second = measured_write(table, *p, 2);  // the row replaced by a larger blob
    platform::ZeroPages::set_resident_for_testing(true);
    const Written resident = measured_write(table, *p, 3);  // again, zero pages resident first
    platform::ZeroPages::set_resident_for_testing(false);
    ASSERT_GT(second.blob, c.mb * kMiB * 8 / 10);
    for (const Written* written : {&first, &second, &resident}) {
      if (!kResidentMemoryMeasured) break;
      const Written& w = *written;
      std::printf("%s: blob %.1f MB, private resident growth %.1f MB (VmHWM %.1f MB)%s\n", c.id, w.blob / double(kMiB),
                  w.growth / double(kMiB), w.hwm_growth / double(kMiB), written == &resident ? ", zero pages resident" : "");
      // The record SQLite builds, the key order, and pieces and page cache of a few MiB.
      EXPECT_LT(w.growth, w.blob + w.key_order + 8 * kMiB)
          << "blob " << w.blob / kMiB << " MB, private resident memory grew by " << w.growth / kMiB << " MB";
    }
    const std::uint64_t want = fnv(p->counts_pieces());
    auto back = table.load(p->model_id(), p->model_version());
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(fnv((*back)->counts), want) << "the stored bytes are serialize_counts";
    EXPECT_EQ((*back)->counts.size(), second.blob);
    EXPECT_EQ(fnv(p->serialize_counts()), want);
  }
}

}  // namespace
}  // namespace corpus_providers
