// The allocation-failure sweep of the ingest path: two SQLite estates with the default models,
// provisioned in-process as `serve` does, drain about thirty jobs of mixed sizes on both streams
// while the K-th allocation of the process (operator new and SQLite alike) fails; then memory is
// plentiful again and every job must end "done" with the chunks, postings and vectors of a run
// without failure, no lock poisoned. A second mode fails every allocation above a size for a while.
//
// Each K runs in a child process forked from a parent that has started no thread: a process-wide
// facility left broken by one K (a poisoned lock of the lattice) must not fail the next, and a K
// that ends the process (std::terminate, a crash) is a finding, not the end of the sweep.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cxxabi.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "CanonJson/json.hpp"
#include "CorpusKit/corpus.hpp"
#include "DezaradudIrodo/splitmix.hpp"
#include "RazozuzAre/lattice.hpp"
#include "corpus_internal.hpp"
#include "estates_harness.hpp"
#include "failing_allocator.hpp"
#include "host/estate_registry.hpp"
#include "platform/sync.hpp"
#include "platform/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

int g_sqlite_config_rc = -1;

// ---- the scenario -------------------------------------------------------------------------------

struct JobSpec {
  std::string id;
  std::string stream;
  std::string source;
  std::size_t bytes;
};

constexpr std::size_t kTiny = 300;
constexpr std::size_t kMedium = 50 * 1024;
constexpr std::size_t kLarge = 1200 * 1024;

// Fifteen jobs an estate in a first wave, on both streams: tiny ones around a 50 KB text on
// each stream, and one 1.2 MB text in the whole scenario (the first estate's import stream).
// Two more waves of three tiny jobs each come once the encode jobs before them are done and the
// drain has gone idle (the import drain may still work): the first idle rebuild of the vector
// index writes its sidecar, the second writes it again, and the last wave's first pass may have
// to load it again.
std::vector<JobSpec> jobs_of(int estate, int wave) {
  std::vector<JobSpec> jobs;
  auto add = [&](std::string_view stream, std::size_t bytes) {
    const auto n = jobs.size();
    jobs.push_back({fmt::format("e{}-w{}-j{:02}", estate, wave, n), std::string(stream),
                    fmt::format("src-e{}-w{}-{:02}", estate, wave, n), bytes});
  };
  if (wave > 0) {
    add("encode", kTiny);
    add("import", kTiny);
    add("encode", kTiny);
    return jobs;
  }
  for (int i = 0; i < 5; ++i) add("encode", kTiny);
  add("encode", kMedium);
  for (int i = 0; i < 3; ++i) add("encode", kTiny);
  for (int i = 0; i < 3; ++i) add("import", kTiny);
  add("import", kMedium);
  if (estate == 0) add("import", kLarge);
  add("import", kTiny);
  if (estate == 1) add("encode", kMedium);
  return jobs;
}

constexpr const char* kWords[] = {
    "river",   "mountain", "signal",  "harvest", "lantern", "archive", "compass", "meadow",  "quartz",  "thunder",
    "velvet",  "orbit",    "pillar",  "garden",  "engine",  "marble",  "falcon",  "harbor",  "ember",   "the",
    "of",      "and",      "a",       "in",      "is",      "was",     "memory",  "system",  "agent",   "search",
    "history", "library",  "science", "music",   "language", "number", "weather", "village", "kitchen", "letter",
    "window",  "morning",  "children", "teacher", "market", "country", "journey", "question", "answer", "picture"};

// The made-up words: this stem and three letters. Their length is the texts' own, so a copy of one
// (the lattice's word, its novel-token cache entry) is an allocation of `kMadeUpWordBytes`, and the
// sweep can fail the K-th of those alone.
constexpr std::string_view kMadeUpStem = "quorvelandimorathquenstibalorvenumi";
constexpr std::size_t kMadeUpWordBytes = kMadeUpStem.size() + 3 + 1;

// Deterministic text of about `bytes` bytes: sentences of common words, with a few made-up words
// that no reference document knows (they reach the lattice's novel-token cache).
std::string text_of(std::uint64_t seed, std::size_t bytes) {
  dezaradud_irodo::SplitMix64 rng(seed);
  std::string s;
  s.reserve(bytes + 64);
  while (s.size() < bytes) {
    const int words = 8 + static_cast<int>(rng.next() % 10);
    for (int w = 0; w < words; ++w) {
      if (rng.next() % 3 == 0) {
        const auto n = rng.next() % 200;
        s += kMadeUpStem;
        for (auto d : {n / 100, n / 10 % 10, n % 10}) s += static_cast<char>('a' + d);
      } else {
        s += kWords[rng.next() % std::size(kWords)];
      }
      s += (w + 1 < words) ? " " : ". ";
    }
    if (rng.next() % 6 == 0) s += "\n\n";
  }
  return s;
}

std::string payload_of(const JobSpec& j, std::uint64_t seed) {
  std::string p = R"({"sourceID":)";
  canon_json::write_json_string(j.source, p);
  p += R"(,"text":)";
  canon_json::write_json_string(text_of(seed, j.bytes), p);
  p += R"(,"capturedAtISO8601":"2024-01-02T03:04:05.000Z"})";
  return p;
}

struct Estate {
  std::string uuid;
  std::string name;
  fs::path db;
  std::shared_ptr<corpus_kit::Corpus> corpus;
};

fs::path queue_of(const fs::path& db) { return db.parent_path() / (db.stem().string() + ".queue.sqlite"); }

std::set<fs::path> estate_files(const fs::path& dir) {
  std::set<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const auto n = e.path().filename().string();
    if (n.ends_with(".sqlite") && !n.ends_with(".queue.sqlite") && !n.starts_with("import-shard-")) out.insert(e.path());
  }
  return out;
}

