// The ingest queue mount and the two drain threads with their batch passes.
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "CorpusKit/corpus.hpp"
#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "QueueKit/lease.hpp"
#include "QueueKit/metrics.hpp"
#include "QueueKit/queue.hpp"
#include "platform/clock.hpp"
#include "platform/thread.hpp"
#include "corpus_internal.hpp"

namespace corpus_kit {

using queue_kit::QueueBackend;
using queue_kit::QueueMetrics;
using queue_kit::SignalStatus;
namespace fs = std::filesystem;


namespace {

void line(const std::string& text) {
  const std::string l = text + "\n";
  std::fwrite(l.data(), 1, l.size(), stderr);
}

enum class Stream { Encode, Import };

// Completes claimed jobs under the pass's session, so a pass whose jobs were reclaimed by a
// new lease holder cannot complete them a second time.
struct Completer {
  queue_kit::JobQueue& queue;
  QueueBackend* backend;
  std::string session;
  bool failed = false;

  bool complete(const std::string& id, SignalStatus signal) {
    const bool ok = backend ? backend->complete_in_session(id, session, signal).has_value()
                            : queue.complete(id, signal, {}).has_value();
    if (!ok) failed = true;
    return ok;
  }
};

Result<std::size_t> run_pass(Corpus& corpus, QueueMetrics& metrics, Stream stream) {
  const bool encode = stream == Stream::Encode;
  auto claimed = metrics.record_and_report(encode ? "encode" : "import", platform::unix_now_seconds());
  if (!claimed) {
    return store_error(fmt::format("{}: {}", encode ? "ingest drain" : "import drain", claimed.error().debug()));
  }
  if (claimed->empty()) return std::size_t{0};
  Completer done{metrics.queue(), queue_kit::queue_cast<QueueBackend>(metrics.queue()), claimed->front().session_id};
  // A pass that fails after its claim gives its jobs back at once instead of leaving them
  // in flight until a restart's reclaim.
  auto give_back = [&] {
    if (done.backend) (void)done.backend->release_session(done.session);
  };
  if (encode) {
    if (auto r = corpus.vector_store()->ensure_loaded(); !r) {
      give_back();
      return store_error(r.error().debug());
    }
  }
  std::vector<IngestEntry> batch;
  std::vector<const queue_kit::ClaimedJob*> remembered;
  std::vector<std::string> hook_sources;
  for (const auto& c : *claimed) {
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
  if (!batch.empty()) {
    auto r = encode ? corpus.ingest_batch(batch) : corpus.ingest_batch_import(batch);
    if (r) {
      bool finished = false;
      if (done.backend) {
        auto n = done.backend->complete_session(done.session, SignalStatus::Done);
        finished = n && *n > 0;
      }
      if (!finished) {
        for (const auto* c : remembered) {
          if (!done.complete(c->job.id, SignalStatus::Done)) break;
        }
      }
    } else {
      line(encode ? fmt::format("CorpusKit: ingest_batch failed: {} \u2014 falling back to per-job ingest",
                                r.error().debug())
                  : fmt::format("CorpusKit: ingest_batch_import failed: {} \u2014 falling back to per-job import ingest",
                                r.error().debug()));
      for (const auto* c : remembered) {
        auto job = decode_ingest_job(c->job.payload);
        if (!job) {
          done.complete(c->job.id, SignalStatus::Blocked);
          continue;
        }
        if (job->text.empty()) {
          done.complete(c->job.id, SignalStatus::Done);
          continue;
        }
        const IngestEntry e = entry_of(*job);
        bool ok = false;
        for (int attempt = 0; attempt < 8 && !ok; ++attempt) {
          ok = encode ? corpus.ingest_job(e.text, e.source_id, e.captured_ms).has_value()
                      : corpus.ingest_batch_import({e}).has_value();
        }
        done.complete(c->job.id, ok ? SignalStatus::Done : SignalStatus::Blocked);
      }
    }
  }
  if (encode) corpus.call_merkle_hook(hook_sources);
  if (done.failed) give_back();
  return claimed->size();
}

}  // namespace

// ---- batch passes ---------------------------------------------------------------------------

Result<std::size_t> EncodeDrain::run_batch(Corpus& corpus, QueueMetrics& queue) {
  return run_pass(corpus, queue, Stream::Encode);
}

Result<std::size_t> ImportDrain::run_batch(Corpus& corpus, QueueMetrics& queue) {
  return run_pass(corpus, queue, Stream::Import);
}

void Corpus::call_merkle_hook(const std::vector<std::string>& sources) {
  std::lock_guard lock(hook_mu_);
  if (merkle_hook_ && !sources.empty()) merkle_hook_(sources);
}

// ---- drain loops ----------------------------------------------------------------------------

namespace {

// Keeps the lease fresh while a pass runs: a first batch's training can outlast the lease's
// time-to-live, and another process would then reclaim and redo the pass's jobs.
class Heartbeat {
 public:
  Heartbeat(queue_kit::DrainLease* lease, double every_secs) {
    if (lease == nullptr) return;
    thread_ = std::thread([this, lease, every_secs] {
      std::unique_lock lock(mu_);
      while (!cv_.wait_for(lock, std::chrono::duration<double>(every_secs), [this] { return done_; })) {
        lock.unlock();
        (void)lease->acquire(queue_kit::unix_now_secs());
        lock.lock();
      }
    });
  }
  ~Heartbeat() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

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

void drain_loop(std::shared_ptr<Corpus> corpus, std::shared_ptr<QueueMetrics> metrics,
                std::shared_ptr<std::atomic<bool>> stop, std::optional<queue_kit::DrainLease> lease, Stream stream) {
  const bool encode = stream == Stream::Encode;
  const std::string_view name = encode ? "encode" : "import";
  const Corpus::Tuning tuning = corpus->tuning();
  bool held = false;
  double last_refresh = 0;
  bool reclaimed = false;
  bool busy = false;
  int idle_passes = 0;
  std::chrono::steady_clock::time_point idle_since{};
  std::chrono::milliseconds failure_pause = tuning.idle_pause;
  QueueBackend* backend = queue_kit::queue_cast<QueueBackend>(metrics->queue());
  while (!stop->load()) {
    if (lease) {
      const double now = queue_kit::unix_now_secs();
      if (!held || now - last_refresh >= tuning.lease_refresh_secs) {
        const bool ok = lease->acquire(now);
        last_refresh = now;
        if (!ok) {
          held = false;
          pause_for(std::chrono::seconds(3), *stop);
          continue;
        }
        held = true;
      }
      if (!reclaimed) {
        if (backend) {
          auto n = backend->reclaim_in_flight_for_stream(name);
          if (n && *n > 0) {
            line(encode ? fmt::format("tolvane encode drain: reclaimed {} orphaned in-flight job(s) \u2014 prior "
                                      "drainer died mid-encode",
                                      *n)
                        : fmt::format("tolvane import drain: reclaimed {} orphaned in-flight job(s) \u2014 prior "
                                      "import drainer died mid-ingest",
                                      *n));
          } else if (!n) {
            line(fmt::format("tolvane {} drain: reclaim_in_flight_for_stream failed: {}", name, n.error().debug()));
          }
        }
        reclaimed = true;
      }
    }
    // An idle thread asks with a read before it claims: a claim is a write transaction.
    Result<std::size_t> pass = std::size_t{0};
    auto pending = backend ? backend->pending_count_for_stream(name) : queue_kit::QueueResult<std::uint64_t>{1};
    if (!pending || *pending > 0) {
      Heartbeat beat(lease ? &*lease : nullptr, tuning.lease_refresh_secs);
      pass = encode ? EncodeDrain::run_batch(*corpus, *metrics) : ImportDrain::run_batch(*corpus, *metrics);
    }
    if (pass && *pass > 0) {
      busy = true;
      idle_passes = 0;
      failure_pause = tuning.idle_pause;
      continue;
    }
    if (!pass) {
      // The same failure repeating: back off instead of claiming and failing every 15 ms.
      pause_for(failure_pause, *stop);
      failure_pause = std::min(failure_pause * 2, tuning.max_failure_pause);
      continue;
    }
    failure_pause = tuning.idle_pause;
    // The rebuild writes the whole sidecar (tens of MB at a few hundred thousand chunks):
    // run it once the stream has stayed empty for a moment, not in each short gap between
    // batches or between jobs arriving every few tens of milliseconds.
    if (encode && busy && idle_passes * tuning.idle_pause >= kRebuildAfterIdle) {
      (void)corpus->rebuild_vector_index_when_idle();
      busy = false;
    }
    if (idle_passes == 0) corpus->persist_counts(0, false);
    // Idle: 15 ms pauses for the first second, then 100 ms ones, and after ten idle seconds
    // 250 ms ones. A thread at work never pauses, so the pick-up under load is unchanged.
    if (idle_passes == 0) idle_since = std::chrono::steady_clock::now();
    ++idle_passes;
    const auto idle_for = std::chrono::steady_clock::now() - idle_since;
    const auto pause = idle_for < std::chrono::seconds(1)   ? tuning.idle_pause
                       : idle_for < tuning.long_idle_after ? tuning.max_idle_pause
                                                           : tuning.long_idle_pause;
    pause_for(pause, *stop);
  }
  // Stopped within a busy period or right after it: the index still catches up.
  if (encode && busy) (void)corpus->rebuild_vector_index_when_idle();
  if (lease) lease->release();
}

std::string owner_text(const Corpus* corpus) {
  return fmt::format("pid-{}-{}", platform::process_id(), fmt::ptr(corpus));
}

}  // namespace

// ---- mount ----------------------------------------------------------------------------------

Status Corpus::mount_ingest_queue() {
  std::lock_guard lock(queue_mu_);
  if (ingest_queue_) return {};
  auto mounted = std::make_unique<MountedQueue>();
  std::shared_ptr<queue_kit::JobQueue> encode_queue;
  std::shared_ptr<queue_kit::JobQueue> import_queue;
  std::optional<queue_kit::DrainLease> encode_lease;
  std::optional<queue_kit::DrainLease> import_lease;
  const dovizidiriz_odi::SqliteBackendKind* sqlite_kind = nullptr;
  const dovizidiriz_odi::BackendConfiguration* config = nullptr;
  if (auto* sqlite = dynamic_cast<dovizidiriz_odi::SqliteStorage*>(&backend_->as_backend())) {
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
    encode_lease = queue_kit::DrainLease::scoped(dir, scope, "encode", owner, tuning_.lease_ttl_secs);
    import_lease = queue_kit::DrainLease::scoped(dir, scope, "import", owner, tuning_.lease_ttl_secs);
    auto first = dovizidiriz_odi::SqliteStorage::make(*qcfg);
    if (!first) return store_error(fmt::format("queue.sqlite open: {}", first.error().structural()));
    if (auto r = QueueBackend::ensure_schema(**first); !r) {
      return store_error(fmt::format("queue.sqlite open_schema: {}", r.error().debug()));
    }
    auto second = dovizidiriz_odi::SqliteStorage::make(*qcfg);
    if (!second) return store_error(fmt::format("queue.sqlite import open: {}", second.error().structural()));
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
  auto self = shared_from_this();
  auto start = [&](const char* name, std::shared_ptr<QueueMetrics> m, std::optional<queue_kit::DrainLease> lease,
                   Stream stream) -> std::expected<std::thread, std::string> {
    if (tuning_.refuse_thread_start && tuning_.refuse_thread_start(name)) {
      return std::unexpected(std::string("Resource temporarily unavailable (os error 11)"));
    }
    try {
      return platform::spawn_named(name, [self, m, stop = mounted->stop, lease = std::move(lease), stream]() mutable {
        drain_loop(std::move(self), std::move(m), std::move(stop), std::move(lease), stream);
      });
    } catch (const std::system_error& e) {
      return std::unexpected(std::string(e.what()));
    }
  };
  auto ingest = start("corpus-ingest-drain", mounted->encode_metrics, std::move(encode_lease), Stream::Encode);
  if (!ingest) return store_error(fmt::format("ingest drain spawn: {}", ingest.error()));
  mounted->ingest_thread = std::move(*ingest);
  auto import = start("corpus-import-drain", mounted->import_metrics, std::move(import_lease), Stream::Import);
  if (!import) {
    // The ingest thread is running and nothing else could ever stop it: stop and join it.
    mounted->stop->store(true);
    mounted->ingest_thread.join();
    return store_error(fmt::format("import drain spawn: {}", import.error()));
  }
  mounted->import_thread = std::move(*import);
  ingest_queue_ = std::move(mounted);
  return {};
}

void Corpus::unmount_ingest_queue() {
  std::unique_ptr<MountedQueue> mounted;
  {
    std::lock_guard lock(queue_mu_);
    mounted = std::move(ingest_queue_);
  }
  if (!mounted) return;
  mounted->stop->store(true);
  // A drain thread holds a corpus handle; the last release may run on it, so never join self.
  for (std::thread* t : {&mounted->ingest_thread, &mounted->import_thread}) {
    if (!t->joinable()) continue;
    if (t->get_id() == std::this_thread::get_id()) {
      t->detach();
    } else {
      t->join();
    }
  }
  persist_counts(0, true);
}

std::shared_ptr<queue_kit::JobQueue> Corpus::mounted_queue() {
  std::lock_guard lock(queue_mu_);
  if (!ingest_queue_) return nullptr;
  return ingest_queue_->encode_metrics->queue_handle();
}

bool Corpus::is_mounted() {
  std::lock_guard lock(queue_mu_);
  return ingest_queue_ != nullptr;
}

}  // namespace corpus_kit
