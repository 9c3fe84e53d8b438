// Liveness of the drains when the queue's rows cannot be written for a while, through a real
// `tolv-mgr serve`: a job too large for the memory left under an address-space limit, in two
// estates at once, and the queue's write lock held by a producer over jobs a pass claimed. Jobs
// are queued by plain SQL as a producer would.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <sstream>
#include <vector>

#include <sys/resource.h>

#include "estates_harness.hpp"
#include "serve_harness.hpp"

namespace host_test {
namespace {

constexpr std::string_view kNeverFits = "Wolverine";

// A job that never fits (see start_limited) whose payload is `bytes` long: the text is short, and
// a field the reader skips makes up the rest. SQLite rewrites a job's whole row to change its
// status, so claiming it or giving it back needs twice its payload, which the memory the other
// estate's job holds may not leave.
std::string never_fits_payload(std::size_t bytes) {
  std::string p = fmt::format(R"({{"sourceID":"doc-huge","text":"A {} that never fits.","capturedAtISO8601":)"
                              R"("2024-01-02T03:04:05.000Z","padding":")",
                              kNeverFits);
  p.append(bytes - p.size() - 2, 'x');
  p += "\"}";
  return p;
}

class QueueLiveness : public EstatesServe {
 protected:
  // Each test starts `serve` itself.
  void SetUp() override { ASSERT_FALSE(tolv_mgr_bin().empty()); }

  // `serve` with two malloc arenas (each thread's own would reserve 64 MiB of address space, and a
  // limit would then measure reservations rather than memory in use) on two CPUs, limited to
  // `headroom_mib` of address space over what it maps once `estates` are provisioned. A text that
  // holds kNeverFits is a job that never fits: embedding it takes all the address space left, holds
  // it for a second and fails as memory running out (a test-only setting of the corpus).
  std::vector<Provisioned> start_limited(const std::vector<std::string>& estates, std::uint64_t headroom_mib) {
    {
      OnTwoCpus two;
      EXPECT_TRUE(two.pinned());
      start({{"MALLOC_ARENA_MAX", "2"}, {"TOLVANE_TEST_EMBED_HOG", std::string(kNeverFits)}});
    }
    std::vector<Provisioned> out;
    if (HasFatalFailure()) return out;
    for (const auto& name : estates) out.push_back(provision_sqlite(name, "GLK"));
    const std::uint64_t limit = address_space_of(proc_->pid()) + (headroom_mib << 20);
    const rlimit lim{limit, limit};
    EXPECT_EQ(::prlimit(proc_->pid(), RLIMIT_AS, &lim, nullptr), 0) << std::strerror(errno);
    return out;
  }
  // Reads standard error as the test waits: a full pipe would stop the drains' lines, and them.
  void pump() { (void)proc_->wait_for_stderr("\x01", 50ms); }
  std::string states_of(const fs::path& queue) {
    return fmt::format("{}", fmt::join(Keyed(queue).rows(R"(SELECT "status", "signal_status", count(*) FROM "queuekit_jobs" GROUP BY 1, 2)"), ", "));
  }
};

constexpr std::size_t kNeverFitsBytes = 25u << 20;
constexpr std::uint64_t kHeadroomMiB = 600;

// Two estates, each with a job of 25 MiB that never fits queued first and 100 small ones behind
// it, under an address-space limit: the small jobs of both are ingested, and each large job uses
// its 8 attempts and ends "blocked". A pass whose large job could not be read or given back
// while the other estate's held the memory once kept every job it had claimed "cur", retrying
// the give-back silently at each idle turn: no small job was done in 20 minutes and neither large
// job was ever "blocked".
TEST_F(QueueLiveness, TwoEstatesEachWithAJobThatNeverFitsDrainTheRestAndBlockIt) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#endif
  const auto estates = start_limited({"Huge0", "Huge1"}, kHeadroomMiB);
  ASSERT_FALSE(HasFatalFailure());
  constexpr int kSmall = 100;
  for (std::size_t e = 0; e < estates.size(); ++e) {
    Keyed queue(estates[e].queue());
    queue.exec("BEGIN");
    queue.enqueue(fmt::format("huge{}", e), never_fits_payload(kNeverFitsBytes), "encode", 0);
    for (int i = 0; i < kSmall; ++i) {
      std::string text = fmt::format("Small line {} about the Serval of estate {}. ", i, e);
      text += zipf_text(1400 - text.size(), static_cast<unsigned>(i * 7 + e));
      queue.enqueue(fmt::format("s{}", i), job_payload(fmt::format("doc-{}", i), text), "encode", i + 1);
    }
    queue.exec("COMMIT");
  }
  const auto small_done = [&](const Provisioned& e) {
    return Keyed(e.queue()).scalar(R"(SELECT count(*) FROM "queuekit_jobs" WHERE "id" LIKE 's%' AND "signal_status"='done')") ==
           std::to_string(kSmall);
  };
  const auto huge_ended = [&](std::size_t e) {
    return Keyed(estates[e].queue()).state(fmt::format("huge{}", e)).starts_with("done:");
  };
  const auto since = std::chrono::steady_clock::now();
  // A group of small jobs that runs out of memory beside the other estate's large job is ingested
  // again one job at a time.
  const bool small_all_done = wait_until([&] {
    pump();
    return small_done(estates[0]) && small_done(estates[1]);
  }, 600s);
  const auto small_took = std::chrono::steady_clock::now() - since;
  // While the other estate's large job runs beside it an attempt counts for nothing and waits for
  // a turn alone, and the pause after a failed pass grows to 5 s.
  const bool huge_all_ended = wait_until([&] {
    pump();
    return huge_ended(0) && huge_ended(1);
  }, std::max<std::chrono::seconds>(std::chrono::duration_cast<std::chrono::seconds>(600s - small_took), 60s));
  const auto lines_with = [&](std::string_view needle) {
    std::size_t n = 0;
    for (auto at = proc_->stderr_text().find(needle); at != std::string::npos; at = proc_->stderr_text().find(needle, at + 1)) ++n;
    return n;
  };
  std::printf("[ measure  ] small jobs %s in %lld s; large jobs %s after %lld s; %zu attempts alone, %zu beside other "
              "work; %zu streaks of jobs left in flight\n",
              small_all_done ? "all done" : "not all done",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(small_took).count()),
              huge_all_ended ? "ended" : "not ended",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count()),
              lines_with("ran out of memory when ingested alone"), lines_with("ran out of memory beside other work"),
              lines_with("could not be completed or given back"));
  std::string states;
  for (const auto& e : estates) states += e.db.stem().string() + ": " + states_of(e.queue()) + "\n";
  EXPECT_TRUE(small_all_done) << states << proc_->stderr_text();
  ASSERT_TRUE(huge_all_ended) << states << proc_->stderr_text();
  for (std::size_t e = 0; e < estates.size(); ++e) {
    EXPECT_EQ(Keyed(estates[e].queue()).state(fmt::format("huge{}", e)), "done:blocked") << states;
    EXPECT_EQ(Keyed(estates[e].queue()).scalar(R"(SELECT count(*) FROM "queuekit_jobs" WHERE "signal_status"='blocked')"), "1")
        << "only the large job ends \"blocked\": " << states;
    EXPECT_NE(proc_->stderr_text().find(fmt::format("job \"huge{}\" of {} bytes failed all 8 attempts", e,
                                                    Keyed(estates[e].queue()).scalar(fmt::format(R"(SELECT length("payload") FROM "queuekit_jobs" WHERE "id"='huge{}')", e)))),
              std::string::npos)
        << proc_->stderr_text();
  }
  EXPECT_FALSE(proc_->wait_exit(0ms)) << "the process ended: " << proc_->stderr_text();
}

