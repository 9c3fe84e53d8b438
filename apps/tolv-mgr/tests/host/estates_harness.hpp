#pragma once
// Helpers of the black-box estate tests: a `serve` on a temporary directory with the estate
// requests over HTTP, and keyed connections to the estate files as a producer would open them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <CanonJson/json.hpp>
#include <fmt/format.h>

#include <sched.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "DovizidirizOdi/install_key.hpp"
#include "serve_harness.hpp"

namespace host_test {

inline constexpr std::string_view kJob =
    R"({"sourceID":"doc-1","text":"Alpha beta gamma. Delta epsilon!","capturedAtISO8601":"2024-01-02T03:04:05.000Z"})";

// A connection to an estate file keyed with the db.key beside it, as another process would open it.
class Keyed {
 public:
  explicit Keyed(const fs::path& path, int busy_timeout_ms = 5000) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("open " + path.string());
    if (!dovizidiriz_odi::open_keyed_connection(db_, path.string())) throw std::runtime_error("key " + path.string());
    sqlite3_busy_timeout(db_, busy_timeout_ms);
  }
  ~Keyed() { sqlite3_close(db_); }
  Keyed(const Keyed&) = delete;
  Keyed& operator=(const Keyed&) = delete;
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string m = err ? err : "";
      sqlite3_free(err);
      throw std::runtime_error(m + " in " + sql);
    }
  }
  // The first column of the first row, as text ("" when there is none).
  std::string scalar(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "<" + std::string(sqlite3_errmsg(db_)) + ">";
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
    return out;
  }
  // The first column of the first row, as bytes ("" when there is none).
  std::string blob(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "";
    std::string out;
    if (sqlite3_step(st) == SQLITE_ROW) {
      if (const void* p = sqlite3_column_blob(st, 0)) {
        out.assign(static_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
      }
    }
    sqlite3_finalize(st);
    return out;
  }
  // "table.column" of every value holding `needle` in its bytes, across the whole database.
  std::vector<std::string> columns_holding(std::string_view needle) {
    std::vector<std::string> tables;
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_, "SELECT name FROM sqlite_master WHERE type='table'", -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) tables.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    sqlite3_finalize(st);
    std::vector<std::string> found;
    for (const auto& t : tables) {
      std::vector<std::string> columns;
      sqlite3_prepare_v2(db_, fmt::format(R"(SELECT name FROM pragma_table_info('{}'))", t).c_str(), -1, &st, nullptr);
      while (sqlite3_step(st) == SQLITE_ROW) columns.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
      sqlite3_finalize(st);
      for (const auto& c : columns) {
        const std::string n = scalar(fmt::format(R"(SELECT count(*) FROM "{}" WHERE instr(CAST("{}" AS BLOB), CAST('{}' AS BLOB)) > 0)", t, c, needle));
        if (n != "0") found.push_back(t + "." + c + " (" + n + ")");
      }
    }
    return found;
  }
  // A producer's insert; jobs of one stream are claimed in (physical time, logical count) order.
  // A producer that gets it wrong binds the payload as TEXT.
  enum class Binding { Blob, Text };
  void enqueue(std::string_view id, std::string_view payload, std::string_view stream = "encode",
               std::int64_t logical = 0, Binding binding = Binding::Blob) {
    sqlite3_stmt* st = nullptr;
    const char* sql =
        R"(INSERT INTO "queuekit_jobs" ("id","stream_id","physical_time","logical_count","node_id","priority","status","payload","extensions") VALUES (?1,?2,?3,?4,?5,50,'new',?6,'{}'))";
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_bind_text(st, 1, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, stream.data(), static_cast<int>(stream.size()), SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, 1704164645000);
    sqlite3_bind_int64(st, 4, logical);
    sqlite3_bind_int64(st, 5, 7);
    if (binding == Binding::Blob) {
      sqlite3_bind_blob(st, 6, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_text(st, 6, payload.data(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
    }
    const int rc = sqlite3_step(st);
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }
  // Every row of a query, its columns as text joined by '|'.
  std::vector<std::string> rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      return {"<" + std::string(sqlite3_errmsg(db_)) + ">"};
    }
    std::vector<std::string> out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        if (c > 0) row += "|";
        if (const unsigned char* t = sqlite3_column_text(st, c)) row += reinterpret_cast<const char*>(t);
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(st);
    return out;
  }
  // "status" or "status:signal" of a job.
  std::string state(std::string_view id) {
    return scalar(fmt::format(R"(SELECT "status"||coalesce(':'||"signal_status",'') FROM "queuekit_jobs" WHERE "id"='{}')",
                              id));
  }
  // The signal a finished job was completed with, or its status while it is not done.
  std::string outcome(std::string_view id) {
    return scalar(fmt::format(
        R"(SELECT CASE "status" WHEN 'done' THEN "signal_status" ELSE "status" END FROM "queuekit_jobs" WHERE "id"='{}')",
        id));
  }

 private:
  sqlite3* db_ = nullptr;
};

