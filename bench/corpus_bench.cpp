// Corpus benchmarks. Each anchor runs first in the same binary and leaves its rate for the
// ratio counter of the path measured after it. Big sizes live here, never in tests.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "CorpusKit/corpus.hpp"
#include "CorpusProviders/providers.hpp"
#include "DezaradudIrodo/splitmix.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "QueueKit/queue.hpp"
#include "platform/clock.hpp"
#include "platform/temp_dir.hpp"
#include "builtin_embedders.hpp"
#include "corpus_internal.hpp"
#include "test_provider.hpp"
#include "english_texts.hpp"
#include "fts5_anchor.h"
#include "test_support.hpp"

namespace {

using namespace corpus_kit;
using bench_english::english_jobs;
using Clock = std::chrono::steady_clock;

double secs(Clock::time_point a) { return std::chrono::duration<double>(Clock::now() - a).count(); }

const char* kWords[] = {"alpha",   "beta",    "gamma",   "delta",   "epsilon", "river",  "mountain", "signal",
                        "harvest", "lantern", "archive", "compass", "meadow",  "quartz", "thunder",  "velvet",
                        "orbit",   "pillar",  "garden",  "engine",  "marble",  "falcon", "harbor",   "ember"};
const char* kMixed[] = {"\u03b1\u03bb\u03c6\u03b1", "\u043c\u0438\u0440", "\u6f22\u5b57", "caf\u00e9",
                        "na\u00efve",               "\u0395\u039b\u039b\u0391\u03a3", "Stra\u00dfe"};

std::string sentence(dezaradud_irodo::SplitMix64& rng, int words, bool mixed, std::uint64_t unique) {
  std::string s;
  for (int w = 0; w < words; ++w) {
    if (w) s += ' ';
    if (mixed && rng.next() % 3 == 0) {
      s += kMixed[rng.next() % std::size(kMixed)];
    } else {
      s += kWords[rng.next() % std::size(kWords)];
    }
  }
  s += " w" + std::to_string(unique) + ".";
  return s;
}

std::string text_of(std::size_t bytes, bool mixed, std::uint64_t seed) {
  dezaradud_irodo::SplitMix64 rng(seed);
  std::string t;
  std::uint64_t n = 0;
  while (t.size() < bytes) t += sentence(rng, 12, mixed, n++) + " ";
  return t;
}

// ---- tokenizer --------------------------------------------------------------------------------

std::vector<std::string> byte_scan(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (unsigned char c : text) {
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alnum) {
      cur.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

double g_scan_rate[2] = {0, 0};

void BM_TokenizeAnchor(benchmark::State& state) {
  const bool mixed = state.range(0) != 0;
  const std::string text = text_of(1 << 20, mixed, 7);
  const auto start = Clock::now();
  std::size_t n = 0;
  for (auto _ : state) {
    auto t = byte_scan(text);
    benchmark::DoNotOptimize(t);
    ++n;
  }
  g_scan_rate[mixed] = static_cast<double>(text.size() * n) / secs(start) / 1e6;
  state.counters["MB_per_s"] = g_scan_rate[mixed];
}
BENCHMARK(BM_TokenizeAnchor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_Tokenize(benchmark::State& state) {
  const bool mixed = state.range(0) != 0;
  const std::string text = text_of(1 << 20, mixed, 7);
  const auto start = Clock::now();
  std::size_t n = 0;
  for (auto _ : state) {
    auto t = tokenize(text);
    benchmark::DoNotOptimize(t);
    ++n;
  }
  const double rate = static_cast<double>(text.size() * n) / secs(start) / 1e6;
  state.counters["MB_per_s"] = rate;
  state.counters["ratio_to_byte_scan"] = rate / g_scan_rate[mixed];
}
BENCHMARK(BM_Tokenize)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// ---- Merkle update ----------------------------------------------------------------------------

void BM_MerkleUpdate50kChunksOneSource(benchmark::State& state) {
  platform::TempDir dir("corpus-bench");
  auto backend = testing::sqlite_estate(dir.file("e.sqlite"));
  (void)backend->ensure_schema(BundleStore::schema());
  BundleStore store(backend);
  dezaradud_irodo::SplitMix64 rng(3);
  std::vector<ChunkRow> rows;
  for (int i = 0; i < 50000; ++i) {
    auto r = chunk_job(sentence(rng, 20, false, static_cast<std::uint64_t>(i)), "one-source", 0);
    rows.push_back(std::move(r[0]));
  }
  auto tx = backend->row_store();
  (void)tx->begin();
  TouchedSources touched;
  for (std::size_t k = 0; k < rows.size(); k += 5000) {
    std::vector<ChunkRow> part(rows.begin() + k, rows.begin() + std::min(rows.size(), k + 5000));
    (void)store.insert_chunk_rows(part, touched);
  }
  (void)tx->commit();
  // A first update reads the source once; each later one merges a group's new row in.
  const auto first = Clock::now();
  (void)store.update_merkle_roots({{"one-source", {}}});
  state.counters["first_read_ms"] = secs(first) * 1000.0;
  int i = 0;
  for (auto _ : state) {
    auto extra = chunk_job(sentence(rng, 20, false, 900000 + static_cast<std::uint64_t>(i++)), "one-source", 0);
    (void)tx->begin();
    TouchedSources group;
    (void)store.insert_chunk_rows(extra, group);
    auto r = store.update_merkle_roots(group);
    (void)tx->commit();
    if (!r) state.SkipWithError(r.error().debug().c_str());
  }
}
BENCHMARK(BM_MerkleUpdate50kChunksOneSource)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- counts writes ----------------------------------------------------------------------------

// Counts of `tokens` entries at 820 bytes each (a tenth of the random-indexing provider's
// 8.2 KB, to keep the machine's memory free for the other benchmarks).
class BlobProvider final : public testing::TestProvider {
 public:
  explicit BlobProvider(std::size_t tokens) : tokens_(tokens) {}
  Blob serialize_counts() const override { return Blob(tokens_ * 820, 0x5a); }
  Result<std::unique_ptr<EmbeddingProvider>> provider_from_basis(std::span<const std::uint8_t>) const override {
    return std::unique_ptr<EmbeddingProvider>(std::make_unique<BlobProvider>(tokens_));
  }
  std::uint64_t vocab_size() const override { return tokens_; }

 private:
  std::size_t tokens_;
};

double g_counts_share_1k = 0;

// Batches every 50 ms for 20 s, each folding a chunk and asking for a counts write: the time
// spent writing counts per batch, and the share of the wall clock it takes. The write
// interval grows with the blob, so a large blob is written rarely.
void BM_CountsPerBatch(benchmark::State& state) {
  const auto tokens = static_cast<std::size_t>(state.range(0));
  platform::TempDir dir("corpus-bench");
  auto backend = testing::sqlite_estate(dir.file("e.sqlite"));
  std::vector<EmbeddingModel> m;
  m.push_back(EmbeddingModel::trainable(EmbeddingModel::Kind::RandomIndexing, std::make_unique<BlobProvider>(tokens)));
  auto corpus = Corpus::open_many(backend, std::move(m)).value();
  std::vector<ChunkRow> one = chunk_job("some words.", "s", 0);
  for (auto _ : state) {
    const auto forced = Clock::now();
    (void)corpus->save_counts(1);
    state.counters["ms_one_full_write"] = secs(forced) * 1000.0;
    double writing = 0;
    int batches = 0;
    const auto start = Clock::now();
    while (secs(start) < 20.0) {
      const auto next = Clock::now() + std::chrono::milliseconds(50);
      (void)corpus->observe_counts(one);
      const auto t0 = Clock::now();
      corpus->persist_counts(1, false);
      writing += secs(t0);
      ++batches;
      std::this_thread::sleep_until(next);
    }
    const double share = writing / secs(start);
    if (tokens == 1000) g_counts_share_1k = share;
    state.counters["ms_per_batch"] = writing * 1000.0 / batches;
    state.counters["percent_of_time"] = 100.0 * share;
    state.counters["ratio_to_1k"] = g_counts_share_1k > 0 ? share / g_counts_share_1k : 0;
  }
}
BENCHMARK(BM_CountsPerBatch)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- end to end -------------------------------------------------------------------------------

// A producer in the manner of another process: plain SQL on its own keyed connection.
class Producer {
 public:
  explicit Producer(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    (void)dovizidiriz_odi::open_keyed_connection(db_, path);
    sqlite3_busy_timeout(db_, 10000);
    sqlite3_prepare_v2(db_,
                       "INSERT INTO \"queuekit_jobs\" (\"id\",\"stream_id\",\"physical_time\",\"logical_count\","
                       "\"node_id\",\"priority\",\"status\",\"payload\",\"extensions\") VALUES "
                       "(?1,?2,?3,?4,?5,50,'new',?6,'{}')",
                       -1, &insert_, nullptr);
    sqlite3_prepare_v2(db_, "SELECT count(*) FROM queuekit_jobs WHERE status = 'done' AND stream_id = ?1", -1, &done_,
                       nullptr);
  }
  ~Producer() {
    sqlite3_finalize(insert_);
    sqlite3_finalize(done_);
    sqlite3_close_v2(db_);
  }
  void put(const std::vector<std::pair<std::string, std::string>>& jobs, const char* stream) {
    sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& [source, text] : jobs) {
      const std::string id = uuid::Uuid::new_v4().to_string();
      const std::string payload = "{\"sourceID\":\"" + source + "\",\"text\":\"" + text +
                                  "\",\"capturedAtISO8601\":\"2024-01-02T03:04:05.000Z\"}";
      sqlite3_bind_text(insert_, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert_, 2, stream, -1, SQLITE_STATIC);
      sqlite3_bind_int64(insert_, 3, platform::unix_now_millis());
      sqlite3_bind_int64(insert_, 4, seq_++);
      sqlite3_bind_int64(insert_, 5, 1);
      sqlite3_bind_blob(insert_, 6, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
      sqlite3_step(insert_);
      sqlite3_reset(insert_);
    }
    sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  }
  std::int64_t done(const char* stream) {
    sqlite3_bind_text(done_, 1, stream, -1, SQLITE_STATIC);
    std::int64_t n = -1;
    if (sqlite3_step(done_) == SQLITE_ROW) n = sqlite3_column_int64(done_, 0);
    sqlite3_reset(done_);
    return n;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* done_ = nullptr;
  std::int64_t seq_ = 0;
};

std::vector<std::pair<std::string, std::string>> jobs_of(std::size_t n, std::uint64_t salt) {
  dezaradud_irodo::SplitMix64 rng(salt);
  std::vector<std::pair<std::string, std::string>> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.emplace_back("src-" + std::to_string(salt) + "-" + std::to_string(i % 50),
                     sentence(rng, 14, false, salt * 1000000 + i) + " " + sentence(rng, 10, false, i));
  }
  return out;
}

std::vector<EmbeddingModel> bench_models() {
  std::vector<EmbeddingModel> m;
  m.push_back(EmbeddingModel::deterministic());
  m.push_back(testing::test_provider_model());
  return m;
}

void wait_done(Producer& p, const char* stream, std::int64_t target) {
  while (p.done(stream) < target) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

// The anchor: the same chunk, posting and vector rows through plain prepared statements in
// transactions of the same sizes, on a keyed database with the same tables.
double g_anchor_chunks_per_s = 0;

void BM_SteadyAnchorPlainStatements(benchmark::State& state) {
  platform::TempDir dir("corpus-bench");
  (void)dovizidiriz_odi::load_or_create_install_key(dir.path());
  const std::string path = dir.file("anchor.sqlite");
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  (void)dovizidiriz_odi::open_keyed_connection(db, path);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE chunks (id TEXT PRIMARY KEY, source_id TEXT, start_offset INTEGER, length INTEGER, "
               "text TEXT, hlc INTEGER, metadata TEXT, created_at TEXT, ext TEXT, content_hash BLOB);"
               "CREATE INDEX ic1 ON chunks(source_id); CREATE INDEX ic2 ON chunks(hlc);"
               "CREATE TABLE iix_termfreqs (term TEXT NOT NULL, item_id TEXT NOT NULL, freq INTEGER NOT NULL, "
               "PRIMARY KEY (term, item_id)); CREATE INDEX it ON iix_termfreqs(item_id);"
               "CREATE TABLE iix_doclens (item_id TEXT PRIMARY KEY, length INTEGER);"
               "CREATE TABLE vectors (id TEXT PRIMARY KEY, item_id TEXT, vector_index INTEGER, model_id TEXT, "
               "model_version TEXT, kind INTEGER, dim INTEGER, payload BLOB, scale REAL, filed_at TEXT, ext TEXT, "
               "UNIQUE (item_id, vector_index, model_id));",
               nullptr, nullptr, nullptr);
  sqlite3_stmt *ic, *ip, *il, *iv;
  sqlite3_prepare_v2(db, "INSERT INTO chunks VALUES (?1,?2,?3,?4,?5,?6,'{}','2024',NULL,?7)", -1, &ic, nullptr);
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO iix_termfreqs VALUES (?1,?2,?3)", -1, &ip, nullptr);
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO iix_doclens VALUES (?1,?2)", -1, &il, nullptr);
  sqlite3_prepare_v2(db,
                     "INSERT INTO vectors VALUES (?1,?2,?3,?4,'1.0.0',?5,?6,?7,NULL,'2024',NULL) ON CONFLICT "
                     "(item_id, vector_index, model_id) DO UPDATE SET payload=excluded.payload",
                     -1, &iv, nullptr);
  std::uint64_t salt = 1;
  std::size_t chunks = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto jobs = jobs_of(100, salt++);
    std::vector<ChunkRow> rows;
    for (auto& [s, t] : jobs) {
      for (auto& r : chunk_job(t, s, 1)) rows.push_back(std::move(r));
    }
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& r : rows) {
      const std::string id = r.id.to_string();
      const auto hash = chunk_content_hash(r.id, r.text);
      sqlite3_bind_text(ic, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(ic, 2, r.source_id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ic, 3, 0);
      sqlite3_bind_int64(ic, 4, static_cast<std::int64_t>(r.length));
      sqlite3_bind_text(ic, 5, r.text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(ic, 6, dovizidiriz_odi::pack_hlc(r.hlc));
      sqlite3_bind_blob(ic, 7, hash.data(), 32, SQLITE_TRANSIENT);
      sqlite3_step(ic);
      sqlite3_reset(ic);
    }
    sqlite3_exec(db, "COMMIT; BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& r : rows) {
      const std::string id = r.id.to_string();
      std::map<std::string, int> counts;
      auto toks = tokenize(r.text);
      for (auto& t : toks) ++counts[t];
      for (auto& [t, n] : counts) {
        sqlite3_bind_text(ip, 1, t.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(ip, 2, id.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(ip, 3, n);
        sqlite3_step(ip);
        sqlite3_reset(ip);
      }
      sqlite3_bind_text(il, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(il, 2, static_cast<std::int64_t>(toks.size()));
      sqlite3_step(il);
      sqlite3_reset(il);
    }
    sqlite3_exec(db, "COMMIT; BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const auto& r : rows) {
      const std::string id = r.id.to_string();
      auto v = deterministic_vector(r.text);
      for (int model = 0; model < 2; ++model) {
        for (int index = 0; index < 2; ++index) {
          const std::string vid = uuid::Uuid::new_v4().to_string();
          sqlite3_bind_text(iv, 1, vid.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_text(iv, 2, id.c_str(), -1, SQLITE_TRANSIENT);
          sqlite3_bind_int64(iv, 3, index);
          sqlite3_bind_text(iv, 4, model ? "test-bow" : "corpus-deterministic-v1", -1, SQLITE_STATIC);
          sqlite3_bind_int64(iv, 5, index);
          sqlite3_bind_int64(iv, 6, index ? 32 : 256);
          sqlite3_bind_blob(iv, 7, v.data(), index ? 128 : 32, SQLITE_TRANSIENT);
          sqlite3_step(iv);
          sqlite3_reset(iv);
        }
      }
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    chunks += rows.size();
  }
  g_anchor_chunks_per_s = static_cast<double>(chunks) / secs(start);
  state.counters["chunks_per_s"] = g_anchor_chunks_per_s;
  for (auto* s : {ic, ip, il, iv}) sqlite3_finalize(s);
  sqlite3_close(db);
}
BENCHMARK(BM_SteadyAnchorPlainStatements)->Unit(benchmark::kMillisecond)->Iterations(30);

double g_steady_at_10k = 0;

// The stored corpus a steady benchmark starts from: `jobs` jobs of one chunk each, in the
// shape the drain leaves them (chunk rows with content hashes, one Merkle root per source,
// postings and lengths, a code and floats per chunk for both models, counts folded and
// saved). Running 300,000 jobs through the pipeline's groups of 512 takes most of an hour
// on this machine: each group's transaction starts on a cold page cache, because the row
// store and the index write the same file from two connections. So only the first 5,000
// jobs go through `ingest_batch` (they train the test provider's basis, as a first batch
// does); the rest are written with the same kit calls (chunk_job, insert_chunk_rows,
// update_merkle_roots, index_item, embed_chunk_row, insert_batch, observe_counts) in
// slices of 20,000 jobs, one transaction per store and slice. The corpus returned is
// opened afresh over the seeded estate, as a restarted process would open it.
constexpr std::size_t kTrainingJobs = 5000;
constexpr std::size_t kSeedSlice = 20000;

Status seed_estate(const dovizidiriz_odi::StorageBackendPtr& backend, std::size_t jobs, std::uint64_t salt) {
  constexpr std::int64_t captured_ms = 1704164645000;
  {
    auto corpus = Corpus::open_many(backend, bench_models());
    if (!corpus) return std::unexpected(corpus.error());
    auto& c = **corpus;
    (void)c.vector_store()->ensure_loaded();
    std::vector<IngestEntry> first;
    for (auto& [s, t] : jobs_of(std::min(jobs, kTrainingJobs), salt)) first.push_back({t, s, captured_ms});
    if (auto r = c.ingest_batch(first); !r) return std::unexpected(r.error());

    // The engines the drain embeds with: the deterministic model and the basis just trained.
    auto basis = ProviderBasis(backend).load("test-bow", "1.0.0");
    if (!basis || !*basis) return store_error("seed: no trained basis");
    auto trained = testing::TestProvider().embedder_from_basis((*basis)->basis);
    if (!trained) return std::unexpected(trained.error());
    const auto deterministic = make_deterministic_embedder();
    const Embedder* engines[] = {deterministic.get(), trained->get()};

    BundleStore bundle(backend);
    auto index = InvertedIndexStore::open(*backend);
    if (!index) return store_error(index.error().text);
    auto rows = backend->row_store();
    for (std::size_t k = kTrainingJobs; k < jobs; k += kSeedSlice) {
      std::vector<ChunkRow> slice;
      for (auto& [s, t] : jobs_of(std::min(kSeedSlice, jobs - k), salt + k)) {
        for (auto& r : chunk_job(t, s, captured_ms)) slice.push_back(std::move(r));
      }
      // In id order, so each slice sweeps the keyed indexes once instead of hopping between
      // pages at random; the stored rows are the same.
      std::sort(slice.begin(), slice.end(), [](const ChunkRow& x, const ChunkRow& y) {
        return x.id.to_upper_string() < y.id.to_upper_string();
      });
      TouchedSources touched;
      if (auto r = rows->begin(); !r) return store_error(r.error().message());
      auto stored = bundle.insert_chunk_rows(slice, touched);
      if (!stored) return std::unexpected(stored.error());
      if (auto r = bundle.update_merkle_roots(touched); !r) return std::unexpected(r.error());
      if (auto r = rows->commit(); !r) return store_error(r.error().message());

      if (auto r = (*index)->begin(); !r) return store_error(r.error().text);
      for (const auto& r : slice) {
        if (auto x = (*index)->index_item(r.id.to_string(), tokenize(r.text)); !x) {
          (*index)->rollback();
          return store_error(x.error().text);
        }
      }
      if (auto r = (*index)->commit(); !r) return store_error(r.error().text);

      std::vector<vector_kit::VectorWrite> writes;
      for (const Embedder* e : engines) {
        for (const auto& r : slice) {
          auto one = embed_chunk_row(*e, r, captured_ms / 1000);
          if (!one) return std::unexpected(one.error());
          for (auto& w : *one) writes.push_back(std::move(w));
        }
      }
      if (auto r = rows->begin(); !r) return store_error(r.error().message());
      if (auto r = c.vector_store()->insert_batch(writes); !r) return store_error(r.error().debug());
      if (auto r = rows->commit(); !r) return store_error(r.error().message());

      if (auto r = c.observe_counts(*stored); !r) return std::unexpected(r.error());
    }
    if (auto r = c.rebuild_vector_index_when_idle(); !r) return std::unexpected(r.error());
    if (auto r = c.save_counts(captured_ms / 1000); !r) return std::unexpected(r.error());
  }
  return {};
}

// Seeded estates are built once per size and copied into each benchmark's directory (the
// steady and trickle benchmarks start from the same stored corpus).
std::map<std::size_t, std::unique_ptr<platform::TempDir>> g_seeded;

Result<std::shared_ptr<Corpus>> seeded_corpus(platform::TempDir& dir, std::size_t jobs) {
  auto& templ = g_seeded[jobs];
  if (!templ) {
    auto made = std::make_unique<platform::TempDir>("corpus-seed");
    const auto start = Clock::now();
    {
      auto backend = testing::sqlite_estate(made->file("e.sqlite"));
      if (auto r = seed_estate(backend, jobs, 100000); !r) return std::unexpected(r.error());
    }  // closed: the WAL is checkpointed into the file
    std::fprintf(stderr, "seeded %zu jobs in %.1f s\n", jobs, secs(start));
    templ = std::move(made);
  }
  for (const auto& f : std::filesystem::directory_iterator(templ->path())) {
    const auto to = std::filesystem::path(dir.path()) / f.path().filename();
    std::filesystem::copy_file(f.path(), to, std::filesystem::copy_options::overwrite_existing);
    // Flushed now: a copy's dirty pages would otherwise be written back by the first
    // checkpoint's fsync, stalling the measured jobs for seconds.
    const int fd = ::open(to.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)::fsync(fd);
      ::close(fd);
    }
  }
  auto backend = testing::sqlite_estate(dir.file("e.sqlite"));
  auto corpus = Corpus::open_many(backend, bench_models());
  if (!corpus) return std::unexpected(corpus.error());
  if (auto r = (*corpus)->vector_store()->ensure_loaded(); !r) return store_error(r.error().debug());
  if (auto r = (*corpus)->rebuild_vector_index_when_idle(); !r) return std::unexpected(r.error());
  return corpus;
}

// A seeded corpus of `stored` chunks with its drains mounted, its size in the counters; null
// after marking the benchmark skipped.
std::shared_ptr<Corpus> mounted_seeded_corpus(benchmark::State& state, platform::TempDir& dir, std::size_t stored) {
  auto seeded = seeded_corpus(dir, stored);
  if (!seeded) {
    state.SkipWithError(seeded.error().debug().c_str());
    return nullptr;
  }
  auto corpus = *seeded;
  state.counters["stored_chunks"] =
      static_cast<double>(corpus->backend()->row_store()->count("chunks", std::nullopt).value());
  (void)corpus->mount_ingest_queue();
  return corpus;
}

// Steady batches of 100 jobs through the mounted drains at a given number of stored chunks.
void BM_SteadyBatches(benchmark::State& state) {
  const auto stored = static_cast<std::size_t>(state.range(0));
  platform::TempDir dir("corpus-bench");
  auto corpus = mounted_seeded_corpus(state, dir, stored);
  if (!corpus) return;
  Producer producer(dir.file("e.queue.sqlite"));
  std::uint64_t salt = 1;
  std::int64_t target = 0;
  std::size_t chunks = 0;
  const auto start = Clock::now();
  for (auto _ : state) {
    auto jobs = jobs_of(100, salt++);
    for (auto& [s, t] : jobs) chunks += chunk_job(t, s, 0).size();
    producer.put(jobs, "encode");
    target += 100;
    wait_done(producer, "encode", target);
  }
  const double rate = static_cast<double>(chunks) / secs(start);
  corpus->unmount_ingest_queue();
  if (stored == 10000) g_steady_at_10k = rate;
  state.counters["chunks_per_s"] = rate;
  state.counters["anchor_over_corpus"] = g_anchor_chunks_per_s / rate;
  state.counters["ratio_to_10k"] = g_steady_at_10k > 0 ? rate / g_steady_at_10k : 0;
}
BENCHMARK(BM_SteadyBatches)->Arg(10000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond)->Iterations(20);

// A backlog of 10,000 jobs into an empty corpus, claimed as one batch (the first one trains).
void BM_BacklogIntoEmptyCorpus(benchmark::State& state) {
  for (auto _ : state) {
    platform::TempDir dir("corpus-bench");
    auto backend = testing::sqlite_estate(dir.file("e.sqlite"));
    auto corpus = Corpus::open_many(backend, bench_models()).value();
    (void)corpus->mount_ingest_queue();
    Producer producer(dir.file("e.queue.sqlite"));
    (void)producer.done("encode");
    auto jobs = jobs_of(10000, 77);
    std::size_t chunks = 0;
    for (auto& [s, t] : jobs) chunks += chunk_job(t, s, 0).size();
    corpus->unmount_ingest_queue();  // queue the whole backlog first
    producer.put(jobs, "encode");
    const auto start = Clock::now();
    (void)corpus->mount_ingest_queue();
    wait_done(producer, "encode", 10000);
    const double rate = static_cast<double>(chunks) / secs(start);
    corpus->unmount_ingest_queue();
    state.counters["chunks_per_s"] = rate;
    state.counters["anchor_over_corpus"] = g_anchor_chunks_per_s / rate;
  }
}
BENCHMARK(BM_BacklogIntoEmptyCorpus)->Unit(benchmark::kMillisecond)->Iterations(1);

// One job every 50 ms at a stored size: enqueue to "done" latency, p50 and p99.
void BM_TrickleLatency(benchmark::State& state) {
  const auto stored = static_cast<std::size_t>(state.range(0));
  platform::TempDir dir("corpus-bench");
  auto corpus = mounted_seeded_corpus(state, dir, stored);
  if (!corpus) return;
  Producer producer(dir.file("e.queue.sqlite"));
  std::vector<double> ms;
  std::int64_t target = 0;
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      const auto next = Clock::now() + std::chrono::milliseconds(50);
      const auto t0 = Clock::now();
      producer.put(jobs_of(1, 5000 + static_cast<std::uint64_t>(i)), "encode");
      ++target;
      wait_done(producer, "encode", target);
      ms.push_back(secs(t0) * 1000.0);
      std::this_thread::sleep_until(next);
    }
  }
  corpus->unmount_ingest_queue();
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[ms.size() * 99 / 100];
}
BENCHMARK(BM_TrickleLatency)->Arg(10000)->Arg(100000)->Arg(300000)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- import -----------------------------------------------------------------------------------

double g_import_one_worker = 0;

// 20,000 import jobs claimed as one backlog: arg 0 is the plain path (in memory), 1, 2, 4 the
// shard workers on a SQLite estate.
void BM_Import20k(benchmark::State& state) {
  const auto workers = static_cast<std::size_t>(state.range(0));
  auto jobs = jobs_of(20000, 4242);
  std::vector<IngestEntry> entries;
  std::size_t chunks = 0;
  for (auto& [s, t] : jobs) {
    chunks += chunk_job(t, s, 0).size();
    entries.push_back({t, s, 0});
  }
  for (auto _ : state) {
    platform::TempDir dir("corpus-bench");
    auto backend = workers == 0 ? dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4())
                                : testing::sqlite_estate(dir.file("e.sqlite"));
    auto corpus = Corpus::open_many(backend, bench_models()).value();
    corpus->tuning().import_workers = workers;
    const auto start = Clock::now();
    if (auto r = corpus->ingest_batch_import(entries); !r) state.SkipWithError(r.error().debug().c_str());
    const double rate = static_cast<double>(chunks) / secs(start);
    if (workers == 1) g_import_one_worker = rate;
    state.counters["chunks_per_s"] = rate;
    state.counters["ratio_to_1_worker"] = g_import_one_worker > 0 ? rate / g_import_one_worker : 0;
  }
}
BENCHMARK(BM_Import20k)->Arg(0)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);

// ---- import on English text against FTS5 ------------------------------------------------------

// Stored sizes measured, and the English batches measured at each.
constexpr std::size_t kImportSizes[] = {10000, 100000};
constexpr std::size_t kImportFillJobs = 2000;    // a backlog claimed while filling
constexpr std::size_t kImportMeasureJobs = 200;  // one measured batch (about 950 chunks)
constexpr int kImportMeasureBatches = 3;
constexpr std::int64_t kImportCapturedMs = 1704164645000;

// Seconds per 1,000 chunks by path (0 FTS5, 1 plain file, 2 keyed file) and stored size.
std::map<std::pair<int, std::size_t>, double> g_import_s_per_1k;

const std::vector<std::pair<std::string, std::string>>& english_import_jobs() {
  static const auto jobs = english_jobs(72u << 20);  // enough for 100,000 chunks and the batches after
  return jobs;
}

// One path fed the same English jobs in order: a backlog import until `size` chunks are
// stored, then measured batches; the store keeps growing from one size to the next.
void BM_EnglishImport(benchmark::State& state) {
  const int path = static_cast<int>(state.range(0));
  const auto& jobs = english_import_jobs();
  for (auto _ : state) {
    platform::TempDir dir("corpus-bench");
    const std::string db = dir.file("e.sqlite");
    std::shared_ptr<Corpus> corpus;
    fts5_anchor* fts = nullptr;
    if (path == 0) {
      auto key = dovizidiriz_odi::load_or_create_install_key(dir.path());
      if (!key) {
        state.SkipWithError("install key");
        return;
      }
      // The storage kit's key and pragmas on a keyed file, the program's SQLite build with FTS5.
      const std::string setup = dovizidiriz_odi::raw_key_pragma(*key) +
                                "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; "
                                "PRAGMA mmap_size=2147483648;" +
                                fmt::format("PRAGMA cache_size=-{};",
                                            dovizidiriz_odi::SqliteBackendKind::kDefaultKeyedPageCacheKib) +
                                "CREATE VIRTUAL TABLE chunks_fts USING fts5(id UNINDEXED, text);";
      fts = fts5_anchor_open(db.c_str(), setup.c_str());
      if (!fts) {
        state.SkipWithError("fts5 anchor open");
        return;
      }
    } else {
      corpus = Corpus::open_many(testing::sqlite_estate(db, path == 2), bench_models()).value();
    }
    std::size_t next = 0;
    std::size_t stored = 0;
    // Writes jobs [next, next + n) as one batch; its chunk count.
    auto write = [&](std::size_t n) -> std::optional<std::size_t> {
      const std::size_t end = std::min(jobs.size(), next + n);
      std::size_t chunks = 0;
      if (fts) {
        if (fts5_anchor_exec(fts, "BEGIN IMMEDIATE") != 0) return std::nullopt;
        for (std::size_t j = next; j < end; ++j) {
          for (const auto& r : chunk_job(jobs[j].second, jobs[j].first, kImportCapturedMs)) {
            const std::string id = r.id.to_string();
            if (fts5_anchor_insert(fts, id.c_str(), r.text.data(), static_cast<int>(r.text.size())) != 0) {
              return std::nullopt;
            }
            ++chunks;
          }
        }
        if (fts5_anchor_exec(fts, "COMMIT") != 0) return std::nullopt;
      } else {
        std::vector<IngestEntry> entries;
        for (std::size_t j = next; j < end; ++j) {
          entries.push_back({jobs[j].second, jobs[j].first, kImportCapturedMs});
          chunks += chunk_job(jobs[j].second, jobs[j].first, kImportCapturedMs).size();
        }
        if (auto r = corpus->ingest_batch_import(entries); !r) return std::nullopt;
      }
      next = end;
      stored += chunks;
      return chunks;
    };
    for (const std::size_t size : kImportSizes) {
      while (stored < size) {
        // The last fill batch stops near the size: about 4.8 chunks per job.
        const std::size_t n = std::clamp<std::size_t>((size - stored) / 4, 1, kImportFillJobs);
        if (next >= jobs.size() || !write(n)) {
          state.SkipWithError("import fill failed or ran out of text");
          return;
        }
      }
      double seconds = 0;
      std::size_t chunks = 0;
      for (int b = 0; b < kImportMeasureBatches; ++b) {
        const auto t0 = Clock::now();
        auto n = write(kImportMeasureJobs);
        seconds += secs(t0);
        if (!n) {
          state.SkipWithError("measured import failed");
          return;
        }
        chunks += *n;
      }
      const double per_1k = seconds * 1000.0 / static_cast<double>(chunks);
      g_import_s_per_1k[{path, size}] = per_1k;
      state.counters[fmt::format("s_per_1k_chunks_{}k", size / 1000)] = per_1k;
    }
    if (fts) fts5_anchor_close(fts);
  }
  if (path == 2) {
    auto ratio = [](std::pair<int, std::size_t> a, std::pair<int, std::size_t> b) {
      const auto x = g_import_s_per_1k.find(a);
      const auto y = g_import_s_per_1k.find(b);
      return x == g_import_s_per_1k.end() || y == g_import_s_per_1k.end() || y->second <= 0 ? 0.0
                                                                                             : x->second / y->second;
    };
    state.counters["import_growth_100k_vs_10k"] = ratio({2, 100000}, {2, 10000});
    state.counters["import_vs_fts5_10k"] = ratio({2, 10000}, {0, 10000});
    state.counters["import_vs_fts5_100k"] = ratio({2, 100000}, {0, 100000});
    state.counters["import_vs_plain_10k"] = ratio({2, 10000}, {1, 10000});
    state.counters["import_vs_plain_100k"] = ratio({2, 100000}, {1, 100000});
  }
}
// 0: the FTS5 anchor, 1: the import path on a plain file, 2: on a keyed file (the ratios).
BENCHMARK(BM_EnglishImport)
    ->Name("BM_EnglishText_import_per_1k_chunks")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

// ---- idle cost and memory ---------------------------------------------------------------------

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_TenIdleEstates(benchmark::State& state) {
  platform::TempDir dir("corpus-bench");
  std::vector<std::shared_ptr<Corpus>> corpora;
  for (int e = 0; e < 10; ++e) {
    auto backend = testing::sqlite_estate(dir.file("e" + std::to_string(e) + ".sqlite"));
    corpora.push_back(Corpus::open_many(backend, bench_models()).value());
    (void)corpora.back()->mount_ingest_queue();
  }
  std::this_thread::sleep_for(std::chrono::seconds(11));  // past the drains' first ten idle seconds
  for (auto _ : state) {
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    state.counters["percent_of_one_core"] = 100.0 * (cpu_seconds() - cpu0) / secs(t0);
  }
  for (auto& c : corpora) c->unmount_ingest_queue();
}
BENCHMARK(BM_TenIdleEstates)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_PeakRss50MBText(benchmark::State& state) {
  for (auto _ : state) {
    platform::TempDir dir("corpus-bench");
    auto backend = testing::sqlite_estate(dir.file("e.sqlite"));
    auto corpus = Corpus::open_many(backend, bench_models()).value();
    (void)corpus->vector_store()->ensure_loaded();
    std::size_t bytes = 0;
    std::uint64_t salt = 1;
    while (bytes < 50u << 20) {
      auto jobs = jobs_of(2000, 900000 + salt++);
      std::vector<IngestEntry> entries;
      for (auto& [s, t] : jobs) {
        bytes += t.size();
        entries.push_back({t, s, 0});
      }
      (void)corpus->ingest_batch(entries);
    }
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    state.counters["peak_rss_MB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
    state.counters["text_MB"] = static_cast<double>(bytes) / (1 << 20);
  }
}
BENCHMARK(BM_PeakRss50MBText)->Unit(benchmark::kMillisecond)->Iterations(1);

// One 10 MB job of English text through the encode batch with the five default models into a
// fresh keyed estate: seconds and the process's peak RSS (run it alone for a clean peak).
void BM_TenMegabyteJobFiveModels(benchmark::State& state) {
  std::string text;
  for (const auto& [_, t] : english_jobs(10u << 20)) {
    if (!text.empty()) text += ' ';
    text += t;
  }
  for (auto _ : state) {
    platform::TempDir dir("corpus-bench");
    auto backend = testing::sqlite_estate(dir.file("e.sqlite"));
    auto corpus = Corpus::open_many(backend, corpus_providers::build_embedding_providers()).value();
    (void)corpus->vector_store()->ensure_loaded();
    const auto start = Clock::now();
    if (auto r = corpus->ingest_batch({{text, "ten-mb", kImportCapturedMs}}); !r) {
      state.SkipWithError(r.error().debug().c_str());
      return;
    }
    state.counters["seconds"] = secs(start);
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    state.counters["peak_rss_MB"] = static_cast<double>(u.ru_maxrss) / 1024.0;
    state.counters["chunks"] = static_cast<double>(corpus->backend()->row_store()->count("chunks", std::nullopt).value());
  }
}
BENCHMARK(BM_TenMegabyteJobFiveModels)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
