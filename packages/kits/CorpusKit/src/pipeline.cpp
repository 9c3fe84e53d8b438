// The encode pipeline: a whole batch in phases, or one job as the fallback.
#include <algorithm>
#include <cstdio>
#include <set>
#include <span>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "CorpusKit/corpus.hpp"
#include "corpus_internal.hpp"
#include "index_store.hpp"

namespace corpus_kit {

using vector_kit::VectorWrite;

namespace {
using IndexEntry = std::pair<std::string, std::vector<std::string>>;

IndexEntry index_entry(const ChunkRow& row) { return {row.id.to_string(), tokenize(row.text)}; }

// A chunk of the batch by place (job, row): its tokens are made when its index group is
// written, so a large batch never holds every chunk's tokens at once.
using IndexRef = std::pair<std::size_t, std::size_t>;

// The retrain rule: no stored basis, or a small basis (at most 49 chunks) that the live
// chunks have outgrown twice over.
bool outgrown(const std::optional<ProviderBasisRecord>& row, std::size_t live) {
  if (!row) return true;
  return row->trained_chunk_count <= 49 && static_cast<std::int64_t>(live) >= 2 * row->trained_chunk_count;
}
}  // namespace

Status Corpus::ingest_batch(const std::vector<IngestEntry>& entries) {
  if (entries.empty()) return {};
  const State::IngestScope running(*state_);
  const std::int64_t batch_time = entries.front().captured_ms / 1000;
  std::vector<ChunkRow> own;
  auto done = state_->whole_or_nothing(own, batch_time, [&]() -> Status {
    auto rows = state_->backend_->row_store();
    std::vector<std::vector<ChunkRow>> groups(entries.size());
    std::vector<IndexRef> index_list;

    // Chunk phase. The mappings follow the commit; the counts take the rows once the call stands.
    for (std::size_t g0 = 0; g0 < entries.size(); g0 += detail::kJobsPerRowGroup) {
      const std::size_t g1 = std::min(entries.size(), g0 + detail::kJobsPerRowGroup);
      TouchedSources touched;
      auto stored = state_->in_transaction([&]() -> Status {
        for (std::size_t i = g0; i < g1; ++i) {
          if (auto r = state_->check_abandon(); !r) return r;
          const IngestEntry& e = entries[i];
          groups[i] = chunk_job(e.text, e.source_id, e.captured_ms);
          if (groups[i].empty()) continue;
          if (auto r = state_->removed_.delete_source(e.source_id); !r) return r;
          auto ins = state_->bundle_.insert_chunk_rows(groups[i], touched);
          if (!ins) return std::unexpected(ins.error());
          for (auto& row : *ins) own.push_back(std::move(row));
          for (std::size_t r = 0; r < groups[i].size(); ++r) index_list.emplace_back(i, r);
        }
        if (auto r = state_->bundle_.update_merkle_roots(touched); !r) return r;
        // A large job's rows take seconds to commit: a destroy asked meanwhile rolls them back.
        return state_->check_abandon();
      });
      if (!stored) {
        state_->bundle_.forget(touched);
        return stored;
      }
      for (std::size_t i = g0; i < g1; ++i) {
        if (!groups[i].empty()) state_->map_sources(groups[i], entries[i].source_id);
      }
    }

    // Index phase.
    std::vector<IndexItem> items;
    for (std::size_t k0 = 0; k0 < index_list.size(); k0 += detail::kChunksPerIndexGroup) {
      const std::size_t k1 = std::min(index_list.size(), k0 + detail::kChunksPerIndexGroup);
      if (auto r = state_->check_abandon(); !r) return r;
      items.clear();
      for (std::size_t k = k0; k < k1; ++k) {
        const ChunkRow& row = groups[index_list[k].first][index_list[k].second];
        items.push_back({row.id.to_string(), tokenize(row.text)});
      }
      auto tx = IndexTransaction::begin(*state_->index_);
      if (!tx) return index_failure(tx.error());
      if (auto r = index_items(*state_->index_, items); !r) return index_failure(r.error());
      if (auto r = state_->check_abandon(); !r) return r;  // rolled back, not committed
      if (auto r = tx->commit(); !r) return index_failure(r.error());
    }
    std::vector<IndexItem>().swap(items);
    std::vector<IndexRef>().swap(index_list);
    // The vector rows' commit below empties the index connection's cache at its next read: its
    // pages go back now, not after the embedding and a counts write have been laid over them.
    state_->index_->release_cache();

    std::unordered_set<uuid::Uuid> own_ids;
    own_ids.reserve(own.size());
    for (const auto& r : own) own_ids.insert(r.id);
    if (auto r = state_->batch_training(batch_time, own_ids); !r) return r;
    return state_->embed_and_write_batch(groups, entries);
  });
  if (done) persist_counts(batch_time, false);
  return done;
}

Status Corpus::State::batch_training(std::int64_t batch_time, const std::unordered_set<uuid::Uuid>& own) {
  std::optional<std::vector<ChunkRow>> live;
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    if (!slots_[i]->is_provider()) continue;
    auto version = self_.slot_model_version(i);
    if (!version) return std::unexpected(version.error());
    if (slots_[i]->basis_settled(*version)) continue;
    auto row = basis_.load(slots_[i]->model_id, *version);
    if (!row) return std::unexpected(row.error());
    // A basis from a first small batch would freeze: new words would get zero codes for
    // ever. A small basis is retrained as the live chunks grow, as the per-job path does.
    if (*row && (*row)->trained_chunk_count > 49) {
      slots_[i]->settle_basis(*version);
      continue;
    }
    if (!live) {
      auto l = self_.live_chunks();
      if (!l) return std::unexpected(l.error());
      live = std::move(*l);
    }
    if (live->empty()) return {};
    if (!outgrown(*row, live->size())) continue;
    if (auto r = check_abandon(); !r) return r;
    auto trained = self_.retrain_unless_short(i, *live, batch_time);
    if (!trained) return std::unexpected(trained.error());
    if (!*trained) continue;
    // Vectors made by the earlier small basis (or by the untrained one while training ran out of
    // memory) no longer match the new one. The batch's own rows are embedded with the rest of
    // the batch, after this.
    const bool skipped = std::exchange(slots_[i]->retrain_skipped, false);
    if (*row || skipped) {
      if (auto r = check_abandon(); !r) return r;
      if (auto r = self_.reembed_slot(i, *live, batch_time, &own); !r) return r;
    }
  }
  return {};
}

