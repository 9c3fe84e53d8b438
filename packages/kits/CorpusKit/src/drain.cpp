// The ingest queue mount and the two drain threads with their batch passes.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <sys/resource.h>

#include <fmt/format.h>

#include "CorpusKit/corpus.hpp"
#include "DovizidirizOdi/error.hpp"
#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdi/sibling.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "QueueKit/lease.hpp"
#include "QueueKit/metrics.hpp"
#include "QueueKit/queue.hpp"
#include "ingest_payload.hpp"
#include "platform/clock.hpp"
#include "platform/memory.hpp"
#include "platform/thread.hpp"
#include "corpus_internal.hpp"

namespace corpus_kit {

using queue_kit::QueueBackend;
using queue_kit::QueueMetrics;
using queue_kit::SignalStatus;
namespace fs = std::filesystem;


namespace {

// One line on standard error; allocates nothing, so it never fails for want of memory.
void line(std::string_view text) noexcept {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
}

enum class Stream { Encode, Import };

void forget_attempts(const Corpus& estate, const std::string& id);

constexpr int kAttemptsPerJob = 8;

// What identifies an estate in the drains' lines: its database file's stem (the storage id), or
// for an estate without a file the corpus's address.
std::string estate_label(Corpus& corpus) {
  if (auto file = dovizidiriz_odi::database_file(*corpus.backend())) return file->stem().string();
  return fmt::format("in memory at {}", fmt::ptr(&corpus));
}

// The address-space limit of the process (RLIMIT_AS), as the lines under memory pressure name it.
std::string address_space_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_AS, &lim) != 0) return "unknown (RLIMIT_AS could not be read)";
  if (lim.rlim_cur == RLIM_INFINITY) return "none (RLIMIT_AS unlimited)";
  return fmt::format("{} MiB (RLIMIT_AS)", lim.rlim_cur >> 20);
}

// Jobs that ran out of memory, told once per streak and kind instead of once per job and
// attempt: under an address-space limit a backlog of small jobs gave thousands of lines a minute,
// which hid the ones that matter. The first job of each kind in a streak is named at once; when
// the streak ends (a pass without such a job, or the end of a pass run on its own) one line gives
// the counts of every kind, when there was more than that first job. A streak in which nothing
// was ingested while a job ran out of memory alone says so once, with the limit.
class PressureLog {
 public:
  enum Kind { Alone, Beside, Blocked, kKinds };

  PressureLog(std::string estate, std::string_view stream) : estate_(std::move(estate)), stream_(stream) {}

  // `first_line` makes the line that names the job, called only when it is told (the lines are
  // made while memory is short).
  void record(Kind kind, const queue_kit::ClaimedJob& c, const std::function<std::string()>& first_line) {
    in_pass_ = true;
    auto& k = kinds_[kind];
    ++k.events;
    ++events_;
    k.bytes += c.payload_bytes;
    k.largest = std::max(k.largest, c.payload_bytes);
    if (kind == Alone) smallest_alone_ = std::min(smallest_alone_, c.payload_bytes);
    try {
      if (k.jobs.size() < kNamed) {
        if (std::ranges::find(k.jobs, c.job.id) == k.jobs.end()) k.jobs.push_back(c.job.id);
      }
    } catch (const std::bad_alloc&) {
    }
    if (!k.told) {
      k.told = true;
      line(first_line());
    }
  }
  // The end of a pass: `ingested` jobs of it went in; `left_short`: a job of it that ran out of
  // memory is to be tried again (otherwise the streak is over).
  void pass_ended(std::size_t ingested, bool left_short = false) {
    if (!in_pass_ && events_ > 0) {
      end_streak();
      return;
    }
    in_pass_ = false;
    ingested_ += ingested;
    if (!too_tight_told_ && ingested_ == 0 && kinds_[Alone].events > 0) {
      too_tight_told_ = true;
      line(fmt::format("CorpusKit: estate {}, stream {}: memory is too tight to ingest anything: nothing went in "
                       "while the smallest job that ran out of memory when ingested alone asked for {} payload "
                       "bytes; the process's address-space limit: {} \u2014 draining goes on and tries again "
                       "after a pause",
                       estate_, stream_, smallest_alone_, address_space_limit()));
    }
    if (!left_short) end_streak();
  }
  void end_streak() {
    if (events_ > 1) {
      std::string parts;
      const auto add = [&](const std::string& part) { parts += (parts.empty() ? "" : "; ") + part; };
      const auto& alone = kinds_[Alone];
      const auto& beside = kinds_[Beside];
      const auto& blocked = kinds_[Blocked];
      if (alone.events > 0) {
        add(fmt::format("{} attempt(s) that ran out of memory when ingested alone, of {} ({} bytes tried, the largest "
                        "job {} bytes)",
                        alone.events, jobs_text(alone), alone.bytes, alone.largest));
      }
      if (beside.events > 0) {
        add(fmt::format("{} tries that ran out of memory beside other work of the process, no attempt used, of {} "
                        "({} bytes tried, the largest job {} bytes)",
                        beside.events, jobs_text(beside), beside.bytes, beside.largest));
      }
      if (blocked.events > 0) {
        add(fmt::format("{} completed \"blocked\" after failing all {} attempts ({} bytes)", jobs_text(blocked),
                        kAttemptsPerJob, blocked.bytes));
      }
      line(fmt::format("CorpusKit: estate {}, stream {}: memory was short: {}", estate_, stream_, parts));
    }
    *this = PressureLog(std::move(estate_), stream_);
  }

 private:
  static constexpr std::size_t kNamed = 5;
  struct Count {
    std::uint64_t events = 0;
    std::uint64_t bytes = 0;
    std::uint64_t largest = 0;
    std::vector<std::string> jobs;  // the first few, for the line
    bool told = false;
  };
  static std::string jobs_text(const Count& k) {
    std::string ids;
    for (const auto& id : k.jobs) ids += (ids.empty() ? "" : ", ") + dovizidiriz_odi::quote_text(id);
    if (k.jobs.size() == 1) return fmt::format("job {}", ids);
    return k.jobs.size() < kNamed ? fmt::format("jobs {}", ids) : fmt::format("jobs {} and more", ids);
  }
  std::string estate_;
  std::string_view stream_;
  Count kinds_[kKinds];
  std::uint64_t events_ = 0;
  std::uint64_t ingested_ = 0;
  std::uint64_t smallest_alone_ = UINT64_MAX;
  bool in_pass_ = false;
  bool too_tight_told_ = false;
};

// Completes claimed jobs under the pass's session, so a pass whose jobs were reclaimed by a
// new lease holder cannot complete them a second time.
struct Completer {
  Completer(queue_kit::JobQueue& queue, QueueBackend* backend, std::string session, const Corpus& estate,
            std::function<bool()> stopping, PressureLog& pressure)
      : queue(queue),
        backend(backend),
        session(std::move(session)),
        estate(estate),
        stopping(std::move(stopping)),
        pressure(pressure) {}

  queue_kit::JobQueue& queue;
  QueueBackend* backend;
  std::string session;
  const Corpus& estate;
  // True once the drain is asked to stop: a completion that failed then is not followed by
  // another that would wait out the busy timeout again.
  std::function<bool()> stopping;
  PressureLog& pressure;
  bool short_of_memory = false;  // a job left claimed after running out of memory
  // Completions that failed, for the drain thread to write; `lost` when one could not even be
  // kept (memory short): its job is then given back and ingested again.
  std::vector<OwedCompletion> owed;
  bool lost = false;
  std::size_t completed = 0;  // jobs completed by this pass
  std::size_t ingested = 0;   // of them, "done" after an ingest
  bool failing = false;       // a completion of this pass failed

  bool complete(const std::string& id, SignalStatus signal, bool was_ingested = false) {
    // Asked once the drain is stopping, so that the write below waits only briefly.
    const bool stopped = stopping && stopping();
    if (failing && stopped) {
      owe(id, signal);
      return false;
    }
    const bool ok = backend ? backend->complete_in_session(id, session, signal).has_value()
                            : queue.complete(id, signal, {}).has_value();
    if (ok) {
      forget_attempts(estate, id);
      ++completed;
      if (was_ingested) ++ingested;
    } else {
      failing = true;
      owe(id, signal);
    }
    return ok;
  }