// A provisioning request with every field; `low` and `high` are the zoom window.
inline std::string provision_body(std::string_view name, std::string_view kind, std::string_view backend,
                           std::string_view sync = "None", std::string_view owner = "me", int low = 0, int high = 0) {
  return fmt::format(R"({{"estateName":"{}","kind":"{}","backend":"{}","zoomWindowLow":{},"zoomWindowHigh":{},)"
                     R"("frameworkProfile":"","syncMode":"{}","owner":"{}"}})",
                     name, kind, backend, low, high, sync, owner);
}

// The environment of a `serve` whose store, data and runtime directories lie in `dir`, with
// `extra` added.
inline std::map<std::string, std::string> serve_env(const fs::path& dir, std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env{{"TOLV_MGR_STORE", (dir / "store" / "stats.sqlite").string()},
                                         {"TOLVANE_DATA_DIR", (dir / "data").string()},
                                         {"TOLV_MGR_HTTP_PORT", "0"},
                                         {"TOLV_MGR_CONTROL_TOKEN", kToken},
                                         {"XDG_RUNTIME_DIR", dir.string()},
                                         {"HOME", dir.string()}};
  env.merge(extra);
  return env;
}

class EstatesServe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tolv_mgr_bin().empty());
    start();
  }
  // Starts `serve` (again) on the same directories, with `extra` in its environment.
  void start(std::map<std::string, std::string> extra = {}) {
    proc_.reset();
    proc_ = ServeProcess::spawn(serve_env(dir_.path(), std::move(extra)));
    ASSERT_TRUE(proc_);
    auto port = proc_->wait_serving();
    ASSERT_TRUE(port) << proc_->stderr_text();
    port_ = *port;
  }
  // The control pipe: a Unix socket in the private runtime directory, named after the store's socket path.
  std::string endpoint() const {
    return (dir_.path() / pipe_name_of((dir_.path() / "store" / "control.sock").string())).string();
  }
  fs::path estates() const { return dir_.path() / "store" / "estates"; }

  canon_json::Value post(std::string_view path, const std::string& body, int want_status) {
    auto r = http_exchange(port_, control_post(path, body));
    EXPECT_EQ(r.status, want_status) << path << " " << r.body;
    auto doc = canon_json::read_as<canon_json::Value>(r.body);
    return doc ? *doc : canon_json::Value();
  }
  std::string provision(std::string_view name, std::string_view kind, std::string_view backend, int low = 0,
                        int high = 0) {
    auto v = post("/api/control/estate/provision", provision_body(name, kind, backend, "None", "me", low, high), 200);
    const auto* u = v.find("estateUUID");
    return u && u->is_string() ? u->as_string() : "";
  }
  bool listed(std::string_view uuid) {
    return http_exchange(port_, request_text("GET", "/api/estates")).body.find(uuid) != std::string::npos;
  }
  // The mount state the listing gives the estate ("" when it is not listed).
  std::string mount_state(std::string_view uuid) {
    auto doc = canon_json::read_as<canon_json::Value>(http_exchange(port_, request_text("GET", "/api/estates")).body);
    std::string found;
    std::function<void(const canon_json::Value&)> visit = [&](const canon_json::Value& v) {
      if (v.is_array()) {
        for (const auto& e : v.as_array()) visit(e);
      } else if (v.is_object()) {
        const auto* u = v.find("estateUUID");
        const auto* m = v.find("mountState");
        if (u && u->is_string() && u->as_string() == uuid && m && m->is_string()) found = m->as_string();
        for (const auto& [k, e] : v.as_object()) visit(e);
      }
    };
    if (doc) visit(*doc);
    return found;
  }
  // The estate databases in the estates directory (queues and shards left out).
  std::set<fs::path> databases() const {
    std::set<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(estates(), ec)) {
      const auto n = e.path().filename().string();
      if (n.ends_with(".sqlite") && !n.ends_with(".queue.sqlite") && !n.starts_with("import-shard-")) out.insert(e.path());
    }
    return out;
  }
  // A SQLite estate and the database its provisioning added.
  struct Provisioned {
    std::string uuid;
    fs::path db;
    fs::path queue() const { return db.parent_path() / (db.stem().string() + ".queue.sqlite"); }
  };
  Provisioned provision_sqlite(std::string_view name, std::string_view kind, int low = 0, int high = 0) {
    const auto before = databases();
    Provisioned p{provision(name, kind, "SQLite", low, high), {}};
    for (const auto& d : databases())
      if (!before.contains(d)) p.db = d;
    EXPECT_FALSE(p.uuid.empty() || p.db.empty()) << name;
    return p;
  }
  // The estate's database: the one .sqlite file that is not a queue.
  fs::path database_of_newest() const {
    fs::path found;
    for (const auto& e : fs::directory_iterator(estates())) {
      const auto n = e.path().filename().string();
      if (n.ends_with(".sqlite") && !n.ends_with(".queue.sqlite") && !n.starts_with("import-shard-")) found = e.path();
    }
    return found;
  }

  TempDir dir_;
  std::unique_ptr<ServeProcess> proc_;
  std::uint16_t port_ = 0;
};

inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = kPatience) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return false;
}

