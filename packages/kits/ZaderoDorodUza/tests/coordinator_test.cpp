#include <gtest/gtest.h>

#include <set>

#include "CorpusProviders/providers.hpp"
#include "DovizidirizOdi/inmemory.hpp"
#include "ZaderoDorodUza/coordinator.hpp"
#include "ZovivEde/drawer_store.hpp"

namespace zadero_dorod_uza {
namespace {

using zoviv_ede::InMemoryDrawerStore;

struct Built {
  DrawerStorePtr store;
  StorageBackendPtr storage;
};

Built in_memory_store() {
  auto storage = dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
  auto store = InMemoryDrawerStore::with_storage(storage, 1700000000, std::nullopt);
  if (!store) throw std::runtime_error(store.error().debug());
  return {*store, storage};
}

Result<EstateKey> provision(Coordinator& c, EstateKind kind, std::string name = "Alpha", std::int64_t lo = 0,
                            std::int64_t hi = 0) {
  auto b = in_memory_store();
  ProvisionSpec spec{std::move(name), "", lo, hi, kind};
  return c.provision_estate(b.store, b.storage, "owner", spec, corpus_providers::build_embedding_providers());
}

TEST(CompositeSchema, GathersTheComponentsInOrder) {
  const auto s = glk_composite_schema();
  EXPECT_EQ(s.kit_id, "ZaderoDorodUza");
  EXPECT_EQ(s.version, 19);
  EXPECT_TRUE(s.migrations.empty());
  std::vector<std::string> names;
  for (const auto& t : s.tables) names.push_back(t.name);
  ASSERT_GE(names.size(), 5u);
  const std::vector<std::string> tail(names.end() - 5, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"vectors", "chunks", "corpus_metadata", "grants", "matrix_snapshot"}));
  EXPECT_EQ(matrix_schema().version, 1);
  EXPECT_EQ(grants_table().columns.size(), 15u);
}