  // One queue transaction for a group's jobs; one by one when that fails or completes nothing.
  // After one of those fails too, the rest are left to the drain thread at once: each try would
  // wait out the database's busy timeout again. So they are when the drain is asked to stop.
  void complete_all(const std::vector<const queue_kit::ClaimedJob*>& jobs, SignalStatus signal) {
    if (stopping) (void)stopping();  // as in complete
    if (backend) {
      std::vector<std::string> ids;
      ids.reserve(jobs.size());
      for (const auto* c : jobs) ids.push_back(c->job.id);
      auto n = backend->complete_many_in_session(session, ids, signal);
      if (n && *n > 0) {
        for (const auto& id : ids) forget_attempts(estate, id);
        completed += ids.size();
        if (signal == SignalStatus::Done) ingested += ids.size();
        return;
      }
      if (!n) failing = true;
    }
    bool gave_up = false;
    for (const auto* c : jobs) {
      if (gave_up) {
        owe(c->job.id, signal);
      } else {
        gave_up = !complete(c->job.id, signal, signal == SignalStatus::Done);
      }
    }
  }

 private:
  void owe(const std::string& id, SignalStatus signal) {
    try {
      owed.push_back(OwedCompletion{session, id, signal});
    } catch (const std::bad_alloc&) {
      lost = true;
    }
  }
};

// One ingest call, whose exception fails it like an error with the exception's text: an engine
// that throws on one job's text then costs its batch-mates nothing, as they are ingested one
// by one after it, and only that job uses up its attempts. Running out of memory is the
// caller's to handle: it ingests the jobs one by one instead (see ingest_entries).
Status guarded(const std::function<Status()>& call) {
  try {
    return call();
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::system_error& e) {
    // A thread that cannot start (no room for its stack) is memory running out too, not the job.
    if (platform::thread_start_failed(e)) throw std::bad_alloc();
    return store_error(fmt::format("ingest threw: {}", e.what()));
  } catch (const std::exception& e) {
    return store_error(fmt::format("ingest threw: {}", e.what()));
  } catch (...) {
    return store_error("ingest threw an unknown exception");
  }
}

// The payload bytes a pass hands the corpus at once. A claim takes every new job of its stream,
// and what the pipeline makes of a text (its chunks, tokens, postings and vectors) is several
// times the text: a backlog of large jobs ingested as one batch once took well over a gigabyte.
// So the claimed jobs go to the corpus in groups of about this much payload, each group's
// payloads read only when it starts and its jobs completed before the next one: 4 MiB keeps a
// group's working set to tens of MB, while a group of ordinary jobs of a few KB is still a
// thousand or more of them, so the transactions stay as large as one batch's. A job over the
// bound is a group of its own.
std::vector<std::span<queue_kit::ClaimedJob>> payload_groups(std::span<queue_kit::ClaimedJob> claimed,
                                                             std::uint64_t bound) {
  std::vector<std::span<queue_kit::ClaimedJob>> groups;
  std::size_t begin = 0;
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < claimed.size(); ++i) {
    if (i > begin && bytes + claimed[i].payload_bytes > bound) {
      groups.emplace_back(claimed.data() + begin, i - begin);
      begin = i;
      bytes = 0;
    }
    bytes += claimed[i].payload_bytes;
  }
  if (begin < claimed.size()) groups.emplace_back(claimed.data() + begin, claimed.size() - begin);
  return groups;
}