Status Corpus::State::embed_and_write_batch(const std::vector<std::vector<ChunkRow>>& groups,
                                     const std::vector<IngestEntry>& entries) {
  if (auto r = check_abandon(); !r) return r;
  std::vector<const Embedder*> engines;
  engines.reserve(slots_.size());  // before the locks: their holder allocates nothing of its own
  const std::size_t w = self_.worker_count();
  const std::size_t run = std::max<std::size_t>(1, (entries.size() + w - 1) / w);
  auto lists = [&]() -> Result<std::vector<std::vector<VectorWrite>>> {
    std::vector<SlotLock::Held> held;
    if (auto r = self_.lock_all_providers(held); !r) return std::unexpected(r.error());
    for (auto& s : slots_) engines.push_back(s->engine.get());
    // Embedding only reads the engines: a pool that ends by an exception leaves every slot as
    // it was, and its locks free for the per-job fallback.
    return unchanged_if_thrown(held, [&] { return self_.embed_chunk_groups(groups, entries, engines, run); });
  }();  // provider locks released before any vector is written
  if (!lists) return std::unexpected(std::move(lists.error()));
  std::vector<VectorWrite> writes;
  {
    std::size_t total = 0;
    for (const auto& l : *lists) total += l.size();
    writes.reserve(total);
    for (auto& l : *lists) {
      for (auto& v : l) writes.push_back(std::move(v));
    }
  }
  if (writes.empty()) return {};
  // All the batch's vectors stand or none: a failure of any group (memory running out, say)
  // must leave no vector of the rows the call takes back. In groups of at most 4096 writes.
  return in_transaction([&]() -> Status {
    for (std::size_t v0 = 0; v0 < writes.size(); v0 += detail::kVectorsPerGroup) {
      const std::size_t v1 = std::min(writes.size(), v0 + detail::kVectorsPerGroup);
      if (auto r = check_abandon(); !r) return r;
      if (auto r = vectors_->insert_batch(std::span<const VectorWrite>(writes.data() + v0, v1 - v0)); !r) {
        return vector_failure(r.error());
      }
    }
    return {};
  });
}
Status Corpus::ingest_job(const std::string& text, const std::string& source_id, std::int64_t captured_ms) {
  const State::IngestScope running(*state_);
  const std::int64_t job_time = captured_ms / 1000;
  std::vector<ChunkRow> own;
  auto done = state_->whole_or_nothing(own, job_time, [&]() -> Status {
    if (auto r = state_->check_abandon(); !r) return r;
    auto chunks = chunk_job(text, source_id, captured_ms);
    if (chunks.empty()) return {};
    // The rows and their source's Merkle root in one transaction, as the batch's row groups
    // write them: every writer of chunk rows then holds the storage gate before the root cache.
    auto stored = state_->in_transaction([&]() -> Status {
      if (auto r = state_->removed_.delete_source(source_id); !r) return r;
      auto ins = state_->bundle_.insert_chunks(chunks);
      if (!ins) return std::unexpected(ins.error());
      own = std::move(*ins);
      return {};
    });
    if (!stored) {
      state_->bundle_.forget(TouchedSources{{source_id, {}}});
      return stored;
    }
    for (const auto& c : chunks) {
      auto e = index_entry(c);
      if (auto r = state_->index_->index_item(e.first, e.second); !r) return index_failure(r.error());
    }
    state_->map_sources(chunks, source_id);

    std::unordered_set<uuid::Uuid> own_ids;
    own_ids.reserve(own.size());
    for (const auto& r : own) own_ids.insert(r.id);
    std::vector<std::size_t> embed;
    std::optional<std::vector<ChunkRow>> live;
    for (std::size_t i = 0; i < state_->slots_.size(); ++i) {
      if (!state_->slots_[i]->is_provider()) {
        embed.push_back(i);
        continue;
      }
      auto version = slot_model_version(i);
      if (!version) return std::unexpected(version.error());
      if (state_->slots_[i]->basis_settled(*version)) {
        embed.push_back(i);
        continue;
      }
      auto row = state_->basis_.load(state_->slots_[i]->model_id, *version);
      if (!row) return std::unexpected(row.error());
      if (*row && (*row)->trained_chunk_count > 49) state_->slots_[i]->settle_basis(*version);
      bool retrain = !*row;
      if (!retrain && (*row)->trained_chunk_count <= 49) {
        if (!live) {
          auto l = live_chunks();
          if (!l) return std::unexpected(l.error());
          live = std::move(*l);
        }
        retrain = outgrown(*row, live->size());
      }
      if (!retrain) {
        embed.push_back(i);
        continue;
      }
      if (!live) {
        auto l = live_chunks();
        if (!l) return std::unexpected(l.error());
        live = std::move(*l);
      }
      if (auto r = state_->check_abandon(); !r) return r;
      auto trained = retrain_unless_short(i, *live, job_time);
      if (!trained) return std::unexpected(trained.error());
      // Embedded with the rest of the job either way: with the basis the slot has when the
      // retrain ran out of memory, else with the new one once every other live row is
      // re-embedded with it (the job's own vectors are written last, all or none).
      embed.push_back(i);
      if (!*trained) continue;
      state_->slots_[i]->retrain_skipped = false;
      if (auto r = state_->check_abandon(); !r) return r;
      if (auto r = reembed_slot(i, *live, job_time, &own_ids); !r) return r;
    }
    if (auto r = state_->check_abandon(); !r) return r;
    std::vector<VectorWrite> writes;
    const std::size_t w = worker_count();
    for (std::size_t k0 = 0; k0 < embed.size(); k0 += w) {
      std::vector<std::size_t> wave(embed.begin() + k0, embed.begin() + std::min(embed.size(), k0 + w));
      auto lists = embed_job_slots(wave, chunks, job_time);
      if (!lists) return std::unexpected(lists.error());
      for (auto& l : *lists) {
        for (auto& v : l) writes.push_back(std::move(v));
      }
    }
    if (!writes.empty()) {
      if (auto r = state_->vectors_->insert_batch(writes); !r) return vector_failure(r.error());
    }
    return {};
  });
  if (done) persist_counts(job_time, false);
  return done;
}

