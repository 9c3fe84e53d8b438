// Memory running out beside ordinary work, through a real `tolv-mgr serve` limited as an operator
// limits it (`prlimit --as` on its pid, the soft limit only, with all of the machine's CPUs and the
// allocator's own defaults): no lock stays poisoned, no estate stops draining, no valid job ends
// "blocked", a job that ends "blocked" leaves nothing of its own stored, and small jobs go in while
// a large one cycles through its attempts. Jobs are queued by plain SQL as a producer would.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include <sys/resource.h>

#include "estates_harness.hpp"
#include "serve_harness.hpp"

namespace host_test {
namespace memory_pressure {

// A chunk holding this word is a job that never fits: embedding it takes all the address space
// the limit leaves, holds it for a second and fails as memory running out (a test-only setting).
constexpr std::string_view kNeverFits = "Wolverine";

// An ordinary job of about 1.4 KB.
std::string small_text(int i, std::string_view estate, unsigned seed) {
  std::string text = fmt::format("Ordinary line {} about the Okapi of estate {}. ", i, estate);
  return text + zipf_text(1400 - text.size(), seed);
}

class MemoryPressure : public EstatesServe {
 protected:
  // Each test starts `serve` itself. They take minutes each, so they run when asked for:
  // `ctest -C serve_pressure -L serve_pressure` sets TOLV_SERVE_PRESSURE=1 (docs/development.md).
  void SetUp() override {
    if (const char* on = std::getenv("TOLV_SERVE_PRESSURE"); !on || std::string_view(on) != "1") {
      GTEST_SKIP() << "memory-pressure tests through serve run with TOLV_SERVE_PRESSURE=1";
    }
    ASSERT_FALSE(tolv_mgr_bin().empty());
  }

  // `serve` with jobs that never fit (kNeverFits), its soft address-space limit at `mib` before
  // any estate is opened; the hard limit stays, so lifting it again needs no privilege.
  void start_limited(std::uint64_t mib) {
    start({{"TOLVANE_TEST_EMBED_HOG", std::string(kNeverFits)}});
    if (HasFatalFailure()) return;
    ASSERT_EQ(::prlimit(proc_->pid(), RLIMIT_AS, nullptr, &lifted_), 0) << std::strerror(errno);
    const rlimit limited{mib << 20, lifted_.rlim_max};
    ASSERT_EQ(::prlimit(proc_->pid(), RLIMIT_AS, &limited, nullptr), 0) << std::strerror(errno);
  }
  void lift_limit() { ASSERT_EQ(::prlimit(proc_->pid(), RLIMIT_AS, &lifted_, nullptr), 0) << std::strerror(errno); }

  // Reads standard error as the test waits: a full pipe would stop the drains' lines, and them.
  void pump() { (void)proc_->wait_for_stderr("\x01", 20ms); }
  bool alive() { return !proc_->wait_exit(0ms); }
  std::size_t lines_with(std::string_view needle) const {
    std::size_t n = 0;
    const std::string& err = proc_->stderr_text();
    for (auto at = err.find(needle); at != std::string::npos; at = err.find('\n', at), at = err.find(needle, at)) ++n;
    return n;
  }
  int count(const Provisioned& p, std::string_view where) {
    return std::stoi(Keyed(p.queue()).scalar(fmt::format(R"(SELECT count(*) FROM "queuekit_jobs" WHERE {})", where)));
  }
  static std::string states_of(const std::vector<Provisioned>& all) {
    std::string out;
    for (const auto& p : all) {
      out += fmt::format("{}: {}\n", p.db.stem().string(),
                         fmt::join(Keyed(p.queue()).rows(R"(SELECT "status", "signal_status", count(*) FROM "queuekit_jobs" GROUP BY 1, 2)"),
                                   ", "));
    }
    return out;
  }
  // The lines that tell of a lock left poisoned or of an embed worker taken for a panic.
  void expect_no_poison_told() {
    EXPECT_EQ(lines_with("poisoned"), 0u) << proc_->stderr_text();
    EXPECT_EQ(lines_with("embed worker thread panicked"), 0u) << proc_->stderr_text();
  }