// The longest a turn alone is waited for: a large job's, and a few small jobs' (see heavy_call).
constexpr std::chrono::milliseconds kAloneWait{60'000};
constexpr std::chrono::milliseconds kLightAloneWait{2'000};

// Work of this process that needs memory in proportion to the texts it handles: every ingest
// call and index rebuild of every estate's drains. Running out of memory tells nothing about a
// job while such work of another job ran beside it: the memory may have been that job's.
//
// All of it passes one gate: any amount of it at once, except that work asking for a turn alone
// (a job that ran out of memory beside other work) waits until the work in flight is done and
// holds new heavy work off until it is done itself. Without such turns, large jobs of several
// estates that each fit alone would keep running out of memory beside each other, none of them
// ever failing alone, none ever ingested.
class HeavyGate {
 public:
  // One piece of heavy work inside the gate.
  struct Entry {
    bool turn_alone;        // entered on a turn alone
    std::uint64_t started;  // the number of entries up to this one
    bool first;             // nothing else was in flight when it entered
  };
  // A turn alone is waited for at most `wait`, and not at all once `give_up` says so (a
  // destroy or a stop): the caller then enters beside the rest, as the work in flight may be
  // what waits on it.
  Entry enter(bool turn_alone, const std::function<bool()>& give_up, std::chrono::milliseconds wait = kAloneWait) {
    std::unique_lock lock(mu_);
    const auto stop = [&] { return give_up && give_up(); };
    bool alone = false;
    if (turn_alone) {
      ++alone_waiting_;
      const auto until = std::chrono::steady_clock::now() + wait;
      while ((in_flight_ > 0 || alone_running_) && !stop() && std::chrono::steady_clock::now() < until) {
        cv_.wait_for(lock, kPoll);
      }
      --alone_waiting_;
      alone = in_flight_ == 0 && !alone_running_;
      alone_running_ = alone_running_ || alone;
      if (!alone) cv_.notify_all();  // work held off for this turn goes on
    } else {
      while ((alone_waiting_ > 0 || alone_running_) && !stop()) cv_.wait_for(lock, kPoll);
    }
    return Entry{alone, ++starts_, ++in_flight_ == 1};
  }
  // Light work (a few small jobs) enters at once, also while a turn alone waits or runs: small
  // jobs go in while a large one cycles through its turns. It still counts as work beside the
  // rest, so a turn alone it ran beside uses none of the large job's attempts.
  Entry enter_light() {
    std::lock_guard lock(mu_);
    return Entry{false, ++starts_, ++in_flight_ == 1};
  }
  void leave(const Entry& e) {
    {
      std::lock_guard lock(mu_);
      --in_flight_;
      if (e.turn_alone) alone_running_ = false;
    }
    cv_.notify_all();
  }
  // No other heavy work ran at any moment of `e` so far.
  bool alone_since(const Entry& e) {
    std::lock_guard lock(mu_);
    return e.first && starts_ == e.started;
  }

 private:
  static constexpr auto kPoll = std::chrono::milliseconds(100);
  std::mutex mu_;
  std::condition_variable cv_;
  int in_flight_ = 0;
  std::uint64_t starts_ = 0;
  int alone_waiting_ = 0;
  bool alone_running_ = false;
};

HeavyGate& heavy_gate() {
  static HeavyGate gate;
  return gate;
}

}  // namespace

HeavyWorkHeldOff::HeavyWorkHeldOff(std::chrono::milliseconds wait) {
  const HeavyGate::Entry e = heavy_gate().enter(true, {}, wait);
  alone_ = e.turn_alone;
  started_ = e.started;
  first_ = e.first;
}

HeavyWorkHeldOff::~HeavyWorkHeldOff() { heavy_gate().leave(HeavyGate::Entry{alone_, started_, first_}); }

namespace {

// The scope of one piece of heavy work (see HeavyGate).
class HeavyWork {
 public:
  explicit HeavyWork(bool turn_alone = false, const std::function<bool()>& give_up = {},
                     std::chrono::milliseconds wait = kAloneWait)
      : entry_(heavy_gate().enter(turn_alone, give_up, wait)) {}
  struct Light {};
  explicit HeavyWork(Light) : entry_(heavy_gate().enter_light()) {}
  ~HeavyWork() { heavy_gate().leave(entry_); }
  HeavyWork(const HeavyWork&) = delete;
  HeavyWork& operator=(const HeavyWork&) = delete;
  // No other heavy work ran at any moment of this one so far.
  bool alone() const { return heavy_gate().alone_since(entry_); }

 private:
  const HeavyGate::Entry entry_;
};

// The payload of a call that is light work (see HeavyGate::enter_light): a few small jobs.
constexpr std::uint64_t kLightPayloadBytes = 64 * 1024;

// The attempts of each job that ran out of memory by itself, across passes (the job is released
// after each, so a pass cannot count them), and the jobs owed a turn alone, having run out of
// memory beside other work: kept until the job completes, and for this process only. Job ids are
// the producers' and unique only within one queue, so each estate keeps its own: two estates'
// jobs of one id are counted apart, and one's completion resets nothing of the other's. An
// estate's are dropped when its drains stop.
class OutOfMemoryAttempts {
 public:
  int of(const Corpus& estate, const std::string& id) {
    std::lock_guard lock(mu_);
    const Entry* e = find(estate, id);
    return e ? e->used : 0;
  }
  // One more; the new count. A count that cannot be kept (memory still short) is not counted.
  int add(const Corpus& estate, const std::string& id) {
    std::lock_guard lock(mu_);
    try {
      auto& e = estates_[&estate][id];
      e.owed_alone = false;
      return ++e.used;
    } catch (const std::bad_alloc&) {
      const Entry* e = find(estate, id);
      return e ? e->used : 0;
    }
  }
  // The job's next try waits for a turn alone (see HeavyGate). Not kept when memory is short.
  void owe_alone(const Corpus& estate, const std::string& id) {
    std::lock_guard lock(mu_);
    try {
      estates_[&estate][id].owed_alone = true;
    } catch (const std::bad_alloc&) {
    }
  }
  // One of `jobs` is owed a turn alone.
  bool owed_alone(const Corpus& estate, const std::vector<const queue_kit::ClaimedJob*>& jobs) {
    std::lock_guard lock(mu_);
    if (estates_.empty()) return false;
    return std::ranges::any_of(jobs, [&](const queue_kit::ClaimedJob* c) {
      const Entry* e = find(estate, c->job.id);
      return e && e->owed_alone;
    });
  }
  void forget(const Corpus& estate, const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = estates_.find(&estate);
    if (it == estates_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) estates_.erase(it);
  }
  // The job ran out of memory before (an attempt used, or a turn alone owed).
  bool troubled(const Corpus& estate, const std::string& id) {
    std::lock_guard lock(mu_);
    return !estates_.empty() && find(estate, id) != nullptr;
  }
  void forget_estate(const Corpus& estate) {
    std::lock_guard lock(mu_);
    estates_.erase(&estate);
  }

 private:
  struct Entry {
    int used = 0;
    bool owed_alone = false;
  };
  // Looked up without building a key: the lookups run while memory is short.
  const Entry* find(const Corpus& estate, const std::string& id) const {
    auto it = estates_.find(&estate);
    if (it == estates_.end()) return nullptr;
    auto e = it->second.find(id);
    return e == it->second.end() ? nullptr : &e->second;
  }
  std::mutex mu_;
  std::unordered_map<const Corpus*, std::unordered_map<std::string, Entry>> estates_;
};

OutOfMemoryAttempts& out_of_memory_attempts() {
  static OutOfMemoryAttempts attempts;
  return attempts;
}

void forget_attempts(const Corpus& estate, const std::string& id) { out_of_memory_attempts().forget(estate, id); }

// One ingest call (see guarded) as heavy work, alone when one of `jobs` is owed a turn alone.
// When memory runs out, `out_of_memory` is set: true when no other heavy work ran beside it.
Status heavy_call(const std::function<Status()>& call, const std::vector<const queue_kit::ClaimedJob*>& jobs,
                  Corpus& corpus, std::optional<bool>& out_of_memory) {
  std::uint64_t bytes = 0;
  for (const auto* c : jobs) bytes += c->payload_bytes;
  // Light work owed a turn alone waits for it a short while only: its turn can wait behind the
  // large jobs' turns of every estate (a minute or more each), and what it asks for is too little
  // to be why memory ran out. Without the turn, a small job that never fits would run beside other
  // small jobs at every try and never use an attempt.
  const bool light = bytes <= kLightPayloadBytes;
  const bool owed_alone = out_of_memory_attempts().owed_alone(corpus, jobs);
  std::optional<HeavyWork> heavy;
  if (light && !owed_alone) {
    heavy.emplace(HeavyWork::Light{});
  } else {
    heavy.emplace(owed_alone, [&corpus] { return corpus.abandoning(); }, light ? kLightAloneWait : kAloneWait);
  }
  try {
    Status r = guarded(call);
    // SQLite out of memory (a result code, not an exception) is memory running out as well.
    if (!r && r.error().out_of_memory()) out_of_memory = heavy->alone();
    return r;
  } catch (const std::bad_alloc&) {
    out_of_memory = heavy->alone();
  }
  return store_error("out of memory");  // short enough to need no allocation
}

// How a group ended: its jobs completed, or left claimed after running out of memory (Next);
// given back for a destroy (Abandoned); or given back because another connection held the
// database (Busy, with `busy` set), which says nothing about the jobs: the drain tries them again
// after its failure pause.
enum class GroupEnd { Next, Abandoned, Busy };

// A job that ran out of memory while ingested alone. While other heavy work of the process ran
// beside it, the attempt says nothing about the job and is not counted; otherwise it uses one
// of the job's attempts (`earlier` of them failed in this pass already). Either way it stays
// claimed while the pass goes on with the other jobs, and the pass then releases it and fails,
// so that it is tried again after the failure pause; once it has failed all of its attempts it
// is completed "blocked".
void ran_out_of_memory(const queue_kit::ClaimedJob& c, bool alone, int earlier, Completer& done) {
  auto& attempts = out_of_memory_attempts();
  if (!alone) attempts.owe_alone(done.estate, c.job.id);
  const int used = earlier + (alone ? attempts.add(done.estate, c.job.id) : attempts.of(done.estate, c.job.id));
  // The line naming the job, made only when it is told.
  const auto told = [&c, used, alone](bool blocked) {
    return [&c, used, alone, blocked] {
      const std::string what =
          blocked ? fmt::format("failed all {} attempts, the last out of memory when ingested alone \u2014 completed "
                                "\"blocked\"",
                                kAttemptsPerJob)
          : alone ? fmt::format("ran out of memory when ingested alone (attempt {} of {}) \u2014 released at the end "
                                "of its pass and tried again after a pause",
                                used, kAttemptsPerJob)
                  : std::string("ran out of memory beside other work of the process \u2014 no attempt used; released "
                                "at the end of its pass and tried again alone after a pause");
      return fmt::format("CorpusKit: job {} of {} bytes {}", dovizidiriz_odi::quote_text(c.job.id), c.payload_bytes,
                         what);
    };
  };
  if (used >= kAttemptsPerJob) {
    done.pressure.record(PressureLog::Blocked, c, told(true));
    // The count goes with the completion: one that cannot be written yet keeps the job at its
    // last attempt, should it be given back and claimed again.
    done.complete(c.job.id, SignalStatus::Blocked);
    return;
  }
  done.pressure.record(alone ? PressureLog::Alone : PressureLog::Beside, c, told(false));
  done.short_of_memory = true;
}

GroupEnd ingest_entries(Corpus& corpus, std::vector<IngestEntry>& batch,
                        const std::vector<const queue_kit::ClaimedJob*>& remembered, Completer& done,
                        const std::function<void()>& give_back, bool encode, std::optional<CorpusError>& busy) {
  std::optional<bool> out_of_memory;
  const Status r = heavy_call(
      [&] {
        if (const auto& hook = corpus.tuning().before_group_ingest) hook(batch);
        return encode ? corpus.ingest_batch(batch) : corpus.ingest_batch_import(batch);
      },
      remembered, corpus, out_of_memory);
  if (out_of_memory) {
    const bool alone = *out_of_memory;
    if (corpus.abandoning()) {
      give_back();
      return GroupEnd::Abandoned;
    }
    if (batch.size() == 1) {
      ran_out_of_memory(*remembered.front(), alone, 0, done);
      return GroupEnd::Next;
    }
    // Too much at once: the group in two parts of about half its payload each, each ingested on
    // its own and split again while it runs out, so that only a job that cannot fit by itself is
    // tried alone. A large job among many small ones is parted from them at once (a part holds it
    // alone when it is half the payload or more), and the small ones still go in as batches: each
    // call pays for the counts written and the training checked after it, and a backlog of
    // thousands of small jobs ingested one by one took many minutes.
    std::uint64_t total = 0;
    for (const auto* c : remembered) total += c->payload_bytes;
    std::size_t cut = 1;
    for (std::uint64_t bytes = remembered.front()->payload_bytes; cut + 1 < batch.size() && bytes * 2 < total; ++cut) {
      bytes += remembered[cut]->payload_bytes;
    }
    for (const auto& [from, to] : {std::pair{std::size_t{0}, cut}, std::pair{cut, batch.size()}}) {
      std::vector<IngestEntry> part(std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(from)),
                                    std::make_move_iterator(batch.begin() + static_cast<std::ptrdiff_t>(to)));
      const std::vector<const queue_kit::ClaimedJob*> jobs(remembered.begin() + static_cast<std::ptrdiff_t>(from),
                                                           remembered.begin() + static_cast<std::ptrdiff_t>(to));
      if (auto end = ingest_entries(corpus, part, jobs, done, give_back, encode, busy); end != GroupEnd::Next) {
        return end;
      }
    }
    return GroupEnd::Next;
  }
  // A failure that says nothing about the jobs ends the group with its jobs given back: a
  // destroy (what is unfinished goes back to the queue uncompleted, and the estate's data goes
  // with the wipe) or a database another connection holds.
  const auto stopped = [&](const Status& s) -> std::optional<GroupEnd> {
    if (s) return std::nullopt;
    if (corpus.abandoning()) {
      give_back();
      return GroupEnd::Abandoned;
    }
    if (s.error().busy()) {
      give_back();
      busy = s.error();
      return GroupEnd::Busy;
    }
    return std::nullopt;
  };
  if (auto end = stopped(r)) return *end;
  if (r) {
    done.complete_all(remembered, SignalStatus::Done);
    return GroupEnd::Next;
  }
  line(encode ? fmt::format("CorpusKit: ingest_batch failed: {} \u2014 falling back to per-job ingest", r.error().debug())
              : fmt::format("CorpusKit: ingest_batch_import failed: {} \u2014 falling back to per-job import ingest",
                            r.error().debug()));
  // The batch is left as it was by a failed call: its entries are the jobs' decoded texts.
  for (std::size_t k = 0; k < batch.size(); ++k) {
    const auto* c = remembered[k];
    if (corpus.abandoning()) {
      give_back();
      return GroupEnd::Abandoned;
    }
    const IngestEntry& e = batch[k];
    Status one = store_error("not attempted");
    // Attempts that ran out of memory in earlier passes count too.
    int attempt = out_of_memory_attempts().of(corpus, c->job.id);
    bool handled = false;
    for (; attempt < kAttemptsPerJob && !one && !corpus.abandoning(); ++attempt) {
      std::optional<bool> out_of_memory;
      one = heavy_call(
          [&] {
            return encode ? corpus.ingest_job(e.text, e.source_id, e.captured_ms) : corpus.ingest_batch_import({e});
          },
          {c}, corpus, out_of_memory);
      if (out_of_memory) {
        const bool alone = *out_of_memory;
        if (corpus.abandoning()) break;
        // This pass's failed attempts of the job before this one: those counted already are
        // in the stored count.
        const int earlier = attempt - out_of_memory_attempts().of(corpus, c->job.id);
        ran_out_of_memory(*c, alone, earlier, done);
        handled = true;  // completed "blocked", or left claimed for the pass to release
        break;
      }
      if (!one && one.error().busy()) break;  // not the job's failure: no attempt is used up
    }
    if (handled) continue;
    if (auto end = stopped(one)) return *end;
    const bool ok = one.has_value();
    done.complete(c->job.id, ok ? SignalStatus::Done : SignalStatus::Blocked, ok);
  }
  return GroupEnd::Next;
}

// One group of claimed jobs whose payloads are read: decoded, ingested as one batch, completed.
GroupEnd ingest_group(Corpus& corpus, std::span<queue_kit::ClaimedJob> group, Completer& done,
                      const std::function<void()>& give_back, bool encode, std::vector<std::string>& hook_sources,
                      std::optional<CorpusError>& busy) {
  std::vector<IngestEntry> batch;
  std::vector<const queue_kit::ClaimedJob*> remembered;
  for (const auto& c : group) {
    // No longer held by this pass's session, or its row changed after the claim and the read
    // completed it "blocked".
    if (c.payload_unread) continue;
    auto job = decode_ingest_job(c.job.payload);
    if (!job) {
      done.complete(c.job.id, SignalStatus::Blocked);
      continue;
    }
    hook_sources.push_back(job->source_id);
    if (job->text.empty()) {
      done.complete(c.job.id, SignalStatus::Done);
      continue;
    }
    batch.push_back(entry_of(*job));
    remembered.push_back(&c);
  }
  if (batch.empty()) return GroupEnd::Next;
  return ingest_entries(corpus, batch, remembered, done, give_back, encode, busy);
}

// Reads the payloads a claim left unread; a job the session no longer holds, or that the read
// refused and completed (its row changed after the claim), keeps none.
Status read_group_payloads(std::span<queue_kit::ClaimedJob> group, Completer& done) {
  std::vector<std::string> ids;
  std::vector<queue_kit::ClaimedJob*> unread;
  for (auto& c : group) {
    if (!c.payload_unread) continue;
    ids.push_back(c.job.id);
    unread.push_back(&c);
  }
  if (ids.empty() || !done.backend) return {};
  auto payloads = done.backend->read_payloads(done.session, ids);
  if (!payloads) return store_error(fmt::format("ingest drain: {}", payloads.error().debug()));
  for (std::size_t k = 0; k < unread.size(); ++k) {
    if (!(*payloads)[k]) continue;
    unread[k]->job.payload = std::move(*(*payloads)[k]);
    unread[k]->payload_unread = false;
  }
  return {};
}

Result<std::size_t> ingest_claimed(Corpus& corpus, std::vector<queue_kit::ClaimedJob>& claimed, Completer& done,
                                   const std::function<void()>& give_back, bool encode);

// One pass; what it leaves in flight that it could neither complete nor give back is added to
// `unsettled`, for the drain thread. `stopping` says whether the drain is asked to stop.
Result<std::size_t> run_pass(Corpus& corpus, QueueMetrics& metrics, Stream stream, Unsettled& unsettled,
                             const std::function<bool()>& stopping, PressureLog& pressure) {
  const bool encode = stream == Stream::Encode;
  const char* name = encode ? "encode" : "import";
  auto* backend = queue_kit::queue_cast<QueueBackend>(metrics.queue());
  // The payloads are read a group at a time (see payload_groups).
  auto claimed = metrics.record_and_report(name, platform::unix_now_seconds(),
                                           backend ? queue_kit::ClaimPayloads::Unread : queue_kit::ClaimPayloads::Read);
  if (!claimed) {
    return store_error(fmt::format("{}: {}", encode ? "ingest drain" : "import drain", claimed.error().debug()));
  }
  if (claimed->empty()) {
    pressure.pass_ended(0);
    return std::size_t{0};
  }
  Completer done{metrics.queue(), backend, claimed->front().session_id, corpus, stopping, pressure};
  // A pass that fails after its claim gives its jobs back at once instead of leaving them
  // in flight until a restart's reclaim. Not while it owes completions: those jobs were
  // ingested, and the drain thread completes them first and gives the rest back after.
  bool given_back = false;
  const std::function<void()> give_back = [&] {
    if (!done.backend || given_back) return;
    given_back = true;
    // A stop shortens the waits of the release below (see DrainThread::stopping).
    if (stopping) (void)stopping();
    if (!done.owed.empty() || done.lost || !done.backend->release_session(done.session)) {
      unsettled.give_back = true;
      // The jobs of the session that are neither completed nor owed a completion.
      const std::size_t settled = done.completed + done.owed.size();
      unsettled.left += claimed->size() > settled ? claimed->size() - settled : 0;
    }
  };
  const auto hand_over = [&] {
    try {
      unsettled.completions.insert(unsettled.completions.end(), done.owed.begin(), done.owed.end());
    } catch (const std::bad_alloc&) {
      unsettled.give_back = true;  // ingested again rather than left "cur"
      unsettled.left += done.owed.size();
    }
  };
  try {
    auto r = ingest_claimed(corpus, *claimed, done, give_back, encode);
    hand_over();
    pressure.pass_ended(done.ingested, done.short_of_memory);
    return r;
  } catch (...) {
    give_back();  // an exception fails the pass like any failure: its jobs are new again
    hand_over();
    pressure.pass_ended(done.ingested, done.short_of_memory);
    throw;
  }
}

Result<std::size_t> ingest_claimed(Corpus& corpus, std::vector<queue_kit::ClaimedJob>& claimed, Completer& done,
                                   const std::function<void()>& give_back, bool encode) {
  if (encode) {
    if (auto r = corpus.vector_store()->ensure_loaded(); !r) {
      give_back();
      return vector_failure(r.error());
    }
  }
  // Jobs that ran out of memory before go after the others: a large text that cycles through its
  // attempts, tried first in every pass (it is older), kept the small jobs queued behind it
  // waiting for each of its tries, which under an address-space limit take many seconds.
  // Each of them is tried alone, as it would be after its group ran out of memory again: in a
  // group with others, its try would cost them one more failed batch first.
  const auto troubled = std::ranges::stable_partition(claimed, [&](const queue_kit::ClaimedJob& c) {
    return !out_of_memory_attempts().troubled(corpus, c.job.id);
  });
  const auto fresh = static_cast<std::size_t>(troubled.begin() - claimed.begin());
  // Of those, the small ones first: a small job that ran out of memory beside a large one (its
  // own estate's or another's) would otherwise wait for each try of every large job claimed
  // before it.
  std::ranges::stable_partition(troubled, [](const queue_kit::ClaimedJob& c) {
    return c.payload_bytes <= kLightPayloadBytes;
  });
  std::span<queue_kit::ClaimedJob> fresh_jobs(claimed.data(), fresh);
  std::vector<std::span<queue_kit::ClaimedJob>> groups;
  if (fresh > 0) groups = payload_groups(fresh_jobs, corpus.tuning().pass_group_bytes);
  for (std::size_t i = fresh; i < claimed.size(); ++i) groups.emplace_back(claimed.data() + i, 1);
  for (auto group : groups) {
    if (corpus.abandoning()) {
      give_back();
      return claimed.size();
    }
    if (auto r = read_group_payloads(group, done); !r) {
      give_back();
      return std::unexpected(r.error());
    }
    std::vector<std::string> hook_sources;
    std::optional<CorpusError> busy;
    const GroupEnd end = ingest_group(corpus, group, done, give_back, encode, hook_sources, busy);
    for (auto& c : group) queue_kit::Bytes().swap(c.job.payload);
    if (end == GroupEnd::Abandoned) return claimed.size();
    if (encode) corpus.call_merkle_hook(hook_sources);  // after Busy, for the jobs it did complete
    if (end == GroupEnd::Busy) return std::unexpected(*busy);
  }
  if (done.short_of_memory || done.lost) give_back();
  // Marked as memory: the lines under pressure have told it (see PressureLog).
  if (done.short_of_memory) return store_error("out of memory", false, true);
  return claimed.size();
}

}  // namespace

