// Opening and wiping a corpus, its slots, the embedding pools, re-embedding and counts.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "CorpusKit/corpus.hpp"
#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdi/sibling.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "QueueKit/queue.hpp"
#include "builtin_embedders.hpp"
#include "corpus_internal.hpp"
#include "platform/env.hpp"
#include "platform/memory.hpp"
#include "platform/thread.hpp"

namespace corpus_kit {

using vector_kit::VectorPayload;
using vector_kit::VectorWrite;

namespace {
// A line on standard error that memory running out only silences: some are written under a
// slot lock, which a failed allocation must not poison.
template <class... A>
void say(fmt::format_string<A...> f, A&&... args) noexcept {
  try {
    std::fputs(fmt::format(f, std::forward<A>(args)...).c_str(), stderr);
  } catch (...) {
  }
}
}  // namespace

// ---- accessors ------------------------------------------------------------------------------

bool Corpus::abandoning() const noexcept { return state_->abandon_.load(); }
const dovizidiriz_odi::StorageBackendPtr& Corpus::backend() const noexcept { return state_->backend_; }
const std::shared_ptr<vector_kit::VectorStore>& Corpus::vector_store() const noexcept { return state_->vectors_; }
InvertedIndexStore& Corpus::index() noexcept { return *state_->index_; }
std::size_t Corpus::slot_count() const noexcept { return state_->slots_.size(); }
EmbeddingSlot& Corpus::slot(std::size_t i) noexcept { return *state_->slots_[i]; }
Corpus::Tuning& Corpus::tuning() noexcept { return state_->tuning_; }

const std::string& Corpus::slot_model_id(std::size_t i) const noexcept { return state_->slots_[i]->model_id; }

// ---- slots ----------------------------------------------------------------------------------

Result<std::unique_ptr<EmbeddingSlot>> EmbeddingSlot::build(EmbeddingModel model, const ProviderBasis& basis,
                                                            const ProviderCounts& counts) {
  auto slot = std::make_unique<EmbeddingSlot>();
  slot->last_counts_save = std::chrono::steady_clock::now();
  using Kind = EmbeddingModel::Kind;
  if (model.is_provider()) {
    if (!model.provider) return store_error("provider model without a provider");
    std::unique_ptr<EmbeddingProvider> p = std::move(model.provider);
    Blob seed = p->serialize_basis();
    auto acc = p->provider_from_basis(seed);
    if (!acc) return std::unexpected(acc.error());
    const std::string id = p->model_id();
    const std::string version = p->model_version();
    auto stored_counts = counts.load(id, version);
    if (!stored_counts) return std::unexpected(stored_counts.error());
    if (*stored_counts) {
      if (auto r = (*acc)->restore_counts((*stored_counts)->counts); !r) return std::unexpected(r.error());
      slot->doc_count = static_cast<std::uint64_t>((*stored_counts)->doc_count);
      slot->last_counts_bytes = (*stored_counts)->counts.size();
    }
    auto stored_basis = basis.load(id, version);
    if (!stored_basis) return std::unexpected(stored_basis.error());
    if (*stored_basis) {
      auto fixed = p->embedder_from_basis((*stored_basis)->basis);
      if (!fixed) return std::unexpected(fixed.error());
      slot->engine = std::move(*fixed);
    } else {
      slot->trainable = p.get();
      slot->engine = std::move(p);
    }
    slot->seed_basis = std::move(seed);
    slot->counts = std::move(*acc);
  } else if (model.kind == Kind::Deterministic) {
    slot->engine = make_deterministic_embedder();
  } else if (model.kind == Kind::Custom) {
    if (!model.embedder) return store_error("custom model without an embedder");
    slot->engine = std::move(model.embedder);
  } else {
    slot->engine = HashedTokenEmbedder::preset(model.kind, std::move(model.inference));
  }
  slot->model_id = slot->engine->model_id();
  return slot;
}

// ---- open, wipe, release --------------------------------------------------------------------

Corpus::State::State(Corpus& self, dovizidiriz_odi::StorageBackendPtr backend)
    : self_(self), backend_(backend), bundle_(backend), basis_(backend), counts_(backend), removed_(backend) {}

Corpus::Corpus(Private, dovizidiriz_odi::StorageBackendPtr backend)
    : state_(std::make_unique<State>(*this, std::move(backend))) {}

Result<std::shared_ptr<Corpus>> Corpus::open_many(dovizidiriz_odi::StorageBackendPtr backend,
                                                  std::vector<EmbeddingModel> models) {
  if (models.empty()) return store_error("Corpus requires at least one embedding model");
  const dovizidiriz_odi::KitSchema schemas[] = {BundleStore::schema(), vector_kit::VectorStore::table_def(),
                                                ProviderBasis::schema(), ProviderCounts::schema(),
                                                RemovedSources::schema()};
  for (const auto& s : schemas) {
    if (auto r = backend->ensure_schema(s); !r) {
      return store_error(s.kit_id == "VectorKit" ? r.error().structural() : r.error().message());
    }
  }
  auto corpus = std::make_shared<Corpus>(Private{}, backend);
  State& st = *corpus->state_;
  st.vectors_ = vector_kit::VectorStore::open(backend, vector_kit::VectorStore::sidecar_path(backend));
  auto index = InvertedIndexStore::open(*backend);
  if (!index) return store_error(index.error().text);
  st.index_ = std::move(*index);
  st.index_->set_abandon_flag(&st.abandon_);
  auto pairs = st.bundle_.load_chunk_index();
  if (!pairs) return std::unexpected(pairs.error());
  st.chunk_sources_.reserve(pairs->size());
  for (auto& [id, source] : *pairs) st.chunk_sources_[id] = std::move(source);
  for (auto& m : models) {
    auto slot = EmbeddingSlot::build(std::move(m), st.basis_, st.counts_);
    if (!slot) return std::unexpected(slot.error());
    st.slots_.push_back(std::move(*slot));
  }
  return corpus;
}

Corpus::~Corpus() { unmount_ingest_queue(); }

namespace {
// The backend connection's whole-table deletes of a destroy without SQLCipher's forced secure
// delete (see InvertedIndexStore::clear); the mode is back on when the wipe's steps end.
class FastWipe {
 public:
  explicit FastWipe(dovizidiriz_odi::StorageBackend& backend) : sqlite_(dovizidiriz_odi::sqlite_storage(backend)) {
    if (sqlite_) (void)sqlite_->execute("", "PRAGMA secure_delete = OFF", {});
  }
  ~FastWipe() {
    if (sqlite_) (void)sqlite_->execute("", "PRAGMA secure_delete = ON", {});
  }
  FastWipe(const FastWipe&) = delete;
  FastWipe& operator=(const FastWipe&) = delete;

