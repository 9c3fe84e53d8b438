#pragma once
// A generated estate for the locus benchmarks: a keyed SQLite database of 100,000 drawers
// (300-byte texts) in 2,000 rooms of 50 wings, built once per process. The same drawers can be
// generated with their 2,000 rooms in one wing, for the listings of a wide wing.
#include <sqlite3.h>

#include <DovizidirizOdi/install_key.hpp>
#include <DovizidirizOdi/sqlite.hpp>
#include <ZovivEde/drawer_store.hpp>
#include <ZovivEde/node_store.hpp>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "row_codec.hpp"
#include "transaction.hpp"
#include "fingerprint.hpp"
#include "node_tree.hpp"

namespace locus_bench {

namespace fs = std::filesystem;
using namespace zoviv_ede;

inline constexpr int kWings = 50;
inline constexpr int kRoomsPerWing = 40;
inline constexpr int kDrawers = 100'000;
inline constexpr std::int64_t kNow = 1'709'622'489'010;

struct GeneratedEstate {
  fs::path dir;
  std::string db;
  dovizidiriz_odi::StorageBackendPtr backend;
  std::shared_ptr<LocusStore> store;
  std::vector<std::string> room_ids;

  ~GeneratedEstate() {
    store.reset();
    backend.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

inline dovizidiriz_odi::StorageBackendPtr open_keyed(const std::string& db) {
  dovizidiriz_odi::BackendConfiguration c;
  c.backend = dovizidiriz_odi::SqliteBackendKind{db, 5.0};
  c.instance_id = uuid::Uuid::new_v4();
  auto b = dovizidiriz_odi::SqliteStorage::make(c);
  if (!b) {
    std::fprintf(stderr, "open: %s\n", b.error().message().c_str());
    std::abort();
  }
  return *b;
}

// Drawer i is filed at kNow + i ms in room i mod (wings x rooms), every 97th tombstoned.
inline std::unique_ptr<GeneratedEstate> generate(int wings, int rooms_per_wing) {
  auto made = std::make_unique<GeneratedEstate>();
  GeneratedEstate& out = *made;
  out.dir = fs::temp_directory_path() / ("locus_bench_" + uuid::Uuid::new_v4().to_string());
  fs::create_directories(out.dir);
  (void)dovizidiriz_odi::load_or_create_install_key(out.dir);
  out.db = (out.dir / "estate.sqlite").string();
  out.backend = open_keyed(out.db);
  out.store = LocusStore::make(out.backend, kNow, std::nullopt).value();
  NodeStore nodes(out.backend);
  std::mt19937_64 rng(42);
  const std::string text(300, 'x');
  auto built = in_transaction_status(*out.backend, [&](dovizidiriz_odi::StorageView& view) -> Status {
    auto root = zoviv_ede::node_tree::ensure_root_in(nodes, view, "Estate", kNow);
    if (!root) return std::unexpected(root.error());
    for (int w = 0; w < wings; ++w) {
      auto wing = zoviv_ede::node_tree::get_or_create_in(nodes, view, "Wing " + std::to_string(w), root->id, kNow);
      if (!wing) return std::unexpected(wing.error());
      for (int r = 0; r < rooms_per_wing; ++r) {
        auto room = zoviv_ede::node_tree::get_or_create_in(nodes, view, "Room " + std::to_string(r), wing->id, kNow);
        if (!room) return std::unexpected(room.error());
        out.room_ids.push_back(room->id.to_string());
      }
    }
    auto rows = view.row_store();
    for (int i = 0; i < kDrawers; ++i) {
      Drawer d = Drawer::make(uuid::Uuid::new_v4().to_string(), text, out.room_ids[i % out.room_ids.size()], "bench",
                              kNow + i, "model");
      d.adjectiveBitmap = rng() & 0x7FFFFFF;
      d.operationalBitmap = rng() & 0x3FFFFFF;
      d.provenance = rng() & 0x3FFFFFFFFFF;
      d.udcCode = "006.6";
      if (i % 97 == 0) d.tombstonedAt = kNow;
      auto ins = rows->insert("drawers", drawer_to_row(d, drawer_fingerprint(d, out.store->family())));
      if (!ins) return std::unexpected(DrawerStoreError::from_storage(ins.error()));
    }
    return {};
  });
  if (!built) {
    std::fprintf(stderr, "generate: %s\n", built.error().display().c_str());
    std::abort();
  }
  return made;
}

inline constexpr std::size_t kLiveDrawers = kDrawers - (kDrawers + 96) / 97;  // every 97th is tombstoned

inline GeneratedEstate& estate() {
  static std::unique_ptr<GeneratedEstate> e = generate(kWings, kRoomsPerWing);
  return *e;
}

// The same drawers with all 2,000 rooms in "Wing 0".
inline GeneratedEstate& one_wing_estate() {
  static std::unique_ptr<GeneratedEstate> e = generate(1, kWings * kRoomsPerWing);
  return *e;
}

// A second, raw connection to the same keyed file.
inline sqlite3* raw_connection(const std::string& db) {
  sqlite3* c = nullptr;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
      !dovizidiriz_odi::open_keyed_connection(c, db)) {
    std::fprintf(stderr, "raw open failed\n");
    std::abort();
  }
  sqlite3_busy_timeout(c, 5000);
  // The storage kit's connection settings, so both paths pay the same commit, and its page
  // cache for keyed files: with SQLite's default 2 MiB the raw side would decrypt again every
  // page the store's connection keeps cached.
  sqlite3_exec(c, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON; PRAGMA mmap_size=2147483648;",
               nullptr, nullptr, nullptr);
  const std::string cache =
      "PRAGMA cache_size=-" + std::to_string(dovizidiriz_odi::SqliteBackendKind::kDefaultKeyedPageCacheKib) + ";";
  sqlite3_exec(c, cache.c_str(), nullptr, nullptr, nullptr);
  return c;
}

}  // namespace locus_bench