// ---- batch passes ---------------------------------------------------------------------------

// A pass on its own has no drain thread to settle what it leaves: those jobs stay in flight
// until the stream's next reclaim.
namespace {

Result<std::size_t> one_pass(Corpus& corpus, QueueMetrics& queue, Stream stream) {
  Unsettled ignored;
  PressureLog pressure(estate_label(corpus), stream == Stream::Encode ? "encode" : "import");
  auto r = run_pass(corpus, queue, stream, ignored, {}, pressure);
  pressure.end_streak();
  return r;
}

}  // namespace

Result<std::size_t> EncodeDrain::run_batch(Corpus& corpus, QueueMetrics& queue) {
  return one_pass(corpus, queue, Stream::Encode);
}

Result<std::size_t> ImportDrain::run_batch(Corpus& corpus, QueueMetrics& queue) {
  return one_pass(corpus, queue, Stream::Import);
}

void Corpus::call_merkle_hook(const std::vector<std::string>& sources) {
  std::lock_guard lock(state_->hook_mu_);
  if (state_->merkle_hook_ && !sources.empty()) state_->merkle_hook_(sources);
}

// ---- drain loops ----------------------------------------------------------------------------

namespace {

// Keeps the lease fresh while a pass runs: a first batch's training can outlast the lease's
// time-to-live, and another process would then reclaim and redo the pass's jobs. One thread for
// the drain's whole life, not one per pass: each start reserves a stack and can fail, and under
// an address-space limit a thread started at every pass was what failed (or, touching its
// per-thread data, ended the process).
class LeaseKeeper {
 public:
  LeaseKeeper(queue_kit::DrainLease& lease, double every_secs) : lease_(lease), every_secs_(every_secs) {}
  ~LeaseKeeper() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  LeaseKeeper(const LeaseKeeper&) = delete;
  LeaseKeeper& operator=(const LeaseKeeper&) = delete;

