// The queue across processes: a drainer killed mid-batch, processes contending for one
// lease, and a producer that inserts with plain SQL into the keyed queue file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.hpp"
#include "platform/files.hpp"
#include "queue_test_support.hpp"

extern char** environ;

namespace queue_kit::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class Peer {
 public:
  explicit Peer(std::vector<std::string> args) {
    args.insert(args.begin(), QUEUEKIT_PEER);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, QUEUEKIT_PEER, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  // The exit code, or none when it has not ended within `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::optional<std::string> wait_for_file(const fs::path& p, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (auto r = platform::read_file(p)) return *r;
    std::this_thread::sleep_for(5ms);
  }
  return std::nullopt;
}

TEST(QueueProcesses, DrainerKilledMidBatchIsTakenOverAfterTheTtl) {
  QueueStore store(Backend::KeyedSqlite);
  auto q = store.queue();
  std::vector<QueuedJob> jobs;
  for (int i = 0; i < 5; ++i) jobs.push_back(job("e" + std::to_string(i), "encode", i));
  jobs.push_back(job("i0", "import", 0));
  ASSERT_TRUE(q->enqueue_batch(jobs));

  const double ttl = 0.5;
  const fs::path marker = store.dir.path() / "claimed";
  Peer child({"claim-and-hang", store.path, store.dir.path().string(), std::to_string(ttl), marker.string()});
  ASSERT_TRUE(child.started());
  auto claimed = wait_for_file(marker);
  ASSERT_TRUE(claimed) << "the child never claimed";
  const std::string child_session = claimed->substr(0, claimed->find('\n'));
  EXPECT_EQ(claimed->substr(claimed->find('\n') + 1), "5");
  child.kill_hard();

  // The dead child's record holds until it is more than the TTL old (times given, no sleeping).
  auto lease = DrainLease::with_ttl(store.dir.path(), "encode", "parent", ttl);
  auto record = lease.read();
  ASSERT_TRUE(record);
  EXPECT_NE(record->owner, "parent");
  EXPECT_FALSE(lease.acquire(record->timestamp + ttl));
  ASSERT_TRUE(lease.acquire(record->timestamp + ttl + 0.001));

  EXPECT_EQ(*q->reclaim_in_flight_for_stream("encode"), 5u);
  EXPECT_EQ(store.text("i0", "status"), "new") << "the other stream was never claimed";
  auto again = q->claim_stream("encode");
  ASSERT_TRUE(again);
  EXPECT_EQ(ids_of(*again), (std::vector<std::string>{"e0", "e1", "e2", "e3", "e4"}));
  EXPECT_NE(again->front().session_id, child_session);
  // A late completion under the dead drainer's session cannot finish the new holder's job.
  EXPECT_FALSE(q->complete_in_session("e0", child_session, SignalStatus::Done));
  EXPECT_EQ(*q->complete_session(again->front().session_id, SignalStatus::Done), 5u);
}

TEST(QueueProcesses, TwoProcessesContendForOneLease) {
  platform::TempDir dir("lease");
  auto signal = [](const std::string& p) { platform::replace_file(p, "1").value(); };
  // Refreshes come every 20 ms; the TTL leaves room for a loaded machine's scheduling stalls.
  const std::string ttl = "1.0";

  // One holder refreshing: a second process never gets the lease while it runs.
  const std::string go = dir.file("go"), stop = dir.file("stop"), none = dir.file("never");
  signal(go);
  Peer holder({"contend", dir.path().string(), "holder", ttl, "30", go, stop, dir.file("holder")});
  ASSERT_TRUE(holder.started());
  DrainLease reader(dir.path(), "encode", "reader");
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!(reader.read() && reader.read()->owner == "holder") && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  Peer rival({"contend", dir.path().string(), "rival", ttl, "0.4", go, none, dir.file("rival")});
  ASSERT_TRUE(rival.started());
  EXPECT_EQ(rival.wait(), 0);
  signal(stop);
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(*wait_for_file(dir.file("rival")), "0 0") << "refused on every attempt";
  EXPECT_TRUE(wait_for_file(dir.file("holder"))->ends_with(" 1")) << "held to the end";

  // Two processes let go at the same moment on a fresh lease: from then on exactly one holds it.
  platform::TempDir fresh("lease");
  const std::string race_go = fresh.file("go");
  Peer a({"contend", fresh.path().string(), "racer-a", ttl, "0.4", race_go, none, fresh.file("a")});
  Peer b({"contend", fresh.path().string(), "racer-b", ttl, "0.4", race_go, none, fresh.file("b")});
  ASSERT_TRUE(wait_for_file(fresh.file("a.ready")) && wait_for_file(fresh.file("b.ready")));
  signal(race_go);
  EXPECT_EQ(a.wait(), 0);
  EXPECT_EQ(b.wait(), 0);
  const std::string ra = *wait_for_file(fresh.file("a"));
  const std::string rb = *wait_for_file(fresh.file("b"));
  const bool a_holds = ra.ends_with(" 1");
  const bool b_holds = rb.ends_with(" 1");
  EXPECT_NE(a_holds, b_holds) << ra << " / " << rb;
  auto owner = DrainLease(fresh.path(), "encode", "reader").read();
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->owner, a_holds ? "racer-a" : "racer-b");
}

