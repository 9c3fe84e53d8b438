#include "ZaderoDorodUza/coordinator.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>
#include <iostream>

#include <fmt/format.h>

#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "RaravuvudirLib/global.hpp"
#include "platform/clock.hpp"

namespace zadero_dorod_uza {
namespace fs = std::filesystem;

std::size_t EstateKeyHash::operator()(const EstateKey& k) const noexcept {
  std::size_t h = std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(k.estate_uuid.bytes().data()), 16));
  h ^= std::hash<std::int64_t>{}(k.zoom_low) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  h ^= std::hash<std::int64_t>{}(k.zoom_high) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2);
  return h;
}

std::string_view kind_text(EstateKind k) noexcept {
  switch (k) {
    case EstateKind::Glk: return "GLK";
    case EstateKind::CorpusOnly: return "CorpusOnly";
    case EstateKind::LocusOnly: return "LocusOnly";
  }
  return "GLK";
}

std::optional<EstateKind> kind_from_text(std::string_view text) noexcept {
  if (text == "GLK") return EstateKind::Glk;
  if (text == "CorpusOnly") return EstateKind::CorpusOnly;
  if (text == "LocusOnly") return EstateKind::LocusOnly;
  return std::nullopt;
}

std::string_view mount_state_text(MountState s) noexcept {
  switch (s) {
    case MountState::Mounted: return "mounted";
    case MountState::Quiesced: return "quiesced";
    case MountState::Draining: return "draining";
    case MountState::Unmounted: return "unmounted";
  }
  return "mounted";
}

std::optional<std::string_view> mount_state_text(std::uint8_t byte) noexcept {
  if (byte > 3) return std::nullopt;
  return mount_state_text(static_cast<MountState>(byte));
}

namespace {

// Lifecycle samples: built only while a sink listens; never fail the operation.
void emit(std::string name, const uuid::Uuid& estate, std::initializer_list<std::pair<const char*, std::string>> tags,
          double value) {
  if (!raravuvudir_lib::telemetry_enabled()) return;
  raravuvudir_lib::TelemetrySample s;
  s.name = std::move(name);
  s.tags["estate_id"] = estate.to_string();
  for (const auto& [k, v] : tags) s.tags[k] = v;
  s.value = value;
  s.timestamp = std::max(0.0, platform::unix_now_seconds());
  try {
    raravuvudir_lib::emit_sample(std::move(s));
  } catch (const std::exception&) {
    // A poisoned sink must not fail an estate operation.
  }
}

void emit_transition(const uuid::Uuid& estate, MountState s) {
  emit("zoveredovir.estate.mount_state_transition", estate, {{"state", std::string(mount_state_text(s))}}, 1.0);
}

std::optional<fs::path> sqlite_path(const StorageBackendPtr& storage) {
  auto* sqlite = dynamic_cast<dovizidiriz_odi::SqliteStorage*>(storage.get());
  if (!sqlite) return std::nullopt;
  const auto* kind = std::get_if<dovizidiriz_odi::SqliteBackendKind>(&sqlite->configuration().backend);
  if (!kind || kind->path.empty() || kind->path == ":memory:") return std::nullopt;
  return fs::path(kind->path);
}

// Statements on a connection of our own, keyed like the estate's.
class RawDb {
 public:
  explicit RawDb(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      error_ = db_ ? sqlite3_errmsg(db_) : "cannot open";
      return;
    }
    if (auto k = dovizidiriz_odi::open_keyed_connection(db_, path.string()); !k) {
      error_ = "install key refused";
      return;
    }
    sqlite3_busy_timeout(db_, 5000);
    ok_ = true;
  }
  ~RawDb() {
    if (db_) sqlite3_close(db_);
  }
  std::expected<void, std::string> exec(const char* sql) {
    if (!ok_) return std::unexpected(error_);
    char* err = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
      std::string e = err ? err : sqlite3_errmsg(db_);
      sqlite3_free(err);
      return std::unexpected(e);
    }
    return {};
  }
  bool has_table(const char* name) {
    sqlite3_stmt* st = nullptr;
    if (!ok_ || sqlite3_prepare_v2(db_, "SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1", -1, &st,
                                   nullptr) != SQLITE_OK)
      return false;
    sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
    const bool found = sqlite3_step(st) == SQLITE_ROW;
    sqlite3_finalize(st);
    return found;
  }

 private:
  sqlite3* db_ = nullptr;
  bool ok_ = false;
  std::string error_;
};