  // Starts the thread unless it runs: nothing, or why it could not start (memory short).
  std::optional<std::string> start(const Corpus::Tuning& tuning) {
    if (thread_.joinable()) return std::nullopt;
    if (tuning.refuse_thread_start && tuning.refuse_thread_start(kName)) {
      return std::string("Resource temporarily unavailable (os error 11)");
    }
    try {
      thread_ = platform::spawn_named(kName, [this] { run(); });
    } catch (const std::system_error& e) {
      return std::string(e.what());
    } catch (const std::bad_alloc&) {
      return std::string("out of memory");
    }
    return std::nullopt;
  }

  // The scope of one pass: the lease is refreshed while it lasts, and its end waits for a
  // refresh under way, so that the drain's own lease traffic never meets the keeper's.
  class Pass {
   public:
    explicit Pass(LeaseKeeper* keeper) : keeper_(keeper) {
      if (keeper_) keeper_->set_active(true);
    }
    ~Pass() {
      if (keeper_) keeper_->set_active(false);
    }
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    LeaseKeeper* keeper_;
  };

 private:
  static constexpr const char* kName = "corpus-lease-keeper";

  void set_active(bool active) {
    {
      std::lock_guard lock(mu_);  // held by a refresh under way
      active_ = active;
      ++generation_;
    }
    cv_.notify_all();
  }

  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (!active_) {
        cv_.wait(lock, [this] { return stop_ || active_; });
        continue;
      }
      const std::uint64_t pass = generation_;
      if (cv_.wait_for(lock, std::chrono::duration<double>(every_secs_),
                       [&] { return stop_ || generation_ != pass; })) {
        continue;
      }
      try {
        (void)lease_.acquire(queue_kit::unix_now_secs());
      } catch (...) {
        // Memory short: the next beat tries again, and the drain's own refresh follows the pass.
      }
    }
  }

  queue_kit::DrainLease& lease_;
  const double every_secs_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool active_ = false;
  std::uint64_t generation_ = 0;
  std::thread thread_;
};

// The address space set aside for settling what passes left in flight (see
// platform::AddressSpaceReserve), taken when the first queue is mounted, before memory can run
// short.
platform::AddressSpaceReserve& settle_reserve() {
  static platform::AddressSpaceReserve reserve(std::size_t{8} << 20);
  return reserve;
}

// How long the encode stream stays empty before a busy period counts as over and the vector
// index is rebuilt.
constexpr std::chrono::milliseconds kRebuildAfterIdle{150};

// Sleeps in short steps so a stop is seen within about 50 ms.
void pause_for(std::chrono::milliseconds d, const std::atomic<bool>& stop) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (!stop.load()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return;
    platform::sleep_for(std::min<std::chrono::milliseconds>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - now) + std::chrono::milliseconds(1),
        std::chrono::milliseconds(50)));
  }
}

// The first pause before an idle thread retries a truncating checkpoint that a reader kept
// from completing; doubled at each retry up to a minute.
constexpr std::chrono::milliseconds kCheckpointRetry{1000};
constexpr std::chrono::milliseconds kMaxCheckpointRetry{60000};

// The body of one drain thread. It works on the corpus by reference: the corpus owns the
// thread and joins it before it goes (unmount is the first step of its release).
class DrainThread {
 public:
  DrainThread(Corpus& corpus, Corpus::State& state, std::shared_ptr<QueueMetrics> metrics,
              std::shared_ptr<std::atomic<bool>> stop, std::optional<queue_kit::DrainLease> lease, Stream stream)
      : corpus_(corpus),
        state_(state),
        metrics_(std::move(metrics)),
        stop_(std::move(stop)),
        lease_(std::move(lease)),
        encode_(stream == Stream::Encode),
        name_(encode_ ? "encode" : "import"),
        estate_(estate_label(corpus)),
        tuning_(corpus.tuning()),
        backend_(queue_kit::queue_cast<QueueBackend>(metrics_->queue())),
        pressure_(estate_, name_),
        settle_pause_(tuning_.idle_pause),
        failure_pause_(tuning_.idle_pause) {
    // What the drain of this stream before this one left unsettled: its owed completions are
    // written before this thread's first reclaim, which would make those ingested jobs new again.
    if (lease_) {
      std::lock_guard lock(state_.handover_mu_);
      unsettled_ = std::move(state_.handover_[encode_ ? 0 : 1]);
      state_.handover_[encode_ ? 0 : 1] = Unsettled{};
    }
  }

