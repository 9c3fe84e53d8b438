// Destroys asked while a producer holds the queue's write lock, through a real `tolv-mgr serve`:
// the producer is this test process, holding the lock with `BEGIN IMMEDIATE` on a keyed connection
// to the estate's queue as another program would. A refused destroy leaves no job in flight for
// good, and a destroy answers within seconds whatever the producer holds.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <future>
#include <regex>

#include "estates_harness.hpp"
#include "serve_harness.hpp"

namespace host_test {
namespace destroy_beside_producer {

class DestroyBesideProducer : public EstatesServe {
 protected:
  // Reads standard error as the test waits: a full pipe would stop the drains' lines, and them.
  void pump() { (void)proc_->wait_for_stderr("\x01", 50ms); }
  void pump_for(std::chrono::milliseconds span) {
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) pump();
  }
  int count(const Provisioned& p, std::string_view where) {
    return std::stoi(Keyed(p.queue()).scalar(fmt::format(R"(SELECT count(*) FROM "queuekit_jobs" WHERE {})", where)));
  }
  std::string states_of(const Provisioned& p) {
    return fmt::format("{}", fmt::join(Keyed(p.queue()).rows(R"(SELECT "status", "signal_status", count(*) FROM "queuekit_jobs" GROUP BY 1, 2)"), ", "));
  }
  // The completions owed, as the lines that tell of jobs left in flight give them, from `from` on.
  std::vector<int> owed_told(std::size_t from) const {
    static const std::regex owed(R"(jobs left in flight by a pass \((\d+) owed a completion\))");
    std::vector<int> out;
    const std::string rest = proc_->stderr_text().substr(std::min(from, proc_->stderr_text().size()));
    for (std::sregex_iterator m(rest.begin(), rest.end(), owed), end; m != end; ++m) out.push_back(std::stoi((*m)[1]));
    return out;
  }
  // Sends a destroy of `p` on a thread of its own, so that the test goes on reading standard error
  // (and holding the lock) while it waits: the reply, and how long it took.
  std::future<std::pair<RawReply, std::chrono::milliseconds>> destroy_async(const Provisioned& p, std::string_view name) {
    const std::string request =
        control_post("/api/control/estate/destroy", fmt::format(R"({{"estateUUID":"{}","confirmName":"{}"}})", p.uuid, name));
    return std::async(std::launch::async, [port = port_, request] {
      const auto sent = std::chrono::steady_clock::now();
      RawReply r = http_exchange(port, request);
      return std::pair{std::move(r), std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent)};
    });
  }
  template <class T>
  T wait_pumping(std::future<T>& f) {
    while (f.wait_for(0ms) != std::future_status::ready) pump();
    return f.get();
  }
};

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the pass's own ingest of the jobs it holds may outlast the lock, and a
// drain asked to stop finishes the stage it is in several times slower: the bounds are then what
// a stall would exceed (the lock is held 120 s), not the ingest.
constexpr auto kDoneAfterRelease = std::chrono::seconds(100);
constexpr auto kDestroyAnswers = std::chrono::seconds(60);
#else
constexpr auto kDoneAfterRelease = std::chrono::seconds(10);
constexpr auto kDestroyAnswers = std::chrono::seconds(15);
#endif