// Clears what the components leave readable on disk after their own wipes: the chunks' texts,
// the queue's payloads, the vector sidecar, import shards, and the freed pages that still
// hold old rows (secure delete and a rebuild of the file, then a truncating checkpoint).
std::expected<void, std::string> scrub_files(const fs::path& db) {
  {
    RawDb raw(db);
    if (auto r = raw.exec("PRAGMA secure_delete = ON"); !r) return r;
    if (raw.has_table("chunks")) {
      if (auto r = raw.exec("UPDATE \"chunks\" SET \"text\" = ''"); !r) return std::unexpected("chunks: " + r.error());
    }
    if (auto r = raw.exec("VACUUM"); !r) return std::unexpected("vacuum: " + r.error());
    if (auto r = raw.exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r) return r;
  }
  const fs::path dir = db.parent_path();
  const std::string stem = db.stem().string();
  const fs::path queue = dir / (stem + ".queue.sqlite");
  std::error_code ec;
  if (fs::exists(queue, ec)) {
    RawDb raw(queue);
    if (auto r = raw.exec("PRAGMA secure_delete = ON"); !r) return r;
    if (raw.has_table("queuekit_jobs")) {
      if (auto r = raw.exec("UPDATE \"queuekit_jobs\" SET \"payload\" = X''"); !r)
        return std::unexpected("queue: " + r.error());
    }
    if (auto r = raw.exec("VACUUM"); !r) return std::unexpected("queue vacuum: " + r.error());
    if (auto r = raw.exec("PRAGMA wal_checkpoint(TRUNCATE)"); !r) return r;
  }
  fs::remove(dir / (stem + ".vectors.vec"), ec);
  fs::remove(dir / (stem + ".vectors.vec.tmp"), ec);
  const std::string shard_prefix = "import-shard-" + db.filename().string() + "-";
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    if (e.path().filename().string().starts_with(shard_prefix)) fs::remove(e.path(), ec);
  }
  return {};
}

}  // namespace

std::uint8_t Coordinator::mount_state(const EstateKey& key) const {
  auto it = mount_states_.find(key);
  return it == mount_states_.end() ? kNoMountState : it->second;
}

void Coordinator::set_state(const EstateKey& key, MountState s) { mount_states_[key] = static_cast<std::uint8_t>(s); }

std::shared_ptr<corpus_kit::Corpus> Coordinator::corpus(const EstateKey& key) const {
  auto it = corpora_.find(key);
  return it == corpora_.end() ? nullptr : it->second;
}

std::shared_ptr<vector_kit::VectorStore> Coordinator::vector_store(const EstateKey& key) const {
  auto it = vector_stores_.find(key);
  return it == vector_stores_.end() ? nullptr : it->second;
}

std::shared_ptr<EstateNodeView> Coordinator::node_view(const EstateKey& key) const {
  auto it = node_views_.find(key);
  return it == node_views_.end() ? nullptr : it->second;
}