Estate provision(tolv_mgr::EstateRegistry& reg, int index) {
  tolv_mgr::EstateAdminRequest r;
  r.estate_name = fmt::format("Sweep {}", index);
  r.kind = "GLK";
  r.backend = "SQLite";
  r.sync_mode = "None";
  r.owner = "sweep";
  const auto before = estate_files(reg.estates_dir());
  auto made = reg.provision(r, 0);
  if (!made) throw std::runtime_error("provision: " + made.error().display());
  Estate e{*made->estate_uuid, r.estate_name, {}, nullptr};
  for (const auto& f : estate_files(reg.estates_dir())) {
    if (!before.contains(f)) e.db = f;
  }
  auto key = reg.resolve(e.uuid);
  if (!key) throw std::runtime_error("resolve: " + key.error().display());
  e.corpus = reg.coordinator().corpus(*key);
  if (!e.corpus) throw std::runtime_error("the estate has no corpus");
  // Quick pauses everywhere, so that one K costs a fraction of a second where it can; groups
  // small enough that a pass hands the corpus several.
  auto& t = e.corpus->tuning();
  t.idle_pause = 2ms;
  t.max_idle_pause = 10ms;
  t.long_idle_pause = 10ms;
  t.retrain_short_pause = 20ms;
  t.counts_busy_retry = 20ms;
  t.pass_group_bytes = 64 * 1024;
  return e;
}

void enqueue_wave(const Estate& e, int index, int wave) {
  host_test::Keyed q(queue_of(e.db), 30000);
  q.exec("BEGIN IMMEDIATE");
  std::int64_t logical = wave * 100;
  for (const auto& j : jobs_of(index, wave)) {
    q.enqueue(j.id, payload_of(j, static_cast<std::uint64_t>(index) * 1000 + static_cast<std::uint64_t>(logical)),
              j.stream, logical);
    ++logical;
  }
  q.exec("COMMIT");
}

// Jobs of every estate by "status:signal", of one stream or of both.
std::map<std::string, int> job_states(const std::vector<Estate>& estates, std::string_view stream = "") {
  std::map<std::string, int> out;
  for (const auto& e : estates) {
    host_test::Keyed q(queue_of(e.db), 30000);
    for (const auto& row : q.rows(fmt::format(R"(SELECT "status"||':'||coalesce("signal_status",'') FROM "queuekit_jobs"{})",
                                              stream.empty() ? "" : fmt::format(R"( WHERE "stream_id"='{}')", stream)))) {
      ++out[row];
    }
  }
  return out;
}

int unfinished(const std::map<std::string, int>& states) {
  int n = 0;
  for (const auto& [s, c] : states) {
    if (!s.starts_with("done:")) n += c;
  }
  return n;
}

std::string states_text(const std::map<std::string, int>& states) {
  std::string s;
  for (const auto& [k, v] : states) s += fmt::format("{}{}={}", s.empty() ? "" : " ", k, v);
  return s;
}

std::uint64_t fnv1a(std::string_view bytes, std::uint64_t h = 1469598103934665603ULL) {
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// What a run leaves in the estates, one fact a line; equal runs give equal lines.
std::vector<std::string> fingerprint(const std::vector<Estate>& estates) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < estates.size(); ++i) {
    host_test::Keyed db(estates[i].db, 30000);
    for (const auto& row : db.rows(R"(SELECT "source_id", count(*) FROM "chunks" GROUP BY 1 ORDER BY 1)")) {
      out.push_back(fmt::format("e{} chunks of source {}", i, row));
    }
    std::uint64_t h = fnv1a("");
    const auto ids = db.rows(R"(SELECT hex("id") FROM "chunks" ORDER BY 1)");
    for (const auto& id : ids) h = fnv1a(id, h);
    out.push_back(fmt::format("e{} chunk ids: {} hashing to {:016x}", i, ids.size(), h));
    out.push_back(fmt::format("e{} postings (rows|sum of freq): {}", i,
                              db.scalar(R"(SELECT count(*)||'|'||coalesce(sum("freq"),0) FROM "iix_termfreqs")")));
    out.push_back(fmt::format("e{} doc lengths (rows|sum): {}", i,
                              db.scalar(R"(SELECT count(*)||'|'||coalesce(sum("length"),0) FROM "iix_doclens")")));
    for (const auto& row : db.rows(
             R"(SELECT "model_id", count(*), count(DISTINCT "item_id") FROM "vectors" GROUP BY 1 ORDER BY 1)")) {
      out.push_back(fmt::format("e{} vectors of model (rows|items): {}", i, row));
    }
    for (const auto& row : db.rows(
             R"(SELECT "model_id", count(DISTINCT "model_version") FROM "vectors" GROUP BY 1 ORDER BY 1)")) {
      out.push_back(fmt::format("e{} model versions among a model's vectors: {}", i, row));
    }
  }
  return out;
}

// ---- one K, in a child process -------------------------------------------------------------------

struct Bounds {
  std::chrono::seconds total{240};
  std::chrono::seconds stall{30};  // no job and no chunk changed for this long: stopped
};