// What the lines of standard error tell of the out-of-memory attempts of job `id` of `bytes`
// bytes in the estate of file stem `stem`. They come per streak: the first attempt of a streak
// that ran out alone is named with its number, and a streak of more than one such failure ends
// with a line that counts them. `alone`: the attempts told in all; `first`: the number the first
// line gave; `blocked`: the job was told completed "blocked" after its 8 attempts.
struct AttemptsTold {
  int first = 0;
  int alone = 0;
  bool blocked = false;
};
AttemptsTold attempts_told(const std::string& err, const std::string& stem, std::string_view id, std::uint64_t bytes) {
  const std::string job = fmt::format("CorpusKit: job \"{}\" of {} bytes ", id, bytes);
  const std::regex attempt(R"(ran out of memory when ingested alone \(attempt (\d+) of 8\))");
  const std::string streak = fmt::format("CorpusKit: estate {}, stream encode: memory was short: ", stem);
  const std::regex counted(fmt::format(R"(^(\d+) attempt\(s\) that ran out of memory when ingested alone, of job "{}" )", id));
  AttemptsTold told;
  bool named = false;  // a first line whose streak has not ended with its count yet
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (line.starts_with(job)) {
      if (std::regex_search(line, m, attempt)) {
        if (told.first == 0) told.first = std::stoi(m[1]);
        if (named) ++told.alone;  // the streak before ended without a count: one failure
        named = true;
      }
      if (line.find("failed all 8 attempts") != std::string::npos) told.blocked = true;
    } else if (line.starts_with(streak)) {
      const std::string counts = line.substr(streak.size());
      if (std::regex_search(counts, m, counted)) told.alone += std::stoi(m[1]);
      named = false;
    }
  }
  if (named) ++told.alone;
  return told;
}