const zoviv_ede::Estate* Coordinator::entry(const EstateKey& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

Result<EstateKey> Coordinator::open_estate(DrawerStorePtr store, std::string_view owner, std::int64_t zoom_low,
                                           std::int64_t zoom_high) {
  auto storage = store->storage();
  auto estate = zoviv_ede::Estate::open(store, owner);
  if (!estate) return std::unexpected(EstateError(EstateError::EstateOpenFailed{estate.error().debug()}));
  if (zoom_low > zoom_high) {
    return std::unexpected(EstateError(
        EstateError::InvalidManifest{"zoom_window", fmt::format("low ({}) must be <= high ({})", zoom_low, zoom_high)}));
  }
  for (const auto& [k, e] : entries_) {
    if (k.estate_uuid == estate->estate_uuid) {
      return std::unexpected(EstateError(EstateError::DuplicateEstate{estate->estate_uuid}));
    }
  }
  const EstateKey key{estate->estate_uuid, zoom_low, zoom_high};
  entries_.emplace(key, *estate);
  auto grants = GrantStore::make(dovizidiriz_odi::InMemoryStorage::open(key.estate_uuid));
  if (!grants) {
    // A fresh in-memory backend refuses no schema: this is a broken build, not a user error.
    throw std::logic_error("GrantStore::new with InMemoryStorage must not fail: " + grants.error().debug());
  }
  grant_stores_.emplace(key, std::move(*grants));
  set_state(key, MountState::Mounted);
  if (storage) {
    storages_.emplace(key, *storage);
    auto nodes = estate->node_store ? estate->node_store : std::make_shared<zoviv_ede::NodeStore>(*storage);
    node_stores_.emplace(key, nodes);
    node_views_.emplace(key, make_node_view(nodes));
  }
  emit_transition(key.estate_uuid, MountState::Mounted);
  emit("zoveredovir.estate.noun_count", key.estate_uuid, {}, 0.0);
  return key;
}

Result<EstateKey> Coordinator::provision_estate(DrawerStorePtr store, StorageBackendPtr storage, std::string_view owner,
                                                const ProvisionSpec& spec,
                                                std::vector<corpus_kit::EmbeddingModel> models) {
  if (spec.estate_name.empty()) {
    return std::unexpected(EstateError(EstateError::InvalidManifest{"estate_name", "estate name must not be empty"}));
  }
  if (spec.zoom_low > spec.zoom_high) {
    return std::unexpected(EstateError(EstateError::InvalidManifest{
        "zoom_window",
        fmt::format("zoom_window_low ({}) must be <= zoom_window_high ({})", spec.zoom_low, spec.zoom_high)}));
  }
  const std::string profile = fmt::format("{}:{}", kind_text(spec.kind), spec.framework_profile);
  if (auto r = store->set_meta("framework_profile", profile); !r) {
    return underlying("set_meta framework_profile failed: " + r.error().debug());
  }
  if (spec.zoom_low != 0 || spec.zoom_high != 0) {
    if (auto r = store->set_meta("zoom_window_low", std::to_string(spec.zoom_low)); !r) {
      return underlying("set_meta zoom_window_low failed: " + r.error().debug());
    }
    if (auto r = store->set_meta("zoom_window_high", std::to_string(spec.zoom_high)); !r) {
      return underlying("set_meta zoom_window_high failed: " + r.error().debug());
    }
  }
  zoviv_ede::EstateManifest manifest;
  manifest.estate_name = spec.estate_name;
  if (auto e = zoviv_ede::Estate::create(store, owner, manifest); !e) {
    return underlying("Estate::create failed: " + e.error().debug());
  }
  auto key = open_estate(store, owner, spec.zoom_low, spec.zoom_high);
  if (!key) return key;
  // From here on the estate is registered: a failing step closes it again.
  auto fail = [&](EstateError e) -> Result<EstateKey> {
    (void)close_estate(*key);
    return std::unexpected(std::move(e));
  };
  if (spec.kind != EstateKind::LocusOnly) {
    auto corpus = corpus_kit::Corpus::open_many(storage, std::move(models));
    if (!corpus) {
      return fail(EstateError::UnderlyingEstateFailure{fmt::format("Corpus::open_many failed for {} estate: {}",
                                                                   kind_text(spec.kind), corpus.error().debug())});
    }
    corpora_[*key] = *corpus;
    if (spec.kind == EstateKind::Glk) vector_stores_[*key] = (*corpus)->vector_store();
  }
  if (spec.kind == EstateKind::Glk) {
    if (auto r = storage->apply_schema(glk_composite_schema()); !r) {
      return fail(EstateError::UnderlyingEstateFailure{"GLK composite schema open failed: " + r.error().structural()});
    }
  }
  if (auto c = corpus(*key)) {
    if (auto r = c->mount_ingest_queue(); !r) {
      return fail(EstateError::UnderlyingEstateFailure{"Corpus::mount_ingest_queue failed: " + r.error().debug()});
    }
    // The hook works on its own copy of the estate's handles, on a drain thread.
    const zoviv_ede::Estate copy = entries_.at(*key);
    c->set_merkle_hook([copy](const std::vector<std::string>& sources) {
      (void)zoviv_ede::MerkleRollup::run(copy, sources);
    });
  }
  // The charter drawers are filed in milliseconds, the unit every locus write takes.
  const std::uint64_t now_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, platform::unix_now_millis()));
  if (auto r = seed_default_wings(*key, now_ms); !r) return fail(r.error());
  emit("zoveredovir.estate.provision", key->estate_uuid, {{"kind", std::string(kind_text(spec.kind))}}, 1.0);
  return key;
}

