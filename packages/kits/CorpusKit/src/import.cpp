// The import pipeline: chunk rows and postings without vectors, training or counts writes;
// for a SQLite estate the postings are built in parallel shard files and merged.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "CorpusKit/corpus.hpp"
#include "DovizidirizOdi/sibling.hpp"
#include "corpus_internal.hpp"
#include "index_store.hpp"
#include "platform/thread.hpp"

namespace corpus_kit {

namespace fs = std::filesystem;

namespace {
// Jobs per slice, the unit a worker claims. 6000 entries make (6000 + 2499) / 2500 = 3 slices, the
// last one holding jobs 5000 to 5999.
constexpr std::size_t kSliceJobs = 2500;

// Shards an earlier import left (a crash, a kill). Read with readdir: libstdc++'s
// directory_iterator allocates inside noexcept functions, so memory running out there ended the
// process instead of failing the call.
void remove_shards_left(const fs::path& dir, const std::string& prefix) {
  // A directory that cannot be opened is passed over without an error.
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  // Closes the directory on every way out, also when growing `left` throws.
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  // Names are gathered first and unlinked after the scan, since POSIX leaves open what readdir
  // returns for entries removed while it runs.
  std::vector<std::string> left;
  while (const dirent* e = ::readdir(d)) {
    if (std::string_view(e->d_name).starts_with(prefix)) left.emplace_back(e->d_name);
  }
  for (const auto& name : left) (void)::unlink((dir.string() + "/" + name).c_str());
}
}  // namespace

Status Corpus::ingest_batch_import(const std::vector<IngestEntry>& entries) {
  // Must come before `entries.front()` below, which needs at least one entry.
  if (entries.empty()) return {};
  const State::IngestScope running(*state_);
  std::vector<ChunkRow> own;
  return state_->whole_or_nothing(own, entries.front().captured_ms / 1000, [&]() -> Status {
    // Shards lie beside the estate's database file, which must name a directory too.
    if (auto file = dovizidiriz_odi::database_file(*state_->backend_); file && file->has_parent_path()) {
      return state_->import_sharded(entries, file->string(), own);
    }
    // Taken for an estate without a database file, or with a path that names no directory to put
    // shards in.
    return state_->import_plain(entries, own);
  });
}

// Row groups of 512 jobs, each one row-store transaction; mappings after the commit, every
// inserted row added to `own`. With `index_entries`, every chunk's entry is collected (the plain path).
Status Corpus::State::store_import_groups(const std::vector<IngestEntry>& entries, std::vector<std::vector<ChunkRow>>& rows,
                                   std::vector<std::pair<std::string, std::vector<std::string>>>* index_entries,
                                   std::vector<ChunkRow>& own) {
  auto store = backend_->row_store();
  for (std::size_t g0 = 0; g0 < entries.size(); g0 += detail::kJobsPerRowGroup) {
    // The last group may be short: 1300 entries give jobs 0-511, 512-1023 and 1024-1299.
    const std::size_t g1 = std::min(entries.size(), g0 + detail::kJobsPerRowGroup);
    TouchedSources touched;
    auto stored = in_transaction([&]() -> Status {
      for (std::size_t i = g0; i < g1; ++i) {
        if (auto r = check_abandon(); !r) return r;
        // On the plain path chunking happens here, one group at a time; the sharded path passes
        // `rows` already chunked by its workers.
        if (index_entries) rows[i] = chunk_job(entries[i].text, entries[i].source_id, entries[i].captured_ms);
        if (rows[i].empty()) continue;
        if (auto r = removed_.delete_source(entries[i].source_id); !r) return r;
        auto ins = bundle_.insert_chunk_rows(rows[i], touched);
        if (!ins) return std::unexpected(ins.error());
        for (auto& row : *ins) own.push_back(std::move(row));
        if (index_entries) {
          for (const auto& c : rows[i]) index_entries->emplace_back(c.id.to_string(), tokenize(c.text));
        }
      }
      // Runs inside the group's transaction, so the roots commit together with the rows they
      // cover.
      return bundle_.update_merkle_roots(touched);
    });
    if (!stored) {
      bundle_.forget(touched);
      return stored;
    }
    for (std::size_t i = g0; i < g1; ++i) {
      if (!rows[i].empty()) map_sources(rows[i], entries[i].source_id);
    }
    // A job's rows are not needed once its group is stored.
    for (std::size_t i = g0; i < g1; ++i) std::vector<ChunkRow>().swap(rows[i]);
  }
  return {};
}

// Works in two phases: all row groups are committed first, then the postings in groups of their
// own. A failure in the second phase therefore comes when the rows are already stored.
Status Corpus::State::import_plain(const std::vector<IngestEntry>& entries, std::vector<ChunkRow>& own) {
  std::vector<std::vector<ChunkRow>> rows(entries.size());
  std::vector<std::pair<std::string, std::vector<std::string>>> index_entries;
  if (auto r = store_import_groups(entries, rows, &index_entries, own); !r) return r;
  std::vector<IndexItem> items;
  for (std::size_t k0 = 0; k0 < index_entries.size(); k0 += detail::kChunksPerIndexGroup) {
    const std::size_t k1 = std::min(index_entries.size(), k0 + detail::kChunksPerIndexGroup);
    if (auto r = check_abandon(); !r) return r;
    items.clear();
    for (std::size_t k = k0; k < k1; ++k) {
      items.push_back({std::move(index_entries[k].first), std::move(index_entries[k].second)});
    }
    // One transaction per index group. When `index_items` fails, the early return destroys `tx`,
    // which rolls this group back; groups committed earlier stay.
    auto tx = IndexTransaction::begin(*index_);
    if (!tx) return index_failure(tx.error());
    if (auto r = index_items(*index_, items); !r) return index_failure(r.error());
    if (auto r = tx->commit(); !r) return index_failure(r.error());
  }
  index_->release_cache();  // as after an encode batch's index phase
  return {};
}

// Workers chunk and tokenize slices in parallel, each into its own shard file. After they join,
// this thread stores the rows in entry order and then merges the shards one by one, so the
// estate's rows and index have a single writer here.
Status Corpus::State::import_sharded(const std::vector<IngestEntry>& entries, const std::string& db_path,
                                     std::vector<ChunkRow>& own) {
  const fs::path path(db_path);
  const fs::path dir = path.parent_path();
  const std::string file_name = path.filename().string();
  const std::string prefix = fmt::format("import-shard-{}-", file_name);
  // Has to run before the workers start: `create_shard` refuses a file that exists, so a leftover
  // shard would fail this import. The prefix also matches the -wal and -shm files.
  remove_shards_left(dir, prefix);
  const std::size_t slices = (entries.size() + kSliceJobs - 1) / kSliceJobs;
  const std::size_t parallel =
      tuning_.import_workers != 0 ? tuning_.import_workers : std::size_t{platform::available_parallelism()};
  // No more workers than slices: 3 slices on 8 threads start 3 workers.
  const std::size_t workers = std::min(std::max<std::size_t>(slices, 1), parallel);

  struct SliceResult {
    std::size_t slice = 0;
    std::vector<std::vector<ChunkRow>> rows;  // per job
  };
  struct WorkerResult {
    std::optional<std::string> shard;
    std::vector<SliceResult> slices;
    std::optional<SqliteError> failure;
    bool panicked = false;
    bool out_of_memory = false;  // ran out in the program's own memory: nothing of the texts
  };
  // Next slice to hand out; `fetch_add` gives each number to one worker, so slices need no lock.
  std::atomic<std::size_t> claim{0};
  // Sized before the threads start and not resized after, so each worker can hold a reference to
  // its own element.
  std::vector<WorkerResult> results(workers);
  {
    // The jthreads join when this block ends; only then may `results` be read.
    std::vector<std::jthread> threads;
    for (std::size_t w = 0; w < workers; ++w) {
      const std::string shard_path = (dir / fmt::format("import-shard-{}-w{}.sqlite", file_name, w)).string();
      threads.emplace_back([&, w, shard_path] {
        WorkerResult& out = results[w];
        try {
          std::optional<ShardWriter> writer;
          for (;;) {
            const std::size_t n = claim.fetch_add(1);
            if (n >= slices) break;
            // The shard is created on the first claimed slice, so a worker that finds none left
            // makes no file.
            if (!writer) {
              auto created = index_->create_shard(shard_path);
              if (!created) {
                out.failure = created.error();
                return;
              }
              writer.emplace(std::move(*created));
            }
            SliceResult slice;
            slice.slice = n;
            const std::size_t j1 = std::min(entries.size(), (n + 1) * kSliceJobs);
            for (std::size_t j = n * kSliceJobs; j < j1; ++j) {
              if (abandon_.load()) break;  // the slice table tells it below
              auto rows = chunk_job(entries[j].text, entries[j].source_id, entries[j].captured_ms);
              for (const auto& row : rows) {
                auto tokens = tokenize(row.text);
                // A chunk without tokens gets neither postings nor a length, as in `index_items`.
                if (tokens.empty()) continue;
                std::map<std::string, std::int64_t> counts;
                for (auto& t : tokens) ++counts[std::move(t)];
                // The length counts repeats: tokens a, b, a give counts a=2, b=1 and length 3.
                writer->add_item(row.id.to_string(), counts, static_cast<std::int64_t>(tokens.size()));
              }
              slice.rows.push_back(std::move(rows));
            }
            out.slices.push_back(std::move(slice));
          }
          if (writer) {
            auto done = ShardWriter::finish(std::move(*writer));
            if (!done) {
              out.failure = done.error();
              return;
            }
            out.shard = *done;
          }
        } catch (const std::bad_alloc&) {
          out.out_of_memory = true;
        } catch (...) {
          out.panicked = true;
        }
      });
    }
  }
  // A destroy: this call's shards are unfinished work, removed at once.
  auto abandoned = [&]() -> Status {
    for (auto& wr : results) {
      if (wr.shard) remove_sqlite_files(*wr.shard);
    }
    return check_abandon();
  };
  // Checked before the results are used: a slice stopped by the flag holds fewer rows than jobs,
  // and would shift the rows of later entries.
  if (abandon_.load()) return abandoned();
  std::vector<std::string> shards;
  // An empty optional marks a slice no worker delivered, as distinct from one whose jobs gave no
  // chunks.
  std::vector<std::optional<std::vector<std::vector<ChunkRow>>>> table(slices);
  // Every worker's outcome is checked before the first row is stored.
  for (auto& wr : results) {
    if (wr.out_of_memory) return store_error("import shard worker: out of memory", false, true);
    if (wr.panicked) return store_error("import shard worker panicked");
    // SQLite out of memory in a shard is memory running out too, not the jobs' fault.
    if (wr.failure) {
      return store_error(fmt::format("import shard: {}", sqlite_debug(*wr.failure)), wr.failure->transient(),
                         wr.failure->out_of_memory());
    }
  }
  for (auto& wr : results) {
    if (wr.shard) shards.push_back(*wr.shard);
    for (auto& s : wr.slices) table[s.slice] = std::move(s.rows);
  }
  // Joined in slice order whichever worker finished first, so `rows[i]` belongs to `entries[i]`:
  // the first job of slice 1 lands at 2500.
  std::vector<std::vector<ChunkRow>> rows;
  rows.reserve(entries.size());
  for (std::size_t n = 0; n < slices; ++n) {
    if (!table[n]) return store_error(fmt::format("import slice {} was never produced (worker exited early)", n));
    for (auto& r : *table[n]) rows.push_back(std::move(r));
  }
  // Null, because the postings are already in the shards.
  if (auto r = store_import_groups(entries, rows, nullptr, own); !r) {
    if (abandon_.load()) return abandoned();
    return r;
  }
  for (const auto& shard : shards) {
    if (abandon_.load()) return abandoned();
    if (auto r = index_->merge_shard(shard); !r) return store_error(fmt::format("shard merge: {}", sqlite_debug(r.error())), r.error().transient(), r.error().out_of_memory());
    // Deleted only once its merge has committed.
    remove_sqlite_files(shard);
  }
  // `merge_shard` leaves the cached statistics alone; without this, `stats()` could return totals
  // from before the merge.
  for (std::size_t n = 0; n < slices; ++n) index_->invalidate_cache();
  index_->release_cache();
  return {};
}

}  // namespace corpus_kit