 private:
  dovizidiriz_odi::SqliteStorage* sqlite_;
};
}  // namespace

Status Corpus::destroy_recall_index() {
  // Whatever state a failed drain left (a poisoned slot lock, the vector store's poisoned
  // state lock, an exception on the way) is no reason to keep the data: every step runs.
  try {
    FastWipe fast(*state_->backend_);
    auto& backend = *state_->backend_;
    // The drains are stopped before a destroy, so no pending counts write can put the wiped
    // counts back. The counts leave memory first: an estate's can hold hundreds of megabytes,
    // which the deletes below and the scrub of its files need when memory is short. They are
    // marked stale: should the deletes fail, they are rebuilt from the rows, which are all still
    // there, before they are next written. A poisoned counts lock skips its slot: its counts are
    // not trusted and the wipe goes on.
    std::vector<bool> emptied(state_->slots_.size(), false);
    for (std::size_t i = 0; i < state_->slots_.size(); ++i) {
      auto& s = state_->slots_[i];
      if (auto held = s->counts_mu.lock()) {
        if (s->counts && s->seed_basis) {
          try {
            if (auto fresh = s->counts->provider_from_basis(*s->seed_basis)) {
              s->counts = std::move(*fresh);
              s->doc_count = 0;
              emptied[i] = true;
            }
          } catch (const std::bad_alloc&) {
          }
          s->counts_stale = s->counts_dirty = true;
          state_->counts_pending_.store(true);
        }
      }
    }
    platform::return_free_heap();
    // What the corpus keeps in the estate's own tables goes first, in the vectors' transaction:
    // the largest deletes of a destroy, the ones memory running out fails. When they still fail
    // after their tries, nothing stored has changed.
    if (auto r = state_->vectors_->destroy_all_vectors([&] { return delete_trained_rows(backend); }); !r) {
      auto e = CorpusError::store(fmt::format("destroy_recall_index vector teardown failed: {}", r.error().debug()));
      if (r.error().table_unchanged()) return std::unexpected(std::move(e).with_nothing_stored_changed());
      return std::unexpected(std::move(e));
    }
    for (auto& s : state_->slots_) s->settle_basis(std::nullopt);
    // The rows are gone: the emptied counts are the estate's (one that could not be emptied
    // stays stale, and is rebuilt from the wiped rows before any write).
    for (std::size_t i = 0; i < state_->slots_.size(); ++i) {
      auto& s = state_->slots_[i];
      if (auto held = s->counts_mu.lock()) {
        s->counts_dirty = false;
        if (emptied[i]) s->counts_stale = false;
      }
    }
    {
      std::lock_guard lock(state_->sources_mu_);
      state_->chunk_sources_.clear();
    }
    {
      std::lock_guard lock(state_->take_back_mu_);  // the wipe took their rows too
      state_->take_back_pending_.clear();
      state_->take_back_owed_.store(false);
    }
    // The index lives on a connection of its own, so its clear cannot join that transaction;
    // it is tried again like it.
    const auto file = dovizidiriz_odi::database_file(backend);
    const auto failed = dovizidiriz_odi::try_destroy_step(
        "index teardown", file ? file->string() : std::string("the estate's storage"), "",
        [&]() -> std::optional<dovizidiriz_odi::DestroyStepFailure> {
          auto r = state_->index_->clear();
          if (r) return std::nullopt;
          return dovizidiriz_odi::DestroyStepFailure{r.error().text, dovizidiriz_odi::worth_another_try(r.error().code)};
        });
    platform::return_free_heap();
    if (failed) return store_error(failed->text);
    return {};
  } catch (const std::exception& e) {
    return store_error(fmt::format("destroy_recall_index: {}", e.what()));
  }
}

Status Corpus::check_writable() {
  if (auto r = state_->index_->begin(); !r) return store_error(fmt::format("write lock: {}", r.error().text));
  state_->index_->rollback();
  // The wipe writes the queue's file too (its scrub): a lock another process holds there must
  // fail the destroy here, before anything is wiped, not half-way through.
  auto* sqlite = dovizidiriz_odi::sqlite_storage(*state_->backend_);
  if (sqlite == nullptr || !std::holds_alternative<dovizidiriz_odi::SqliteBackendKind>(sqlite->configuration().backend)) {
    return {};
  }
  auto qcfg = dovizidiriz_odi::queue_config_for_backend(sqlite->configuration(), "queue.sqlite");
  if (!qcfg) return store_error(fmt::format("write lock: {}", qcfg.error().structural()));
  const std::filesystem::path queue(std::get<dovizidiriz_odi::SqliteBackendKind>(qcfg->backend).path);
  std::error_code ec;
  if (!std::filesystem::exists(queue, ec)) return {};
  if (auto r = dovizidiriz_odi::check_write_lock(queue); !r) return store_error(fmt::format("write lock: {}", r.error()));
  return {};
}

Status Corpus::State::check_abandon() const {
  if (abandon_.load()) return store_error("ingest abandoned: the estate is being destroyed");
  return {};
}

Status Corpus::truncate_wal(dovizidiriz_odi::StorageBackend* queue_storage) {
  if (auto r = dovizidiriz_odi::truncate_wal(*state_->backend_); !r) return store_error(r.error());
  if (queue_storage) {
    if (auto r = dovizidiriz_odi::truncate_wal(*queue_storage); !r) return store_error(r.error());
  }
  return {};
}

Status Corpus::settle_ingest() {
  persist_counts(0, true);
  std::shared_ptr<queue_kit::JobQueue> queue = mounted_queue();
  auto* q = queue ? queue_kit::queue_cast<queue_kit::QueueBackend>(*queue) : nullptr;
  return truncate_wal(q ? q->storage().get() : nullptr);
}

void Corpus::set_merkle_hook(MerkleHook hook) {
  std::lock_guard lock(state_->hook_mu_);
  state_->merkle_hook_ = std::move(hook);
}

std::size_t Corpus::chunk_source_count() {
  std::lock_guard lock(state_->sources_mu_);
  return state_->chunk_sources_.size();
}

std::optional<std::string> Corpus::chunk_source(const uuid::Uuid& chunk) {
  std::lock_guard lock(state_->sources_mu_);
  auto it = state_->chunk_sources_.find(chunk);
  if (it == state_->chunk_sources_.end()) return std::nullopt;
  return it->second;
}

void Corpus::State::map_sources(const std::vector<ChunkRow>& rows, const std::string& source) {
  std::lock_guard lock(sources_mu_);
  for (const auto& r : rows) chunk_sources_[r.id] = source;
}

bool Corpus::State::rollback_keeps_rows() const {
  return !dovizidiriz_odi::rollback_discards_rows(*backend_);
}

Status Corpus::rebuild_vector_index_when_idle() {
  if (auto r = state_->vectors_->rebuild_index(); !r) return vector_failure(r.error());
  return {};
}

// ---- embedding ------------------------------------------------------------------------------

unsigned Corpus::worker_count() { return platform::available_parallelism(); }

namespace {
// For the tests of a drain whose engine throws, through a real host: with
// TOLVANE_TEST_EMBED_THROW set to a word, embedding a chunk that holds it throws. Unset (as
// everywhere outside those tests) it changes nothing.
const std::optional<std::string>& embed_throw_word() {
  static const std::optional<std::string> word = [] {
    auto w = platform::env_get("TOLVANE_TEST_EMBED_THROW");
    return w && !w->empty() ? w : std::nullopt;
  }();
  return word;
}

// For the tests of memory running out through a real host: with TOLVANE_TEST_EMBED_HOG set to a
// word, embedding a chunk that holds it is a job that never fits. It takes address space in
// 8 MiB blocks until an allocation fails, holds it for a moment as a real ingest holds what it
// took while it works (the process's other allocations fail meanwhile), gives it all back and
// fails as memory running out. Without an address-space limit it fails at once, taking nothing.
// Unset (as everywhere outside those tests) it changes nothing.
const std::optional<std::string>& embed_hog_word() {
  static const std::optional<std::string> word = [] {
    auto w = platform::env_get("TOLVANE_TEST_EMBED_HOG");
    return w && !w->empty() ? w : std::nullopt;
  }();
  return word;
}

[[noreturn]] void hog_memory_then_fail() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    std::vector<std::unique_ptr<char[]>> held;
    try {
      held.reserve(4096);
      while (held.size() < held.capacity()) held.emplace_back(new char[8u << 20]);
    } catch (const std::bad_alloc&) {
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  throw std::bad_alloc();
}

// How an embedding worker thread ended, when not by its own result.
constexpr char kPanicked = 1;
constexpr char kShortOfMemory = 2;

// Called in a worker's handler: memory running out (an allocation, or a thread an engine could
// not start for want of room for its stack) or a panic (any other exception).
char worker_ending() noexcept {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return kShortOfMemory;
  } catch (const std::system_error& e) {
    return platform::thread_start_failed(e) ? kShortOfMemory : kPanicked;
  } catch (...) {
    return kPanicked;
  }
}

// After the workers are joined: when a worker ran out of memory and none panicked (a panic is
// the call's failure, and wins), memory running out travels on as std::bad_alloc, which the
// drain handles as memory (the job alone, its attempts kept), not as the job's fault.
void rethrow_short_of_memory(const std::vector<char>& ended) {
  if (std::ranges::find(ended, kPanicked) == ended.end() && std::ranges::find(ended, kShortOfMemory) != ended.end()) {
    throw std::bad_alloc();
  }
}

void rethrow_worker_failure(const std::vector<char>& ended) {
  rethrow_short_of_memory(ended);
  if (std::ranges::find(ended, kPanicked) != ended.end()) throw std::runtime_error("embed worker thread panicked");
}
}  // namespace