// Writes the child's findings to `out`: "counted N", "failed N", "fail <kind>\t<detail>" lines,
// "fp <line>" lines and the first failure's description after a line "first-failure".
void run_child(const alloc_sweep::Arming& arming, const fs::path& dir, const fs::path& out_path, const fs::path& err_path,
               const Bounds& bounds) {
  alloc_sweep::exempt_this_thread(true);
  std::ofstream out(out_path);
  auto fail = [&](std::string_view kind, const std::string& detail) {
    std::string d = detail;
    std::replace(d.begin(), d.end(), '\n', ' ');
    out << "fail " << kind << '\t' << d << '\n';
  };
  std::vector<Estate> estates;
  auto reg = tolv_mgr::EstateRegistry::create(dir / "estates");
  for (int i = 0; i < 2; ++i) estates.push_back(provision(reg, i));
  const auto poisoned_before = platform::lock_poisonings();

  alloc_sweep::arm(arming);
  for (std::size_t i = 0; i < estates.size(); ++i) enqueue_wave(estates[i], static_cast<int>(i), 0);

  const auto start = Clock::now();
  const bool failing = arming.mode != alloc_sweep::Mode::Count;
  auto disarm_when_done = [&] {
    // A single failure is over once it happened; pressure lasts its time from the first failure.
    if (!failing || !alloc_sweep::fired()) return;
    if (arming.pressure_for.count() > 0) {
      static const auto first = Clock::now();
      if (Clock::now() - first < arming.pressure_for) return;
    }
    alloc_sweep::disarm();
  };
  auto progress_mark = [&] {
    auto s = states_text(job_states(estates));
    for (const auto& e : estates) s += "," + host_test::Keyed(e.db, 30000).scalar(R"(SELECT count(*) FROM "chunks")");
    return s;
  };
  // Waits until every job of the stream (of both: "") queued so far is finished, or nothing
  // moved for the stall bound.
  std::map<std::string, int> states;
  auto last_change = Clock::now();
  auto settle = [&](std::string_view stream) {
    std::string mark = progress_mark();
    last_change = Clock::now();
    while (true) {
      disarm_when_done();
      states = job_states(estates, stream);
      if (unfinished(states) == 0) return;
      const auto now = Clock::now();
      if (now - start > bounds.total || now - last_change > bounds.stall) return;
      std::this_thread::sleep_for(2ms);
      if (auto m = progress_mark(); m != mark) {
        mark = std::move(m);
        last_change = Clock::now();
      }
    }
  };
  for (int wave = 1; wave <= 2; ++wave) {
    settle("encode");
    // The encode drains go idle and rebuild their vector index (150 ms after their stream
    // emptied), while the import drain may still work; then the next wave.
    for (int i = 0; i < 150; ++i) {
      disarm_when_done();
      std::this_thread::sleep_for(2ms);
    }
    if (wave == 2) out << "last-wave-at " << alloc_sweep::counted() << '\n';
    for (std::size_t i = 0; i < estates.size(); ++i) enqueue_wave(estates[i], static_cast<int>(i), wave);
  }
  settle("");
  if (failing && !alloc_sweep::fired()) out << "ended-before-k\n";
  alloc_sweep::disarm();
  out << "counted " << alloc_sweep::counted() << '\n' << "failed " << alloc_sweep::failures() << '\n';
  for (const auto& [kind, n] : alloc_sweep::counted_under_locks()) out << "under-lock " << kind << '\t' << n << '\n';
  for (const auto& [kind, n] : alloc_sweep::counted_under_locks(true)) out << "under-lock-large " << kind << '\t' << n << '\n';
  out << "seconds " << std::chrono::duration<double>(Clock::now() - start).count() << '\n';
  if (unfinished(states) > 0) {
    fail("jobs left unfinished", fmt::format("after {:.0f} s, {} without progress: {}",
                                             std::chrono::duration<double>(Clock::now() - start).count(),
                                             Clock::now() - last_change > bounds.stall ? "stopped" : "still moving",
                                             states_text(states)));
  }
  if (states.contains("done:blocked")) fail("jobs completed blocked", states_text(states));
  if (const auto p = platform::lock_poisonings(); p != poisoned_before) {
    fail("lock poisoned", fmt::format("{} lock(s) poisoned", p - poisoned_before));
  }
  for (const auto& line : fingerprint(estates)) out << "fp " << line << '\n';
  // The models whose retraining ran out of memory (the corpus says so on standard error, one line
  // per streak): their vectors follow the design's rule for a skipped retrain, checked below.
  std::fflush(stderr);
  std::ifstream err(err_path);
  constexpr std::string_view kSkipped = "CorpusKit: retraining ";
  bool shifted = false;
  for (std::string l; std::getline(err, l);) {
    if (l.starts_with(kSkipped) && l.find("ran out of memory") != std::string::npos) {
      out << "retrain-skipped " << l.substr(kSkipped.size(), l.find(' ', kSkipped.size()) - kSkipped.size()) << '\n';
    }
    // A pass that failed gives its jobs back whole; they go in again in other batches, and the
    // retrains those batches make due come at other points than without failure.
    if (!shifted && l.starts_with("tolvane ") &&
        (l.find(" drain: memory ran out during a pass") != std::string::npos ||
         (l.find(" drain: a pass of estate ") != std::string::npos && l.find(" failed: ") != std::string::npos))) {
      shifted = true;
      out << "retrains-shifted\n";
    }
  }
  if (alloc_sweep::fired()) out << "first-failure\n" << alloc_sweep::describe_first_failure();
  out.flush();
}

// ---- the sweep, in the parent ---------------------------------------------------------------------

struct Result {
  alloc_sweep::Arming arming;
  int status = 0;  // waitpid's
  std::uint64_t counted = 0;
  std::map<std::string, std::uint64_t> under_lock;  // allocations under a poisonable lock, by its kind
  std::map<std::string, std::uint64_t> under_lock_large;  // of those, the ones of kLargeBytes or more
  std::uint64_t last_wave_at = 0;
  std::uint64_t failed = 0;
  double seconds = 0;
  bool ended_before_k = false;
  std::vector<std::pair<std::string, std::string>> fails;  // kind, detail
  std::vector<std::string> fp;
  std::set<std::string> retrain_skipped;
  bool retrains_shifted = false;  // a pass failed and gave its jobs back
  std::string first_failure;
  std::string stderr_tail;
};

// The distinct lines of a child's standard error in their first order, each with its count: a
// drain that fails says the same thing many times.
std::string distinct_lines(const fs::path& p, std::size_t at_most) {
  std::ifstream in(p);
  std::vector<std::string> order;
  std::map<std::string, int> count;
  for (std::string l; std::getline(in, l);) {
    if (count[l]++ == 0) order.push_back(l);
  }
  std::string s;
  for (std::size_t i = 0; i < order.size() && i < at_most; ++i) {
    s += fmt::format("    | {}{}\n", order[i].substr(0, 300), count[order[i]] > 1 ? fmt::format("  (x{})", count[order[i]]) : "");
  }
  if (order.size() > at_most) s += fmt::format("    | ... {} more distinct lines\n", order.size() - at_most);
  return s;
}

