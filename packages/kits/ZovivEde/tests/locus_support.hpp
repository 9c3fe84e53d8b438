#pragma once
// The backends the locus suite runs against, chosen at run time, with the places where the
// two store types answer differently written down once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <string>
#include <vector>

#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "locus_store.hpp"
#include "ZovivEde/node_store.hpp"
#include "ZovivEde/schema.hpp"
#include "platform/temp_dir.hpp"
#include "row_codec.hpp"
#include "transaction.hpp"

namespace zoviv_ede::testing_locus {

using dovizidiriz_odi::QueryOptions;
using dovizidiriz_odi::StorageBackend;

// Where the store types differ because the in-memory backend enforces no Text primary key
// and no unique group.
struct LocusDifferences {
  // A second row with an existing `id` (drawers, tunnels, ...) is refused.
  bool text_primary_key_enforced;
  // A second association with the same seven natural-key values, all present, is refused.
  bool association_unique_group_enforced;
  // A NOT NULL column left out of a written row is refused (declared defaults are never filled).
  bool not_null_enforced;
  // An Int written into a TEXT column stays an Int (SQLite's column affinity turns it into
  // its decimal text, so it reads back as Text).
  bool int_in_text_column_stays_int;
};

inline constexpr LocusDifferences kInMemory{false, false, false, true};
inline constexpr LocusDifferences kSqlite{true, true, true, false};

class LocusTest : public ::testing::TestWithParam<std::string> {
 protected:
  bool is_sqlite() const { return GetParam() == "Sqlite"; }
  const LocusDifferences& differences() const { return is_sqlite() ? kSqlite : kInMemory; }
  std::string db_path() const { return (dir_.path() / "estate.sqlite").string(); }

  // A fresh backend per call on in-memory; the same keyed database file on SQLite.
  dovizidiriz_odi::StorageBackendPtr open_backend() {
    if (!is_sqlite()) {
      if (!memory_) memory_ = dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
      return memory_;
    }
    if (auto key = dovizidiriz_odi::load_or_create_install_key(dir_.path()); !key) {
      ADD_FAILURE() << key.error().message();
      return nullptr;
    }
    dovizidiriz_odi::BackendConfiguration c;
    c.backend = dovizidiriz_odi::SqliteBackendKind{db_path(), 5.0};
    c.instance_id = uuid::Uuid::new_v4();
    auto b = dovizidiriz_odi::SqliteStorage::make(c);
    if (!b) {
      ADD_FAILURE() << b.error().message();
      return nullptr;
    }
    EXPECT_EQ((*b)->configuration().encryption.mode, dovizidiriz_odi::EncryptionMode::WholeFile);
    return *b;
  }

  std::shared_ptr<LocusStore> make_store(std::int64_t now = 1'700'000'000'000,
                                         std::optional<ClockSeed> seed = std::nullopt) {
    if (!backend_) backend_ = open_backend();
    auto s = LocusStore::make(backend_, now, seed);
    if (!s) {
      ADD_FAILURE() << s.error().display();
      return nullptr;
    }
    return *s;
  }

  // Writes a drawer row as capture would, without the gate.
  void put_drawer(const Drawer& d) {
    auto r = backend_->row_store()->insert("drawers", drawer_to_row(d, Fingerprint256{}));
    ASSERT_TRUE(r) << r.error().message();
  }

  // Runs one query on a raw keyed connection to the database file and returns the first
  // column of every row as text.
  std::vector<std::string> raw_column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open";
      sqlite3_close(db);
      return out;
    }
    if (!dovizidiriz_odi::open_keyed_connection(db, db_path())) ADD_FAILURE() << "key";
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
    } else {
      while (sqlite3_step(s) == SQLITE_ROW) {
        const unsigned char* t = sqlite3_column_text(s, 0);
        out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
      }
    }
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }

  platform::TempDir dir_;
  std::shared_ptr<dovizidiriz_odi::InMemoryStorage> memory_;
  dovizidiriz_odi::StorageBackendPtr backend_;
};

inline std::string backend_name(const ::testing::TestParamInfo<std::string>& info) { return info.param; }

#define LOCUS_BACKENDS(Suite) \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values("InMemory", "Sqlite"), backend_name)

// A store over a node tree with its root, and the wings and rooms a test files drawers in.
class PlaceTest : public LocusTest {
 protected:
  void SetUp() override {
    store_ = make_store();
    ASSERT_TRUE(store_);
    nodes_ = std::make_unique<NodeStore>(backend_);
    root_ = nodes_->ensure_root("Estate", 1).value();
  }
  Node wing(const std::string& name) { return nodes_->get_or_create(name, root_.id, 1).value(); }
  Node room(const Node& w, const std::string& name) { return nodes_->get_or_create(name, w.id, 1).value(); }

  std::shared_ptr<LocusStore> store_;
  std::unique_ptr<NodeStore> nodes_;
  Node root_;
};

// The ids of a listing's records, in order; a failed listing fails the test and gives none.
template <class Record>
std::vector<std::string> ids(const Result<std::vector<Record>>& r) {
  EXPECT_TRUE(r) << r.error().display();
  std::vector<std::string> out;
  if (r) {
    for (const Record& record : *r) out.push_back(record.id);
  }
  return out;
}

// The clock reading (milliseconds) of the tests that pin one.
inline constexpr std::int64_t kNow = 1'700'000'000'000;

// A drawer with a valid lineage, filed in `room`.
inline Drawer sample_drawer(std::string id, std::string room, std::int64_t filed = 1'000) {
  Drawer d = Drawer::make(std::move(id), "text", std::move(room), "tester", filed, "model");
  return d;
}

inline Tunnel simple_tunnel(std::string id, std::string label) {
  Tunnel t;
  t.id = std::move(id);
  t.sourceWing = "w";
  t.sourceRoom = "r";
  t.targetWing = "w2";
  t.targetRoom = "r2";
  t.label = std::move(label);
  t.addedBy = "me";
  t.filedAt = 1;
  t.kind_id = 1;
  return t;
}

}  // namespace zoviv_ede::testing_locus