Result<std::vector<VectorWrite>> embed_chunk_row(const Embedder& engine, const ChunkRow& row, std::int64_t filed_at) {
  if (const auto& word = embed_throw_word(); word && row.text.find(*word) != std::string::npos) {
    throw std::runtime_error("embedding engine threw on a chunk holding \"" + *word + "\"");
  }
  if (const auto& word = embed_hog_word(); word && row.text.find(*word) != std::string::npos) hog_memory_then_fail();
  auto both = engine.embed_both(row.text);
  // An engine that ran out of memory says nothing of the text: the drain handles it as memory.
  if (!both) return std::unexpected(CorpusError::embedding(both.error().debug(), both.error().out_of_memory()));
  std::vector<VectorWrite> out;
  const std::string item = row.id.to_string();
  VectorWrite code;
  code.item_id = item;
  code.vector_index = 0;
  code.model_id = engine.model_id();
  code.model_version = engine.model_version();
  code.payload = VectorPayload::binary(both->code);
  code.filed_at = filed_at;
  out.push_back(code);
  if (!both->floats.empty()) {
    VectorWrite f = std::move(code);
    f.vector_index = 1;
    f.payload = VectorPayload::float32(both->floats);
    out.push_back(std::move(f));
  }
  return out;
}

Status Corpus::lock_all_providers(std::vector<SlotLock::Held>& held) {
  held.clear();
  held.reserve(state_->slots_.size());
  for (auto& s : state_->slots_) {
    auto h = s->provider_mu.lock();
    if (!h) {
      held.clear();  // the locks taken so far are released; the slots after it are not touched
      return std::unexpected(h.error());
    }
    held.push_back(std::move(*h));
  }
  return {};
}