  rlimit lifted_{};
};

// One estate's ordinary trickle beside another estate's jobs that never fit, at a soft limit of
// 1300 MiB, then the limit lifted: every job of both estates is done within 120 s of the lift,
// and no line tells of a poisoned lock. Before, a vector-store rebuild ran out of memory while
// the other estate's job held it and left the store's state lock poisoned: every later encode
// pass of the trickling estate failed, without a line, and its jobs stayed "new" for good.
TEST_F(MemoryPressure, ATrickleBesideJobsThatNeverFitIsDoneOnceTheLimitIsLifted) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#endif
  start_limited(1300);
  ASSERT_FALSE(HasFatalFailure());
  const Provisioned trickle = provision_sqlite("Trickle", "GLK");
  const Provisioned hog = provision_sqlite("NeverFits", "GLK");
  ASSERT_FALSE(HasFailure()) << proc_->stderr_text();
  // The trickling estate holds tens of thousands of vectors first (a sidecar of some MB), so
  // that its vector store's rebuild at the end of each busy period, and its reload after one
  // that failed, ask for blocks of MB: fresh address space, which the other estate's job leaves
  // none of while it holds what it took.
  constexpr int kSeed = 200;
  constexpr std::size_t kSeedBytes = 50'000;
  constexpr std::size_t kSmallBytes = 8000;
  int small = 0;
  const auto small_payload = [&](int i, std::size_t bytes) {
    std::string text = fmt::format("Ordinary line {} about the Okapi of the trickling estate. ", i);
    return job_payload(fmt::format("doc-{}", i), text + zipf_text(bytes - text.size(), static_cast<unsigned>(i)));
  };
  {
    Keyed queue(trickle.queue());
    queue.exec("BEGIN");
    for (; small < kSeed; ++small) queue.enqueue(fmt::format("t{}", small), small_payload(small, kSeedBytes), "encode", small);
    queue.exec("COMMIT");
  }
  // Some minutes on a loaded machine.
  ASSERT_TRUE(wait_until([&] {
    pump();
    return count(trickle, R"("status"<>'done')") == 0;
  }, 3 * kPatience)) << states_of({trickle}) << proc_->stderr_text();
  std::error_code ec;
  const auto sidecar_bytes = fs::file_size(trickle.db.parent_path() / (trickle.db.stem().string() + ".vectors.vec"), ec);
  // Jobs that never fit arrive in the other estate sixteen at a time, again once the last have
  // ended, all the while the trickle runs. A group of them runs out of memory beside the
  // trickle's work and is halved until each job is alone: 31 tries that each take all the
  // memory left while the trickle's rebuilds run.
  constexpr int kHogsAtOnce = 16;
  constexpr auto kLimited = 150s;
  constexpr auto kTrickleEvery = 300ms;
  int hogs = 0;
  const auto enqueue_small = [&] {
    Keyed(trickle.queue()).enqueue(fmt::format("t{}", small), small_payload(small, kSmallBytes), "encode", small);
    ++small;
  };
  const auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - since < kLimited && alive()) {
    if (count(hog, R"("status"<>'done')") == 0) {
      Keyed queue(hog.queue());
      queue.exec("BEGIN");
      for (int i = 0; i < kHogsAtOnce; ++i, ++hogs) {
        queue.enqueue(fmt::format("hog{}", hogs),
                      job_payload(fmt::format("doc-hog-{}", hogs), fmt::format("A {} that never fits, number {}.", kNeverFits, hogs)),
                      "encode", hogs);
      }
      queue.exec("COMMIT");
    }
    enqueue_small();
    const auto next = std::chrono::steady_clock::now() + kTrickleEvery;
    while (std::chrono::steady_clock::now() < next) pump();
  }
  ASSERT_TRUE(alive()) << "the process ended: " << proc_->stderr_text();
  const int small_left_at_lift = count(trickle, R"("status"<>'done')");
  const std::size_t attempts_alone = lines_with("ran out of memory when ingested alone");
  const std::size_t attempts_beside = lines_with("ran out of memory beside other work");
  lift_limit();
  ASSERT_FALSE(HasFatalFailure());
  // Fresh jobs after the lift: an estate that stopped draining leaves them "new".
  for (int i = 0; i < 20; ++i) enqueue_small();
  const auto lifted = std::chrono::steady_clock::now();
  const bool all_done = wait_until([&] {
    pump();
    return count(trickle, R"("status"<>'done')") == 0 && count(hog, R"("status"<>'done')") == 0;
  }, 120s);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - lifted);
  const std::string states = states_of({trickle, hog});
  std::printf("[ measure  ] a sidecar of %ju bytes; %d jobs of %zu bytes and %d never-fitting jobs queued under the "
              "limit (%zu attempts alone, %zu beside other work), %d small left at the lift; %s %lld s after the "
              "lift; %zu lines telling of a poisoned lock\n%s",
              static_cast<std::uintmax_t>(sidecar_bytes), small - kSeed, kSmallBytes, hogs, attempts_alone,
              attempts_beside, small_left_at_lift, all_done ? "all done" : "not all done",
              static_cast<long long>(took.count()), lines_with("poisoned"), states.c_str());
  EXPECT_GT(attempts_alone, 0u) << "no job ran out of memory: the limit made no pressure\n" << proc_->stderr_text();
  EXPECT_TRUE(all_done) << "jobs left 120 s after the lift:\n" << states << proc_->stderr_text();
  EXPECT_EQ(count(trickle, R"("signal_status"='blocked')"), 0) << states;
  expect_no_poison_told();
}