// A pass owes the completions of the jobs it ingested while a producer holds the queue's write
// lock; a destroy asked meanwhile is refused (400, nothing changed), and the lock then goes:
// every job is done within 10 s of the release. Before, the destroy stopped the drains and
// started them again: the old drain's owed completions went with it, the new drain's one reclaim
// of jobs in flight failed on the lock and was never tried again, and every job stayed "cur",
// all its chunks stored, with no later line.
TEST_F(DestroyBesideProducer, JobsOwedACompletionAtARefusedDestroyAreDoneOnceTheLockGoes) {
  const Provisioned estate = provision_sqlite("Owing", "GLK");
  ASSERT_FALSE(estate.uuid.empty());
  constexpr int kJobs = 300;
  bool owing = false;
  // The lock must come while the pass has its jobs in hand: a pass that ended before it owes
  // nothing, and the round is tried again with new jobs.
  for (int tries = 0; tries < 4 && !owing; ++tries) {
    SCOPED_TRACE(fmt::format("try {}", tries));
    enqueue_round(estate.queue(), tries, kJobs);
    const std::string mine = fmt::format(R"("id" LIKE 'r{}-%')", tries);
    ASSERT_TRUE(wait_until([&] {
      pump();
      return count(estate, mine + R"( AND "status"<>'new')") > 0;
    })) << proc_->stderr_text();
    const std::size_t told_before = proc_->stderr_text().size();
    Keyed holder(estate.queue(), 30000);
    holder.exec("BEGIN IMMEDIATE");
    const bool told = wait_until([&] {
      pump();
      return !owed_told(told_before).empty() || count(estate, mine + R"( AND "status"='cur')") == 0;
    }, 60s);
    const std::vector<int> owed = owed_told(told_before);
    if (!told || owed.empty() || owed.front() == 0) {
      holder.exec("COMMIT");
      ASSERT_TRUE(wait_until([&] {
        pump();
        return count(estate, R"("status"<>'done')") == 0;
      })) << states_of(estate) << "\n" << proc_->stderr_text();
      continue;
    }
    owing = true;
    const int in_flight = count(estate, mine + R"( AND "status"='cur')");
    auto asked = destroy_async(estate, "Owing");
    const auto [refused, refused_after] = wait_pumping(asked);
    EXPECT_EQ(refused.status, 400) << refused.body;
    EXPECT_NE(refused.body.find("write lock"), std::string::npos) << refused.body;
    // The drains started again after the refusal meet the lock too before it goes (a start that
    // fails on it is tried again after a pause of up to 5 s).
    pump_for(15s);
    holder.exec("COMMIT");
    const auto released = std::chrono::steady_clock::now();
    const bool done = wait_until([&] {
      pump();
      return count(estate, R"("status"<>'done')") == 0;
    }, 120s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - released);
    const std::string states = states_of(estate);
    std::printf("[ measure  ] %d owed a completion, %d jobs in flight at the destroy, refused with %d after %lld ms; %s "
                "%lld ms after the release (%s)\n",
                owed.front(), in_flight, refused.status, static_cast<long long>(refused_after.count()),
                done ? "all done" : "not all done", static_cast<long long>(took.count()), states.c_str());
    EXPECT_TRUE(done) << "jobs left 120 s after the release: " << states << "\n" << proc_->stderr_text();
    EXPECT_LT(took, kDoneAfterRelease) << states;
    EXPECT_EQ(count(estate, mine + R"( AND "signal_status"='done')"), kJobs) << states;
    EXPECT_TRUE(listed(estate.uuid)) << "the refused destroy removed the estate";
  }
  EXPECT_TRUE(owing) << "no try had a pass owing completions under the lock\n" << proc_->stderr_text();
}

// 200 jobs of 1.1 MiB queued, a producer holding the queue's write lock for 120 s, a destroy
// asked 20 s into it: the destroy answers within 15 s, with 200 (the estate gone) or with the
// write-lock refusal (400, the estate kept). Before, the destroy waited for a drain that sat in
// SQLite's busy handler inside its claim of large jobs, one transaction per job with no check
// for a stop, and answered only after the release (86.7 s and more, without a line).
TEST_F(DestroyBesideProducer, ADestroyAnswersWithinSecondsWhileAProducerHoldsTheQueue) {
  const Provisioned estate = provision_sqlite("Holding", "GLK");
  ASSERT_FALSE(estate.uuid.empty());
  constexpr int kJobs = 200;
  constexpr std::size_t kJobBytes = 1'100u << 10;
  {
    Keyed queue(estate.queue());
    queue.exec("BEGIN");
    for (int i = 0; i < kJobs; ++i) {
      const std::string source = fmt::format("doc-{}", i);
      const std::string text = zipf_text(kJobBytes - job_payload(source, "").size(), static_cast<unsigned>(i));
      queue.enqueue(fmt::format("big{}", i), job_payload(source, text), "encode", i);
    }
    queue.exec("COMMIT");
  }
  Keyed holder(estate.queue(), 30000);
  holder.exec("BEGIN IMMEDIATE");
  const auto held = std::chrono::steady_clock::now();
  pump_for(20s);
  const int in_flight = count(estate, R"("status"='cur')");
  auto asked = destroy_async(estate, "Holding");
  // The lock is held for its whole 120 s whenever the destroy answers.
  while (std::chrono::steady_clock::now() - held < 120s) pump();
  holder.exec("COMMIT");
  const auto [reply, answered_after] = wait_pumping(asked);
  std::printf("[ measure  ] %d of %d jobs in flight at the destroy; it answered %d after %lld ms (%s)\n", in_flight,
              kJobs, reply.status, static_cast<long long>(answered_after.count()), reply.body.c_str());
  EXPECT_LT(answered_after, kDestroyAnswers) << reply.status << " " << reply.body << "\n" << proc_->stderr_text();
  if (reply.status == 200) {
    EXPECT_FALSE(listed(estate.uuid)) << reply.body;
  } else {
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_NE(reply.body.find("write lock"), std::string::npos) << reply.body;
    EXPECT_TRUE(listed(estate.uuid)) << "a refused destroy removed the estate";
  }
  EXPECT_FALSE(proc_->wait_exit(0ms)) << "the process ended: " << proc_->stderr_text();
}

}  // namespace destroy_beside_producer
}  // namespace host_test
