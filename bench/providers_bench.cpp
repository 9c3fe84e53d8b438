// The embedding providers against their anchors, on a Zipf-like corpus of 800-character
// chunks. Anchors run first and leave their time for the ratio counters after them.
//
// Sizes: TOLV_BENCH_PROVIDER_N (chunks for the fits, default 2000; the figures in the README
// also use 10000 and 50000).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <DadirivorER/float_simhash.hpp>
#include <DadirivorER/nmf.hpp>
#include <DezaradudIrodo/splitmix.hpp>
#include <RazozuzAre/lattice.hpp>

#include "CorpusKit/text.hpp"
#include "CorpusProviders/providers.hpp"

namespace {

using namespace corpus_providers;
using Clock = std::chrono::steady_clock;

// An unset variable gives the default; text that does not start with a number parses as 0.
std::size_t env_size(const char* name, std::size_t dflt) {
  const char* v = std::getenv(name);
  return v ? static_cast<std::size_t>(std::strtoull(v, nullptr, 10)) : dflt;
}

// Words of 2 to 9 letters, drawn with Zipf-like frequencies over a vocabulary of `vocab`.
std::vector<std::string> make_chunks(std::size_t n, std::size_t vocab, std::uint64_t seed) {
  // The fixed seed makes the same corpus on each run, so figures can be compared between runs.
  dezaradud_irodo::SplitMix64 rng(seed);
  std::vector<std::string> words(vocab);
  for (auto& w : words) {
    const std::size_t len = 2 + rng.next() % 8;
    // Words are drawn independently, so short ones can repeat and the distinct words may be fewer
    // than `vocab`.
    for (std::size_t i = 0; i < len; ++i) w.push_back(static_cast<char>('a' + rng.next() % 26));
  }
  // Inverse-CDF sampling of rank r with weight 1/(r+1).
  std::vector<double> cdf(vocab);
  double total = 0;
  // Keeps the running sum unnormalised: 1, 1.5, 1.833 and so on. The draw below is scaled by the
  // total instead.
  for (std::size_t r = 0; r < vocab; ++r) cdf[r] = (total += 1.0 / static_cast<double>(r + 1));
  std::vector<std::string> chunks(n);
  for (auto& c : chunks) {
    // The last word adds at most 9 letters and 2 separator characters to 789, so a chunk ends up
    // between 790 and 800 characters long.
    while (c.size() < 790) {
      // The shift leaves 53 random bits, which a double holds exactly; dividing by 2^53 gives a
      // value in [0, 1).
      const double u = static_cast<double>(rng.next() >> 11) / 9007199254740992.0 * total;
      // Finds the first rank whose running sum reaches u. With u = 1.2 that is rank 1, which
      // covers the range above 1 up to 1.5.
      const auto r = static_cast<std::size_t>(std::lower_bound(cdf.begin(), cdf.end(), u) - cdf.begin());
      // The min keeps the index inside the list should the search return the end.
      c += words[std::min(r, vocab - 1)];
      c += (rng.next() % 12 == 0) ? ". " : " ";
    }
  }
  return chunks;
}

const std::vector<std::string>& corpus_n() {
  // Built once, on first use, and shared by the benchmarks; the environment is read only then. The
  // corpus needs at least two chunks, since the embedding benchmarks read chunks 0 and 1.
  static const auto chunks = make_chunks(env_size("TOLV_BENCH_PROVIDER_N", 2000), 20000, 7);
  return chunks;
}

// Anchor times that later benchmarks divide by. They stay 0 until the anchor has run, so a
// filtered run must include the anchor for its ratio to mean anything.
double g_tokenize_s = 0;
double g_count_s = 0;
double g_ata_s = 0;
double g_nmf_loops_s = 0;
// Random indexing and PPMI compare with slot 0, LSA and NMF with slot 1.
double g_embed_anchor_ns[2] = {0, 0};  // 2048 wide, 64 wide
double g_copy_s = 0;

// ---- training against counting ----------------------------------------------------------------

void BM_Anchor_Tokenize(benchmark::State& st) {
  const auto& chunks = corpus_n();
  for (auto _ : st) {
    const auto t0 = Clock::now();
    std::size_t n = 0;
    for (const auto& c : chunks) n += corpus_kit::tokenize(c).size();
    benchmark::DoNotOptimize(n);
    g_tokenize_s = std::chrono::duration<double>(Clock::now() - t0).count();
  }
}

void BM_RandomIndexing_Train(benchmark::State& st) {
  const auto& chunks = corpus_n();
  for (auto _ : st) {
    // A new provider per iteration, built before the clock starts, so that training begins from
    // nothing.
    auto p = new_random_indexing_provider();
    const auto t0 = Clock::now();
    p->train(chunks);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    st.counters["x_tokenize"] = s / g_tokenize_s;
    st.counters["vocab"] = static_cast<double>(p->vocab_size());
  }
}

void BM_Anchor_PpmiCounting(benchmark::State& st) {
  const auto& chunks = corpus_n();
  for (auto _ : st) {
    auto p = new_ppmi_provider();
    const auto t0 = Clock::now();
    // Only feeds the chunks in; the ratio in the next benchmark shows what a full train costs
    // relative to this.
    for (const auto& c : chunks) p->observe(c);
    g_count_s = std::chrono::duration<double>(Clock::now() - t0).count();
  }
}

void BM_Ppmi_Train(benchmark::State& st) {
  const auto& chunks = corpus_n();
  for (auto _ : st) {
    auto p = new_ppmi_provider();
    const auto t0 = Clock::now();
    p->train(chunks);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    st.counters["x_counting"] = s / g_count_s;
  }
}

// ---- LSA against one single-threaded A^T A --------------------------------------------------

void BM_Anchor_AtA(benchmark::State& st) {
  const std::size_t n = corpus_n().size(), h = 512;
  std::vector<float> a(n * h);
  dezaradud_irodo::SplitMix64 rng(3);
  // One entry in five gets a draw from 0 to 1.8 in steps of 0.3. As the draw itself can be 0,
  // about 17% end up non-zero.
  for (auto& x : a) x = (rng.next() % 5 == 0) ? static_cast<float>(rng.next() % 7) * 0.3f : 0.0f;
  std::vector<float> out(h * h);
  for (auto _ : st) {
    const auto t0 = Clock::now();
    std::fill(out.begin(), out.end(), 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
      const float* row = &a[i * h];
      // Adds the outer product of row i to the result, so entry (p, q) gains a[i][p] * a[i][q] and
      // the inner loop walks contiguous memory. Both halves of the symmetric result are computed.
      for (std::size_t p = 0; p < h; ++p) {
        const float x = row[p];
        // A zero factor would add nothing, so this saves 512 multiply-adds for most entries of the
        // sparse matrix.
        if (x == 0.0f) continue;
        float* o = &out[p * h];
        for (std::size_t q = 0; q < h; ++q) o[q] += x * row[q];
      }
    }
    benchmark::DoNotOptimize(out.data());
    g_ata_s = std::chrono::duration<double>(Clock::now() - t0).count();
  }
}

void BM_Lsa_FirstFit(benchmark::State& st) {
  const auto& chunks = corpus_n();
  for (auto _ : st) {
    auto p = new_lsa_provider(64, 30, kLsaSeed);
    const auto t0 = Clock::now();
    p->train(chunks);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    st.counters["seconds"] = s;
    st.counters["x_AtA"] = s / g_ata_s;
    // Read after training, so it shows the width the provider has once fitted.
    st.counters["rank"] = static_cast<double>(p->width());
  }
}

// ---- NMF against plain triple loops ----------------------------------------------------------

void BM_Anchor_NmfTripleLoops(benchmark::State& st) {
  // Capped at 2000 columns, because the cost of the plain loops grows with n.
  const std::size_t n = std::min<std::size_t>(corpus_n().size(), 2000), m = 512, k = 32;
  dezaradud_irodo::SplitMix64 rng(5);
  std::vector<std::vector<float>> v(m, std::vector<float>(n));
  for (auto& r : v)
    for (auto& x : r) x = (rng.next() % 6 == 0) ? std::log(1.0f + static_cast<float>(rng.next() % 4)) : 0.0f;
  for (auto _ : st) {
    // Flat starting values are enough for a timing. Only H is updated in the loops, so W keeps its
    // 0.5.
    std::vector<std::vector<float>> w(m, std::vector<float>(k, 0.5f)), h(k, std::vector<float>(n, 0.5f));
    const auto t0 = Clock::now();
    for (int it = 0; it < 100; ++it) {
      // H <- H * (W^T V) / (W^T W H)
      for (std::size_t a = 0; a < k; ++a)
        for (std::size_t j = 0; j < n; ++j) {
          float num = 0, den = 0;
          for (std::size_t i = 0; i < m; ++i) {
            num += w[i][a] * v[i][j];
            // The product WH is worked out anew for each a, i and j. With n = 2000 this costs 32 *
            // 2000 * 512 * 32, about a billion multiply-adds per iteration.
            float wh = 0;
            for (std::size_t b = 0; b < k; ++b) wh += w[i][b] * h[b][j];
            den += w[i][a] * wh;
          }
          // The small constant keeps the division finite when the denominator is 0.
          h[a][j] *= num / (den + 1e-9f);
        }
      // Checked after a whole iteration and never on the first. Stopping at it = 2 after 6 s gives
      // 6 * 100 / 3 = 200 s.
      if (std::chrono::duration<double>(Clock::now() - t0).count() > 5.0 && it > 0) {
        // The naive loops are slow: time a few iterations and scale to 100.
        g_nmf_loops_s = std::chrono::duration<double>(Clock::now() - t0).count() * 100.0 / (it + 1);
        break;
      }
    }
    // Covers the case where all 100 iterations finished without scaling. It relies on the global
    // still being 0, which holds with the single iteration registered below.
    if (g_nmf_loops_s == 0) g_nmf_loops_s = std::chrono::duration<double>(Clock::now() - t0).count();
    st.counters["seconds_for_100"] = g_nmf_loops_s;
  }
}

void BM_Nmf_Fit(benchmark::State& st) {
  const std::size_t n = std::min<std::size_t>(corpus_n().size(), 2000), m = 512;
  // The same seed, sizes and order of draws as in the anchor give the same matrix; a change to one
  // has to be made in both.
  dezaradud_irodo::SplitMix64 rng(5);
  dadirivor_er::Matrix v(m, std::vector<float>(n));
  for (auto& r : v)
    for (auto& x : r) x = (rng.next() % 6 == 0) ? std::log(1.0f + static_cast<float>(rng.next() % 4)) : 0.0f;
  for (auto _ : st) {
    const auto t0 = Clock::now();
    // 32 and 100 match the k and the iteration count of the plain loops.
    auto res = dadirivor_er::nmf::factorize(v, 32, 100, 0.0f, kNmfInitSeed, "", 0.0);
    benchmark::DoNotOptimize(res.w.data());
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    st.counters["seconds"] = s;
    // Anchor over fit, the inverse of the other ratios, so larger is faster: 200 s against 4 s
    // gives 50.
    st.counters["speedup_vs_loops"] = g_nmf_loops_s / s;
  }
}

// ---- embedding one chunk -----------------------------------------------------------------------

template <std::size_t Width, int Slot>
void BM_Anchor_TokenizeSimhash(benchmark::State& st) {
  const auto& chunk = corpus_n()[0];
  std::vector<float> v(Width, 0.25f);
  std::size_t n = 0;
  const auto t0 = Clock::now();
  for (auto _ : st) {
    benchmark::DoNotOptimize(corpus_kit::tokenize(chunk));
    benchmark::DoNotOptimize(dadirivor_er::simhash_f32(v, 42));
    ++n;
  }
  // No iteration count is fixed for this benchmark, so the library may call it several times while
  // it looks for one; the slot keeps the time of the last call.
  g_embed_anchor_ns[Slot] = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
}

// Shared body of the four provider benchmarks. The provider must arrive trained, and `slot` must
// name the anchor of matching width.
void embed_both_bench(benchmark::State& st, EmbeddingProvider& p, int slot) {
  const auto& chunk = corpus_n()[0];
  std::size_t n = 0;
  const auto t0 = Clock::now();
  for (auto _ : st) {
    benchmark::DoNotOptimize(p.embed_both(chunk));
    ++n;
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
  st.counters["x_anchor"] = ns / g_embed_anchor_ns[slot];
}

template <class Make>
std::unique_ptr<EmbeddingProvider>& trained(Make make) {
  // One static per template instantiation. Each lambda has its own type, so each caller gets its
  // own provider, which stays trained across repeated calls of the benchmark.
  static std::unique_ptr<EmbeddingProvider> p;
  if (!p) {
    p = make();
    const auto& c = corpus_n();
    // At most 2000 chunks, so a larger corpus setting does not lengthen this preparation. It runs
    // before the caller's clock starts.
    p->train(std::vector<std::string>(c.begin(), c.begin() + std::min<std::size_t>(c.size(), 2000)));
  }
  return p;
}

void BM_EmbedBoth_RandomIndexing(benchmark::State& st) {
  embed_both_bench(st, *trained([] { return std::unique_ptr<EmbeddingProvider>(new_random_indexing_provider()); }), 0);
}
void BM_EmbedBoth_Ppmi(benchmark::State& st) {
  embed_both_bench(st, *trained([] { return std::unique_ptr<EmbeddingProvider>(new_ppmi_provider()); }), 0);
}
void BM_EmbedBoth_Lsa(benchmark::State& st) {
  embed_both_bench(st, *trained([] { return std::unique_ptr<EmbeddingProvider>(new_lsa_provider(64, 30, kLsaSeed)); }), 1);
}
void BM_EmbedBoth_Nmf(benchmark::State& st) {
  embed_both_bench(st, *trained([] {
    return std::unique_ptr<EmbeddingProvider>(new_nmf_provider(32, 100, kNmfInitSeed, kNmfSeed));
  }), 1);
}

double g_classify_ns = 0;
void BM_Anchor_Classify(benchmark::State& st) {
  // The same chunk as in BM_EmbedBoth_Fdc, so the ratio compares work on equal input.
  const auto& chunk = corpus_n()[1];
  std::size_t n = 0;
  const auto t0 = Clock::now();
  for (auto _ : st) {
    benchmark::DoNotOptimize(lattice::classify(chunk));
    ++n;
  }
  g_classify_ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
}
void BM_EmbedBoth_Fdc(benchmark::State& st) {
  FdcProvider fdc;
  const auto& chunk = corpus_n()[1];
  std::size_t n = 0;
  const auto t0 = Clock::now();
  for (auto _ : st) {
    benchmark::DoNotOptimize(fdc.embed_both(chunk));
    ++n;
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(n);
  st.counters["x_classify"] = ns / g_classify_ns;
  // Recorded beside the ratio, so a reader can tell which state of the lattice the time belongs
  // to.
  st.counters["lattice_available"] = lattice::fdc_available() ? 1 : 0;
}

// ---- blobs and memory -------------------------------------------------------------------------

std::unique_ptr<EmbeddingProvider>& big_ri() {
  // Shared by the copy, encode and decode benchmarks, so that they handle the same counts.
  static std::unique_ptr<EmbeddingProvider> p;
  if (!p) {
    p = new_random_indexing_provider();
    // 50,000 distinct tokens, each with a few neighbours.
    std::string text;
    for (int i = 0; i < 50000; ++i) text += "tok" + std::to_string(i) + " ";
    // Observing is enough here, as only the counts are serialized.
    p->observe(text);
  }
  return p;
}

void BM_Anchor_CopyBlobBytes(benchmark::State& st) {
  const auto blob = big_ri()->serialize_counts();
  for (auto _ : st) {
    const auto t0 = Clock::now();
    // The vector zero-fills its memory first, so the anchor covers allocation, clearing and
    // copying.
    std::vector<std::uint8_t> copy(blob.size());
    std::memcpy(copy.data(), blob.data(), blob.size());
    benchmark::DoNotOptimize(copy.data());
    g_copy_s = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  st.counters["blob_MB"] = static_cast<double>(blob.size()) / 1e6;
}

void BM_RandomIndexing_EncodeBlob(benchmark::State& st) {
  for (auto _ : st) {
    const auto t0 = Clock::now();
    // The anchor has already built the provider. Without that run, the first call would build it
    // inside this clock.
    auto blob = big_ri()->serialize_counts();
    benchmark::DoNotOptimize(blob.data());
    st.counters["x_copy"] = std::chrono::duration<double>(Clock::now() - t0).count() / g_copy_s;
  }
}

void BM_RandomIndexing_DecodeBlob(benchmark::State& st) {
  const auto blob = big_ri()->serialize_counts();
  for (auto _ : st) {
    // Restores into an empty provider each time, created before the clock starts.
    auto p = new_random_indexing_provider();
    const auto t0 = Clock::now();
    auto ok = p->restore_counts(blob);
    benchmark::DoNotOptimize(ok);
    st.counters["x_copy"] = std::chrono::duration<double>(Clock::now() - t0).count() / g_copy_s;
  }
}

std::size_t rss_bytes() {
  std::ifstream f("/proc/self/statm");
  std::size_t pages = 0, resident = 0;
  // The second field of statm is the number of resident pages; the conversion below holds where
  // pages are 4 KiB.
  f >> pages >> resident;
  return resident * 4096;
}

// Resident memory a provider adds per 10,000 distinct tokens of a Zipf-like corpus.
template <bool Ppmi>
void BM_Memory(benchmark::State& st) {
  // A corpus of its own, independent of the size setting and built before the first reading, so
  // its memory is not charged to the provider.
  const auto chunks = make_chunks(4000, 60000, 11);
  for (auto _ : st) {
    const std::size_t before = rss_bytes();
    std::unique_ptr<EmbeddingProvider> p;
    if constexpr (Ppmi) {
      p = new_ppmi_provider();
      p->train(chunks);
    } else {
      p = new_random_indexing_provider();
      p->train(chunks);
    }
    // Read while the provider is still alive, so that its tables are counted.
    const std::size_t after = rss_bytes();
    // Scaled to 10,000 tokens: 60 MB more for 30,000 tokens gives 60 / 3 = 20 MB.
    const double per10k = static_cast<double>(after - before) / (static_cast<double>(p->vocab_size()) / 10000.0);
    st.counters["MB_per_10k_tokens"] = per10k / 1e6;
    st.counters["tokens"] = static_cast<double>(p->vocab_size());
  }
}

}  // namespace

// Registration order is run order, so anchors come before the benchmarks that divide by them. One
// iteration suffices where a single pass covers the whole corpus.
BENCHMARK(BM_Anchor_Tokenize)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomIndexing_Train)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Anchor_PpmiCounting)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ppmi_Train)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Anchor_AtA)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lsa_FirstFit)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Anchor_NmfTripleLoops)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Nmf_Fit)->Iterations(1)->Unit(benchmark::kMillisecond);
// From here to the classifier pair the library picks the iteration count, since embedding one
// chunk is too short to time once.
BENCHMARK(BM_Anchor_TokenizeSimhash<2048, 0>);
BENCHMARK(BM_EmbedBoth_RandomIndexing);
BENCHMARK(BM_EmbedBoth_Ppmi);
BENCHMARK(BM_Anchor_TokenizeSimhash<64, 1>);
BENCHMARK(BM_EmbedBoth_Lsa);
BENCHMARK(BM_EmbedBoth_Nmf);
BENCHMARK(BM_Anchor_Classify);
BENCHMARK(BM_EmbedBoth_Fdc);
BENCHMARK(BM_Anchor_CopyBlobBytes)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomIndexing_EncodeBlob)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RandomIndexing_DecodeBlob)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory<false>)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memory<true>)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