// Three estates, each a text of 2.7 MB and a backlog of 1.4 KB jobs, at a soft limit of 1300 or
// 1000 MiB. No valid job ends "blocked"; a large text may end "blocked" only after its own
// attempts alone, and then nothing of it is stored. The third estate's large text holds a chunk
// that never fits, so that one large text always ends so. Before, a `push_back` that ran out
// under the lattice's process-wide novel-token cache lock poisoned it for every estate until a
// restart, the embed workers reported the poison as a panic and hundreds of valid jobs were
// completed "blocked" without a line (2 of 19 runs); and a job completed "blocked" kept the
// chunk rows it had written (every run), searchable though it was reported as not ingested.
constexpr std::size_t kLargeBytes = 2'700'000;
constexpr int kBacklog = 700;

class MemoryPressureLimits : public MemoryPressure, public ::testing::WithParamInterface<std::uint64_t> {};

TEST_P(MemoryPressureLimits, ThreeEstatesBlockNoValidJobAndKeepNothingOfABlockedOne) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#endif
  start_limited(GetParam());
  ASSERT_FALSE(HasFatalFailure());
  std::vector<Provisioned> all;
  for (int e = 0; e < 3; ++e) {
    all.push_back(provision_sqlite(fmt::format("Pressed{}", e), "GLK"));
    ASSERT_FALSE(HasFailure()) << proc_->stderr_text();
  }
  std::vector<std::uint64_t> large_bytes;
  for (std::size_t e = 0; e < all.size(); ++e) {
    std::string large = "Okapi " + zipf_text(kLargeBytes, static_cast<unsigned>(e));
    if (e == 2) large += fmt::format(". A {} that never fits.", kNeverFits);
    const std::string payload = job_payload(fmt::format("doc-large{}", e), large);
    large_bytes.push_back(payload.size());
    Keyed queue(all[e].queue());
    queue.exec("BEGIN");
    queue.enqueue(fmt::format("large{}", e), payload, "encode", 0);
    for (int i = 0; i < kBacklog; ++i) {
      queue.enqueue(fmt::format("s{}", i),
                    job_payload(fmt::format("doc-{}", i), small_text(i, std::to_string(e), static_cast<unsigned>(i * 7 + e))),
                    "encode", i + 1);
    }
    queue.exec("COMMIT");
  }
  const auto since = std::chrono::steady_clock::now();
  const bool ended = wait_until([&] {
    pump();
    if (!alive()) return true;
    for (const auto& p : all) {
      if (count(p, R"("status"<>'done')") > 0) return false;
    }
    return true;
  }, 900s);
  const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since);
  ASSERT_TRUE(alive()) << "the process ended: " << proc_->stderr_text();
  const std::string states = states_of(all);
  std::printf("[ measure  ] %llu MiB: %s after %lld s; %zu attempts alone, %zu lines telling of a poisoned lock, %zu "
              "of a panicked embed worker\n%s",
              static_cast<unsigned long long>(GetParam()), ended ? "every job ended" : "not every job ended",
              static_cast<long long>(took.count()), lines_with("ran out of memory when ingested alone"),
              lines_with("poisoned"), lines_with("embed worker thread panicked"), states.c_str());
  EXPECT_TRUE(ended) << states << proc_->stderr_text();
  for (std::size_t e = 0; e < all.size(); ++e) {
    SCOPED_TRACE(all[e].db.stem().string());
    EXPECT_EQ(count(all[e], R"("id" LIKE 's%' AND "signal_status"='blocked')"), 0)
        << "valid jobs ended \"blocked\":\n" << states;
    Keyed queue(all[e].queue());
    const std::string large = fmt::format("large{}", e);
    const std::string outcome = queue.outcome(large);
    if (e == 2) {
      EXPECT_EQ(outcome, "blocked") << "the text that never fits";
    }
    if (outcome != "blocked") continue;
    EXPECT_NE(proc_->stderr_text().find(fmt::format("job \"{}\" of {} bytes failed all 8 attempts", large, large_bytes[e])),
              std::string::npos)
        << "\"blocked\" other than after its attempts alone\n" << proc_->stderr_text();
    Keyed estate(all[e].db);
    EXPECT_EQ(estate.scalar(fmt::format(R"(SELECT count(*) FROM "chunks" WHERE "source_id"='doc-large{}')", e)), "0")
        << "the chunks of a text completed \"blocked\" are stored";
  }
  expect_no_poison_told();
}