Result<std::string> Corpus::slot_model_version(std::size_t slot) {
  auto held = state_->slots_[slot]->provider_mu.lock();
  if (!held) return std::unexpected(held.error());
  // The copy is the holder's only allocation, and it only reads the engine.
  return unchanged_if_thrown(held, [&] { return state_->slots_[slot]->engine->model_version(); });
}

namespace {
// Runs body(0), ..., body(n - 1) on up to n scoped threads, all joined before it returns. A
// thread that cannot start (memory short: no room for its stack) leaves its share to those that
// did, as every pool's workers claim their work from one counter; with none started the calling
// thread runs body(0), and so all the work, itself. A job that fits is then ingested however few
// threads memory allows, instead of failing, and using up its attempts, for want of a stack.
// The bodies keep their exceptions to themselves.
void run_scoped_workers(std::size_t n, const std::function<void(std::size_t)>& body) {
  std::vector<std::jthread> threads;
  threads.reserve(n);
  for (std::size_t t = 0; t < n; ++t) {
    try {
      threads.emplace_back(body, t);
    } catch (const std::system_error& e) {
      if (!platform::thread_start_failed(e)) throw;
      break;
    } catch (const std::bad_alloc&) {
      break;
    }
  }
  if (threads.empty() && n > 0) body(0);
}
}  // namespace

Result<std::vector<std::vector<VectorWrite>>> Corpus::embed_chunk_groups(
    const std::vector<std::vector<ChunkRow>>& groups, const std::vector<IngestEntry>& jobs,
    const std::vector<const Embedder*>& engines, std::size_t run_length) {
  using Lists = std::vector<std::vector<VectorWrite>>;
  // The work is cut finer than runs of groups: into pieces of at most 64 rows of one group and
  // one engine, claimed in order by the workers. A batch of one large job (a 10 MB text) then
  // keeps every worker busy instead of one; the records come back in the same order.
  constexpr std::size_t kPieceRows = 64;
  struct Piece {
    std::size_t group;
    std::size_t engine;
    std::size_t first;
    std::size_t end;
  };
  std::vector<Piece> pieces;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    for (std::size_t e = 0; e < engines.size(); ++e) {
      for (std::size_t a = 0; a < groups[g].size(); a += kPieceRows) {
        pieces.push_back({g, e, a, std::min(groups[g].size(), a + kPieceRows)});
      }
    }
  }
  (void)run_length;  // the pieces replace the runs of groups
  const std::size_t workers = std::min<std::size_t>(pieces.size(), worker_count());
  std::vector<std::optional<Result<std::vector<VectorWrite>>>> results(pieces.size());
  std::atomic<std::size_t> claim{0};
  std::atomic<bool> failed{false};
  std::vector<char> panicked(workers, 0);
  run_scoped_workers(workers, [&](std::size_t t) {
    try {
      // Pieces are claimed in order, so every piece before a failed one is finished and
      // the first failure in record order is the one reported.
      for (std::size_t k; !failed.load() && (k = claim.fetch_add(1)) < pieces.size();) {
        const Piece& p = pieces[k];
        if (auto stop = state_->check_abandon(); !stop) {  // a destroy does not wait for the whole batch
          results[k] = std::unexpected(stop.error());
          failed.store(true);
          break;
        }
        const std::int64_t filed_at = jobs[p.group].captured_ms / 1000;
        std::vector<VectorWrite> recs;
        recs.reserve((p.end - p.first) * 2);
        for (std::size_t i = p.first; i < p.end; ++i) {
          auto one = embed_chunk_row(*engines[p.engine], groups[p.group][i], filed_at);
          if (!one) {
            results[k] = std::unexpected(one.error());
            failed.store(true);
            break;
          }
          for (auto& w : *one) recs.push_back(std::move(w));
        }
        if (!results[k]) results[k] = std::move(recs);
      }
    } catch (...) {
      panicked[t] = worker_ending();
      failed.store(true);
    }
  });
  rethrow_worker_failure(panicked);
  Lists out(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) out[g].reserve(groups[g].size() * engines.size() * 2);
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    if (!results[k]) break;  // after a failure: not claimed
    if (!*results[k]) return std::unexpected(results[k]->error());
    auto& list = out[pieces[k].group];
    for (auto& w : **results[k]) list.push_back(std::move(w));
    std::vector<VectorWrite>().swap(**results[k]);
  }
  return out;
}