// Queues one encode job as a producer would and waits for the host to complete it: its signal.
inline std::string ingest(const fs::path& queue, std::string_view id, std::string_view payload) {
  Keyed(queue).enqueue(id, payload);
  std::string signal;
  wait_until([&] {
    signal = Keyed(queue).outcome(id);
    return signal == "done" || signal == "blocked";
  });
  return signal;
}

// While it lives, the calling thread runs on two of its CPUs, and a child it starts takes that
// mask: the worker pools of `serve`, and the stacks they reserve, are sized from the CPUs the
// process may use, so an address-space limit bites alike on every machine.
class OnTwoCpus {
 public:
  OnTwoCpus() {
    if (::sched_getaffinity(0, sizeof mine_, &mine_) != 0) return;
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int c = 0, n = 0; c < CPU_SETSIZE && n < 2; ++c) {
      if (CPU_ISSET(c, &mine_)) {
        CPU_SET(c, &two);
        ++n;
      }
    }
    pinned_ = ::sched_setaffinity(0, sizeof two, &two) == 0;
  }
  ~OnTwoCpus() {
    if (pinned_) (void)::sched_setaffinity(0, sizeof mine_, &mine_);
  }
  OnTwoCpus(const OnTwoCpus&) = delete;
  OnTwoCpus& operator=(const OnTwoCpus&) = delete;
  bool pinned() const { return pinned_; }

 private:
  cpu_set_t mine_{};
  bool pinned_ = false;
};

// Text whose words follow Zipf's law over a vocabulary of 30,000, as a natural language's do:
// a few words make most of it and most words are rare, so its co-occurrence counts stay as
// sparse as real prose's (a text of uniformly drawn words pairs every word with every other).
inline std::string zipf_text(std::size_t bytes, unsigned seed) {
  static constexpr std::string_view kSyllables[] = {"ka", "lo", "mi", "ne", "ru", "sa", "te", "vo", "zi", "pa",
                                                    "do", "fe", "gu", "hi", "ja", "be", "co", "wu", "xe", "yo"};
  constexpr double kWords = 30'000;
  std::string out;
  out.reserve(bytes + 32);
  std::uint64_t x = 0x9E3779B97F4A7C15ull * (seed + 1);
  int n = 0;
  while (out.size() < bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const double u = static_cast<double>(x >> 11) / static_cast<double>(1ull << 53);
    // P(rank r) falls as 1/r: the rank is kWords to a uniform power.
    auto rank = static_cast<std::uint64_t>(std::pow(kWords, u));
    do {
      out += kSyllables[rank % 20];
      rank /= 20;
    } while (rank > 0);
    out += ++n % 14 == 0 ? ". " : " ";
  }
  return out;
}

// An IngestJob payload as a producer writes it.
inline std::string job_payload(std::string_view source, std::string_view text) {
  return fmt::format(R"({{"sourceID":"{}","text":"{}","capturedAtISO8601":"2024-01-02T03:04:05.000Z"}})", source, text);
}

// Round `round` of `jobs` ordinary jobs of about 1.2 KB ("r<round>-<i>", job order following
// them), queued in one transaction so that one claim takes them all.
inline void enqueue_round(const fs::path& queue_file, int round, int jobs) {
  Keyed queue(queue_file);
  queue.exec("BEGIN");
  for (int i = 0; i < jobs; ++i) {
    std::string text = fmt::format("Line {} of round {} about the Margay. ", i, round);
    text += zipf_text(1200, static_cast<unsigned>(round * jobs + i));
    queue.enqueue(fmt::format("r{}-{}", round, i), job_payload(fmt::format("doc-{}-{}", round, i), text), "encode",
                  round * jobs + i);
  }
  queue.exec("COMMIT");
}

// The names in a directory, one a line, sorted.
inline std::string entries_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

// A process's sizes from /proc/<pid>/status, in bytes (0 when the process is gone).
struct ProcessSizes {
  std::uint64_t vm_size = 0;
  std::uint64_t vm_peak = 0;
  std::uint64_t vm_rss = 0;
  std::uint64_t threads = 0;
};
inline ProcessSizes process_sizes(pid_t pid) {
  ProcessSizes s;
  std::ifstream f(fmt::format("/proc/{}/status", pid));
  const auto field = [](const std::string& line, std::string_view name, std::uint64_t& out, std::uint64_t unit) {
    if (line.starts_with(name)) out = std::stoull(line.substr(name.size())) * unit;
  };
  for (std::string line; std::getline(f, line);) {
    field(line, "VmSize:", s.vm_size, 1024);
    field(line, "VmPeak:", s.vm_peak, 1024);
    field(line, "VmRSS:", s.vm_rss, 1024);
    field(line, "Threads:", s.threads, 1);
  }
  return s;
}

inline bool file_contains(const fs::path& p, std::string_view needle) {
  std::ifstream f(p, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  return bytes.find(needle) != std::string::npos;
}

// The process's address space in bytes (VmSize), or 0.
inline std::uint64_t address_space_of(pid_t pid) { return process_sizes(pid).vm_size; }

}  // namespace host_test
