#include "host/estate_registry.hpp"

#include <algorithm>
#include <array>
#include <new>
#include <system_error>

#include <CanonJson/json.hpp>
#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "CorpusProviders/providers.hpp"
#include "DovizidirizOdi/error.hpp"
#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "ZovivEde/drawer_store.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/utf8.hpp"

namespace tolv_mgr {
namespace fs = std::filesystem;
namespace zdu = zadero_dorod_uza;

namespace {

// A new store reads this fixed creation time as milliseconds: its manifest's created_at is
// 1970-01-20T16:13:20.000Z, which other programs already read back.
constexpr std::int64_t kStoreCreationTime = 1700000000;

std::string unicode_lower(std::string_view s) {
  auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::optional<std::int64_t> parse_signed(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    if (__builtin_mul_overflow(v, 10, &v)) return std::nullopt;
    if (negative ? __builtin_sub_overflow(v, digit, &v) : __builtin_add_overflow(v, digit, &v)) return std::nullopt;
  }
  return v;
}

std::unexpected<EstateAdminError> invalid(std::string reason) {
  return std::unexpected(EstateAdminError(EstateAdminError::InvalidRequest{std::move(reason)}));
}
std::unexpected<EstateAdminError> failed(std::string reason) {
  return std::unexpected(EstateAdminError(EstateAdminError::OperationFailed{std::move(reason)}));
}
std::unexpected<EstateAdminError> unknown(std::string_view estate) {
  return std::unexpected(EstateAdminError(EstateAdminError::UnknownEstate{std::string(estate)}));
}

// The name prefixes of every file a SQLite estate named after `storage_id` leaves beside its
// database: the database with its journal files, its queue database, leases, sidecar, shards
// and temporaries.
std::array<std::string, 3> estate_file_prefixes(const std::string& storage_id) {
  return {storage_id + ".", "." + storage_id + ".", "import-shard-" + storage_id + ".sqlite-"};
}

void remove_estate_files(const fs::path& dir, const std::string& storage_id) {
  std::error_code ec;
  const auto prefixes = estate_file_prefixes(storage_id);
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (std::ranges::any_of(prefixes, [&](const std::string& p) { return name.starts_with(p); })) {
      fs::remove(e.path(), ec);
    }
  }
}

}  // namespace

std::string EstateAdminError::display() const {
  struct Visitor {
    std::string operator()(const InvalidRequest& e) const { return fmt::format("invalid request: {}", e.reason); }
    std::string operator()(const UnknownEstate& e) const { return fmt::format("unknown estate '{}'", e.estate); }
    std::string operator()(const ConfirmNameMismatch&) const {
      return "destroy refused: confirm name does not match the estate name";
    }
    std::string operator()(const OperationFailed& e) const {
      return fmt::format("estate operation failed: {}", e.reason);
    }
  };
  return std::visit(Visitor{}, d_);
}

EstateCacheConfig estate_cache_config() {
  EstateCacheConfig c;
  if (auto v = platform::env_get("TOLVANE_ESTATE_CACHE"); v && platform::utf8::valid(*v)) {
    const std::string w = unicode_lower(*v);
    if (w == "0" || w == "no" || w == "off" || w == "false" || w == "disabled") c.enabled = false;
  }
  if (auto v = platform::env_get("TOLVANE_ESTATE_CACHE_BYTES"); v && platform::utf8::valid(*v)) {
    if (auto n = parse_signed(*v)) c.byte_budget = *n < 1 ? 0 : *n;
  }
  return c;
}

EstateRegistry::EstateRegistry(fs::path estates_dir)
    : estates_dir_(std::move(estates_dir)), cache_(estate_cache_config()) {}

EstateRegistry EstateRegistry::create(fs::path estates_dir) { return EstateRegistry(std::move(estates_dir)); }

std::string EstateRegistry::state_text(const zdu::EstateKey& key, std::string_view when_absent) const {
  auto t = zdu::mount_state_text(coordinator_.mount_state(key));
  return std::string(t ? *t : when_absent);
}

EstateAdminOutcome<zdu::EstateKey> EstateRegistry::resolve(std::string_view estate) const {
  auto it = index_.find(std::string(estate));
  if (it == index_.end()) return unknown(estate);
  return it->second.key;
}