Result<std::vector<std::vector<VectorWrite>>> Corpus::embed_job_slots(const std::vector<std::size_t>& slot_ids,
                                                                      const std::vector<ChunkRow>& rows,
                                                                      std::int64_t filed_at) {
  std::vector<std::optional<Result<std::vector<VectorWrite>>>> results(slot_ids.size());
  std::vector<char> panicked(slot_ids.size(), 0);
  // One slot at a time for each thread, claimed in list order: one thread per slot while all
  // start, and every slot embedded by those that did.
  const auto embed_slot = [&](std::size_t k) {
    EmbeddingSlot& s = *state_->slots_[slot_ids[k]];
    // Nothing may leave a worker thread: the outer handler takes what the lock's refusal
    // throws (its text is copied). The lock is held outside the inner handler: an engine that
    // throws while it embeds has changed nothing, and its lock is released as on any other way out.
    try {
      auto held = s.provider_mu.lock();
      if (!held) {
        results[k] = std::unexpected(held.error());
        return;
      }
      try {
        std::vector<VectorWrite> recs;
        recs.reserve(rows.size() * 2);
        for (const auto& row : rows) {
          auto one = embed_chunk_row(*s.engine, row, filed_at);
          if (!one) {
            results[k] = std::unexpected(one.error());
            return;
          }
          for (auto& w : *one) recs.push_back(std::move(w));
        }
        results[k] = std::move(recs);
      } catch (...) {
        panicked[k] = worker_ending();
      }
    } catch (...) {
      panicked[k] = worker_ending();
    }
  };
  std::atomic<std::size_t> claim{0};
  run_scoped_workers(slot_ids.size(), [&](std::size_t) {
    for (std::size_t k; (k = claim.fetch_add(1)) < slot_ids.size();) embed_slot(k);
  });
  rethrow_worker_failure(panicked);
  std::vector<std::vector<VectorWrite>> out;
  for (auto& r : results) {
    if (!*r) return std::unexpected(r->error());
    out.push_back(std::move(**r));
  }
  return out;
}

Status Corpus::reembed_slot(std::size_t slot_index, const std::vector<ChunkRow>& rows, std::int64_t filed_at,
                            const std::unordered_set<uuid::Uuid>* skip) {
  constexpr std::size_t kBatch = 3000;
  EmbeddingSlot& s = *state_->slots_[slot_index];
  std::vector<VectorWrite> all;
  std::string model_id;
  auto held = s.provider_mu.lock();
  if (!held) return std::unexpected(held.error());
  // The engine is only read: an exception (memory) leaves it and its lock as they were.
  auto embedded = unchanged_if_thrown(held, [&]() -> Status {
    model_id = s.engine->model_id();
    const std::size_t batches = (rows.size() + kBatch - 1) / kBatch;
    const std::size_t workers = std::min<std::size_t>(std::max<std::size_t>(batches, 1), worker_count());
    std::atomic<std::size_t> claim{0};
    std::atomic<std::size_t> progress{0};
    std::vector<std::optional<std::vector<VectorWrite>>> table(batches);
    std::vector<std::optional<CorpusError>> failures(workers);
    std::vector<char> panicked(workers, 0);
    const Embedder& engine = *s.engine;
    run_scoped_workers(workers, [&](std::size_t w) {
      try {
        for (;;) {
          const std::size_t i = claim.fetch_add(1);
          if (i >= batches) return;
          if (auto stop = state_->check_abandon(); !stop) {
            failures[w] = stop.error();
            return;
          }
          const std::size_t begin = i * kBatch;
          const std::size_t end = std::min(rows.size(), begin + kBatch);
          std::vector<VectorWrite> recs;
          recs.reserve((end - begin) * 2);
          for (std::size_t k = begin; k < end; ++k) {
            if (skip && skip->contains(rows[k].id)) continue;
            auto one = embed_chunk_row(engine, rows[k], filed_at);
            if (!one) {
              failures[w] = one.error();
              return;
            }
            for (auto& v : *one) recs.push_back(std::move(v));
          }
          const std::size_t old = progress.fetch_add(end - begin);
          const std::size_t done = old + (end - begin);
          if (old / 5000 < done / 5000) {
            std::fputs(fmt::format("[corpus] reindex: reembed {}/{} ({})\n", done, rows.size(), model_id).c_str(),
                       stderr);
          }
          table[i] = std::move(recs);
        }
      } catch (...) {
        panicked[w] = worker_ending();
        claim.store(batches);  // the others stop at their next batch
      }
    });
    // Out of memory travels on as such (the lock is released unchanged on the way).
    rethrow_short_of_memory(panicked);
    for (std::size_t w = 0; w < workers; ++w) {
      if (panicked[w]) return std::unexpected(CorpusError::embedding("re-embed worker thread panicked"));
      if (failures[w]) return std::unexpected(*failures[w]);
    }
    for (std::size_t i = 0; i < batches; ++i) {
      if (!table[i]) {
        return std::unexpected(
            CorpusError::embedding(fmt::format("re-embed batch {} was never produced (worker exited early)", i)));
      }
      for (auto& v : *table[i]) all.push_back(std::move(v));
    }
    return {};
  });
  release_now(held);
  if (!embedded) return embedded;
  if (auto r = state_->vectors_->replace_model_vectors(model_id, all); !r) return vector_failure(r.error());
  return {};
}

// ---- training and counts --------------------------------------------------------------------

Result<std::vector<ChunkRow>> Corpus::live_chunks() const {
  auto removed = state_->removed_.all_ids();
  if (!removed) return std::unexpected(removed.error());
  auto rows = state_->bundle_.chunks_by_hlc();
  if (!rows) return rows;
  if (removed->empty()) return rows;
  std::vector<ChunkRow> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    if (!removed->contains(r.source_id)) out.push_back(std::move(r));
  }
  return out;
}