TEST(EstateError, DebugRenderings) {
  const auto u = *uuid::Uuid::parse("00000000-0000-4000-8000-00000000000a");
  struct Case {
    EstateError e;
    const char* want;
  } cases[] = {
      {EstateError::InvalidManifest{"estate_name", "estate name must not be empty"},
       "InvalidManifest { key: \"estate_name\", detail: \"estate name must not be empty\" }"},
      {EstateError::EstateNotOpen{u}, "EstateNotOpen { estate_uuid: 00000000-0000-4000-8000-00000000000a }"},
      {EstateError::DuplicateEstate{u}, "DuplicateEstate { estate_uuid: 00000000-0000-4000-8000-00000000000a }"},
      {EstateError::EstateOpenFailed{"say \"no\""}, "EstateOpenFailed { detail: \"say \\\"no\\\"\" }"},
      {EstateError::InvalidLatticeRegion{-1, 2}, "InvalidLatticeRegion { low: -1, high: 2 }"},
      {EstateError::CrossEstateReadRefused{u, u, GrantDenial::GrantExpired},
       "CrossEstateReadRefused { source: 00000000-0000-4000-8000-00000000000a, requester: "
       "00000000-0000-4000-8000-00000000000a, reason: GrantExpired }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.debug(), c.want);
}

TEST(Coordinator, ProvisionGivesEachKindItsRecords) {
  for (auto kind : {EstateKind::Glk, EstateKind::CorpusOnly, EstateKind::LocusOnly}) {
    Coordinator c;
    auto key = provision(c, kind);
    ASSERT_TRUE(key) << key.error().debug();
    EXPECT_EQ(c.mount_state(*key), 0);
    EXPECT_TRUE(c.has_grant_store(*key));
    EXPECT_EQ(c.corpus(*key) != nullptr, kind != EstateKind::LocusOnly) << kind_text(kind);
    EXPECT_EQ(c.vector_store(*key) != nullptr, kind == EstateKind::Glk) << kind_text(kind);
    // The seven wings, each with its charter drawer.
    auto drawers = c.entry(*key)->store->all_drawers();
    ASSERT_TRUE(drawers);
    ASSERT_EQ(drawers->size(), 7u) << kind_text(kind);
    std::set<std::string> contents;
    for (const auto& d : *drawers) {
      contents.insert(d.content);
      EXPECT_EQ(d.embeddingModelID, kind == EstateKind::LocusOnly ? "estate-provision" : "random-indexing-v1");
    }
    for (const auto& w : kDefaultWings) EXPECT_TRUE(contents.contains(std::string(w.description))) << w.name;
    // Seeding again adds nothing.
    ASSERT_TRUE(c.seed_default_wings(*key, 1000));
    EXPECT_EQ(c.entry(*key)->store->all_drawers()->size(), 7u);
    // A key with another zoom window is another estate.
    EXPECT_EQ(c.mount_state(EstateKey{key->estate_uuid, 1, 2}), kNoMountState);
    EXPECT_TRUE(c.close_estate(*key));
    EXPECT_EQ(c.mount_state(*key), kNoMountState);
    EXPECT_FALSE(c.has_grant_store(*key));
    auto again = c.close_estate(*key);
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is<EstateError::EstateNotOpen>());
  }
}

TEST(Coordinator, RefusalsBeforeAnythingIsWritten) {
  Coordinator c;
  auto empty = provision(c, EstateKind::Glk, "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().debug(), "InvalidManifest { key: \"estate_name\", detail: \"estate name must not be empty\" }");
  auto zoom = provision(c, EstateKind::Glk, "A", 5, 1);
  ASSERT_FALSE(zoom);
  EXPECT_EQ(zoom.error().debug(),
            "InvalidManifest { key: \"zoom_window\", detail: \"zoom_window_low (5) must be <= zoom_window_high (1)\" }");
  auto equal = provision(c, EstateKind::LocusOnly, "A", 5, 5);
  ASSERT_TRUE(equal) << equal.error().debug();
  // The same store opened twice is refused whatever the zoom window.
  auto dup = c.open_estate(c.entry(*equal)->store, "owner", 0, 9);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is<EstateError::DuplicateEstate>());
}

TEST(Coordinator, DrainQuiesceAndDestroy) {
  Coordinator c;
  auto key = provision(c, EstateKind::Glk);
  ASSERT_TRUE(key);
  ASSERT_TRUE(c.quiesce_estate(*key));
  EXPECT_EQ(c.mount_state(*key), 1);
  ASSERT_TRUE(c.quiesce_estate(*key));
  ASSERT_TRUE(c.drain_estate(*key));
  EXPECT_EQ(c.mount_state(*key), 1);
  const auto store = c.entry(*key)->store;
  auto destroyed = c.destroy_estate(*key);
  ASSERT_TRUE(destroyed) << destroyed.error().debug();
  EXPECT_EQ(c.mount_state(*key), kNoMountState);
  auto drawers = store->all_drawers();
  ASSERT_TRUE(drawers);
  EXPECT_EQ(drawers->size(), 7u);
  for (const auto& d : *drawers) EXPECT_EQ(d.content, "");
  // Unknown keys: destroy does nothing, the other verbs say so.
  EXPECT_TRUE(c.destroy_estate(*key));
  EXPECT_TRUE(c.drain_estate(*key).error().is<EstateError::EstateNotOpen>());
  EXPECT_TRUE(c.quiesce_estate(*key).error().is<EstateError::EstateNotOpen>());
}

TEST(NodeView, ParentsChildrenAndEdges) {
  Coordinator c;
  auto key = provision(c, EstateKind::LocusOnly);
  ASSERT_TRUE(key);
  auto view = c.node_view(*key);
  ASSERT_TRUE(view);
  const auto all = view->edges(std::nullopt);
  // Root to seven wings, each wing to its charter room.
  ASSERT_EQ(all.size(), 14u);
  const std::string root = all[0].first;
  EXPECT_EQ(view->parent_of(root), std::nullopt);
  EXPECT_EQ(view->parent_of(all[0].second), root);
  EXPECT_EQ(view->parent_of("not a uuid"), std::nullopt);
  EXPECT_EQ(view->children_of(root).size(), 7u);
  EXPECT_TRUE(view->edges(std::vector<std::string>{}).empty());
  auto one = view->edges(std::vector<std::string>{root, all[0].second});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], all[0]);
}

}  // namespace
}  // namespace zadero_dorod_uza