// Job ids are the producers' and unique only within one queue. Two estates each hold a job "j1"
// that never fits (of different sizes, so that the lines tell them apart), under an address-space
// limit: each uses its own 8 attempts, numbered 1 to 8, and ends "blocked". Before, one count
// served both: one estate's job was "blocked" after 4 attempts of its own, and the completion
// reset the count, so that the other's got 8 more.
TEST_F(QueueLiveness, OneJobIdInTwoEstatesCountsEachEstatesAttempts) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit cannot be set under AddressSanitizer";
#endif
  const auto estates = start_limited({"SameId0", "SameId1"}, kHeadroomMiB);
  ASSERT_FALSE(HasFatalFailure());
  std::vector<std::uint64_t> bytes;
  for (std::size_t e = 0; e < estates.size(); ++e) {
    const std::string payload = never_fits_payload(kNeverFitsBytes + e * 4096);
    bytes.push_back(payload.size());
    Keyed(estates[e].queue()).enqueue("j1", payload, "encode", 0);
  }
  const bool ended = wait_until([&] {
    pump();
    for (const auto& e : estates) {
      if (!Keyed(e.queue()).state("j1").starts_with("done:")) return false;
    }
    return true;
  }, 600s);
  std::string states;
  for (const auto& e : estates) states += e.db.stem().string() + ": " + states_of(e.queue()) + "\n";
  ASSERT_TRUE(ended) << states << proc_->stderr_text();
  for (std::size_t e = 0; e < estates.size(); ++e) {
    EXPECT_EQ(Keyed(estates[e].queue()).state("j1"), "done:blocked") << states;
    // Attempts 1 to 7 ran out alone, the 8th completed the job "blocked" (the streak's count
    // follows the end of its last pass).
    AttemptsTold told;
    (void)wait_until([&] {
      pump();
      told = attempts_told(proc_->stderr_text(), estates[e].db.stem().string(), "j1", bytes[e]);
      return told.alone >= 7 && told.blocked;
    }, 10s);
    EXPECT_EQ(told.first, 1) << "estate " << e << ": " << proc_->stderr_text();
    EXPECT_EQ(told.alone, 7) << "estate " << e << ": " << proc_->stderr_text();
    EXPECT_TRUE(told.blocked) << "estate " << e << ": " << proc_->stderr_text();
  }
}

// A producer holds the queue's write lock for 30 s while a pass has 300 small jobs claimed (their
// ingest takes seconds), and the pass can then neither complete them nor give them back; nothing
// else is left new to fail a later pass. In every round, each job is done within seconds of the lock going, and a line
// says while it cannot be. Before, the jobs stayed "cur" with no line until a restart.
// Under AddressSanitizer the pass's own ingest of 300 jobs can outlast the 30 s lock, and its
// jobs are then done once it ends: the bound is what a stall would exceed, not the ingest.
#if defined(__SANITIZE_ADDRESS__)
constexpr auto kSettleAfterRelease = std::chrono::seconds(100);
#else
constexpr auto kSettleAfterRelease = std::chrono::seconds(20);
#endif

TEST_F(QueueLiveness, JobsClaimedUnderAProducersQueueLockAreDoneOnceItGoes) {
  start();
  ASSERT_FALSE(HasFatalFailure());
  const Provisioned estate = provision_sqlite("Held", "GLK");
  ASSERT_FALSE(estate.uuid.empty());
  constexpr int kJobs = 300;
  constexpr int kRounds = 3;
  const auto count = [&](std::string_view where) {
    return std::stoi(Keyed(estate.queue()).scalar(fmt::format(R"(SELECT count(*) FROM "queuekit_jobs" WHERE {})", where)));
  };
  int rounds = 0;
  for (int tries = 0; rounds < kRounds && tries < 2 * kRounds; ++tries) {
    SCOPED_TRACE(fmt::format("try {}", tries));
    enqueue_round(estate.queue(), tries, kJobs);
    const std::string mine = fmt::format(R"("id" LIKE 'r{}-%')", tries);
    ASSERT_TRUE(wait_until([&] { return count(mine + R"( AND "status"<>'new')") > 0; }, 120s)) << proc_->stderr_text();
    Keyed holder(estate.queue(), 30000);
    holder.exec("BEGIN IMMEDIATE");
    const int held = count(mine + R"( AND "status"='cur')");
    const auto since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - since < 30s) {
      pump();
      std::this_thread::sleep_for(200ms);
    }
    const int still_held = count(mine + R"( AND "status"='cur')");
    holder.exec("COMMIT");
    const auto released = std::chrono::steady_clock::now();
    const bool done = wait_until([&] {
      pump();
      return count(mine + R"( AND "status"='done')") == kJobs;
    }, 120s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released);
    EXPECT_TRUE(done) << held << " held at the lock; " << states_of(estate.queue()) << "\n" << proc_->stderr_text();
    std::printf("[ measure  ] try %d: %d of %d jobs in flight under the lock (%d at its end); all done %lld ms after "
                "it went\n",
                tries, held, kJobs, still_held, static_cast<long long>(took.count()));
    if (held == 0 || still_held == 0) continue;  // the pass finished before the lock: nothing was in flight
    ++rounds;
    EXPECT_LT(took, kSettleAfterRelease) << still_held << " jobs in flight under the lock";
    EXPECT_EQ(count(mine + R"( AND "signal_status"='done')"), kJobs);
  }
  EXPECT_EQ(rounds, kRounds) << "too few rounds had jobs in flight under the lock";
  EXPECT_NE(proc_->stderr_text().find("could not be completed or given back"), std::string::npos) << proc_->stderr_text();
}

}  // namespace
}  // namespace host_test