Status Corpus::retrain_slot(std::size_t slot_index, const std::vector<ChunkRow>& rows, std::int64_t trained_at) {
  EmbeddingSlot& s = *state_->slots_[slot_index];
  if (!s.is_provider()) return {};
  std::unique_ptr<EmbeddingProvider> fresh;
  {
    auto held = s.counts_mu.lock();
    if (!held) return std::unexpected(held.error());
    // Only reads the accumulator: a failed allocation leaves it and its lock as they were.
    auto p = unchanged_if_thrown(held, [&]() -> Result<std::unique_ptr<EmbeddingProvider>> {
      if (!s.counts) {
        return std::unexpected(
            CorpusError::not_trainable("slot has no counts accumulator \u2014 basis seam invariant violated"));
      }
      return s.counts->provider_from_basis(*s.seed_basis);
    });
    release_now(held);
    if (!p) return std::unexpected(std::move(p.error()));
    fresh = std::move(*p);
  }
  std::vector<std::string> texts;
  texts.reserve(rows.size());
  for (const auto& r : rows) texts.push_back(r.text);
  fresh->train(texts);
  ProviderBasisRecord rec;
  rec.basis = fresh->serialize_basis();
  rec.model_id = fresh->model_id();
  rec.model_version = fresh->model_version();
  rec.trained_at = trained_at;
  rec.trained_chunk_count = static_cast<std::int64_t>(rows.size());
  {
    auto held = s.provider_mu.lock();
    if (!held) return std::unexpected(held.error());  // the fresh provider is dropped
    s.trainable = fresh.get();
    s.engine = std::move(fresh);
  }
  return state_->basis_.save(rec);
}

Result<bool> Corpus::retrain_unless_short(std::size_t slot_index, const std::vector<ChunkRow>& rows,
                                          std::int64_t trained_at) {
  EmbeddingSlot& s = *state_->slots_[slot_index];
  if (std::chrono::steady_clock::now() < s.retrain_short_retry) {
    s.retrain_skipped = true;
    return false;
  }
  // Training reads every live chunk of the estate and builds a basis that can be hundreds of
  // megabytes: the estate's work, not the job's that happens to make it due.
  std::optional<Status> trained;
  try {
    trained = retrain_slot(slot_index, rows, trained_at);
  } catch (const std::bad_alloc&) {
  }
  if (trained && (*trained || !trained->error().out_of_memory())) {
    if (!*trained) return std::unexpected(trained->error());
    s.retrain_short_reported = false;
    s.retrain_short_streak = 0;
    return true;
  }
  // Each try trains on every live chunk before it runs out: a model that does not fit is tried
  // ever more rarely rather than at every batch.
  s.retrain_short_retry =
      std::chrono::steady_clock::now() + state_->tuning_.retrain_short_pause * (1 << std::min(s.retrain_short_streak++, 4));
  s.retrain_skipped = true;
  if (!std::exchange(s.retrain_short_reported, true)) {
    try {
      std::fputs(fmt::format("CorpusKit: retraining {} on {} chunks ran out of memory \u2014 it embeds with the basis "
                             "it has, and is retrained later\n",
                             s.model_id, rows.size())
                     .c_str(),
                 stderr);
    } catch (const std::bad_alloc&) {
      // Memory is still short: the same line without the count, in pieces that need no memory.
      std::fputs("CorpusKit: retraining ", stderr);
      std::fputs(s.model_id.c_str(), stderr);
      std::fputs(" ran out of memory \u2014 it embeds with the basis it has, and is retrained later\n", stderr);
    }
  }
  return false;
}

Status Corpus::observe_counts(const std::vector<ChunkRow>& stored_rows, std::optional<std::int64_t> batch_time) {
  if (stored_rows.empty()) return {};
  for (auto& s : state_->slots_) {
    auto held = s->counts_mu.lock();
    if (!held) return std::unexpected(held.error());  // the slots after it are not touched
    if (!s->counts) continue;
    // The rows are stored before they are folded, so the rebuild from the store that the next
    // counts write makes holds them.
    if (!s->counts_stale) {
      try {
        // A large job's fold takes seconds per model: a destroy, which wipes the counts, does
        // not wait for it. Folded in part, the accumulator is rebuilt before it is trusted.
        for (std::size_t i = 0; i < stored_rows.size(); ++i) {
          if (i % 256 == 0 && state_->abandon_.load()) {
            if (i > 0) s->counts_stale = true;
            return state_->check_abandon();
          }
          s->counts->observe(stored_rows[i].text);
        }
      } catch (...) {
        // Folded in part: the accumulator is not trusted until it is rebuilt, and its lock
        // stays usable.
        s->counts_stale = true;
        release_now(*held);
        throw;
      }
      s->doc_count += stored_rows.size();
    }
    if (batch_time) s->counts_updated_at = *batch_time;
    s->counts_dirty = true;
    state_->counts_pending_.store(true);
  }
  return {};
}

Status Corpus::State::rebuild_stale_counts(EmbeddingSlot& s) {
  if (!s.counts_stale) return {};
  // The stale counts are trusted by nothing (they are only written once rebuilt), so they go
  // before the rebuild: it then needs memory for one accumulator, not two. Run short part-way,
  // the slot holds a partial one, still stale, and the next try starts afresh.
  {
    auto fresh = s.counts->provider_from_basis(*s.seed_basis);
    if (!fresh) return std::unexpected(fresh.error());
    s.counts = std::move(*fresh);
    s.doc_count = 0;
  }
  auto rows = bundle_.chunks_by_hlc();
  if (!rows) return std::unexpected(rows.error());
  for (const auto& r : *rows) s.counts->observe(r.text);
  s.doc_count = rows->size();
  s.counts_stale = false;
  s.counts_dirty = true;
  counts_pending_.store(true);
  return {};
}