  void run() {
    while (!stopping()) {
      // Whatever throws in an iteration fails it like a failed pass: reported once per
      // streak, backed off, and the thread goes on draining. A report that itself runs out of
      // memory is left out, never the pause: the thread must outlive any spell of pressure.
      try {
        iterate_or_report();
      } catch (...) {
        back_off();
      }
    }
    // Each step of the way out on its own: memory running out in one leaves the others to run.
    const auto step = [](auto&& f) {
      try {
        f();
      } catch (...) {
      }
    };
    step([&] { pressure_.end_streak(); });
    // Stopped within a busy period or right after it: the index still catches up (not when
    // the estate is being destroyed).
    step([&] {
      if (encode_ && busy_ && !corpus_.abandoning()) {
        HeavyWork heavy;
        (void)corpus_.rebuild_vector_index_when_idle();
      }
    });
    step([&] { hand_over(); });
    keeper_.reset();  // no refresh after the release
    step([&] {
      if (!lease_) return;
      lease_->release();
      if (lease_->trouble() && reported_trouble_ != lease_->trouble()->text) {
        line(fmt::format("tolvane {} drain: the drain lease could not be released: {}", name_,
                         lease_->trouble()->text));
      }
    });
  }

 private:
  void iterate_or_report() {
    std::optional<std::string> cause;
    bool memory = false;
    try {
      iterate();
    } catch (const std::bad_alloc&) {
      memory = true;
    } catch (const std::system_error& e) {
      memory = platform::thread_start_failed(e);  // a thread that could not start
      cause = e.what();
    } catch (const std::exception& e) {
      cause = e.what();
    } catch (...) {
      cause = "unknown exception";
    }
    if (cause) {
      failed_by_exception(*cause, memory);
    } else if (memory) {
      failed_by_exception("out of memory", true);
    }
  }

  // True once the drain is asked to stop. From then on its queue connection no longer waits for a
  // lock another connection holds (the queue's stop flag ends such waits, see set_stop in the
  // mount), so no write of this thread waits out the busy timeout again.
  bool stopping() const { return stop_->load(); }

  // What this thread could not settle, written now if that needs no wait, else kept by the
  // corpus for the next drain thread of the stream (a destroy that fails before its wipe mounts
  // the queue again). A queue in memory goes with the mount: nothing is kept for it.
  void hand_over() {
    settle(true);
    if (unsettled_.empty() || !lease_) return;
    std::lock_guard lock(state_.handover_mu_);
    Unsettled& kept = state_.handover_[encode_ ? 0 : 1];
    kept.give_back = kept.give_back || unsettled_.give_back;
    kept.left += unsettled_.left;
    kept.orphans = kept.orphans || unsettled_.orphans;
    if (kept.completions.empty()) {
      kept.completions = std::move(unsettled_.completions);
    } else {
      try {
        kept.completions.insert(kept.completions.end(), unsettled_.completions.begin(), unsettled_.completions.end());
      } catch (const std::bad_alloc&) {
        // Ingested again rather than left "cur": the next drain gives the stream's jobs back.
        kept.give_back = true;
        kept.left += unsettled_.completions.size();
      }
    }
    unsettled_ = Unsettled{};
  }

  // `memory`: the exception was memory running out (an allocation, or a thread that could not
  // start) outside any ingest, which says nothing about the pass's jobs.
  void failed_by_exception(const std::string& cause, bool memory) {
    // A pass that threw released its jobs, unless that failed as well or the exception came
    // before it knew them: whatever of the stream is left in flight goes back before the next
    // claim (see settle).
    unsettled_.give_back = true;
    if (!exception_reported_) {
      exception_reported_ = true;
      line(memory ? fmt::format("tolvane {} drain: memory ran out during a pass ({}) \u2014 its jobs are released "
                                "and draining goes on after a pause (estate {})",
                                name_, cause, estate_)
                  : fmt::format("tolvane {} drain: pass failed by an exception: {} \u2014 its jobs are released and "
                                "draining goes on (estate {})",
                                name_, cause, estate_));
    }
    back_off();
  }

  void back_off() {
    // The same failure repeating: back off instead of claiming and failing every 15 ms.
    pause_for(failure_pause_, *stop_);
    failure_pause_ = std::min(failure_pause_ * 2, tuning_.max_failure_pause);
  }

  // A lease that cannot be had because of what lies at its files' names (a FIFO, a directory,
  // a link, a lock another process keeps) is named once per streak, not at every retry: the
  // thread keeps retrying with its pause and drains again once the name is usable.
  void report_lease_trouble() {
    const auto& trouble = lease_->trouble();
    if (!trouble || reported_trouble_ == trouble->text) return;
    reported_trouble_ = trouble->text;
    line(fmt::format("tolvane {} drain: the drain lease cannot be taken: {} \u2014 draining pauses and is retried "
                     "until it can be taken",
                     name_, trouble->text));
  }

  // False when the lease is held by another owner or cannot be taken (the thread has paused).
  bool hold_lease() {
    if (!lease_) return true;
    const double now = queue_kit::unix_now_secs();
    if (!held_ || now - last_refresh_ >= tuning_.lease_refresh_secs) {
      const bool ok = lease_->acquire(now);
      last_refresh_ = now;
      if (!ok) {
        held_ = false;
        report_lease_trouble();
        pause_for(std::chrono::seconds(3), *stop_);
        return false;
      }
      held_ = true;
      reported_trouble_.reset();
    }
    // The first hold: what a drainer before this thread left in flight goes back to the queue,
    // after the completions it owed (see settle), and is tried again until it does.
    if (!reclaimed_) {
      reclaimed_ = true;
      if (backend_) unsettled_.orphans = true;
    }
    return true;
  }

  // What is left in flight, for the line that names a streak of failures to settle it.
  std::string unsettled_text() const {
    std::string parts;
    const auto add = [&](const std::string& part) { parts += (parts.empty() ? "" : ", ") + part; };
    if (!unsettled_.completions.empty()) add(fmt::format("{} owed a completion", unsettled_.completions.size()));
    if (unsettled_.left > 0) add(fmt::format("{} to go back to the queue", unsettled_.left));
    if (unsettled_.orphans) add("those a drainer before this thread left");
    if (parts.empty()) add("the stream's jobs in flight after a failed pass");
    return parts;
  }

  // Writes the completions that passes owe, then gives back the stream's other in-flight jobs:
  // those passes left and, at the first hold of the lease, those a drainer before this thread
  // left (the reclaim). The thread holds the stream's lease and runs no pass: a job of the stream
  // still "cur" is one a pass could neither complete nor give back. While that fails (another
  // process holds the queue's write lock, or memory is too short to rewrite a large job's row) it
  // is tried again after a pause that doubles up to the longest failure pause, never at each idle
  // turn, and one line names the streak; passes go on meanwhile with the jobs they can claim.
  // Once the drain is asked to stop, no write starts but those of `last` (see hand_over).
  void settle(bool last = false) {
    if (!backend_ || unsettled_.empty()) return;
    const auto now = std::chrono::steady_clock::now();
    if (!last && (stopping() || now < settle_at_)) return;
    // A try after one that failed runs in the address space set aside for such work: giving back
    // a large job rewrites its whole row, and under an address-space limit that the process's
    // mappings fill, memory never came back for it, and the job stayed "cur" for good.
    std::optional<platform::AddressSpaceReserve::Released> reserve;
    if (settle_reported_) reserve.emplace(settle_reserve());
    std::optional<queue_kit::QueueError> failure;
    bool reclaim_failed = false;
    // Completions first: their jobs were ingested (or judged) already, and given back they would
    // be ingested again. One transaction per session and signal.
    auto& owed = unsettled_.completions;
    while (!owed.empty()) {
      if (!last && stopping()) return;  // the rest waits for the last try
      const std::string session = owed.front().session;
      const SignalStatus signal = owed.front().signal;
      std::vector<std::string> ids;
      for (const auto& o : owed) {
        if (o.session == session && o.signal == signal) ids.push_back(o.id);
      }
      auto n = backend_->complete_many_in_session(session, ids, signal);
      if (!n) {
        failure = std::move(n.error());
        break;
      }
      for (const auto& id : ids) forget_attempts(corpus_, id);
      std::erase_if(owed, [&](const OwedCompletion& o) { return o.session == session && o.signal == signal; });
    }
    if (!failure && (unsettled_.give_back || unsettled_.orphans)) {
      if (!last && stopping()) return;
      auto n = backend_->reclaim_in_flight_for_stream(name_);
      if (n) {
        if (unsettled_.orphans && *n > 0) {
          line(encode_ ? fmt::format("tolvane encode drain: reclaimed {} orphaned in-flight job(s) — prior "
                                     "drainer died mid-encode",
                                     *n)
                       : fmt::format("tolvane import drain: reclaimed {} orphaned in-flight job(s) — prior "
                                     "import drainer died mid-ingest",
                                     *n));
        }
        unsettled_.give_back = false;
        unsettled_.orphans = false;
        unsettled_.left = 0;
      } else {
        failure = std::move(n.error());
        reclaim_failed = true;
      }
    }
    if (!failure) {
      if (settle_reported_) {
        line(fmt::format("tolvane {} drain: the jobs left in flight are completed or given back", name_));
      }
      settle_reported_ = false;
      settle_pause_ = tuning_.idle_pause;
      return;
    }
    if (last) return;  // handed to the next drain thread
    if (!settle_reported_) {
      settle_reported_ = true;
      // Only the reclaim of a drainer's leftovers: its own line, as before it was tried again.
      if (reclaim_failed && unsettled_.orphans && unsettled_.completions.empty() && unsettled_.left == 0) {
        line(fmt::format("tolvane {} drain: reclaim_in_flight_for_stream failed: {} \u2014 tried again after a pause "
                         "until it passes",
                         name_, failure->debug()));
      } else {
        line(fmt::format("tolvane {} drain: jobs left in flight by a pass ({}) could not be completed or given back: "
                         "{} \u2014 tried again after a pause until they can be",
                         name_, unsettled_text(), failure->debug()));
      }
    }
    settle_at_ = now + settle_pause_;
    settle_pause_ = std::min(settle_pause_ * 2, tuning_.max_failure_pause);
  }