std::shared_ptr<std::mutex> EstateRegistry::verb_lock(std::string_view estate) const {
  auto it = index_.find(std::string(estate));
  return it == index_.end() ? nullptr : it->second.verbs;
}

EstateAdminOutcome<ProvisionedEstate> EstateRegistry::build(const fs::path& estates_dir, const EstateCacheConfig& cache,
                                                           const EstateAdminRequest& r, const ModelFactory& models) {
  if (r.estate_name.empty()) return invalid("estateName must not be empty");
  if (r.owner.empty()) return invalid("owner must not be empty");
  auto kind = zdu::kind_from_text(r.kind);
  if (!kind) return invalid(fmt::format("unknown kind '{}'", r.kind));
  if (r.backend != "SQLite" && r.backend != "InMemory") return invalid(fmt::format("unknown backend '{}'", r.backend));
  if (r.sync_mode != "None" && r.sync_mode != "CloudKit" && r.sync_mode != "Federation") {
    return invalid(fmt::format("unknown syncMode '{}'", r.sync_mode));
  }
  if (r.zoom_window_low > r.zoom_window_high) {
    return invalid(fmt::format("zoomWindowLow ({}) must be <= zoomWindowHigh ({})", r.zoom_window_low,
                               r.zoom_window_high));
  }
  const uuid::Uuid storage_id = uuid::Uuid::new_v4();
  const bool sqlite = r.backend == "SQLite";
  ProvisionedEstate built;
  built.coordinator = std::make_unique<zdu::Coordinator>();
  built.name = r.estate_name;
  built.kind = *kind;
  built.storage_id = storage_id.to_string();
  // A step that throws (memory running out, a thread that cannot start) fails this request
  // alone: what it made is closed and its files removed, and the registry never saw it.
  try {
    dovizidiriz_odi::BackendConfiguration cfg;
    cfg.instance_id = storage_id;
    cfg.row_cache = dovizidiriz_odi::RowCacheConfig::make(cache.enabled, cache.byte_budget, cache.level);
    zoviv_ede::DrawerStorePtr store;
    if (sqlite) {
      if (auto made = platform::create_private_directories(estates_dir); !made) {
        return failed(fmt::format("create estates directory {} failed: {}",
                                  dovizidiriz_odi::quote_text(estates_dir.string()), made.error()));
      }
      // The key first: a database created in a directory without one would be plain, and
      // stay plain, readable by anyone who can read the file.
      // Two provisions that both find the key missing race to create it; the loser reads the
      // winner's key when it asks again.
      auto key = dovizidiriz_odi::load_or_create_install_key(estates_dir);
      if (!key) key = dovizidiriz_odi::load_or_create_install_key(estates_dir);
      if (!key) return failed(key.error().message());
      built.estates_dir = estates_dir;
      std::string dir = estates_dir.string();
      while (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();
      const std::string db_path = fmt::format("{}/{}.sqlite", dir, built.storage_id);
      cfg.backend = dovizidiriz_odi::SqliteBackendKind{db_path, 5.0};
      // SQLite's own texts ("unable to open database file") name no file: the reply does.
      const std::string database = fmt::format(" (database {})", dovizidiriz_odi::quote_text(db_path));
      auto s = zoviv_ede::SqliteDrawerStore::from_path_with_config(cfg, kStoreCreationTime, std::nullopt);
      if (!s) {
        discard(built);
        return failed("SqliteDrawerStore::from_path_with_config failed: " + s.error().debug() + database);
      }
      auto b = dovizidiriz_odi::SqliteStorage::make(cfg);
      if (!b) {
        s->reset();
        discard(built);
        return failed("SqliteStorage::new failed: " + b.error().structural() + database);
      }
      store = *s;
      built.storage = *b;
    } else {
      cfg.backend = dovizidiriz_odi::InMemoryBackendKind{};
      auto mem = dovizidiriz_odi::InMemoryStorage::make(cfg);
      auto s = zoviv_ede::InMemoryDrawerStore::with_storage(mem, kStoreCreationTime, std::nullopt);
      if (!s) return failed("InMemoryDrawerStore::with_storage failed: " + s.error().debug());
      store = *s;
      built.storage = mem;
    }
    zdu::ProvisionSpec spec{r.estate_name, r.framework_profile, r.zoom_window_low, r.zoom_window_high, *kind};
    auto key = built.coordinator->provision_estate(store, built.storage, r.owner, spec,
                                                   models ? models() : corpus_providers::build_embedding_providers());
    if (!key) {
      // Nothing will ever open what a failed provisioning left: its files go with it.
      store.reset();
      discard(built);
      return failed(key.error().debug());
    }
    built.key = *key;
    return built;
  } catch (const std::exception& e) {
    discard(built);
    return failed(fmt::format("provisioning '{}' failed: {}", r.estate_name, e.what()));
  } catch (...) {
    discard(built);
    return failed(fmt::format("provisioning '{}' failed: unknown exception", r.estate_name));
  }
}

void EstateRegistry::discard(ProvisionedEstate& built) {
  if (built.coordinator) built.coordinator->close_all();
  built.coordinator.reset();
  built.storage.reset();
  if (!built.estates_dir.empty()) remove_estate_files(built.estates_dir, built.storage_id);
}

EstateAdminOutcome<EstateAdminResult> EstateRegistry::adopt(ProvisionedEstate& built) {
  // The index entry is made before the coordinator takes the estate and taken out again when it
  // refuses it or memory runs out, so the index and the coordinator never disagree and the
  // registry lock is left sound.
  const std::string uuid_text = built.key.estate_uuid.to_string();
  IndexEntry entry{built.name, built.storage, built.key, !built.estates_dir.empty(), built.kind};
  auto [it, inserted] = index_.try_emplace(uuid_text, std::move(entry));
  try {
    if (auto a = coordinator_.adopt(*built.coordinator, built.key); !a) {
      if (inserted) index_.erase(it);
      return failed(a.error().debug());
    }
  } catch (const std::bad_alloc&) {
    if (inserted) index_.erase(it);
    throw;
  }
  if (!inserted) it->second = std::move(entry);
  EstateAdminResult out;
  out.ok = true;
  out.detail = fmt::format("provisioned {} estate '{}'", zdu::kind_text(built.kind), built.name);
  out.estate_uuid = uuid_text;
  out.mount_state = state_text(built.key, "mounted");
  return out;
}

EstateAdminOutcome<EstateAdminResult> EstateRegistry::provision(const EstateAdminRequest& r, std::int64_t /*now*/) {
  auto built = build(estates_dir_, cache_, r);
  if (!built) return std::unexpected(built.error());
  auto adopted = adopt(*built);
  if (!adopted) discard(*built);
  return adopted;
}

EstateAdminOutcome<PendingDrain> EstateRegistry::drain_begin(const EstateLifecycleRequest& r) {
  auto key = resolve(r.estate_uuid);
  if (!key) return std::unexpected(key.error());
  auto vectors = coordinator_.drain_begin(*key);
  if (!vectors) return failed(vectors.error().debug());
  // A half-wiped estate's counts and logs are not settled: its next destroy deletes them.
  return PendingDrain{r.estate_uuid, *key, *vectors,
                      coordinator_.half_wiped(*key) ? nullptr : coordinator_.corpus(*key)};
}

EstateAdminOutcome<EstateAdminResult> EstateRegistry::drain_finish(const PendingDrain& p) const {
  return EstateAdminResult{true, "drained", p.estate_uuid, state_text(p.key, "quiesced")};
}

EstateAdminOutcome<EstateAdminResult> EstateRegistry::drain(const EstateLifecycleRequest& r) {
  auto pending = drain_begin(r);
  if (!pending) return std::unexpected(pending.error());
  zdu::Coordinator::drain_flush(pending->key, pending->vectors, pending->corpus);
  return drain_finish(*pending);
}

EstateAdminOutcome<EstateAdminResult> EstateRegistry::quiesce(const EstateLifecycleRequest& r) {
  auto key = resolve(r.estate_uuid);
  if (!key) return std::unexpected(key.error());
  if (auto d = coordinator_.quiesce_estate(*key); !d) return failed(d.error().debug());
  return EstateAdminResult{true, "quiesced", r.estate_uuid, state_text(*key, "quiesced")};
}

EstateAdminOutcome<PendingDestroy> EstateRegistry::destroy_begin(const EstateLifecycleRequest& r) {
  auto it = index_.find(r.estate_uuid);
  if (it == index_.end()) return unknown(r.estate_uuid);
  if (!r.confirm_name || *r.confirm_name != it->second.name) {
    return std::unexpected(EstateAdminError(EstateAdminError::ConfirmNameMismatch{}));
  }
  PendingDestroy p{r.estate_uuid, it->second.name, coordinator_.destroy_handles(it->second.key)};
  p.handles.estate_name = it->second.name;
  return p;
}

zdu::WipeOutcome EstateRegistry::destroy_wipe(const PendingDestroy& p) {
  auto wiped = zdu::Coordinator::wipe(p.handles);
  // Nothing wiped yet: the estate goes on as it was, its drain threads running again.
  if (!wiped && !wiped.begun) zdu::Coordinator::resume(p.handles);
  return wiped;
}

EstateAdminOutcome<EstateAdminResult> EstateRegistry::destroy_finish(const PendingDestroy& p,
                                                                     const zdu::WipeOutcome& wiped) {
  if (!wiped) {
    if (wiped.begun) coordinator_.hold_half_wiped(p.handles.key);
    return failed(wiped.status.error().debug());
  }
  if (coordinator_.is_open(p.handles.key)) {
    if (auto c = coordinator_.close_estate(p.handles.key); !c) return failed(c.error().debug());
  }
  index_.erase(p.estate_uuid);
  return EstateAdminResult{true, fmt::format("destroyed '{}'", p.estate_name), p.estate_uuid, std::nullopt};
}

EstateAdminOutcome<EstateAdminResult> EstateRegistry::destroy(const EstateLifecycleRequest& r) {
  auto pending = destroy_begin(r);
  if (!pending) return std::unexpected(pending.error());
  return destroy_finish(*pending, destroy_wipe(*pending));
}

std::vector<std::string> cut_short_destroy_reports(const fs::path& estates_dir) {
  static constexpr std::string_view kIntent = ".destroy";
  // One read of the directory, sorted: an estate's files are the few names under three
  // prefixes, found by search, so a start with thousands of records stays quick.
  std::error_code ec;
  std::vector<std::string> names;
  fs::directory_iterator it(estates_dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  std::sort(names.begin(), names.end());
  // Names, ids and paths are shown escaped: a name chosen by whoever provisioned the estate
  // (or a file planted in the directory) can neither forge a line nor reach the terminal
  // as a control sequence.
  auto shown = [](std::string_view text) { return canon_json::json_escaped(text); };
  std::vector<std::string> out;
  for (const auto& intent : names) {
    if (!intent.ends_with(kIntent) || intent.size() == kIntent.size() || intent.starts_with(".")) continue;
    const std::string storage_id = intent.substr(0, intent.size() - kIntent.size());
    std::vector<std::string> files;
    for (const std::string& prefix : estate_file_prefixes(storage_id)) {
      for (auto n = std::lower_bound(names.begin(), names.end(), prefix); n != names.end() && n->starts_with(prefix);
           ++n) {
        if (*n != intent) files.push_back(shown((estates_dir / *n).string()));
      }
    }
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    // The intent names the estate; a file that cannot be read still leaves the storage id.
    std::string estate = fmt::format("with storage id {}", shown(storage_id));
    if (auto text = platform::read_small_file(estates_dir / intent, 64 * 1024, platform::Links::Refuse)) {
      if (auto doc = canon_json::read_as<canon_json::Value>(*text); doc && doc->is_object()) {
        const auto* uuid = doc->find("estateUUID");
        const auto* name = doc->find("estateName");
        if (uuid && uuid->is_string() && name && name->is_string()) {
          estate = fmt::format("{} '{}' (storage id {})", shown(uuid->as_string()), shown(name->as_string()),
                               shown(storage_id));
        }
      }
    }
    std::string list;
    for (const auto& f : files) list += (list.empty() ? "" : ", ") + f;
    out.push_back(fmt::format(
        "tolv-mgr: the destroy of estate {} was cut short; its texts may still be readable in its files: {} "
        "(recorded in {})",
        estate, list.empty() ? std::string("none left") : list, shown((estates_dir / intent).string())));
  }
  return out;
}

std::vector<EstateAdminEntry> EstateRegistry::admin_entries() const {
  std::vector<EstateAdminEntry> out;
  for (const auto& [uuid_text, e] : index_) {  // std::map: byte order of the uuid texts
    out.push_back(EstateAdminEntry{uuid_text, e.name, std::string(zdu::kind_text(e.kind)),
                                   e.sqlite ? "SQLite" : "InMemory", state_text(e.key, "mounted")});
  }
  return out;
}

}  // namespace tolv_mgr