Result read_result(const alloc_sweep::Arming& a, int status, const fs::path& out_path, const fs::path& err_path) {
  Result r;
  r.arming = a;
  r.status = status;
  std::ifstream in(out_path);
  bool in_failure = false;
  for (std::string l; std::getline(in, l);) {
    if (in_failure) {
      r.first_failure += l + "\n";
    } else if (l == "first-failure") {
      in_failure = true;
    } else if (l == "ended-before-k") {
      r.ended_before_k = true;
    } else if (l.starts_with("last-wave-at ")) {
      r.last_wave_at = std::stoull(l.substr(13));
    } else if (l.starts_with("under-lock ")) {
      if (const auto tab = l.find('\t'); tab != std::string::npos) r.under_lock[l.substr(11, tab - 11)] = std::stoull(l.substr(tab + 1));
    } else if (l.starts_with("under-lock-large ")) {
      if (const auto tab = l.find('\t'); tab != std::string::npos) {
        r.under_lock_large[l.substr(17, tab - 17)] = std::stoull(l.substr(tab + 1));
      }
    } else if (l.starts_with("counted ")) {
      r.counted = std::stoull(l.substr(8));
    } else if (l.starts_with("failed ")) {
      r.failed = std::stoull(l.substr(7));
    } else if (l.starts_with("seconds ")) {
      r.seconds = std::stod(l.substr(8));
    } else if (l.starts_with("fail ")) {
      const auto tab = l.find('\t');
      r.fails.emplace_back(l.substr(5, tab - 5), tab == std::string::npos ? "" : l.substr(tab + 1));
    } else if (l.starts_with("retrain-skipped ")) {
      r.retrain_skipped.insert(l.substr(16));
    } else if (l == "retrains-shifted") {
      r.retrains_shifted = true;
    } else if (l.starts_with("fp ")) {
      r.fp.push_back(l.substr(3));
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    r.fails.emplace_back("process ended", WIFSIGNALED(status) ? fmt::format("by signal {} ({})", WTERMSIG(status),
                                                                            strsignal(WTERMSIG(status)))
                                                              : fmt::format("with exit code {}", WEXITSTATUS(status)));
  }
  r.stderr_tail = distinct_lines(err_path, 24);
  return r;
}

// A lock's kind as a reader knows it: the type it guards, demangled.
std::string lock_kind_name(const std::string& mangled) {
  int status = 0;
  char* d = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : mangled;
  std::free(d);
  return out.size() > 140 ? out.substr(0, 137) + "..." : out;
}

std::string describe(const alloc_sweep::Arming& a) {
  if (a.mode == alloc_sweep::Mode::Pressure) {
    return fmt::format("K={} (pressure: every allocation of {} bytes or more fails for {} ms)", a.k, a.pressure_min_bytes,
                       a.pressure_for.count());
  }
  if (a.only_size != 0) return fmt::format("K={} of the allocations of {} bytes", a.k, a.only_size);
  if (a.mode == alloc_sweep::Mode::UnderLock) {
    if (a.pressure_for.count() > 0) {
      return fmt::format("K={} of the {} KiB or larger allocations under a lock guarding {}, and each after it for {} ms "
                         "(S{}@{})",
                         a.k, alloc_sweep::kLargeBytes / 1024, lock_kind_name(a.lock_kind), a.pressure_for.count(), a.k,
                         a.lock_kind);
    }
    return fmt::format("K={} of the {}allocations under a lock guarding {} ({}{}@{})", a.k,
                       a.large_only ? fmt::format("{} KiB or larger ", alloc_sweep::kLargeBytes / 1024) : "",
                       lock_kind_name(a.lock_kind), a.large_only ? "L" : "l", a.k, a.lock_kind);
  }
  return fmt::format("K={}", a.k);
}

// The code that asked for the first failed allocation.
std::string asker(const std::string& first_failure) {
  const auto nl = first_failure.find('\n');
  return alloc_sweep::first_asking_frame(nl == std::string::npos ? "" : std::string_view(first_failure).substr(nl + 1));
}

// Runs each arming in a child of its own, `parallel` at a time.
std::vector<Result> run_all(const std::vector<alloc_sweep::Arming>& plan, const Bounds& bounds, int parallel) {
  platform::TempDir work("alloc-sweep");
  std::vector<Result> results(plan.size());
  std::map<pid_t, std::size_t> running;
  std::map<pid_t, Clock::time_point> started;
  std::size_t next = 0;
  auto paths = [&](std::size_t i) {
    return std::tuple{work.path() / fmt::format("run{}", i), work.path() / fmt::format("run{}.out", i),
                      work.path() / fmt::format("run{}.err", i)};
  };
  while (next < plan.size() || !running.empty()) {
    while (next < plan.size() && static_cast<int>(running.size()) < parallel) {
      const auto [dir, out, err] = paths(next);
      fs::create_directories(dir);
      std::fflush(nullptr);
      const pid_t pid = fork();
      if (pid < 0) throw std::runtime_error("fork failed");
      if (pid == 0) {
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) {
          ::dup2(fd, 2);
          ::close(fd);
        }
        int code = 0;
        try {
          run_child(plan[next], dir, out, err, bounds);
        } catch (const std::exception& e) {
          std::ofstream(out, std::ios::app) << "fail the scenario threw\t" << e.what() << '\n';
        }
        std::fflush(nullptr);
        _exit(code);  // the drains still run: no destructor may wait on them
      }
      running[pid] = next;
      started[pid] = Clock::now();
      ++next;
    }
    int status = 0;
    const pid_t done = waitpid(-1, &status, WNOHANG);
    if (done <= 0) {
      // A child past its own bounds by far is stuck where its checks cannot run.
      for (const auto& [pid, t0] : started) {
        if (Clock::now() - t0 > bounds.total + 120s) kill(pid, SIGKILL);
      }
      std::this_thread::sleep_for(5ms);
      continue;
    }
    const std::size_t i = running.at(done);
    running.erase(done);
    started.erase(done);
    const auto [dir, out, err] = paths(i);
    results[i] = read_result(plan[i], status, out, err);
    if (std::getenv("TOLV_ALLOC_SWEEP_VERBOSE")) {
      const auto& r = results[i];
      std::string kinds;
      for (const auto& [kind, detail] : r.fails) kinds += "; " + kind + ": " + detail.substr(0, 160);
      std::printf("[ run      ] %s: %llu allocations failed (the first in%s), %.1f s%s%s\n", describe(r.arming).c_str(),
                  static_cast<unsigned long long>(r.failed), asker(r.first_failure).c_str(), r.seconds,
                  r.retrain_skipped.empty() ? "" : ", a retrain skipped", kinds.c_str());
      std::fflush(stdout);
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return results;
}

int parallel_children() {
  if (const char* v = std::getenv("TOLV_ALLOC_SWEEP_JOBS"); v && std::atoi(v) > 0) return std::atoi(v);
  return 3;
}


// The facts of a run that differ from the reference's, as "-reference" and "+this run" lines.
std::vector<std::string> differences(const std::vector<std::string>& reference, const std::vector<std::string>& run,
                                     const std::set<std::string>& unstable) {
  std::vector<std::string> out;
  const std::set<std::string> a(reference.begin(), reference.end()), b(run.begin(), run.end());
  for (const auto& l : a) {
    if (!b.contains(l) && !unstable.contains(l)) out.push_back("-" + l);
  }
  for (const auto& l : b) {
    if (!a.contains(l) && !unstable.contains(l)) out.push_back("+" + l);
  }
  return out;
}

// Pressure fails every allocation of at least this size for this long: shorter than the pauses
// in which a job uses its eight attempts (15 ms doubling: about 1.9 s), so that a job that fits
// when memory is back is never blocked for the spell alone.
// TOLV_ALLOC_SWEEP_PRESSURE="<bytes>:<ms>" changes both.
std::size_t pressure_min_bytes() {
  const char* v = std::getenv("TOLV_ALLOC_SWEEP_PRESSURE");
  return v ? std::strtoull(v, nullptr, 10) : 4 * 1024;
}
// A spell under one kind of lock: longer than a spell over the whole process, since only that
// lock's holders feel it (TOLV_ALLOC_SWEEP_LOCK_SPELL_MS).
std::chrono::milliseconds lock_spell_for() {
  const char* v = std::getenv("TOLV_ALLOC_SWEEP_LOCK_SPELL_MS");
  return std::chrono::milliseconds(v && std::atoi(v) > 0 ? std::atoi(v) : 2000);
}

std::chrono::milliseconds pressure_for() {
  const char* v = std::getenv("TOLV_ALLOC_SWEEP_PRESSURE");
  const char* colon = v ? std::strchr(v, ':') : nullptr;
  return colon ? std::chrono::milliseconds(std::atoi(colon + 1)) : 600ms;
}

// A model whose retrain ran out of memory embeds with the basis it has, and the next retrain that
// succeeds embeds every live chunk again: its vectors then cover every chunk the run without
// failure covers and at most every chunk of the estate (imported ones too), all of one version.
// Which chunks a later retrain reached depends on when it ran, so that is what is compared; the
// lines of such a model are left out of the exact comparison (added to `exempt`). After a pass
// that failed and gave its jobs back, any model's retrains may come at other points, and the same
// rule holds for every model whose vectors differ from the run without failure.
std::string check_skipped_retrains(const std::vector<std::string>& reference, const Result& r,
                                   std::set<std::string>& exempt) {
  std::set<std::string> models = r.retrain_skipped;
  if (r.retrains_shifted) {
    const std::set<std::string> ref(reference.begin(), reference.end());
    for (const auto& l : r.fp) {
      // "e<N> vectors of model (rows|items): <model>|<rows>|<items>"
      constexpr std::string_view kVectors = "vectors of model (rows|items): ";
      const auto at = l.find(kVectors);
      if (at == std::string::npos || ref.contains(l)) continue;
      const auto from = at + kVectors.size();
      models.insert(l.substr(from, l.find('|', from) - from));
    }
  }
  if (models.empty()) return "";
  auto field = [](const std::string& line, std::string_view prefix) -> std::optional<std::string> {
    if (!line.starts_with(prefix)) return std::nullopt;
    return line.substr(prefix.size());
  };
  std::string bad;
  for (int e = 0; e < 2; ++e) {
    const std::string vec = fmt::format("e{} vectors of model (rows|items): ", e);
    const std::string ver = fmt::format("e{} model versions among a model's vectors: ", e);
    const std::string ids = fmt::format("e{} chunk ids: ", e);
    std::uint64_t chunks = 0;
    for (const auto& l : r.fp) {
      if (auto v = field(l, ids)) chunks = std::stoull(*v);
    }
    for (const auto& model : models) {
      auto items_of = [&](const std::vector<std::string>& fp) -> std::pair<std::uint64_t, std::uint64_t> {
        for (const auto& l : fp) {
          if (auto v = field(l, vec + model + "|")) {
            const auto bar = v->find('|');
            return {std::stoull(v->substr(0, bar)), std::stoull(v->substr(bar + 1))};
          }
        }
        return {0, 0};
      };
      const auto [ref_rows, ref_items] = items_of(reference);
      const auto [rows, items] = items_of(r.fp);
      for (const auto& l : r.fp) {
        if (l.starts_with(vec + model + "|")) exempt.insert(l);
        if (l.starts_with(ver + model + "|") && l != ver + model + "|1") {
          bad += fmt::format("\n      {} (one version expected)", l);
        }
      }
      for (const auto& l : reference) {
        if (l.starts_with(vec + model + "|")) exempt.insert(l);
      }
      if (items < ref_items || items > chunks || rows * ref_items != ref_rows * items) {
        bad += fmt::format("\n      e{} {}: {} rows for {} items, against {} rows for {} items without failure and {} "
                           "chunks in the estate",
                           e, model, rows, items, ref_rows, ref_items, chunks);
      }
    }
  }
  return bad;
}

struct Sweep {
  std::vector<std::uint64_t> ks;
  std::uint64_t every_up_to = 0;  // every K up to this, then `strides` more reaching the end
  std::uint64_t strides = 0;
  // Spells of pressure: large allocations failing for a while, from points spread over the
  // scenario and from points shortly before the last wave; and every allocation failing for a
  // moment, from points spread over the scenario.
  int large_pressure_runs = 0;
  int total_pressure_runs = 0;
  // For each kind of poisonable lock (the type it guards), the allocations made while it is the
  // thread's innermost: every one up to this, then strides more reaching the last.
  std::uint64_t every_under_lock_up_to = 0;
  std::uint64_t under_lock_strides = 0;
  bool under_lock_large = false;  // the same for the large ones alone
  // Spells under each kind of lock alone, from its large allocations: every one up to this, then
  // strides more.
  std::uint64_t every_lock_spell_up_to = 0;
  std::uint64_t lock_spell_strides = 0;
};

std::uint64_t env_or(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : fallback;
}

// The Ks named in TOLV_ALLOC_SWEEP_KS ("1200,1201,p5000,b3000,w90,l7@<kind>": "p" for a spell of
// pressure, "b" for one that many allocations before the last wave, "w" for the K-th allocation of
// a made-up word's size, "l" for the K-th under a lock of a kind, as a finding names it) replace
// the plan: to look at a finding again.
std::optional<std::vector<std::string>> ks_from_env() {
  const char* v = std::getenv("TOLV_ALLOC_SWEEP_KS");
  if (!v || !*v) return std::nullopt;
  std::vector<std::string> ks;
  std::stringstream ss(v);
  for (std::string item; std::getline(ss, item, ',');) {
    if (!item.empty()) ks.push_back(item);
  }
  return ks;
}

void sweep(const Sweep& s) {
  ASSERT_EQ(g_sqlite_config_rc, SQLITE_OK) << "SQLite refused the counting allocator";
  const int parallel = parallel_children();
  const auto t0 = Clock::now();
  Bounds bounds;

  // Two runs without failure: what they agree on is what every K must leave; the allocations
  // they count give the end of the scenario.
  const auto refs = run_all({alloc_sweep::Arming{alloc_sweep::Mode::Count, 0},
                             alloc_sweep::Arming{alloc_sweep::Mode::Count, 0}},
                            bounds, 2);
  for (const auto& r : refs) {
    ASSERT_TRUE(r.fails.empty()) << "a run without failure failed: " << r.fails.front().first << ": "
                                 << r.fails.front().second << "\n" << r.stderr_tail;
  }
  std::set<std::string> unstable;
  for (const auto& l : differences(refs[0].fp, refs[1].fp, {})) unstable.insert(l.substr(1));
  const std::uint64_t total = std::max(refs[0].counted, refs[1].counted);
  const double ref_seconds = std::max(refs[0].seconds, refs[1].seconds);
  bounds.stall = std::max(bounds.stall, std::chrono::seconds(static_cast<long>(ref_seconds * 6)));
  const auto compared = std::count_if(refs[0].fp.begin(), refs[0].fp.end(), [&](const auto& l) { return !unstable.contains(l); });
  std::printf("[ sweep    ] the scenario without failure: %llu and %llu allocations counted (the last wave at %llu "
              "and %llu), %.2f and %.2f s; %zu of %zu facts compared (the rest differ between the two runs)\n",
              static_cast<unsigned long long>(refs[0].counted), static_cast<unsigned long long>(refs[1].counted),
              static_cast<unsigned long long>(refs[0].last_wave_at),
              static_cast<unsigned long long>(refs[1].last_wave_at), refs[0].seconds, refs[1].seconds,
              static_cast<std::size_t>(compared), refs[0].fp.size());
  for (const auto& l : unstable) std::printf("[ sweep    ] not compared: %s\n", l.c_str());
  // The kinds of poisonable lock held while allocating, and how many allocations each saw.
  std::map<std::string, std::uint64_t> under_lock = refs[0].under_lock, under_lock_large = refs[0].under_lock_large;
  for (const auto& [kind, n] : refs[1].under_lock) under_lock[kind] = std::max(under_lock[kind], n);
  for (const auto& [kind, n] : refs[1].under_lock_large) under_lock_large[kind] = std::max(under_lock_large[kind], n);
  for (const auto& [kind, n] : under_lock) {
    std::printf("[ sweep    ] %llu allocations (%llu of %zu KiB or more) under a lock guarding %s\n",
                static_cast<unsigned long long>(n), static_cast<unsigned long long>(under_lock_large[kind]),
                alloc_sweep::kLargeBytes / 1024, lock_kind_name(kind).c_str());
  }

  std::vector<alloc_sweep::Arming> plan;
  if (auto ks = ks_from_env()) {
    // "p<K>" names a spell of pressure from K on.
    for (auto k : *ks) {
      if (k.starts_with("p")) {
        plan.push_back({alloc_sweep::Mode::Pressure, std::stoull(k.substr(1)), 0, pressure_min_bytes(), pressure_for()});
      } else if (k.starts_with("b")) {
        const std::uint64_t wave = std::min(refs[0].last_wave_at, refs[1].last_wave_at);
        plan.push_back({alloc_sweep::Mode::Pressure, wave - std::min<std::uint64_t>(wave - 1, std::stoull(k.substr(1))), 0,
                        pressure_min_bytes(), pressure_for()});
      } else if (k.starts_with("w")) {
        plan.push_back({alloc_sweep::Mode::FailOnce, std::stoull(k.substr(1)), kMadeUpWordBytes});
      } else if ((k.starts_with("l") || k.starts_with("L")) && k.find('@') != std::string::npos) {
        plan.push_back({alloc_sweep::Mode::UnderLock, std::stoull(k.substr(1)), 0, 0, {}, k.substr(k.find('@') + 1),
                        k.starts_with("L")});
      } else if (k.starts_with("S") && k.find('@') != std::string::npos) {
        plan.push_back({alloc_sweep::Mode::UnderLock, std::stoull(k.substr(1)), 0, 0, lock_spell_for(),
                        k.substr(k.find('@') + 1), true});
      } else {
        plan.push_back({alloc_sweep::Mode::FailOnce, std::stoull(k)});
      }
    }
  } else {
    for (auto k : s.ks) plan.push_back({alloc_sweep::Mode::FailOnce, k});
    // TOLV_ALLOC_SWEEP_EVERY and TOLV_ALLOC_SWEEP_STRIDES change the sweep's extent.
    const std::uint64_t every = env_or("TOLV_ALLOC_SWEEP_EVERY", s.every_up_to);
    const std::uint64_t strides = env_or("TOLV_ALLOC_SWEEP_STRIDES", s.strides);
    for (std::uint64_t k = 1; k <= every; ++k) plan.push_back({alloc_sweep::Mode::FailOnce, k});
    if (strides > 0 && total > every) {
      const std::uint64_t stride = std::max<std::uint64_t>(1, (total - every) / strides);
      for (std::uint64_t k = every + stride; k <= total + stride; k += stride) {
        plan.push_back({alloc_sweep::Mode::FailOnce, k});
      }
    }
    // Large allocations fail from points spread over the scenario, and from points shortly
    // before the last wave, where the encode drains rebuild their index after a busy period
    // and the last wave's first passes may load it again.
    const std::uint64_t wave = std::min(refs[0].last_wave_at, refs[1].last_wave_at);
    const auto large = static_cast<std::uint64_t>(s.large_pressure_runs);
    constexpr std::uint64_t kBeforeWave[] = {1000, 3000, 300, 10000, 0, 30000, 100, 100000};
    for (std::uint64_t i = 0; i < large; ++i) {
      plan.push_back({alloc_sweep::Mode::Pressure, 1 + total * i / large, 0, pressure_min_bytes(), pressure_for()});
      if (i < std::size(kBeforeWave) && kBeforeWave[i] < wave) {
        plan.push_back({alloc_sweep::Mode::Pressure, wave - kBeforeWave[i], 0, pressure_min_bytes(), pressure_for()});
      }
    }
    // Under each kind of poisonable lock: its first allocations one by one, then strides (each
    // stride's middle) to its last; the same for its large ones alone (rare, each asked for a
    // whole buffer or table); and spells under it alone, each from one of its large allocations.
    auto each_then_strides = [](std::uint64_t n, std::uint64_t every, std::uint64_t strides, auto&& add) {
      for (std::uint64_t k = 1; k <= std::min(every, n); ++k) add(k);
      if (strides == 0 || n <= every) return;
      const std::uint64_t stride = std::max<std::uint64_t>(1, (n - every) / strides);
      for (std::uint64_t k = every + std::max<std::uint64_t>(1, stride / 2); k <= n; k += stride) add(k);
    };
    const std::uint64_t every_locked = env_or("TOLV_ALLOC_SWEEP_EVERY_UNDER_LOCK", s.every_under_lock_up_to);
    const std::uint64_t locked_strides = env_or("TOLV_ALLOC_SWEEP_UNDER_LOCK_STRIDES", s.under_lock_strides);
    for (const auto& [kind, n] : under_lock) {
      each_then_strides(n, every_locked, locked_strides,
                        [&](std::uint64_t k) { plan.push_back({alloc_sweep::Mode::UnderLock, k, 0, 0, {}, kind}); });
    }
    for (const auto& [kind, n] : under_lock_large) {
      if (!s.under_lock_large) break;
      each_then_strides(n, every_locked, locked_strides,
                        [&](std::uint64_t k) { plan.push_back({alloc_sweep::Mode::UnderLock, k, 0, 0, {}, kind, true}); });
    }
    for (const auto& [kind, n] : under_lock_large) {
      each_then_strides(n, s.every_lock_spell_up_to, s.lock_spell_strides, [&](std::uint64_t k) {
        plan.push_back({alloc_sweep::Mode::UnderLock, k, 0, 0, lock_spell_for(), kind, true});
      });
    }
    // Every allocation fails for a moment: shorter, since nothing at all can be done meanwhile.
    const auto all = static_cast<std::uint64_t>(s.total_pressure_runs);
    for (std::uint64_t i = 0; i < all; ++i) {
      plan.push_back({alloc_sweep::Mode::Pressure, 1 + total * (2 * i + 1) / (2 * all), 0, 0, 150ms});
    }
  }

  const auto results = run_all(plan, bounds, parallel);

  // Findings grouped by what failed; each group shown once in full, with the Ks that found it.
  struct Group {
    std::vector<std::string> runs;
    const Result* first = nullptr;
    std::string detail;
  };
  std::map<std::string, Group> groups;
  std::size_t failed_runs = 0, ended = 0;
  for (const auto& r : results) {
    if (r.ended_before_k) ++ended;
    auto fails = r.fails;
    std::set<std::string> skipped_lines = unstable;
    if (auto bad = check_skipped_retrains(refs[0].fp, r, skipped_lines); !bad.empty()) {
      fails.emplace_back("vectors after a retrain skipped for memory are not what the design says", bad);
    }
    if (const auto diff = differences(refs[0].fp, r.fp, skipped_lines); !diff.empty() && !r.fp.empty()) {
      std::string d;
      for (const auto& l : diff) d += "\n      " + l;
      fails.emplace_back("rows differ from the run without failure", d);
    }
    if (fails.empty()) continue;
    ++failed_runs;
    for (const auto& [kind, detail] : fails) {
      // The place of the failed allocation tells findings of one kind apart.
      const std::string where = asker(r.first_failure);
      auto& g = groups[kind + " | " + where];
      g.runs.push_back(describe(r.arming));
      if (!g.first) {
        g.first = &r;
        g.detail = detail;
      }
    }
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("[ sweep    ] %zu runs (%zu failed, %zu ended before their K), %d at a time, %.1f s; %zu distinct findings\n",
              results.size(), failed_runs, ended, parallel, secs, groups.size());
  for (const auto& [key, g] : groups) {
    std::string runs;
    for (std::size_t i = 0; i < g.runs.size() && i < 24; ++i) runs += (i ? ", " : "") + g.runs[i];
    if (g.runs.size() > 24) runs += fmt::format(", ... ({} runs)", g.runs.size());
    ADD_FAILURE() << "finding: " << key << "\n  found by: " << runs << "\n  first: " << describe(g.first->arming)
                  << ": " << g.detail << "\n  the failed allocation: " << g.first->first_failure
                  << "  its standard error, distinct lines:\n"
                  << g.first->stderr_tail;
  }
}

// Kept out of reach of the optimiser, so that every allocation below happens.
void* volatile g_sink = nullptr;

TEST(AllocationFailureSweepHarness, TheKthAllocationFailsInBothAllocators) {
  ASSERT_EQ(g_sqlite_config_rc, SQLITE_OK);
  alloc_sweep::arm({alloc_sweep::Mode::FailOnce, 3});
  void* a = sqlite3_malloc(100);          // 1
  char* b = new (std::nothrow) char[10];  // 2
  char* c = new (std::nothrow) char[10];  // 3: fails
  void* d = sqlite3_malloc(100);          // 4
  alloc_sweep::arm({alloc_sweep::Mode::FailOnce, 2});
  int* e = new int(1);  // 1
  bool threw = false;
  try {
    g_sink = new int(2);  // 2: fails
  } catch (const std::bad_alloc&) {
    threw = true;
  }
  alloc_sweep::arm({alloc_sweep::Mode::FailOnce, 1});
  void* f = sqlite3_realloc(a, 200);  // 1: fails, `a` stays
  alloc_sweep::arm({alloc_sweep::Mode::Pressure, 1, 0, 1000, 200ms});
  void* small = sqlite3_malloc(10);
  void* large = sqlite3_malloc(5000);  // fails while the pressure lasts
  std::this_thread::sleep_for(250ms);
  void* later = sqlite3_malloc(5000);
  const auto counted = alloc_sweep::counted();
  alloc_sweep::disarm();
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);
  EXPECT_NE(e, nullptr);
  EXPECT_TRUE(threw);
  EXPECT_EQ(f, nullptr);
  EXPECT_NE(small, nullptr);
  EXPECT_EQ(large, nullptr);
  EXPECT_NE(later, nullptr);
  EXPECT_EQ(counted, 3u);
  sqlite3_free(a);
  sqlite3_free(d);
  sqlite3_free(small);
  sqlite3_free(later);
  delete[] b;
  delete e;
}

TEST(AllocationFailureSweepHarness, UnderALockOnlyThatKindsAllocationsCount) {
  platform::PoisonableMutex<std::pair<int, char>> kind_a;
  platform::PoisonableMutex<std::pair<char, int>> kind_b;
  alloc_sweep::arm({alloc_sweep::Mode::UnderLock, 2, 0, 0, {}, typeid(std::pair<int, char>).name()});
  char* outside = new (std::nothrow) char[10];  // no lock: not counted
  char *first = nullptr, *other = nullptr, *second = nullptr, *third = nullptr;
  {
    auto a = kind_a.lock();
    first = new (std::nothrow) char[10];  // kind a: 1
    {
      auto b = kind_b.lock();
      other = new (std::nothrow) char[10];  // the innermost is kind b: not kind a's
    }
    second = new (std::nothrow) char[10];  // kind a: 2, fails
    third = new (std::nothrow) char[10];   // 3: only one fails
  }
  const auto kinds = alloc_sweep::counted_under_locks();
  alloc_sweep::disarm();
  EXPECT_NE(outside, nullptr);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(other, nullptr);
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(third, nullptr);
  EXPECT_FALSE(kind_a.is_poisoned());  // a null from the nothrow form is no exception
  const std::vector<std::pair<std::string, std::uint64_t>> expected{{typeid(std::pair<int, char>).name(), 3},
                                                                   {typeid(std::pair<char, int>).name(), 1}};
  EXPECT_EQ(kinds, expected);
  EXPECT_EQ(platform::innermost_poisonable_lock_here(), nullptr);
  // Only the large ones.
  alloc_sweep::arm({alloc_sweep::Mode::UnderLock, 1, 0, 0, {}, typeid(std::pair<int, char>).name(), true});
  char *small = nullptr, *large = nullptr;
  {
    auto a = kind_a.lock();
    small = new (std::nothrow) char[10];
    large = new (std::nothrow) char[alloc_sweep::kLargeBytes];  // the first large one: fails
  }
  alloc_sweep::disarm();
  EXPECT_NE(small, nullptr);
  EXPECT_EQ(large, nullptr);
  delete[] small;
  delete[] outside;
  delete[] first;
  delete[] other;
  delete[] third;
}

TEST(AllocationFailureSweep, StridedOverTheIngestPath) {
  // A few Ks of the start (the first claims and chunking), strides to the end of the scenario,
  // a few spells of pressure, and under each kind of poisonable lock one allocation half-way
  // and a spell from its middle large one.
  sweep({{1, 100, 10000}, 0, 5, 3, 3, 0, 1, false, 0, 1});
}

// Under each kind of poisonable lock held while allocating, its first allocations one by one,
// then strides to its last: where memory running out would poison a lock.
TEST(AllocationFailureSweepUnderLocks, EachKindOfLockInTurn) { sweep({{}, 0, 0, 0, 0, 25, 25, true, 8, 8}); }

TEST(AllocationFailureSweepFull, EveryKOfTheFirstThousandsThenStrides) {
  sweep({{}, 3000, 1000, 20, 20, 100, 100, true, 25, 25});
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens a connection (SQLite initializes itself at the first one).
  g_sqlite_config_rc = alloc_sweep::install_sqlite_allocator();
  // Initialized here, in the parent, so that no child counts SQLite's own start.
  if (g_sqlite_config_rc == SQLITE_OK) g_sqlite_config_rc = sqlite3_initialize();
  // The lattice's tables are built once per process, in the parent: each child finds them built
  // (as a `serve` that has ingested before does), and does not pay for them again.
  (void)lattice::classify("river mountain signal harvest");
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