  void iterate() {
    if (!hold_lease()) return;
    settle();
    if (stopping()) return;
    // An idle thread asks with a read before it claims: a claim is a write transaction.
    Result<std::size_t> pass = std::size_t{0};
    auto pending = backend_ ? backend_->pending_count_for_stream(name_) : queue_kit::QueueResult<std::uint64_t>{1};
    if (!pending || *pending > 0) {
      if (!start_keeper()) return;
      LeaseKeeper::Pass beat(keeper_ ? &*keeper_ : nullptr);
      pass = run_pass(corpus_, *metrics_, encode_ ? Stream::Encode : Stream::Import, unsettled_,
                      [this] { return stopping(); }, pressure_);
    } else if (unsettled_.empty()) {
      pressure_.pass_ended(0);  // idle, nothing left in flight: a streak under pressure is over
    }
    if (pass && *pass > 0) {
      exception_reported_ = false;  // a pass that ingested ends the failure streak
      busy_reported_ = false;
      failure_reported_ = false;
      busy_ = true;
      log_pending_ = true;
      trim_owed_ = true;
      idle_passes_ = 0;
      failure_pause_ = tuning_.idle_pause;
      return;
    }
    if (!pass) {
      failed_pass(pass.error());
      back_off();
      return;
    }
    if (stopping()) return;
    failure_pause_ = tuning_.idle_pause;
    const bool settled = idle_passes_ * tuning_.idle_pause >= kRebuildAfterIdle;
    // The rebuild writes the whole sidecar (tens of MB at a few hundred thousand chunks):
    // run it once the stream has stayed empty for a moment, not in each short gap between
    // batches or between jobs arriving every few tens of milliseconds.
    if (encode_ && busy_ && settled) {
      {
        HeavyWork heavy;
        (void)corpus_.rebuild_vector_index_when_idle();
      }
      busy_ = false;
    }
    // A pending counts write is made once its interval has passed, however long the thread
    // then stays idle (cheap while nothing is pending).
    corpus_.persist_counts(0, false);
    if (log_pending_ && settled) truncate_logs();
    // Once a busy period has ended (the stream stayed empty for a moment, as for the rebuild
    // above), what its batches freed goes back to the system instead of staying resident until
    // the next batch; not in each short gap between batches, where the trim's walk of the heap
    // would be paid again and again.
    if (trim_owed_ && settled) {
      trim_owed_ = false;
      platform::return_free_heap();
    }
    // Idle: 15 ms pauses for the first second, then 100 ms ones, and after ten idle seconds
    // 250 ms ones. A thread at work never pauses, so the pick-up under load is unchanged.
    if (idle_passes_ == 0) idle_since_ = std::chrono::steady_clock::now();
    ++idle_passes_;
    const auto idle_for = std::chrono::steady_clock::now() - idle_since_;
    const auto pause = idle_for < std::chrono::seconds(1)   ? tuning_.idle_pause
                       : idle_for < tuning_.long_idle_after ? tuning_.max_idle_pause
                                                            : tuning_.long_idle_pause;
    pause_for(pause, *stop_);
  }

  // A failed pass is told once per streak and kind, naming the estate, the stream and the cause;
  // the drain tries again after the failure pause until a pass goes through. A pass that failed
  // for memory was told by the lines under pressure (see PressureLog). The pass gave its jobs
  // back, or left what it could not give back to settle.
  void failed_pass(const CorpusError& e) {
    if (e.out_of_memory()) return;
    if (e.busy()) {
      if (!busy_reported_) {
        busy_reported_ = true;
        line(fmt::format("tolvane {} drain: the estate's database is busy: {} — the pass's jobs are released and "
                         "tried again later (estate {})",
                         name_, e.debug(), estate_));
      }
      return;
    }
    if (failure_reported_) return;
    failure_reported_ = true;
    line(fmt::format("tolvane {} drain: a pass of estate {} failed: {} \u2014 its jobs are released and the pass is "
                     "tried again after a pause until it goes through",
                     name_, estate_, e.debug()));
  }

  // The lease keeper runs before any pass of a drain with a lease. A keeper that cannot start
  // is memory running out: no pass runs (its jobs stay new), one line per streak, and the start
  // is tried again after the failure pause.
  bool start_keeper() {
    if (!lease_) return true;
    if (!keeper_) keeper_.emplace(*lease_, tuning_.lease_refresh_secs);
    const auto failed = keeper_->start(tuning_);
    if (!failed) {
      keeper_reported_ = false;
      return true;
    }
    if (!keeper_reported_) {
      keeper_reported_ = true;
      line(fmt::format("tolvane {} drain: the thread that keeps its lease fresh could not start ({}): memory is "
                       "short \u2014 no pass runs until it starts, tried again after a pause",
                       name_, *failed));
    }
    back_off();
    return false;
  }

  // After a busy period the write-ahead logs shrink back; a checkpoint that a reader kept
  // from completing is simply tried again later.
  void truncate_logs() {
    const auto now = std::chrono::steady_clock::now();
    if (now < next_checkpoint_) return;
    if (corpus_.truncate_wal(backend_ ? backend_->storage().get() : nullptr)) {
      log_pending_ = false;
      checkpoint_retry_ = kCheckpointRetry;
      return;
    }
    next_checkpoint_ = now + checkpoint_retry_;
    checkpoint_retry_ = std::min(checkpoint_retry_ * 2, kMaxCheckpointRetry);
  }

  Corpus& corpus_;
  Corpus::State& state_;
  std::shared_ptr<QueueMetrics> metrics_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<queue_kit::DrainLease> lease_;
  const bool encode_;
  const std::string_view name_;
  const std::string estate_;
  const Corpus::Tuning tuning_;
  QueueBackend* backend_;
  PressureLog pressure_;

  bool held_ = false;
  double last_refresh_ = 0;
  std::optional<std::string> reported_trouble_;  // the lease trouble of the current streak, once named
  bool reclaimed_ = false;
  Unsettled unsettled_;
  std::chrono::steady_clock::time_point settle_at_{};
  std::chrono::milliseconds settle_pause_;
  bool settle_reported_ = false;
  bool busy_ = false;
  bool log_pending_ = false;  // written since the last completed truncating checkpoint
  bool trim_owed_ = false;    // a pass ingested since the free heap last went back
  bool exception_reported_ = false;
  bool busy_reported_ = false;
  bool failure_reported_ = false;
  bool keeper_reported_ = false;
  std::optional<LeaseKeeper> keeper_;  // after lease_: it refreshes that lease
  int idle_passes_ = 0;
  std::chrono::steady_clock::time_point idle_since_{};
  std::chrono::milliseconds failure_pause_;
  std::chrono::steady_clock::time_point next_checkpoint_{};
  std::chrono::milliseconds checkpoint_retry_ = kCheckpointRetry;
};

std::string owner_text(const Corpus* corpus) {
  return fmt::format("pid-{}-{}", platform::process_id(), fmt::ptr(corpus));
}

}  // namespace

