// The encode pipeline: a whole batch in phases, or one job as the fallback.
#include <set>
#include <utility>

#include "CorpusKit/corpus.hpp"
#include "corpus_internal.hpp"
#include "index_store.hpp"

namespace corpus_kit {

using detail::RowTransaction;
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
  auto rows = state_->backend_->row_store();
  std::vector<std::vector<ChunkRow>> groups(entries.size());
  std::vector<IndexRef> index_list;

  // Chunk phase. Mappings and counts folds follow the commit, so a rolled-back group folds
  // nothing and the per-job rerun folds its rows exactly once.
  for (std::size_t g0 = 0; g0 < entries.size(); g0 += detail::kJobsPerRowGroup) {
    const std::size_t g1 = std::min(entries.size(), g0 + detail::kJobsPerRowGroup);
    RowTransaction tx(rows);
    if (auto r = tx.begin(); !r) return r;
    std::vector<std::pair<std::size_t, std::vector<ChunkRow>>> stored;  // (entry, inserted rows)
    TouchedSources touched;
    const std::size_t index_mark = index_list.size();
    auto settle = [&] {
      for (auto& [i, ins] : stored) {
        state_->map_sources(groups[i], entries[i].source_id);
        (void)observe_counts(ins, batch_time);
      }
    };
    auto fail = [&](CorpusError e) -> Status {
      tx.rollback();
      state_->bundle_.forget(touched);
      index_list.resize(index_mark);
      // In memory a rollback keeps the rows written so far; a rerun skips them as stored,
      // so they are mapped and folded here, once.
      if (state_->rollback_keeps_rows()) settle();
      return std::unexpected(std::move(e));
    };
    for (std::size_t i = g0; i < g1; ++i) {
      if (auto r = state_->check_abandon(); !r) return fail(r.error());
      const IngestEntry& e = entries[i];
      groups[i] = chunk_job(e.text, e.source_id, e.captured_ms);
      if (groups[i].empty()) continue;
      if (auto r = state_->removed_.delete_source(e.source_id); !r) return fail(r.error());
      auto ins = state_->bundle_.insert_chunk_rows(groups[i], touched);
      if (!ins) return fail(ins.error());
      for (std::size_t r = 0; r < groups[i].size(); ++r) index_list.emplace_back(i, r);
      stored.emplace_back(i, std::move(*ins));
    }
    if (auto r = state_->bundle_.update_merkle_roots(touched); !r) return fail(r.error());
    // A large job's rows take seconds to commit: a destroy asked meanwhile rolls them back.
    if (auto r = state_->check_abandon(); !r) return fail(r.error());
    if (auto r = tx.commit(); !r) return fail(r.error());
    settle();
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

  if (auto r = state_->batch_training(batch_time); !r) return r;
  if (auto r = state_->embed_and_write_batch(groups, entries); !r) return r;
  persist_counts(batch_time, false);
  return {};
}

Status Corpus::State::batch_training(std::int64_t batch_time) {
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
    // memory) no longer match the new one.
    const bool skipped = std::exchange(slots_[i]->retrain_skipped, false);
    if (*row || skipped) {
      if (auto r = check_abandon(); !r) return r;
      if (auto r = self_.reembed_slot(i, *live, batch_time); !r) return r;
    }
  }
  return {};
}

Status Corpus::State::embed_and_write_batch(const std::vector<std::vector<ChunkRow>>& groups,
                                     const std::vector<IngestEntry>& entries) {
  std::vector<VectorWrite> writes;
  {
    if (auto r = check_abandon(); !r) return r;
    std::vector<SlotLock::Held> held;
    if (auto r = self_.lock_all_providers(held); !r) return r;
    std::vector<const Embedder*> engines;
    for (auto& s : slots_) engines.push_back(s->engine.get());
    const std::size_t w = self_.worker_count();
    const std::size_t run = std::max<std::size_t>(1, (entries.size() + w - 1) / w);
    // Embedding only reads the engines: a pool that ends by an exception leaves every slot as
    // it was, and its locks free for the per-job fallback.
    auto lists = unchanged_if_thrown(held, [&] { return self_.embed_chunk_groups(groups, entries, engines, run); });
    if (!lists) return std::unexpected(lists.error());
    std::size_t total = 0;
    for (const auto& l : *lists) total += l.size();
    writes.reserve(total);
    for (auto& l : *lists) {
      for (auto& v : l) writes.push_back(std::move(v));
    }
  }  // provider locks released before any vector is written
  auto rows = backend_->row_store();
  for (std::size_t v0 = 0; v0 < writes.size(); v0 += detail::kVectorsPerGroup) {
    const std::size_t v1 = std::min(writes.size(), v0 + detail::kVectorsPerGroup);
    if (auto r = check_abandon(); !r) return r;
    RowTransaction tx(rows);
    if (auto r = tx.begin(); !r) return r;
    if (auto r = vectors_->insert_batch(std::span<const VectorWrite>(writes.data() + v0, v1 - v0)); !r) {
      return vector_failure(r.error());
    }
    if (auto r = tx.commit(); !r) return r;
  }
  return {};
}

Status Corpus::ingest_job(const std::string& text, const std::string& source_id, std::int64_t captured_ms) {
  const State::IngestScope running(*state_);
  const std::int64_t job_time = captured_ms / 1000;
  if (auto r = state_->check_abandon(); !r) return r;
  auto chunks = chunk_job(text, source_id, captured_ms);
  if (chunks.empty()) return {};
  // The rows and their source's Merkle root in one transaction, as the batch's row groups
  // write them: every writer of chunk rows then holds the storage gate before the root cache.
  std::vector<ChunkRow> inserted;
  {
    RowTransaction tx(state_->backend_->row_store());
    if (auto r = tx.begin(); !r) return r;
    if (auto r = state_->removed_.delete_source(source_id); !r) return r;
    auto stored = state_->bundle_.insert_chunks(chunks);
    if (!stored) return std::unexpected(stored.error());
    if (auto r = tx.commit(); !r) {
      state_->bundle_.forget(TouchedSources{{source_id, {}}});
      // In memory a rollback keeps the rows; a rerun skips them as stored, so they count here.
      if (state_->rollback_keeps_rows()) {
        state_->map_sources(chunks, source_id);
        (void)observe_counts(*stored, job_time);
      }
      return r;
    }
    inserted = std::move(*stored);
  }
  for (const auto& c : chunks) {
    auto e = index_entry(c);
    if (auto r = state_->index_->index_item(e.first, e.second); !r) return index_failure(r.error());
  }
  state_->map_sources(chunks, source_id);
  if (auto r = observe_counts(inserted, job_time); !r) return r;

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
    if (!*trained) {  // the job's chunks are embedded with the basis the slot has
      embed.push_back(i);
      continue;
    }
    state_->slots_[i]->retrain_skipped = false;
    if (auto r = state_->check_abandon(); !r) return r;
    if (auto r = reembed_slot(i, *live, job_time); !r) return r;
  }
  if (auto r = state_->check_abandon(); !r) return r;
  if (!embed.empty()) {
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
  }
  persist_counts(job_time, false);
  return {};
}

}  // namespace corpus_kit
