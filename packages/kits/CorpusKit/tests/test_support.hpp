/*
 * Builds storage backends, deliberate storage failures and queue rows for tests, and gives tests
 * ways to wait for results and read them back. make_backend picks between a memory store and a
 * file opened through sqlite_estate. FaultyBackend wraps a memory store and shares two counters
 * with the row stores it hands out, so a test can start failures and count them while the code it
 * exercises holds its own handle.
 */
#pragma once
// Backends for the corpus tests: in memory, or a keyed SQLite estate in a private directory.
#include <memory>
#include <string>

#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "platform/temp_dir.hpp"

namespace corpus_kit::testing {

enum class BackendKind { InMemory, KeyedSqlite };

inline const char* backend_name(BackendKind k) { return k == BackendKind::InMemory ? "InMemory" : "KeyedSqlite"; }

inline dovizidiriz_odi::StorageBackendPtr sqlite_estate(const std::string& path, bool keyed = true,
                                                        double busy_timeout_secs = 5.0) {
  if (keyed) {
    // The key is loaded or created beside the database file before the store is opened. Only the
    // success of that step is checked; the key itself is not put into the configuration.
    auto key = dovizidiriz_odi::load_or_create_install_key(std::filesystem::path(path).parent_path());
    if (!key) throw std::runtime_error("install key");
  }
  dovizidiriz_odi::BackendConfiguration cfg;
  cfg.backend = dovizidiriz_odi::SqliteBackendKind{path, busy_timeout_secs};
  // A new identity per call, so reopening the same path yields a different instance id.
  cfg.instance_id = uuid::Uuid::new_v4();
  auto b = dovizidiriz_odi::SqliteStorage::make(cfg);
  if (!b) throw std::runtime_error("open sqlite estate: " + b.error().message());
  return *b;
}

inline dovizidiriz_odi::StorageBackendPtr make_backend(BackendKind kind, const platform::TempDir& dir,
                                                       const std::string& name = "estate.sqlite") {
  // dir and name play no part in memory, where two calls give two separate stores; with
  // KeyedSqlite, two calls with the same dir and name open the same file.
  if (kind == BackendKind::InMemory) return dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
  return sqlite_estate(dir.file(name));
}

}  // namespace corpus_kit::testing

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "DovizidirizOdi/predicate.hpp"
#include "DovizidirizOdiTesting/forwarding.hpp"
#include "QueueKit/queue.hpp"

namespace corpus_kit::testing {

// A row store that refuses every insert into `chunks` whose source is "bad" (and counts the
// refusals); everything else passes through.
class FaultyRowStore final : public dovizidiriz_odi::test_support::ForwardingRowStore {
 public:
  FaultyRowStore(dovizidiriz_odi::RowStorePtr inner, std::shared_ptr<std::atomic<int>> refused,
                 std::shared_ptr<std::atomic<int>> fail_vectors)
      : ForwardingRowStore(std::move(inner)), refused_(std::move(refused)), fail_vectors_(std::move(fail_vectors)) {}
  using R = dovizidiriz_odi::Result<dovizidiriz_odi::WrittenRow>;
  R insert(std::string_view table, dovizidiriz_odi::Row row) override {
    if (table == "chunks") {
      // Only the text value "bad" matches; a row without source_id goes through. The inner store
      // never sees a refused row.
      if (auto it = row.find("source_id"); it != row.end() && it->second == dovizidiriz_odi::Value::Text("bad")) {
        ++*refused_;
        return std::unexpected(dovizidiriz_odi::StorageError::backend("refused by the test"));
      }
    }
    return inner_->insert(table, std::move(row));
  }
  dovizidiriz_odi::Result<std::vector<dovizidiriz_odi::Row>> query(std::string_view t,
                                                                   const dovizidiriz_odi::QueryOptions& o) override {
    if (vectors_refused(t)) return std::unexpected(dovizidiriz_odi::StorageError::backend("vectors unreadable"));
    return inner_->query(t, o);
  }
  dovizidiriz_odi::Result<std::uint64_t> count(std::string_view t,
                                               const std::optional<dovizidiriz_odi::Predicate>& p) override {
    if (vectors_refused(t)) return std::unexpected(dovizidiriz_odi::StorageError::backend("vectors unreadable"));
    return inner_->count(t, p);
  }

 private:
  // While the flag is set, every read of `vectors` fails (and is counted in the flag).
  bool vectors_refused(std::string_view table) {
    // The flag doubles as the counter: if a test stores 1, two refused reads leave it at 3, so the
    // refusals are the value less 1. Storing 0 ends the failures and discards the count.
    if (table != "vectors" || fail_vectors_->load() == 0) return false;
    ++*fail_vectors_;
    return true;
  }
  std::shared_ptr<std::atomic<int>> refused_;
  std::shared_ptr<std::atomic<int>> fail_vectors_;
};

// An in-memory backend whose row stores are FaultyRowStores.
class FaultyBackend final : public dovizidiriz_odi::test_support::ForwardingBackend {
 public:
  FaultyBackend() : ForwardingBackend(dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4())) {}
  // Each call makes a new wrapper around the same two counters, so refusals add up over handles,
  // and a flag set after a handle was taken still affects it.
  std::shared_ptr<dovizidiriz_odi::RowStore> row_store() override {
    return std::make_shared<FaultyRowStore>(inner_->row_store(), refused, fail_vectors);
  }
  // Shared ownership keeps the counters valid for a row store that outlives this backend.
  std::shared_ptr<std::atomic<int>> refused = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> fail_vectors = std::make_shared<std::atomic<int>>(0);
};

// Queue helpers: a job with the IngestJob object payload, and the signal each job ended with.
inline queue_kit::QueuedJob ingest_job_row(const std::string& id, const std::string& stream, const std::string& source,
                                           const std::string& text, std::int64_t t = 0) {
  queue_kit::QueuedJob j;
  j.id = id;
  j.stream_id = stream;
  j.physical_time = t;
  // source and text are pasted in without JSON escaping, so they must hold no quotes, backslashes
  // or control characters. The capture time is fixed; t sets only physical_time.
  std::string payload = "{\"sourceID\":\"" + source + "\",\"text\":\"" + text +
                        "\",\"capturedAtISO8601\":\"2024-01-02T03:04:05.000Z\"}";
  j.payload.assign(payload.begin(), payload.end());
  return j;
}

// A failed query gives an empty map, just as an empty table does, so look for the expected ids
// rather than for the absence of bad ones.
inline std::map<std::string, std::string> job_signals(const dovizidiriz_odi::StorageBackendPtr& queue_store) {
  std::map<std::string, std::string> out;
  auto rows = queue_store->row_store()->query("queuekit_jobs", dovizidiriz_odi::QueryOptions::all());
  if (!rows) return out;
  for (const auto& r : *rows) {
    // Rows must carry id and status as text. signal_status may be missing or not text, which
    // leaves the bare status without a colon.
    const auto* id = r.at("id").as_text();
    auto it = r.find("signal_status");
    const std::string* sig = it == r.end() ? nullptr : it->second.as_text();
    const auto* status = r.at("status").as_text();
    out[*id] = *status + (sig ? ":" + *sig : "");
  }
  return out;
}

// How often `needle` occurs in `text` (lines of standard error a test captured).
inline std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  // Advancing by one character counts overlapping matches: "aa" occurs twice in "aaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// Polls `done` every 20 ms until it holds or `limit` has passed; its last answer.
inline bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One more try after the deadline catches a condition that came true during the last sleep, and
  // gives a zero limit its single check.
  return done();
}

}  // namespace corpus_kit::testing