// ---- mount ----------------------------------------------------------------------------------

Status Corpus::mount_ingest_queue() {
  (void)settle_reserve();
  std::unique_lock lock(state_->queue_mu_);
  if (state_->ingest_queue_) return {};
  state_->abandon_.store(false);
  auto mounted = std::make_unique<MountedQueue>();
  std::shared_ptr<queue_kit::JobQueue> encode_queue;
  std::shared_ptr<queue_kit::JobQueue> import_queue;
  std::optional<queue_kit::DrainLease> encode_lease;
  std::optional<queue_kit::DrainLease> import_lease;
  const dovizidiriz_odi::SqliteBackendKind* sqlite_kind = nullptr;
  const dovizidiriz_odi::BackendConfiguration* config = nullptr;
  if (auto* sqlite = dovizidiriz_odi::sqlite_storage(*state_->backend_)) {
    config = &sqlite->configuration();
    sqlite_kind = std::get_if<dovizidiriz_odi::SqliteBackendKind>(&config->backend);
  }
  if (sqlite_kind) {
    auto qcfg = dovizidiriz_odi::queue_config_for_backend(*config, "queue.sqlite");
    if (!qcfg) return store_error(fmt::format("queue_sibling: {}", qcfg.error().structural()));
    const fs::path db(sqlite_kind->path);
    const fs::path dir = db.has_parent_path() ? db.parent_path() : fs::path(".");
    const std::string owner = owner_text(this);
    // Every SQLite estate lies in one directory: leases named after the stream alone would
    // let one estate drain and starve the others, so each is scoped by the estate's stem.
    const std::string scope = db.stem().string();
    encode_lease = queue_kit::DrainLease::scoped(dir, scope, "encode", owner, state_->tuning_.lease_ttl_secs);
    import_lease = queue_kit::DrainLease::scoped(dir, scope, "import", owner, state_->tuning_.lease_ttl_secs);
    auto first = dovizidiriz_odi::SqliteStorage::make(*qcfg);
    if (!first) return store_error(fmt::format("queue.sqlite open: {}", first.error().structural()));
    if (auto r = QueueBackend::ensure_schema(**first); !r) {
      return store_error(fmt::format("queue.sqlite open_schema: {}", r.error().debug()));
    }
    auto second = dovizidiriz_odi::SqliteStorage::make(*qcfg);
    if (!second) return store_error(fmt::format("queue.sqlite import open: {}", second.error().structural()));
    // The drains only change a job's status columns, and SQLite rewrites the whole row to do it:
    // the pages it frees hold the same payload that the row still holds, so SQLCipher's forced
    // secure delete only doubled what the claim, completion and release of a job wrote (a
    // 20 MB job's release took seconds). Payloads leave the queue only through the destroy's
    // scrub, on a connection of its own, which rebuilds the file.
    for (const auto* queue_storage : {&*first, &*second}) {
      (void)(*queue_storage)->execute("", "PRAGMA secure_delete = OFF", {});
    }
    encode_queue = std::make_shared<QueueBackend>(*first);
    import_queue = std::make_shared<QueueBackend>(*second);
  } else {
    auto store = dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid(uuid::Uuid::Bytes{
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xde, 0xc0, 0xb0, 0xc0}));
    if (auto r = QueueBackend::ensure_schema(*store); !r) {
      return store_error(fmt::format("ingest queue open_schema: {}", r.error().debug()));
    }
    encode_queue = std::make_shared<QueueBackend>(store);
  }
  mounted->encode_metrics = std::make_shared<QueueMetrics>(encode_queue);
  mounted->import_metrics =
      import_queue ? std::make_shared<QueueMetrics>(import_queue) : mounted->encode_metrics;
  mounted->stop = std::make_shared<std::atomic<bool>>(false);
  // A stop ends the queue's loops between transactions and its waits for another process's lock,
  // so a destroy never waits for as long as a producer holds the queue.
  for (const auto& q : {encode_queue, import_queue}) {
    if (auto* backend = q ? queue_kit::queue_cast<QueueBackend>(*q) : nullptr) backend->set_stop(mounted->stop);
  }
  auto start = [&](const char* name, std::shared_ptr<QueueMetrics> m, std::optional<queue_kit::DrainLease> lease,
                   Stream stream) -> std::expected<std::thread, std::string> {
    if (state_->tuning_.refuse_thread_start && state_->tuning_.refuse_thread_start(name)) {
      return std::unexpected(std::string("Resource temporarily unavailable (os error 11)"));
    }
    try {
      // The thread holds no handle of the corpus, which owns and joins it: a corpus whose
      // last handle is dropped unmounts and goes.
      return platform::spawn_named(name, [this, name, m, stop = mounted->stop, lease = std::move(lease),
                                          stream]() mutable {
        try {
          DrainThread(*this, *state_, std::move(m), std::move(stop), std::move(lease), stream).run();
        } catch (const std::exception& e) {
          line(fmt::format("{}: stopped: {}", name, e.what()));
        } catch (...) {
          line(fmt::format("{}: stopped by an unknown error", name));
        }
      });
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    } catch (const std::bad_alloc&) {
      return std::unexpected(std::string("out of memory"));
    }
  };
  auto ingest = start("corpus-ingest-drain", mounted->encode_metrics, std::move(encode_lease), Stream::Encode);
  if (!ingest) return store_error(fmt::format("ingest drain spawn: {}", ingest.error()));
  mounted->ingest_thread = std::move(*ingest);
  auto import = start("corpus-import-drain", mounted->import_metrics, std::move(import_lease), Stream::Import);
  if (!import) {
    // The ingest thread is running and nothing else could ever stop it: stop it, and join it
    // once the queue lock is released.
    mounted->stop->store(true);
    lock.unlock();
    mounted->ingest_thread.join();
    return store_error(fmt::format("import drain spawn: {}", import.error()));
  }
  mounted->import_thread = std::move(*import);
  state_->ingest_queue_ = std::move(mounted);
  return {};
}

Status Corpus::remount_ingest_queue() {
  state_->stop_remount();
  auto mounted = mount_ingest_queue();
  if (mounted) return mounted;
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(state_->remount_mu_);
  try {
    // The thread holds no handle of the corpus, which joins it before the queue is unmounted
    // and before it goes.
    state_->remount_thread_ = platform::spawn_named("corpus-remount", [this, stop] {
      auto pause = state_->tuning_.idle_pause;
      while (!stop->load()) {
        pause_for(pause, *stop);
        if (stop->load() || mount_ingest_queue()) return;
        pause = std::min(pause * 2, state_->tuning_.max_failure_pause);
      }
    });
    state_->remount_stop_ = std::move(stop);
  } catch (const std::system_error& e) {
    return store_error(fmt::format("{}; its retry could not start: {}", mounted.error().debug(), e.what()));
  }
  return mounted;
}

void Corpus::State::stop_remount() {
  std::thread retry;
  {
    std::lock_guard lock(remount_mu_);
    if (remount_stop_) remount_stop_->store(true);
    remount_stop_.reset();
    retry = std::move(remount_thread_);
  }
  if (retry.joinable()) retry.join();
}

void Corpus::unmount_ingest_queue() {
  if (state_->stop_drains()) persist_counts(0, true);
}

void Corpus::abandon_ingest_queue() {
  state_->abandon_.store(true);
  (void)state_->stop_drains();
}

bool Corpus::State::stop_drains() {
  // A retried remount would start the drains again behind this stop.
  stop_remount();
  std::unique_ptr<MountedQueue> mounted;
  {
    std::lock_guard lock(queue_mu_);
    mounted = std::move(ingest_queue_);
  }
  if (!mounted) return false;
  mounted->stop->store(true);
  // Never join the calling thread (an unmount asked from a drain thread itself).
  for (std::thread* t : {&mounted->ingest_thread, &mounted->import_thread}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
  // Kept by the drains only, and keyed by the corpus: another corpus may later live at its address.
  out_of_memory_attempts().forget_estate(self_);
  return true;
}

std::shared_ptr<queue_kit::JobQueue> Corpus::mounted_queue() {
  std::lock_guard lock(state_->queue_mu_);
  if (!state_->ingest_queue_) return nullptr;
  return state_->ingest_queue_->encode_metrics->queue_handle();
}

bool Corpus::is_mounted() {
  std::lock_guard lock(state_->queue_mu_);
  return state_->ingest_queue_ != nullptr;
}

}  // namespace corpus_kit