// ---- a failed call leaves nothing of its own --------------------------------------------------

Status Corpus::State::in_transaction(const std::function<Status()>& body) {
  std::optional<CorpusError> failed;
  const dovizidiriz_odi::Status done = backend_->with_transaction([&](dovizidiriz_odi::StorageView&) -> dovizidiriz_odi::Status {
    auto r = body();
    if (r) return {};
    failed.emplace(std::move(r.error()));
    return std::unexpected(dovizidiriz_odi::StorageError::backend("rolled back"));
  });
  if (failed) return std::unexpected(std::move(*failed));
  if (!done) return store_error(done.error().message(), done.error().busy(), done.error().out_of_memory());
  return {};
}

Status Corpus::State::whole_or_nothing(std::vector<ChunkRow>& own, std::int64_t fold_time,
                                       const std::function<Status()>& body) {
  if (auto r = take_back_pending(); !r) return r;
  Status r;
  try {
    r = body();
  } catch (...) {
    give_up_own(own);
    throw;
  }
  if (!r) {
    give_up_own(own);
    return r;
  }
  fold_stored(own, fold_time);
  return {};
}

namespace {
// The rows one piece of a take-back removes.
constexpr std::size_t kTakeBackPiece = 512;
}  // namespace

Status Corpus::State::take_back(std::vector<ChunkRow>& own) {
  while (!own.empty()) {
    const std::size_t n = std::min(own.size(), kTakeBackPiece);
    const std::span<const ChunkRow> piece(own.data() + (own.size() - n), n);
    std::vector<std::string> ids;
    ids.reserve(piece.size());
    for (const auto& row : piece) ids.push_back(row.id.to_string());
    if (auto r = index_->remove_items(ids); !r) return index_failure(r.error());
    if (auto r = in_transaction([&] { return bundle_.remove_chunk_rows(piece); }); !r) return r;
    {
      std::lock_guard lock(sources_mu_);
      for (const auto& row : piece) chunk_sources_.erase(row.id);
    }
    own.resize(own.size() - n);
  }
  return {};
}

