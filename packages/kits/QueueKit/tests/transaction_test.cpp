// Claims and give-backs on a SQLite file as other connections see them: a claim is one
// transaction, so a reader never sees it half made and jobs go out in job order, also while
// another connection keeps taking the write lock; and the queue's stop flag ends every call that
// runs several transactions between two of them.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "queue_test_support.hpp"

namespace queue_kit::testing {
namespace {

using namespace std::chrono_literals;
using odi::Value;

// A further connection to the store's file with its own busy timeout.
odi::StorageBackendPtr connection(const QueueStore& store, double busy_timeout_secs) {
  auto c = sqlite_config(store.path);
  c.backend = odi::SqliteBackendKind{store.path, busy_timeout_secs};
  auto r = odi::SqliteStorage::make(c);
  if (!r) {
    ADD_FAILURE() << r.error().message();
    return nullptr;
  }
  return *r;
}

// Another connection that holds the queue's write lock for `hold` at a time, as a producer's
// transaction does: once now, or again and again until it is dropped.
class LockHolder {
 public:
  LockHolder(odi::StorageBackendPtr conn, std::chrono::milliseconds hold, std::chrono::milliseconds gap, bool repeat)
      : conn_(std::move(conn)), thread_([this, hold, gap, repeat] {
          do {
            (void)conn_->with_transaction([&](odi::StorageView&) -> odi::Status {
              held_ = true;
              for (const auto end = std::chrono::steady_clock::now() + hold;
                   !done_ && std::chrono::steady_clock::now() < end;) {
                std::this_thread::sleep_for(1ms);
              }
              held_ = false;
              return {};
            });
            std::this_thread::sleep_for(gap);
          } while (repeat && !done_);
        }) {}
  ~LockHolder() {
    done_ = true;
    thread_.join();
  }
  // Waits (with a generous bound) until the lock is held.
  bool wait_held() const {
    for (const auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
      if (held_) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

 private:
  odi::StorageBackendPtr conn_;
  std::atomic<bool> held_{false};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

QueuedJob sized(std::string id, std::int64_t physical, std::size_t bytes) {
  QueuedJob j = job(std::move(id), "encode", physical);
  j.payload.assign(bytes, 'x');
  return j;
}

// Each round queues, in one transaction, small jobs between jobs just over 1 MiB (job order
// s0 L1 s2 L3 s4 L5 s6) and is taken by a drainer that claims again and again over a connection
// whose busy timeout is short, while another connection keeps taking the write lock. A reader on
// a connection of its own lists every job's status in one statement, over and over: the jobs of
// a round are either all new or none is. The drainer gets the jobs in job order, each once.
// Before, a claim took the small jobs in one transaction and each large one in its own: the
// reader saw rounds with small jobs claimed and large ones still new, and a large job whose own
// transaction met the lock was handed out after the small ones behind it.
TEST(QueueSqliteClaims, AReaderNeverSeesAClaimHalfMadeAndJobsGoOutInJobOrder) {
  QueueStore store(Backend::KeyedSqlite);
  auto producer = store.queue();
  QueueBackend drainer(connection(store, 0.02));
  auto reader = connection(store, 5.0);
  ASSERT_TRUE(reader);
  constexpr int kRounds = 10;
  constexpr int kPerRound = 7;
  constexpr std::size_t kLarge = (1 << 20) + 100 * 1024;  // 1.1 MiB

  std::vector<std::string> order;  // every job, in job order
  std::mutex handed_mu;
  std::vector<std::string> handed;
  std::atomic<bool> stop{false};
  std::atomic<int> polls{0};
  std::atomic<int> half_made{0};
  std::string first_half_made;
  std::thread claimer([&] {
    while (!stop) {
      auto batch = drainer.claim_stream_unread("encode");
      if (!batch) continue;  // the lock is held: tried again, as a drain does after its pause
      std::lock_guard l(handed_mu);
      for (const auto& c : *batch) handed.push_back(c.job.id);
    }
  });
  std::thread watcher([&] {
    while (!stop) {
      auto rows = reader->row_store()->query_projected(kJobsTable, {"id", "status"}, odi::QueryOptions{});
      if (!rows) {
        ADD_FAILURE() << rows.error().message();
        return;
      }
      std::map<std::string, std::pair<int, int>> rounds;  // round -> (new, taken)
      for (const auto& row : *rows) {
        const std::string id = *row.at("id").as_text();
        auto& [fresh, taken] = rounds[id.substr(0, id.find('-'))];
        (*row.at("status").as_text() == "new" ? fresh : taken) += 1;
      }
      for (const auto& [round, counts] : rounds) {
        if (counts.first > 0 && counts.second > 0 && half_made++ == 0) {
          first_half_made = round + ": " + std::to_string(counts.second) + " taken, " +
                            std::to_string(counts.first) + " new";
        }
      }
      ++polls;
    }
  });
  {
    LockHolder producer_lock(connection(store, 5.0), 40ms, 15ms, true);
    for (int r = 0; r < kRounds; ++r) {
      std::vector<QueuedJob> round;
      for (int k = 0; k < kPerRound; ++k) {
        const std::string id = "r" + std::to_string(r) + "-" + (k % 2 ? "L" : "s") + std::to_string(k);
        round.push_back(sized(id, r * kPerRound + k, k % 2 ? kLarge : 16));
        order.push_back(id);
      }
      // Under load the producer can wait out its busy timeout behind the lock holder and the
      // drainer: it tries again, as a producer does. A failure ends the rounds, never the test
      // process with its threads still running.
      auto queued = producer->enqueue_batch(round);
      for (const auto end = std::chrono::steady_clock::now() + 60s; !queued && std::chrono::steady_clock::now() < end;) {
        std::this_thread::sleep_for(5ms);
        queued = producer->enqueue_batch(round);
      }
      if (!queued) {
        ADD_FAILURE() << "round " << r << " not queued: " << queued.error().debug();
        break;
      }
      const int polls_before = polls;
      for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        {
          std::lock_guard l(handed_mu);
          if (handed.size() >= order.size() && polls > polls_before) break;
        }
        std::this_thread::sleep_for(1ms);
      }
    }
  }
  stop = true;
  claimer.join();
  watcher.join();
  RecordProperty("listings", polls.load());
  EXPECT_EQ(half_made, 0) << "first seen: " << first_half_made << " (" << polls << " listings)";
  EXPECT_EQ(handed, order) << "every job once, in job order";
}

// The calls that run several transactions, each with the queue's stop flag set. A claim or a
// give-back goes in parts only when its one transaction failed for want of memory (SQLite's heap
// held to a few MiB over what it uses, below what rewriting an 8 MiB row needs): with the flag set
// it ends there, nothing taken or given back. The others end after their first transaction or
// read. Each names the stop.
TEST(QueueStop, EveryLoopOfSeveralTransactionsEndsBetweenTwo) {
  struct Case {
    const char* name;
    bool claimed_first;  // the jobs are claimed before the call
    bool memory_short;
    std::function<QueueStatus(QueueBackend&, const std::string& session)> call;
    std::vector<std::string> cur_after;  // the jobs left "cur"; all others as they were
  };
  const std::vector<std::string> all{"big", "s1", "s2"};
  const std::vector<Case> cases{
      {"claim in parts", false, true,
       [](QueueBackend& q, const std::string&) -> QueueStatus {
         auto r = q.claim_stream_unread("encode");
         if (!r) return std::unexpected(r.error());
         return {};
       },
       {}},
      {"release_session in parts", true, true,
       [](QueueBackend& q, const std::string& session) -> QueueStatus {
         auto r = q.release_session(session);
         if (!r) return std::unexpected(r.error());
         return {};
       },
       all},
      {"reclaim_in_flight_for_stream in parts", true, true,
       [](QueueBackend& q, const std::string&) -> QueueStatus {
         auto r = q.reclaim_in_flight_for_stream("encode");
         if (!r) return std::unexpected(r.error());
         return {};
       },
       all},
      {"complete_many", true, false,
       [](QueueBackend& q, const std::string&) -> QueueStatus {
         const std::vector<std::pair<std::string, SignalStatus>> items{
             {"s1", SignalStatus::Done}, {"s2", SignalStatus::Done}, {"big", SignalStatus::Done}};
         auto r = q.complete_many(items);
         if (!r) return std::unexpected(r.error());
         return {};
       },
       {"s2", "big"}},
      {"read_payloads", true, false,
       [](QueueBackend& q, const std::string& session) -> QueueStatus {
         const std::vector<std::string> ids{"s1", "s2", "big"};
         auto r = q.read_payloads(session, ids);
         if (!r) return std::unexpected(r.error());
         return {};
       },
       all},
      {"dispatch_claims", false, false,
       [](QueueBackend& q, const std::string&) -> QueueStatus {
         return q.dispatch_claims([](const QueuedJob&, const std::string&) -> QueueStatus { return {}; });
       },
       all},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QueueStore store(Backend::KeyedSqlite);
    auto q = store.queue();
    ASSERT_TRUE(q->enqueue(sized("big", 0, 8 << 20)));
    for (const char* id : {"s1", "s2"}) ASSERT_TRUE(q->enqueue(sized(id, 1, 16)));
    std::string session;
    if (c.claimed_first) {
      auto claimed = q->claim_stream_unread("encode");
      ASSERT_TRUE(claimed) << claimed.error().debug();
      ASSERT_EQ(claimed->size(), 3u);
      session = claimed->front().session_id;
    }
    auto flag = std::make_shared<std::atomic<bool>>(true);
    q->set_stop(flag);
    EXPECT_TRUE(q->stopping());
    if (c.memory_short) {
      sqlite3_soft_heap_limit64(0);  // a hard limit also sets the soft one, which stays
      sqlite3_hard_heap_limit64(sqlite3_memory_used() + (4 << 20));
    }
    auto r = c.call(*q, session);
    sqlite3_hard_heap_limit64(0);
    sqlite3_soft_heap_limit64(0);
    ASSERT_FALSE(r) << "the stop went unseen";
    EXPECT_EQ(r.error(), QueueError(QueueError::BackendUnavailable{std::string(kQueueStopping)}));
    for (const auto& id : all) {
      const bool cur = std::find(c.cur_after.begin(), c.cur_after.end(), id) != c.cur_after.end();
      // Claimed before: what is not left "cur" was completed; else it is still new.
      EXPECT_EQ(store.text(id, "status"), cur ? "cur" : (c.claimed_first ? "done" : "new")) << id;
    }
    flag->store(false);
    EXPECT_FALSE(q->stopping()) << "the flag is read where it lives";
  }
}

// A claim or give-back facing a write lock that another connection holds for many busy timeouts,
// with the stop flag set, ends within about one busy timeout and changes nothing, however many
// large jobs it covers: no job costs a busy timeout of its own.
TEST(QueueStop, ACallFacingAHeldLockEndsWithinAboutOneBusyTimeout) {
  using Call = std::function<bool(QueueBackend&, const std::string& session)>;
  const std::vector<std::pair<const char*, Call>> calls{
      {"claim", [](QueueBackend& q, const std::string&) { return q.claim_stream_unread("encode").has_value(); }},
      {"release_session",
       [](QueueBackend& q, const std::string& session) { return q.release_session(session).has_value(); }},
      {"reclaim_in_flight_for_stream",
       [](QueueBackend& q, const std::string&) { return q.reclaim_in_flight_for_stream("encode").has_value(); }},
  };
  constexpr double kBusy = 0.2;
  constexpr int kLargeJobs = 12;
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    QueueStore store(Backend::KeyedSqlite);
    QueueBackend q(connection(store, kBusy));
    auto flag = std::make_shared<std::atomic<bool>>(false);
    q.set_stop(flag);
    std::vector<QueuedJob> jobs;
    for (int k = 0; k < kLargeJobs; ++k) jobs.push_back(sized("L" + std::to_string(k), 2 * k, (1 << 20) + 1));
    for (int k = 0; k < kLargeJobs; ++k) jobs.push_back(sized("s" + std::to_string(k), 2 * k + 1, 16));
    ASSERT_TRUE(q.enqueue_batch(jobs));
    std::string session;
    const bool claim = std::string_view(name) == "claim";
    if (!claim) {
      auto claimed = q.claim_stream_unread("encode");
      ASSERT_TRUE(claimed) << claimed.error().debug();
      session = claimed->front().session_id;
    }
    const std::string before = claim ? "new" : "cur";
    LockHolder producer_lock(connection(store, 5.0), 60 * 1000ms, 0ms, false);
    ASSERT_TRUE(producer_lock.wait_held());
    flag->store(true);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(call(q, session));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, kBusy * kLargeJobs / 2) << "one busy timeout per job or more";
    for (const auto& j : jobs) EXPECT_EQ(store.text(j.id, "status"), before) << j.id;
  }
}

}  // namespace
}  // namespace queue_kit::testing
