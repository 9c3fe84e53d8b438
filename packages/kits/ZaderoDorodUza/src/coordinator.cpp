#include "ZaderoDorodUza/coordinator.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include <CanonJson/json.hpp>

#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sibling.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "RaravuvudirLib/global.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"
#include "platform/memory.hpp"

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

// The address space set aside for wipes (see platform::AddressSpaceReserve), taken when the
// first estate is opened, before memory can run short.
platform::AddressSpaceReserve& wipe_reserve() {
  static platform::AddressSpaceReserve reserve(std::size_t{32} << 20);
  return reserve;
}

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

std::expected<void, std::string> remove_file(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);  // an absent file is no error
  if (ec) return std::unexpected(fmt::format("remove {}: {}", path.string(), ec.message()));
  return {};
}

// The estate's queue file, beside its database.
fs::path queue_file(const fs::path& db) { return db.parent_path() / (db.stem().string() + ".queue.sqlite"); }

// Clears what the components leave readable on disk after their own wipes: the chunks' texts,
// the queue's payloads, the vector sidecar, import shards, and the freed pages that still
// hold old rows (secure delete and a rebuild of the file, then a truncating checkpoint).
std::expected<void, std::string> scrub_files(const fs::path& db) {
  if (auto r = dovizidiriz_odi::scrub_database_file(db, "chunks", "UPDATE \"chunks\" SET \"text\" = ''"); !r) {
    return r;
  }
  const fs::path dir = db.parent_path();
  const std::string stem = db.stem().string();
  const fs::path queue = queue_file(db);
  std::error_code ec;
  const bool has_queue = fs::exists(queue, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", queue.string(), ec.message()));
  if (has_queue) {
    if (auto r = dovizidiriz_odi::scrub_database_file(queue, "queuekit_jobs",
                                                      "UPDATE \"queuekit_jobs\" SET \"payload\" = X''");
        !r) {
      return r;
    }
  }
  for (const char* suffix : {".vectors.vec", ".vectors.vec.tmp"}) {
    if (auto r = remove_file(dir / (stem + suffix)); !r) return r;
  }
  const std::string shard_prefix = "import-shard-" + db.filename().string() + "-";
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(shard_prefix)) continue;
    if (auto r = remove_file(it->path()); !r) return r;
  }
  if (ec) return std::unexpected(fmt::format("list {}: {}", dir.string(), ec.message()));
  return {};
}

// The intent of a destroy, beside the estate's files until the wipe is complete: a process
// killed in between leaves it, and the next start reports the estate.
fs::path intent_path(const fs::path& db) { return db.parent_path() / (db.stem().string() + ".destroy"); }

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
  (void)wipe_reserve();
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
  // From here on the estate is registered: a failing step closes it again, and so does a
  // step that throws (its drain threads must not outlive the failed provisioning).
  try {
    return provision_opened(*key, storage, spec, std::move(models));
  } catch (...) {
    if (entries_.contains(*key)) (void)close_estate(*key);
    throw;
  }
}

Result<EstateKey> Coordinator::provision_opened(const EstateKey& key, StorageBackendPtr storage,
                                                const ProvisionSpec& spec,
                                                std::vector<corpus_kit::EmbeddingModel> models) {
  auto fail = [&](EstateError e) -> Result<EstateKey> {
    (void)close_estate(key);
    return std::unexpected(std::move(e));
  };
  if (spec.kind != EstateKind::LocusOnly) {
    auto corpus = corpus_kit::Corpus::open_many(storage, std::move(models));
    if (!corpus) {
      return fail(EstateError::UnderlyingEstateFailure{fmt::format("Corpus::open_many failed for {} estate: {}",
                                                                   kind_text(spec.kind), corpus.error().debug())});
    }
    corpora_[key] = *corpus;
    if (spec.kind == EstateKind::Glk) vector_stores_[key] = (*corpus)->vector_store();
  }
  if (spec.kind == EstateKind::Glk) {
    if (auto r = storage->apply_schema(glk_composite_schema()); !r) {
      return fail(EstateError::UnderlyingEstateFailure{"GLK composite schema open failed: " + r.error().structural()});
    }
  }
  if (auto c = corpus(key)) {
    if (auto r = c->mount_ingest_queue(); !r) {
      return fail(EstateError::UnderlyingEstateFailure{"Corpus::mount_ingest_queue failed: " + r.error().debug()});
    }
    // The hook works on its own copy of the estate's handles, on a drain thread.
    const zoviv_ede::Estate copy = entries_.at(key);
    c->set_merkle_hook([copy](const std::vector<std::string>& sources) {
      (void)zoviv_ede::MerkleRollup::run(copy, sources);
    });
  }
  // The charter drawers are filed in milliseconds, the unit every locus write takes.
  const std::uint64_t now_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, platform::unix_now_millis()));
  if (auto r = seed_default_wings(key, now_ms); !r) return fail(r.error());
  emit("zoveredovir.estate.provision", key.estate_uuid, {{"kind", std::string(kind_text(spec.kind))}}, 1.0);
  return key;
}