// A pthread barrier for `count` processes, in a file that all of them map.
class SharedBarrier {
 public:
  SharedBarrier(const std::string& path, unsigned count) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::ftruncate(fd, sizeof(pthread_barrier_t)) != 0) return;
    void* mem = ::mmap(nullptr, sizeof(pthread_barrier_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (mem == MAP_FAILED) return;
    barrier_ = static_cast<pthread_barrier_t*>(mem);
    pthread_barrierattr_t attr;
    pthread_barrierattr_init(&attr);
    pthread_barrierattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_barrier_init(barrier_, &attr, count);
    pthread_barrierattr_destroy(&attr);
  }
  ~SharedBarrier() {
    if (!barrier_) return;
    pthread_barrier_destroy(barrier_);
    ::munmap(barrier_, sizeof(pthread_barrier_t));
  }
  bool ok() const { return barrier_ != nullptr; }

 private:
  pthread_barrier_t* barrier_ = nullptr;
};

// Rounds per race (with and without hard links); QUEUEKIT_LEASE_RACE_ROUNDS raises it for a
// long run by hand.
int race_rounds() {
  if (auto v = platform::env_get("QUEUEKIT_LEASE_RACE_ROUNDS"); v && std::atoi(v->c_str()) > 0) {
    return std::atoi(v->c_str());
  }
  return 500;
}