Status Coordinator::drain_estate(const EstateKey& key) {
  if (!entries_.contains(key)) return std::unexpected(EstateError(EstateError::EstateNotOpen{key.estate_uuid}));
  set_state(key, MountState::Draining);
  emit_transition(key.estate_uuid, MountState::Draining);
  set_state(key, MountState::Quiesced);
  if (auto v = vector_store(key)) (void)v->persist_resident();  // a failed sidecar write does not fail a drain
  emit_transition(key.estate_uuid, MountState::Quiesced);
  return {};
}

Status Coordinator::quiesce_estate(const EstateKey& key) {
  if (!entries_.contains(key)) return std::unexpected(EstateError(EstateError::EstateNotOpen{key.estate_uuid}));
  if (mount_state(key) == static_cast<std::uint8_t>(MountState::Quiesced)) return {};
  set_state(key, MountState::Quiesced);
  emit_transition(key.estate_uuid, MountState::Quiesced);
  return {};
}

Status Coordinator::close_estate(const EstateKey& key) {
  auto node = entries_.extract(key);
  if (node.empty()) return std::unexpected(EstateError(EstateError::EstateNotOpen{key.estate_uuid}));
  node = {};  // the entry's store and node-store handles go first
  grant_stores_.erase(key);
  if (auto it = corpora_.find(key); it != corpora_.end()) {
    // The drain threads stop before the corpus can be dropped.
    it->second->unmount_ingest_queue();
    corpora_.erase(it);
  }
  vector_stores_.erase(key);
  node_views_.erase(key);
  node_stores_.erase(key);
  storages_.erase(key);
  mount_states_.erase(key);
  emit_transition(key.estate_uuid, MountState::Unmounted);
  return {};
}

DestroyHandles Coordinator::destroy_handles(const EstateKey& key) const {
  DestroyHandles h;
  h.key = key;
  h.corpus = corpus(key);
  h.vectors = vector_store(key);
  if (auto* e = entry(key)) {
    h.store = e->store;
    h.open = true;
  }
  if (auto it = storages_.find(key); it != storages_.end()) h.storage = it->second;
  return h;
}

Status Coordinator::wipe(const DestroyHandles& h) {
  // Nothing may write between the wipe and the close: the drain threads stop first, and a
  // batch in flight is finished before they do.
  if (h.corpus) h.corpus->unmount_ingest_queue();
  if (h.corpus) {
    if (auto r = h.corpus->destroy_recall_index(); !r) return underlying("Corpus destroy failed: " + r.error().debug());
  }
  if (h.vectors) {
    if (auto r = h.vectors->destroy_all_vectors(); !r) {
      return underlying("VectorStore destroy failed: " + r.error().debug());
    }
  }
  if (h.store) {
    if (auto r = h.store->wipe_all_content(); !r) {
      return underlying("ZovivEde wipe_all_content failed on destroy: " + r.error().debug());
    }
  }
  if (h.storage) {
    if (auto path = sqlite_path(h.storage)) {
      if (auto r = scrub_files(*path); !r) return underlying("scrubbing the estate's files failed on destroy: " + r.error());
    }
  }
  return {};
}

void Coordinator::resume(const DestroyHandles& h) {
  if (h.corpus) {
    if (auto r = h.corpus->mount_ingest_queue(); !r) {
      std::cerr << "tolv-mgr: estate " << h.key.estate_uuid.to_string()
                << ": restarting its drain threads failed: " << r.error().debug() << "\n";
    }
  }
}

Status Coordinator::destroy_estate(const EstateKey& key) {
  const auto handles = destroy_handles(key);
  if (auto r = wipe(handles); !r) {
    resume(handles);
    return r;
  }
  if (entries_.contains(key)) return close_estate(key);
  return {};
}

}  // namespace zadero_dorod_uza