namespace {
// What a counts write did: written, or left for later as larger than the caller allows.
enum class CountsWrite { Written, Deferred };

// Around a write this large the allocator's free memory goes back to the system. Before it,
// the index connection's cached pages are handed back too (the row store does the same with
// its own), and what the batch just freed (chunk rows, embeddings, vector rows: memory the
// allocator keeps for reuse) would otherwise stay resident under SQLite's record of the blob;
// after it, the write's own pieces and key order would stay resident until the next.
constexpr std::uint64_t kTrimAroundCountsBytes = 16ull << 20;

// The pieces of a blob, stopping at the next piece once `stop` is set: the write then falls
// short of its size, and the storage rolls it back, leaving the stored row as it was.
BlobPieces stopping_at(const BlobPieces& pieces, const std::atomic<bool>& stop) {
  BlobPieces out;
  out.size = pieces.size;
  out.write = [&pieces, &stop](const BlobPieceSink& sink) {
    pieces.write([&](std::span<const std::uint8_t> piece) { return !stop.load() && sink(piece); });
  };
  return out;
}

Result<CountsWrite> save_slot_counts(EmbeddingSlot& s, Corpus::State& state, std::int64_t updated_at,
                                     const std::atomic<bool>* stop = nullptr,
                                     std::uint64_t max_bytes = std::numeric_limits<std::uint64_t>::max()) {
  std::string version;
  {
    auto held = s.provider_mu.lock();
    if (!held) return std::unexpected(held.error());
    unchanged_if_thrown(held, [&] { version = s.engine->model_version(); });
  }
  ProviderCountsRecord rec;
  rec.model_id = s.model_id;
  rec.model_version = version;
  if (s.counts_stale) return store_error("counts accumulator awaits its rebuild");
  rec.doc_count = static_cast<std::int64_t>(s.doc_count);
  rec.vocab_size = static_cast<std::int64_t>(s.counts->vocab_size());
  rec.updated_at = updated_at;
  const auto start = std::chrono::steady_clock::now();
  // Written in pieces straight from the provider's state: the counts lock is held, so the
  // state cannot change under the writer.
  const BlobPieces pieces = s.counts->counts_pieces();
  s.last_counts_bytes = pieces.size;  // a blob left for later is known large at the next call
  if (pieces.size > max_bytes) return CountsWrite::Deferred;
  const bool large = pieces.size >= kTrimAroundCountsBytes;
  if (large) {
    if (state.index_) state.index_->release_cache();
    platform::return_free_heap();
  }
  const ProviderCounts& table = state.counts_;
  auto r = stop ? table.save(rec, stopping_at(pieces, *stop)) : table.save(rec, pieces);
  if (large) platform::return_free_heap();
  const auto end = std::chrono::steady_clock::now();
  // A write that found the database held tells nothing of how long a write takes, and it is
  // tried again shortly instead of after a whole interval.
  if (!r && r.error().busy()) return std::unexpected(r.error());
  s.last_counts_save = end;
  s.last_counts_write_secs = std::chrono::duration<double>(end - start).count();
  if (!r) return std::unexpected(r.error());
  s.counts_dirty = false;
  return CountsWrite::Written;
}

// The pause between two writes of one slot's counts. A blob is written whole and only the
// next open reads it, so a large one is written rarely: at least its size at 2 MB/s, and
// at least 50 times its last write's duration (writes then take at most ~2% of the time),
// at most ten minutes.
std::chrono::milliseconds counts_interval(std::size_t bytes, double last_write_secs) {
  const double secs = std::min(600.0, std::max(static_cast<double>(bytes) / 2.0e6, 50.0 * last_write_secs));
  return std::chrono::milliseconds(static_cast<std::int64_t>(secs * 1000.0));
}
}  // namespace

Status Corpus::save_counts(std::int64_t updated_at) {
  for (auto& s : state_->slots_) {
    auto held = s->counts_mu.lock();  // counts lock before provider lock
    if (!held) return std::unexpected(held.error());
    if (!s->counts) continue;
    auto r = unchanged_if_thrown(held, [&] {
      if (auto rebuilt = state_->rebuild_stale_counts(*s); !rebuilt) return rebuilt;
      auto saved = save_slot_counts(*s, *state_, updated_at);
      return saved ? Status{} : Status(std::unexpected(saved.error()));
    });
    if (!r) return r;
  }
  return {};
}

namespace {
// A counts write that took longer than this is left to the ingesting thread or a quiet moment.
constexpr double kSlowIdleCountsWriteSecs = 1.0;
// So is a blob larger than this (about a second at the 2 MB/s the write intervals assume),
// whatever an earlier, smaller write of the slot took: one large job can grow a model's
// counts from kilobytes to hundreds of megabytes between two writes.
constexpr std::uint64_t kLargeIdleCountsWriteBytes = 2'000'000;
// A slot whose writes have found the database held for this long reports it once.
constexpr std::chrono::minutes kCountsBusyGiveUp{10};
// A slot whose write ran out of memory waits this long before the next try, twice as long after
// each further one in a row, up to the longest pause: an idle estate's rebuild and write of its
// counts take memory for the whole accumulator at each try, and tried every 30 s for good they
// kept taking it from the small jobs and the destroys of every estate.
constexpr std::chrono::seconds kCountsShortPause{30};
constexpr std::chrono::seconds kCountsLongestShortPause{600};
}  // namespace

void Corpus::persist_counts(std::int64_t updated_at, bool force) {
  // A counts write needs memory of the blob's size. Running short of it costs the write only:
  // the counts stay in memory and pending, and the ingest that made the call keeps its jobs
  // (their rows are committed before it).
  try {
    // Rows of a failed call that memory kept from being taken back go as soon as they can, also
    // when no further call comes: the drains call this when idle.
    if (state_->take_back_owed_.load()) (void)state_->take_back_pending();
    persist_counts_or_throw(updated_at, force);
  } catch (const std::bad_alloc&) {
    state_->counts_pending_.store(true);
  }
}