TEST(QueueProcesses, RacingDrainersNeverBothHoldTheLease) {
  // Eight processes meet at a barrier before every round and then try for that round's lease
  // at once. The lease they find cycles through every state a taker must handle: none, a dead
  // owner's stale record, and files that read as no lease. Once as usual, once with every hard
  // link failing as on a file system that has none.
  constexpr int kRacers = 8;
  const int rounds = race_rounds();
  const char* const found[] = {nullptr,           "dead-drainer\n1",  "dead-drainer",     "dead-drainer\n",
                               "dead-drainer\n1x", "dead-drainer\nnan", "dead\xff\n1700000000"};
  constexpr int kKinds = sizeof(found) / sizeof(found[0]);
  for (const bool hard_links : {true, false}) {
    SCOPED_TRACE(hard_links ? "with hard links" : "without hard links");
    platform::TempDir dir("lease");
    const fs::path leases = dir.path() / "leases";
    fs::create_directory(leases);
    for (int r = 0; r < rounds; ++r) {
      if (const char* text = found[r % kKinds]) {
        const DrainLease lease(leases, "round-" + std::to_string(r), "setup");
        ASSERT_TRUE(platform::write_fresh_file(lease.path(), text));  // unflushed: a thousand fsyncs cost seconds
      }
    }
    SharedBarrier barrier(dir.file("barrier"), kRacers);
    ASSERT_TRUE(barrier.ok());
    std::vector<std::unique_ptr<Peer>> racers;
    for (int i = 0; i < kRacers; ++i) {
      std::vector<std::string> args{"race",          leases.string(), "racer-" + std::to_string(i),
                                    std::to_string(rounds), dir.file("barrier"), dir.file("r" + std::to_string(i))};
      if (!hard_links) args.push_back("no-link");
      racers.push_back(std::make_unique<Peer>(args));
      ASSERT_TRUE(racers.back()->started());
    }
    std::vector<std::string> results;
    for (int i = 0; i < kRacers; ++i) {
      ASSERT_EQ(racers[i]->wait(300s), 0) << "racer " << i;
      auto report = wait_for_file(dir.file("r" + std::to_string(i)), 1s);
      ASSERT_TRUE(report);
      ASSERT_EQ(report->size(), static_cast<std::size_t>(rounds));
      results.push_back(*report);
    }

    int doubled = 0, unheld = 0;
    std::string first_doubled;
    for (int r = 0; r < rounds; ++r) {
      std::vector<int> holders;
      for (int i = 0; i < kRacers; ++i) {
        if (results[i][r] == '1') holders.push_back(i);
      }
      if (holders.size() > 1 && doubled++ == 0) {
        first_doubled = "round " + std::to_string(r) + " (" + std::to_string(holders.size()) + " holders)";
      }
      if (holders.empty()) ++unheld;
      if (holders.size() != 1) continue;
      auto record = DrainLease(leases, "round-" + std::to_string(r), "reader").read();
      ASSERT_TRUE(record) << "round " << r;
      EXPECT_EQ(record->owner, "racer-" + std::to_string(holders.front())) << "round " << r << ": names the holder";
    }
    EXPECT_EQ(doubled, 0) << "more than one holder in " << doubled << " of " << rounds << " rounds, first "
                          << first_doubled;
    // Every round has a taker; only a machine too loaded to let one finish can leave a lease untaken.
    EXPECT_LE(unheld, rounds / 100) << unheld << " of " << rounds << " rounds without a holder";
  }
}

TEST(QueueProcesses, ProducerInsertsWithPlainSql) {
  struct Case {
    const char* name;
    bool keyed;
    bool with_priority;
  };
  const Case cases[] = {{"keyed file, priority given", true, true},
                        {"keyed file, priority left out", true, false},
                        {"plain file, priority left out", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform::TempDir dir("queuekit");
    if (c.keyed) {
      ASSERT_TRUE(odi::load_or_create_install_key(dir.path()));
    }
    const std::string path = dir.file("0b6f.queue.sqlite");
    auto storage = odi::SqliteStorage::make(sqlite_config(path));
    ASSERT_TRUE(storage);
    ASSERT_TRUE(QueueBackend::ensure_schema(**storage));
    QueueBackend q(*storage);
    // The queue's own connection is open and has taken a job when the producer writes.
    ASSERT_TRUE(q.enqueue(job("own", "import")));
    ASSERT_TRUE(q.claim_stream("import"));

    Peer producer({"produce", path, "encode", "3", c.with_priority ? "1" : "0"});
    ASSERT_TRUE(producer.started());
    ASSERT_EQ(producer.wait(), 0);
    EXPECT_EQ(*q.pending_count_for_stream("encode"), 3u);
    auto batch = q.claim_stream("encode");
    ASSERT_TRUE(batch) << batch.error().debug();
    EXPECT_EQ(ids_of(*batch), (std::vector<std::string>{"producer-2", "producer-1", "producer-0"}))
        << "clock order, not insertion order";
    for (const auto& cj : *batch) {
      EXPECT_EQ(cj.job.priority, 50);
      EXPECT_EQ(cj.job.logical_count, -1);
      EXPECT_EQ(cj.job.node_id, 7);
      EXPECT_TRUE(cj.job.extensions.empty());
    }
    const std::string expected = "{\"text\":\"job 2\"}";
    EXPECT_EQ(std::string(batch->front().job.payload.begin(), batch->front().job.payload.end()), expected);
    EXPECT_EQ(*q.complete_session(batch->front().session_id, SignalStatus::Done), 3u);
  }
}

}  // namespace
}  // namespace queue_kit::testing