Result<std::shared_ptr<vector_kit::VectorStore>> Coordinator::drain_begin(const EstateKey& key) {
  if (!entries_.contains(key)) return std::unexpected(EstateError(EstateError::EstateNotOpen{key.estate_uuid}));
  // A half-wiped estate stays listed as such, and nothing of it is flushed.
  if (half_wiped(key)) return std::shared_ptr<vector_kit::VectorStore>{};
  set_state(key, MountState::Draining);
  emit_transition(key.estate_uuid, MountState::Draining);
  set_state(key, MountState::Quiesced);
  return vector_store(key);
}

void Coordinator::drain_flush(const EstateKey& key, const std::shared_ptr<vector_kit::VectorStore>& vectors,
                              const std::shared_ptr<corpus_kit::Corpus>& corpus) {
  if (vectors) (void)vectors->persist_resident();  // a failed sidecar write does not fail a drain
  // Pending counts written and the logs truncated, so a drained estate's files shrink back;
  // a reader holding the log only leaves it longer, which the next idle pass retries.
  if (corpus) (void)corpus->settle_ingest();
  emit_transition(key.estate_uuid, MountState::Quiesced);
}

Status Coordinator::drain_estate(const EstateKey& key) {
  auto vectors = drain_begin(key);
  if (!vectors) return std::unexpected(vectors.error());
  drain_flush(key, *vectors, corpus(key));
  return {};
}

Status Coordinator::quiesce_estate(const EstateKey& key) {
  if (!entries_.contains(key)) return std::unexpected(EstateError(EstateError::EstateNotOpen{key.estate_uuid}));
  if (mount_state(key) == static_cast<std::uint8_t>(MountState::Quiesced) || half_wiped(key)) return {};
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
  h.wiping = half_wiped(key);
  return h;
}

bool Coordinator::half_wiped(const EstateKey& key) const {
  return entries_.contains(key) && mount_state(key) == static_cast<std::uint8_t>(MountState::Unmounted);
}

void Coordinator::hold_half_wiped(const EstateKey& key) {
  if (!entries_.contains(key) || half_wiped(key)) return;
  set_state(key, MountState::Unmounted);
  emit_transition(key.estate_uuid, MountState::Unmounted);
}

namespace {

// How long a wipe waits for other estates' heavy work in flight to end (see HeavyWorkHeldOff).
constexpr std::chrono::seconds kWipeWaitForHeavyWork{30};

// `begun` is set once a step may have changed something stored.
Status wipe_steps(const DestroyHandles& h, const std::optional<fs::path>& db, bool& begun) {
  // Nothing may write between the wipe and the close: the drain threads stop first, at the
  // next job or stage, dropping what is unfinished and writing no counts (the wipe deletes
  // them). Stopping them changes nothing stored, and a failure up to the wipe restarts them.
  // The queue's shared-memory index stays mapped after the drains' connections to it close, so
  // that the write-lock check and the scrub, each on fresh connections, map nothing new: under an
  // address-space limit that the process's mappings fill, a new mapping is refused, and the
  // estate's own connection keeps its database's index mapped the same way.
  dovizidiriz_odi::WalIndexHold queue_index;
  const auto hold_queue_index = [&] {
    std::error_code ec;
    if (db && !queue_index.held() && fs::exists(queue_file(*db), ec)) {
      queue_index = dovizidiriz_odi::WalIndexHold(queue_file(*db));
    }
  };
  hold_queue_index();
  if (h.corpus) h.corpus->abandon_ingest_queue();
  // From here the wipe needs memory that other estates' large jobs can take: their heavy work is
  // held off (after a bounded wait for what is in flight), and the wipe's own mappings come from
  // the set-aside reserve.
  const corpus_kit::HeavyWorkHeldOff held_off(kWipeWaitForHeavyWork);
  const platform::AddressSpaceReserve::Released reserve(wipe_reserve());
  hold_queue_index();  // when it could not be opened above
  // A database that another process keeps locked fails here, before anything is wiped.
  if (h.corpus) {
    if (auto r = h.corpus->check_writable(); !r) return underlying("Corpus destroy failed: " + r.error().debug());
  }
  if (db) {
    // The intent goes before the wipe, so that a process killed anywhere below leaves a trace.
    canon_json::Value intent = canon_json::Value::object();
    intent.as_object().emplace_back("estateName", h.estate_name);
    intent.as_object().emplace_back("estateUUID", h.key.estate_uuid.to_string());
    std::string text;
    canon_json::write_canonical_json(intent, text);
    if (auto w = platform::replace_file(intent_path(*db), text + "\n", 0600); !w) {
      return underlying(fmt::format("recording the destroy of {} failed: {}", db->string(), w.error()));
    }
  }
  // The corpus's teardown deletes the vectors and the rest of its rows in one transaction,
  // tried again while memory is short: the largest deletes of a destroy, so when memory runs
  // out, this is where. When it still fails, nothing stored has changed and the estate goes on
  // as it was; once it has passed, the next destroy repeats every later step.
  begun = true;
  if (h.corpus) {
    if (auto r = h.corpus->destroy_recall_index(); !r) {
      // An estate an earlier destroy began to wipe stays half wiped, its record kept.
      if (r.error().nothing_stored_changed() && !h.wiping) {
        begun = false;
        if (db) (void)remove_file(intent_path(*db));
      }
      return underlying("Corpus destroy failed: " + r.error().debug());
    }
  }
  // A vector store of the estate's own beside the corpus's (the corpus's is wiped above).
  if (h.vectors && (!h.corpus || h.corpus->vector_store() != h.vectors)) {
    if (auto r = h.vectors->destroy_all_vectors(); !r) {
      return underlying("VectorStore destroy failed: " + r.error().debug());
    }
  }
  if (h.store) {
    if (auto r = h.store->wipe_all_content(); !r) {
      return underlying("ZovivEde wipe_all_content failed on destroy: " + r.error().debug());
    }
  }
  if (db) {
    // The estate's own connections keep the log they opened, even when another file now has
    // its name (one planted there, then removed): the pages they wrote move into the database
    // through them, so that the scrub's fresh connection, which opens the log by name, reads
    // none of them from a file that never held them. A reader keeping the log from emptying
    // is the scrub's to report.
    if (h.storage) (void)dovizidiriz_odi::truncate_wal(*h.storage);
    if (auto r = scrub_files(*db); !r) return underlying("scrubbing the estate's files failed on destroy: " + r.error());
    if (auto r = remove_file(intent_path(*db)); !r) return underlying("destroy: " + r.error());
  }
  return {};
}

}  // namespace