void Corpus::persist_counts_or_throw(std::int64_t updated_at, bool force) {
  if (state_->abandon_.load()) return;  // the estate is being destroyed: its counts go with the wipe
  // Taken down first, so a fold after this point sets it again.
  const bool pending = state_->counts_pending_.exchange(false);
  if (!pending && !force && updated_at == 0) return;
  const auto now = std::chrono::steady_clock::now();
  bool still_pending = false;
  bool busy = false;
  for (auto& s : state_->slots_) {
    if (state_->abandon_.load()) {  // one model's counts can take seconds to write
      // Still owed should the destroy fail before its wipe and the drains start again.
      state_->counts_pending_.store(true);
      return;
    }
    auto held = s->counts_mu.lock();
    if (!held) continue;  // poisoned: its counts are not trusted and not written
    if (!s->counts) continue;
    if (!s->counts_dirty) continue;
    // A database that another connection holds refuses every slot alike: the others wait
    // for a later call instead of each waiting out the busy timeout. A slot whose last try
    // found it held waits a moment before the next.
    if (busy || (!force && ((s->counts_busy_since && now < s->counts_busy_retry) || now < s->counts_short_retry))) {
      still_pending = true;
      continue;
    }
    // The interval spaces writes while folds keep coming. Once the estate is quiet (no ingest
    // for a second, or for five times the last write when that is longer) the rows catch up
    // with what is stored.
    const auto quiet_after = std::max<std::chrono::steady_clock::duration>(
        std::chrono::seconds(1),
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(5.0 * s->last_counts_write_secs)));
    const auto interval =
        std::max(counts_interval(s->last_counts_bytes, s->last_counts_write_secs), state_->tuning_.min_counts_interval);
    // An idle drain (the caller's 0) writes a slow blob only once the estate is quiet: while the
    // other drain ingests, its own batches write the counts between them, and an idle thread's
    // write of a blob of hundreds of megabytes would hold the estate's write lock for a minute
    // under those batches, which would wait out their busy timeout and fail.
    const bool slow_idle_write = updated_at == 0 && (s->last_counts_write_secs > kSlowIdleCountsWriteSecs ||
                                                     s->last_counts_bytes > kLargeIdleCountsWriteBytes);
    const bool quiet = state_->quiet_for(quiet_after);
    if (!force && !quiet && (slow_idle_write || now - s->last_counts_save < interval)) {
      still_pending = true;
      continue;
    }
    // A blob grown large since the slot's last write is left for later by an idle drain as well.
    const std::uint64_t max_bytes = !force && !quiet && updated_at == 0 ? kLargeIdleCountsWriteBytes
                                                                        : std::numeric_limits<std::uint64_t>::max();
    // The time the rows carry is the time of the batch whose fold they hold, never the idle
    // caller's 0. A destroy does not wait for the rest of a large blob: the write stops at its
    // next piece and is rolled back.
    std::optional<Result<CountsWrite>> attempt;
    try {
      attempt = unchanged_if_thrown(held, [&]() -> Result<CountsWrite> {
        if (auto rebuilt = state_->rebuild_stale_counts(*s); !rebuilt) return std::unexpected(rebuilt.error());
        return save_slot_counts(*s, *state_, s->counts_updated_at, &state_->abandon_, max_bytes);
      });
    } catch (const std::bad_alloc&) {
    }
    // Out of memory, thrown or SQLite's: the slot is left as it was (see unchanged_if_thrown)
    // and tried again after a pause that grows, never at the next idle pass.
    const auto short_of_memory = [&] {
      still_pending = true;
      s->counts_short_pause = s->counts_short_pause.count() == 0
                                  ? kCountsShortPause
                                  : std::min(s->counts_short_pause * 2, kCountsLongestShortPause);
      s->counts_short_retry = std::chrono::steady_clock::now() + s->counts_short_pause;
      if (!s->counts_failure_reported) {
        s->counts_failure_reported = true;
        say("CorpusKit: save_counts ran out of memory for {} \u2014 counts stay in memory and are written again later\n",
            s->model_id);
      }
    };
    if (!attempt) {
      // The lock was given back as the exception left; it is taken again to say so.
      auto again = s->counts_mu.lock();
      if (again) {
        short_of_memory();
      } else {
        still_pending = true;
      }
      continue;
    }
    auto& r = *attempt;
    if (!r && r.error().out_of_memory() && !state_->abandon_.load()) {
      short_of_memory();
      continue;
    }
    if (!r && state_->abandon_.load()) {
      state_->counts_pending_.store(true);
      return;
    }
    if (!r || *r == CountsWrite::Deferred) still_pending = true;
    if (r && *r == CountsWrite::Written) {
      s->counts_busy_since.reset();
      s->counts_failure_reported = false;
      s->counts_short_pause = std::chrono::seconds(0);
    }
    // Held by another connection: the write waits its turn, tried again after a pause, and
    // says nothing while it does. It is given up, and reported, only by a forced write (the
    // verbs that settle an estate and its unmount, which expect the counts stored now) or once
    // the database has stayed held for minutes.
    bool given_up = true;
    if (!r && r.error().busy()) {
      busy = true;
      const auto tried = std::chrono::steady_clock::now();
      if (!s->counts_busy_since) s->counts_busy_since = now;
      s->counts_busy_retry = tried + state_->tuning_.counts_busy_retry;
      given_up = force || tried - *s->counts_busy_since >= kCountsBusyGiveUp;
    }
    if (!r && given_up && !s->counts_failure_reported) {
      s->counts_failure_reported = true;
      say("CorpusKit: save_counts failed for {}: {} \u2014 counts stay in memory and are written again later\n",
          s->model_id, r.error().debug());
    }
  }
  if (still_pending) state_->counts_pending_.store(true);
}

}  // namespace corpus_kit