namespace queue_kit::testing {
namespace {

struct Outcome {
  std::string status, signal, artifacts;
};

Outcome outcome_of(const QueueStore& store, const std::string& id) {
  return {store.text(id, "status"), store.text(id, "signal_status"), store.text(id, "artifacts")};
}

// Rows that a producer writes with plain SQL and the queue cannot hand over: each ends
// "blocked" in the claim that takes it, alone in a pass or beside a good job, and the counts
// and waits agree with the table at every step.
TEST(QueueProcesses, RowsAProducerBindsWronglyEndBlocked) {
  for (const char* binding : {"text-payload", "text-time", "text-priority"}) {
    for (const bool beside_good : {false, true}) {
      SCOPED_TRACE(std::string(binding) + (beside_good ? ", beside a good job" : ", alone"));
      QueueStore store(Backend::KeyedSqlite);
      auto q = store.queue();
      std::vector<std::string> args{"insert", store.path, "encode"};
      if (beside_good) args.push_back("good=blob");
      args.push_back(std::string("bad=") + binding);
      Peer producer(args);
      ASSERT_TRUE(producer.started());
      ASSERT_EQ(producer.wait(), 0);
      EXPECT_EQ(*q->pending_count(), beside_good ? 2u : 1u) << "a new row counts whether or not it decodes";

      auto batch = q->claim_stream("encode");
      ASSERT_TRUE(batch) << batch.error().debug();
      EXPECT_EQ(ids_of(*batch), beside_good ? std::vector<std::string>{"good"} : std::vector<std::string>{});
      const Outcome bad = outcome_of(store, "bad");
      EXPECT_EQ(bad.status, "done") << "never left in flight";
      EXPECT_EQ(bad.signal, "blocked");
      EXPECT_EQ(bad.artifacts, "[]");
      EXPECT_FALSE(store.is_null("bad", "session_id")) << "completed under the claim's session";
      EXPECT_EQ(*q->pending_count(), 0u);
      ASSERT_TRUE(q->in_flight());
      EXPECT_EQ(ids_of(*q->in_flight()), beside_good ? std::vector<std::string>{"good"} : std::vector<std::string>{});

      if (beside_good) {
        auto busy = q->wait_until_drained(1ms, 0ms);
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error(), QueueError(QueueError::DrainTimeout{0, 1}));
        EXPECT_EQ(*q->complete_session(batch->front().session_id, SignalStatus::Done), 1u)
            << "the session's completion finishes only the job that was read";
        EXPECT_EQ(outcome_of(store, "bad").signal, "blocked");
        EXPECT_EQ(outcome_of(store, "good").signal, "done");
      }
      EXPECT_TRUE(q->wait_until_drained(1ms, 0ms)) << "drained only once every row is done";
      EXPECT_EQ(*q->reclaim_in_flight_for_stream("encode"), 0u);
      EXPECT_TRUE(q->claim_stream("encode")->empty());
    }
  }
}

// A payload over the bound is completed "blocked" by the claim with one line on standard
// error; one exactly at the bound is handed over.
TEST(QueueProcesses, OversizedPayloadFromAProducerEndsBlocked) {
  QueueStore store(Backend::KeyedSqlite);
  auto q = store.queue();
  Peer producer({"insert", store.path, "encode", "big=oversized", "edge=at-limit", "small=blob"});
  ASSERT_TRUE(producer.started());
  ASSERT_EQ(producer.wait(30s), 0);

  ::testing::internal::CaptureStderr();
  auto batch = q->claim_stream("encode");
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(batch) << batch.error().debug();
  EXPECT_EQ(ids_of(*batch), (std::vector<std::string>{"edge", "small"}));
  EXPECT_EQ(batch->front().job.payload.size(), kMaxPayloadBytes);
  const Outcome big = outcome_of(store, "big");
  EXPECT_EQ(big.status, "done");
  EXPECT_EQ(big.signal, "blocked");
  EXPECT_EQ(err,
            "QueueKit: job \"big\" of stream \"encode\": payload of 33554433 bytes is over the limit of 33554432 "
            "bytes; completed \"blocked\" unread\n");
  EXPECT_EQ(ids_of(*q->in_flight()), (std::vector<std::string>{"edge", "small"}));
}

}  // namespace
}  // namespace queue_kit::testing