INSTANTIATE_TEST_SUITE_P(Limits, MemoryPressureLimits, ::testing::Values(1300u, 1000u),
                         [](const auto& info) { return fmt::format("At{}MiB", info.param); });

// While a large job cycles through its out-of-memory attempts at a soft limit of 1300 MiB (its
// text holds a chunk that never fits, at its end), fresh small jobs queued beside it go in round
// after round: another estate's within 60 s, its own estate's within 60 s of being queued or of
// the end of the attempt its one encode drain was in (never after the large job's next attempt).
// Before, the fresh jobs of its own estate were claimed into the large job's pass and waited for
// its attempt: beside a text of 12 MB they were still "cur" 60 s after being queued in every round.
constexpr std::size_t kCyclingBytes = 12'000'000;

TEST_F(MemoryPressure, FreshSmallJobsAreDoneWhileALargeOneCycles) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#endif
  start_limited(1300);
  ASSERT_FALSE(HasFatalFailure());
  const Provisioned cycling = provision_sqlite("Cycling", "GLK");
  const Provisioned beside = provision_sqlite("Beside", "GLK");
  ASSERT_FALSE(HasFailure()) << proc_->stderr_text();
  // Its chunk that never fits comes last, after some MB of text: each attempt takes a while, as a
  // real large text's does, and what waits for it shows.
  const std::string large = "Okapi " + zipf_text(kCyclingBytes, 11) + fmt::format(". A {} that never fits.", kNeverFits);
  Keyed(cycling.queue()).enqueue("large", job_payload("doc-large", large), "encode", 0);
  const auto attempts_of_large = [&] {
    std::size_t n = 0;
    const std::string& err = proc_->stderr_text();
    const std::string job = "job \"large\" of ";
    for (auto at = err.find(job); at != std::string::npos; at = err.find(job, at + 1)) {
      const auto eol = err.find('\n', at);
      if (err.substr(at, eol - at).find("when ingested alone") != std::string::npos) ++n;
    }
    return n;
  };
  constexpr int kRounds = 3;
  constexpr int kFresh = 5;
  std::vector<long long> took_ms;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    // The first round begins once the large job has run out of memory alone (its first such attempt
    // is told; later ones of the same spell are counted in one line when it ends), each round
    // while it is claimed for another attempt: it is cycling.
    ASSERT_TRUE(wait_until([&] {
      pump();
      if (!alive()) return true;
      if (attempts_of_large() == 0) return false;
      return round == 0 || Keyed(cycling.queue()).state("large").starts_with("cur");
    }, kPatience)) << Keyed(cycling.queue()).state("large") << "\n" << proc_->stderr_text();
    ASSERT_TRUE(alive()) << "the process ended: " << proc_->stderr_text();
    ASSERT_FALSE(Keyed(cycling.queue()).state("large").starts_with("done")) << "the large job no longer cycles";
    for (const Provisioned* p : {&cycling, &beside}) {
      Keyed queue(p->queue());
      for (int i = 0; i < kFresh; ++i) {
        queue.enqueue(fmt::format("fresh{}-{}", round, i),
                      job_payload(fmt::format("doc-fresh-{}-{}", round, i), fmt::format("A fresh Okapi, {} of round {}.", i, round)),
                      "encode", 1 + round * kFresh + i);
      }
    }
    // The other estate's fresh jobs wait for nothing of the large job's. Its own estate's wait at
    // most for the attempt its one encode drain is in when they come (they never join that pass),
    // then go in before the large job's next attempt: within 60 s of being queued, or of that
    // attempt's end.
    const std::string mine = fmt::format(R"("id" LIKE 'fresh{}-%' AND "status"='done')", round);
    const auto queued = std::chrono::steady_clock::now();
    std::optional<std::chrono::steady_clock::time_point> beside_done;
    std::optional<std::chrono::steady_clock::time_point> attempt_ended;
    (void)wait_until([&] {
      pump();
      const auto now = std::chrono::steady_clock::now();
      if (!beside_done && count(beside, mine) == kFresh) beside_done = now;
      if (!attempt_ended && !Keyed(cycling.queue()).state("large").starts_with("cur")) attempt_ended = now;
      if (count(cycling, mine) == kFresh && beside_done) return true;
      if (!beside_done && now - queued > 60s) return true;  // late: told below
      return attempt_ended && now - std::max(queued, *attempt_ended) > 60s;
    }, kPatience);
    const auto own_done = std::chrono::steady_clock::now();
    took_ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(own_done - queued).count());
    ASSERT_TRUE(beside_done.has_value()) << "the other estate's fresh jobs not done:\n"
                                         << states_of({cycling, beside}) << proc_->stderr_text();
    EXPECT_LE(*beside_done - queued, 60s) << "the other estate's fresh jobs waited for the large job";
    EXPECT_EQ(count(cycling, mine), kFresh)
        << "fresh jobs not done 60 s after being queued, or after the attempt in progress ended:\n"
        << states_of({cycling, beside}) << proc_->stderr_text();
    EXPECT_LE(own_done - std::max(queued, attempt_ended.value_or(queued)), 61s);
    EXPECT_EQ(count(cycling, fmt::format(R"("id" LIKE 'fresh{}-%' AND "signal_status"='blocked')", round)), 0);
  }
  std::printf("[ measure  ] fresh jobs done after %s ms while the large job cycled (%zu attempts alone told)\n",
              fmt::format("{}", fmt::join(took_ms, ", ")).c_str(), attempts_of_large());
  expect_no_poison_told();
}

}  // namespace memory_pressure
}  // namespace host_test