void Corpus::State::give_up_own(std::vector<ChunkRow>& own) noexcept {
  if (own.empty()) return;
  // A destroy wipes them anyway; should it fail before its wipe, the next call takes them back.
  try {
    if (!abandon_.load() && take_back(own)) return;
  } catch (...) {
  }
  try {
    std::lock_guard lock(take_back_mu_);
    take_back_pending_.push_back(std::move(own));
    take_back_owed_.store(true);
    return;
  } catch (...) {
  }
  // Not even a list entry could be had: the rows stay, and the counts take them with the
  // accumulators' rebuild from the store.
  mark_counts_stale();
}

Status Corpus::State::take_back_pending() {
  std::lock_guard lock(take_back_mu_);
  while (!take_back_pending_.empty() && !abandon_.load()) {
    if (auto r = take_back(take_back_pending_.back()); !r) {
      // Memory still short, or the database held: this call fails as the drain expects of those,
      // and the rows are taken back by a later call (or an idle drain) once it can.
      if (r.error().busy() || r.error().out_of_memory()) {
        take_back_owed_.store(true);
        return r;
      }
      // Any other failure: the rows stay, and count as stored rows.
      std::fputs(fmt::format("CorpusKit: rows of a failed ingest could not be taken back: {} \u2014 they stay\n",
                             r.error().debug())
                     .c_str(),
                 stderr);
      fold_stored(take_back_pending_.back(), std::nullopt);
    }
    take_back_pending_.pop_back();
  }
  take_back_owed_.store(!take_back_pending_.empty());
  return {};
}

void Corpus::State::fold_stored(const std::vector<ChunkRow>& rows, std::optional<std::int64_t> time) {
  try {
    (void)self_.observe_counts(rows, time);
    return;
  } catch (...) {
  }
  // A fold that ran out of memory part-way (its slot is marked already, the later ones are not).
  mark_counts_stale();
}

void Corpus::State::mark_counts_stale() noexcept {
  for (auto& s : slots_) {
    if (!s->counts) continue;
    try {
      if (auto held = s->counts_mu.lock()) {
        s->counts_stale = s->counts_dirty = true;
        counts_pending_.store(true);
      }
    } catch (...) {  // a poisoned lock's text could not be copied: its counts are not trusted anyway
    }
  }
}

}  // namespace corpus_kit