WipeOutcome Coordinator::wipe(const DestroyHandles& h) {
  WipeOutcome out{{}, h.wiping};
  // A step that throws (memory running out in the middle of a large estate) fails the destroy
  // like any other failure: the caller keeps the estate and may ask again.
  try {
    out.status = wipe_steps(h, h.storage ? dovizidiriz_odi::database_file(*h.storage) : std::nullopt, out.begun);
  } catch (const std::exception& e) {
    out.status = underlying(fmt::format("destroy failed: {}", e.what()));
  } catch (...) {
    out.status = underlying("destroy failed: unknown exception");
  }
  return out;
}

void Coordinator::resume(const DestroyHandles& h) {
  // Drains beside blanked chunks would ingest into a half-wiped estate.
  if (!h.corpus || h.wiping) return;
  if (auto r = h.corpus->remount_ingest_queue(); !r) {
    std::cerr << "tolv-mgr: estate " << h.key.estate_uuid.to_string()
              << ": restarting its drain threads failed: " << r.error().debug()
              << " — retrying until they run\n";
  }
}

Status Coordinator::adopt(Coordinator& from, const EstateKey& key) {
  auto entry = from.entries_.find(key);
  if (entry == from.entries_.end()) return std::unexpected(EstateError(EstateError::EstateNotOpen{key.estate_uuid}));
  for (const auto& [k, e] : entries_) {
    if (k.estate_uuid == key.estate_uuid) return std::unexpected(EstateError(EstateError::DuplicateEstate{key.estate_uuid}));
  }
  // Room for the estate in every map first: a node inserted without a rehash cannot run out of
  // memory, so an adoption either moves all of the estate's parts or none.
  auto room = [](auto& into) { into.reserve(into.size() + 1); };
  room(entries_);
  room(grant_stores_);
  room(corpora_);
  room(vector_stores_);
  room(mount_states_);
  room(node_views_);
  room(node_stores_);
  room(storages_);
  auto move = [&](auto& into, auto& out) {
    if (auto node = out.extract(key); !node.empty()) into.insert(std::move(node));
  };
  move(entries_, from.entries_);
  move(grant_stores_, from.grant_stores_);
  move(corpora_, from.corpora_);
  move(vector_stores_, from.vector_stores_);
  move(mount_states_, from.mount_states_);
  move(node_views_, from.node_views_);
  move(node_stores_, from.node_stores_);
  move(storages_, from.storages_);
  return {};
}

void Coordinator::close_all() {
  std::vector<EstateKey> keys;
  for (const auto& [k, e] : entries_) keys.push_back(k);
  for (const auto& k : keys) (void)close_estate(k);
  // What a step left without a registry entry (a corpus opened before a throw).
  for (auto& [k, c] : corpora_) c->unmount_ingest_queue();
  corpora_.clear();
  vector_stores_.clear();
}

Status Coordinator::destroy_estate(const EstateKey& key) {
  const auto handles = destroy_handles(key);
  if (auto r = wipe(handles); !r) {
    if (r.begun) {
      hold_half_wiped(key);
    } else {
      resume(handles);
    }
    return r.status;
  }
  if (entries_.contains(key)) return close_estate(key);
  return {};
}

}  // namespace zadero_dorod_uza
