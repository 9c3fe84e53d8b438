/*
 * Exercises the coordinator through an estate's life: provisioning, seeding the default wings,
 * draining, adoption by another coordinator, closing and destroying, together with the composite
 * schema, error texts and node view. Most tests run on a fresh in-memory store made by the
 * helpers, then look at the coordinator's records by key and at the drawers through the store. Two
 * tests use a SQLite file instead, because they make real database writes fail part way. Mount
 * states are compared as raw bytes, with kNoMountState standing for a key the coordinator does not
 * hold.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "CorpusProviders/providers.hpp"
#include "DovizidirizOdi/inmemory.hpp"
#include "DovizidirizOdi/install_key.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "DovizidirizOdiTesting/failing_calls.hpp"
#include "ZaderoDorodUza/coordinator.hpp"
#include "ZovivEde/drawer_store.hpp"
#include "ZovivEde/estate.hpp"
#include "platform/clock.hpp"
#include "platform/temp_dir.hpp"

namespace zadero_dorod_uza {
namespace {

using zoviv_ede::InMemoryDrawerStore;

// The drawer store and the backend handed to the coordinator beside it. Keeping both lets a test
// read the data after the coordinator has dropped the estate.
struct Built {
  DrawerStorePtr store;
  StorageBackendPtr storage;
};

// Throws on failure instead of asserting, since gtest's fatal assertions work only in functions
// returning void. Store and storage share one backend object here.
Built in_memory_store() {
  auto storage = dovizidiriz_odi::InMemoryStorage::open(uuid::Uuid::new_v4());
  auto store = InMemoryDrawerStore::with_storage(storage, 1700000000, std::nullopt);
  if (!store) throw std::runtime_error(store.error().debug());
  return {*store, storage};
}

// Builds a new store on each call, so two calls give two separate estates. The store is not
// returned; a test reaches it through the coordinator's entry for the key. Failures are passed
// back, which lets the refusal tests inspect them.
Result<EstateKey> provision(Coordinator& c, EstateKind kind, std::string name = "Alpha", std::int64_t lo = 0,
                            std::int64_t hi = 0) {
  auto b = in_memory_store();
  ProvisionSpec spec{std::move(name), "", lo, hi, kind};
  return c.provision_estate(b.store, b.storage, "owner", spec, corpus_providers::build_embedding_providers());
}

TEST(CompositeSchema, GathersTheComponentsInOrder) {
  const auto s = glk_composite_schema();
  EXPECT_EQ(s.kit_id, "ZaderoDorodUza");
  // The matrix schema gives 1 and the fixed addend 1, so the locus, vector and chunk versions make
  // up the other 17. Raising any of them means raising this number too.
  EXPECT_EQ(s.version, 19);
  EXPECT_TRUE(s.migrations.empty());
  std::vector<std::string> names;
  for (const auto& t : s.tables) names.push_back(t.name);
  // Must stop the test when it fails: stepping five back from the end of a shorter vector is
  // undefined. Only the last five names are compared, so tables added at the front do not disturb
  // the check.
  ASSERT_GE(names.size(), 5u);
  const std::vector<std::string> tail(names.end() - 5, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"vectors", "chunks", "corpus_metadata", "grants", "matrix_snapshot"}));
  EXPECT_EQ(matrix_schema().version, 1);
  EXPECT_EQ(grants_table().columns.size(), 15u);
}

// Pins the exact text: strings are quoted with inner quotes escaped, while uuids, numbers and the
// denial reason stand bare.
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

// A corpus exists for Glk and CorpusOnly, a vector store for Glk alone, and a grant store for all
// three kinds. The kind's name is printed on failure because the loop runs the same checks three
// times.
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
      // The model id follows the presence of a corpus: without one the charter drawers carry the
      // fixed id "estate-provision", with one they carry the id of an embedding model.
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
    // Closing is not idempotent: the second call reports EstateNotOpen, whereas destroying an
    // unknown key succeeds.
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
  // The low end 5 lies above the high end 1, so the window is refused. The next case, 5 to 5,
  // passes because equal ends are allowed.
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

// Quiescing moves the state from 0 to 1, and neither a second quiesce nor a drain moves it
// further. Destroying removes the key.
TEST(Coordinator, DrainQuiesceAndDestroy) {
  Coordinator c;
  auto key = provision(c, EstateKind::Glk);
  ASSERT_TRUE(key);
  ASSERT_TRUE(c.quiesce_estate(*key));
  EXPECT_EQ(c.mount_state(*key), 1);
  ASSERT_TRUE(c.quiesce_estate(*key));
  ASSERT_TRUE(c.drain_estate(*key));
  EXPECT_EQ(c.mount_state(*key), 1);
  // Copied out before the destroy, because the entry it is read from goes away with the key.
  const auto store = c.entry(*key)->store;
  auto destroyed = c.destroy_estate(*key);
  ASSERT_TRUE(destroyed) << destroyed.error().debug();
  EXPECT_EQ(c.mount_state(*key), kNoMountState);
  auto drawers = store->all_drawers();
  ASSERT_TRUE(drawers);
  // The seven rows outlive the destroy with their content blanked, so counting drawers does not
  // tell a destroyed estate from a live one.
  EXPECT_EQ(drawers->size(), 7u);
  for (const auto& d : *drawers) EXPECT_EQ(d.content, "");
  // Unknown keys: destroy does nothing, the other verbs say so.
  EXPECT_TRUE(c.destroy_estate(*key));
  EXPECT_TRUE(c.drain_estate(*key).error().is<EstateError::EstateNotOpen>());
  EXPECT_TRUE(c.quiesce_estate(*key).error().is<EstateError::EstateNotOpen>());
}

// A model whose id cannot be read: opening the corpus throws after the estate was registered.
class ThrowingEmbedder final : public vector_kit::Embedder {
 public:
  std::string model_id() const override { throw std::runtime_error("model table corrupt"); }
  std::string model_version() const override { return "1"; }
  // The other overrides return successful empty values, which leaves model_id as the one member
  // that fails.
  vector_kit::Result<vector_kit::Code256> embed_binary(std::string_view) const override { return {}; }
  vector_kit::Result<std::vector<float>> embed_float(std::string_view) const override { return {}; }
};

TEST(Coordinator, ProvisionThatThrowsClosesWhatItOpened) {
  Coordinator c;
  auto b = in_memory_store();
  std::vector<corpus_kit::EmbeddingModel> models;
  models.push_back(corpus_kit::EmbeddingModel::custom(std::make_unique<ThrowingEmbedder>()));
  ProvisionSpec spec{"Alpha", "", 0, 0, EstateKind::Glk};
  // The exception must reach the caller unchanged in type, not come back as an error Result; the
  // checks below then show that the records were cleaned up on the way out.
  EXPECT_THROW((void)c.provision_estate(b.store, b.storage, "owner", spec, std::move(models)), std::runtime_error);
  // The throw left no key to ask with, so the uuid is read from the store directly. That works
  // because the estate had already been written there. The key is rebuilt with the spec's zoom
  // window, 0 to 0.
  auto estate = zoviv_ede::Estate::open(b.store, "owner");
  ASSERT_TRUE(estate);
  const EstateKey key{estate->estate_uuid, 0, 0};
  EXPECT_EQ(c.entry(key), nullptr);
  EXPECT_EQ(c.mount_state(key), kNoMountState);
  EXPECT_FALSE(c.has_grant_store(key));
  // The same store can be provisioned on the same coordinator afterwards.
  auto again = provision(c, EstateKind::CorpusOnly, "Beta");
  ASSERT_TRUE(again) << again.error().debug();
}

TEST(Coordinator, AdoptMovesEveryRecordOrNothing) {
  Coordinator built;
  auto key = provision(built, EstateKind::Glk);
  ASSERT_TRUE(key) << key.error().debug();
  // Held to show by pointer equality that adoption hands over the same corpus object and does not
  // open a second one.
  const auto corpus = built.corpus(*key);
  Coordinator host;
  ASSERT_TRUE(host.adopt(built, *key));
  EXPECT_EQ(host.mount_state(*key), 0);
  EXPECT_EQ(host.corpus(*key), corpus);
  EXPECT_NE(host.vector_store(*key), nullptr);
  EXPECT_NE(host.node_view(*key), nullptr);
  EXPECT_TRUE(host.has_grant_store(*key));
  EXPECT_EQ(built.entry(*key), nullptr);
  EXPECT_EQ(built.corpus(*key), nullptr);
  EXPECT_EQ(built.mount_state(*key), kNoMountState);
  // The first adoption emptied the source, so repeating it finds no estate to move.
  EXPECT_TRUE(host.adopt(built, *key).error().is<EstateError::EstateNotOpen>());
  // The same estate opened elsewhere under another zoom window: refused, and it stays there.
  Coordinator other;
  // Opening succeeds although host has the same estate open, since a coordinator refuses only
  // duplicates of its own. The conflict appears when host tries to adopt it.
  auto dup = other.open_estate(host.entry(*key)->store, "owner", 0, 9);
  ASSERT_TRUE(dup) << dup.error().debug();
  EXPECT_TRUE(host.adopt(other, *dup).error().is<EstateError::DuplicateEstate>());
  EXPECT_NE(other.entry(*dup), nullptr);
  // Empties the second coordinator first, so that host is the only one still holding the estate
  // when it destroys it.
  other.close_all();
  EXPECT_EQ(other.entry(*dup), nullptr);
  ASSERT_TRUE(host.destroy_estate(*key));
}

// The drain is split in two: drain_begin needs the coordinator, marks the estate quiesced and
// returns its vector store; drain_flush is static and works from the key and store it is given.
TEST(Coordinator, DrainInStepsMarksTheEstateThenFlushes) {
  Coordinator c;
  auto key = provision(c, EstateKind::Glk);
  ASSERT_TRUE(key);
  auto vectors = c.drain_begin(*key);
  ASSERT_TRUE(vectors);
  EXPECT_EQ(*vectors, c.vector_store(*key));
  EXPECT_EQ(c.mount_state(*key), 1);
  Coordinator::drain_flush(*key, *vectors);
  auto locus = provision(c, EstateKind::LocusOnly, "Gamma");
  ASSERT_TRUE(locus);
  auto none = c.drain_begin(*locus);
  ASSERT_TRUE(none);
  // Success with a null pointer means there is no vector store to flush, as for a LocusOnly
  // estate. Callers have to check the Result and then the pointer.
  EXPECT_EQ(*none, nullptr);
  ASSERT_TRUE(c.close_estate(*key));
  EXPECT_TRUE(c.drain_begin(*key).error().is<EstateError::EstateNotOpen>());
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
  // An edge is a (parent, child) pair. This relies on the first edge listed starting at the root;
  // the next check confirms it, as the root has no parent.
  const std::string root = all[0].first;
  EXPECT_EQ(view->parent_of(root), std::nullopt);
  EXPECT_EQ(view->parent_of(all[0].second), root);
  // A malformed id gives the same empty answer as a node without a parent, not an error.
  EXPECT_EQ(view->parent_of("not a uuid"), std::nullopt);
  EXPECT_EQ(view->children_of(root).size(), 7u);
  // An empty list selects nothing, while nullopt above selected all 14 edges.
  EXPECT_TRUE(view->edges(std::vector<std::string>{}).empty());
  // An edge is returned only when both its ends are in the list. Of the 14, the root's six other
  // edges and the wing's edge to its room have one end outside, which leaves one.
  auto one = view->edges(std::vector<std::string>{root, all[0].second});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0], all[0]);
}

TEST(MountState, TextsAndTheAbsentState) {
  const std::pair<std::uint8_t, std::optional<std::string_view>> cases[] = {
      {0, "mounted"}, {1, "quiesced"}, {2, "draining"}, {3, "unmounted"}, {4, std::nullopt}, {255, std::nullopt}};
  // The cast matters for the failure message: a std::uint8_t would be streamed as a character.
  for (const auto& [byte, text] : cases) EXPECT_EQ(mount_state_text(byte), text) << int(byte);
  Coordinator c;
  EXPECT_EQ(c.mount_state(EstateKey{uuid::Uuid::new_v4(), 0, 0}), kNoMountState);
}

// Being a set, the result merges equal contents: seven blanked drawers come back as one empty
// string. A failed read gives an empty set, so compare with an expected value and do not take
// emptiness as proof.
std::set<std::string> contents_of(const DrawerStorePtr& store) {
  std::set<std::string> out;
  auto drawers = store->all_drawers();
  if (drawers) {
    for (const auto& d : *drawers) out.insert(d.content);
  }
  return out;
}

// Wings that already hold a charter drawer are left alone, matched by exact name (the node
// tree matches names without case, so "personal" is the wing node "Personal" is filed under);
// the others are seeded, their charter drawers filed at the given time in milliseconds.
TEST(DefaultWings, AnExistingCharterWingIsNotSeededAgain) {
  // With "Personal" present six wings are seeded, giving seven drawers with "mine"; with
  // "personal" all seven are seeded, giving eight.
  const std::pair<const char*, bool> cases[] = {{"Personal", false}, {"personal", true}};
  for (const auto& [existing, personal_seeded] : cases) {
    SCOPED_TRACE(existing);
    Coordinator c;
    auto b = in_memory_store();
    // Created and opened by hand, because provision_estate would seed the default wings before the
    // test could file its own drawer.
    ASSERT_TRUE(zoviv_ede::Estate::create(b.store, "owner", std::nullopt));
    auto key = c.open_estate(b.store, "owner", 0, 0);
    ASSERT_TRUE(key) << key.error().debug();
    ASSERT_TRUE(zoviv_ede::seed_wing(*c.entry(*key), existing, "mine", "m", 5));
    // The last three digits are not zero, so a time cut down to whole seconds would fail the
    // comparison below.
    const std::uint64_t now_ms = 1'700'000'000'123;
    ASSERT_TRUE(c.seed_default_wings(*key, now_ms));
    std::set<std::string> want = {"mine"};
    for (const auto& w : kDefaultWings) {
      if (w.name != "Personal" || personal_seeded) want.insert(std::string(w.description));
    }
    EXPECT_EQ(contents_of(b.store), want);
    auto drawers = b.store->all_drawers();
    ASSERT_TRUE(drawers);
    for (const auto& d : *drawers) {
      // The drawer filed by the test keeps its own time and model id, so it is left out of these
      // checks.
      if (d.content == "mine") continue;
      EXPECT_EQ(d.filedAt, static_cast<std::int64_t>(now_ms)) << d.content;
      EXPECT_EQ(d.embeddingModelID, "estate-provision");
    }
    // Seven wing nodes under the root: the existing one was found again, not made twice.
    auto root = c.entry(*key)->node_store->root();
    ASSERT_TRUE(root && *root);
    EXPECT_EQ(c.node_view(*key)->children_of((*root)->id.to_string()).size(), 7u);
  }
}

// A capture refused at the fourth wing: provisioning fails naming it, closes the estate (mount
// state 255), and the first three wings stay seeded.
TEST(DefaultWings, FailureAtTheFourthKeepsTheFirstThree) {
  platform::TempDir dir;
  dovizidiriz_odi::BackendConfiguration cfg;
  cfg.instance_id = uuid::Uuid::new_v4();
  cfg.backend = dovizidiriz_odi::SqliteBackendKind{(dir.path() / "estate.sqlite").string(), 5.0};
  auto store = zoviv_ede::SqliteDrawerStore::from_path_with_config(cfg, 1700000000, std::nullopt);
  ASSERT_TRUE(store) << store.error().debug();
  auto storage = dovizidiriz_odi::SqliteStorage::make(cfg);
  ASSERT_TRUE(storage);
  // A trigger is stored in the database, so creating it over this second connection also affects
  // the store's own writes. The doubled quote is SQL's escape for one apostrophe, and the text
  // must equal the fourth wing's description exactly or nothing is refused.
  ASSERT_TRUE((*storage)->execute("drawers",
                                  "CREATE TRIGGER refuse_personal BEFORE INSERT ON drawers "
                                  "WHEN NEW.content = 'The user''s personal-life domain.' "
                                  "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                  {}));
  Coordinator c;
  // LocusOnly has no corpus, so the empty list of embedding models passed below is enough.
  ProvisionSpec spec{"Alpha", "", 0, 0, EstateKind::LocusOnly};
  const std::int64_t before_ms = platform::unix_now_millis();
  auto key = c.provision_estate(*store, *storage, "owner", spec, {});
  const std::int64_t after_ms = platform::unix_now_millis();
  ASSERT_FALSE(key);
  ASSERT_TRUE(key.error().is<EstateError::UnderlyingEstateFailure>()) << key.error().debug();
  const std::string& reason = key.error().as<EstateError::UnderlyingEstateFailure>().reason;
  // The prefix names the step and the wing; finding "refused" after it shows that the trigger's
  // own message was carried through.
  EXPECT_TRUE(reason.starts_with("seed_default_wings: seed_wing failed for 'Personal': ")) << reason;
  EXPECT_NE(reason.find("refused"), std::string::npos) << reason;
  std::set<std::string> first_three;
  // Wings are seeded in the order of kDefaultWings, so indexes 0 to 2 are those done before
  // "Personal" at index 3.
  for (std::size_t i = 0; i < 3; ++i) first_three.insert(std::string(kDefaultWings[i].description));
  EXPECT_EQ(contents_of(*store), first_three);
  // Provisioning files the charter drawers at the current time in milliseconds.
  auto drawers = (*store)->all_drawers();
  ASSERT_TRUE(drawers);
  for (const auto& d : *drawers) {
    EXPECT_GE(d.filedAt, before_ms);
    EXPECT_LE(d.filedAt, after_ms);
  }
  // Opening works even though provisioning failed: the estate stays in the database, and what was
  // undone is the coordinator's record of it.
  auto estate = zoviv_ede::Estate::open(*store, "owner");
  ASSERT_TRUE(estate);
  EXPECT_EQ(c.mount_state(EstateKey{estate->estate_uuid, 0, 0}), kNoMountState);
  EXPECT_EQ(c.entry(EstateKey{estate->estate_uuid, 0, 0}), nullptr);
}

// A GLK estate in a keyed SQLite file, as the host provisions one: the locus store's connection
// and a second one as the estate's storage.
Built sqlite_store(const std::filesystem::path& dir) {
  if (!dovizidiriz_odi::load_or_create_install_key(dir)) throw std::runtime_error("install key");
  dovizidiriz_odi::BackendConfiguration cfg;
  cfg.backend = dovizidiriz_odi::SqliteBackendKind{(dir / "estate.sqlite").string(), 5.0};
  cfg.instance_id = uuid::Uuid::new_v4();
  auto store = zoviv_ede::SqliteDrawerStore::from_path_with_config(cfg, 1700000000, std::nullopt);
  if (!store) throw std::runtime_error(store.error().debug());
  // Both connections come from one configuration, so they share the file and instance id, and rows
  // written through the store can be counted through the storage.
  auto storage = dovizidiriz_odi::SqliteStorage::make(cfg);
  if (!storage) throw std::runtime_error(storage.error().structural());
  return {*store, *storage};
}

// Memory that stays short through a destroy: every write to the estate's database fails with
// ENOMEM, as under an address-space limit that is not lifted (its queue's file, which the write-lock
// probe and the drains write, is spared, so that the destroy gets past its probe). The corpus's
// teardown is tried again and fails having changed nothing, so the destroy leaves the estate as it
// was: mounted, no destroy record, its vectors and drawer content kept, its drains running again.
// Once memory is back the next destroy wipes it. Before, the same failure left it half wiped:
// "unmounted", its record kept, its drains stopped.
TEST(Coordinator, DestroyOutOfMemoryBeforeItChangesAnythingLeavesTheEstateAsItWas) {
  platform::TempDir dir;
  const Built b = sqlite_store(dir.path());
  Coordinator c;
  auto key = c.provision_estate(b.store, b.storage, "owner", ProvisionSpec{"Alpha", "", 0, 0, EstateKind::Glk},
                                corpus_providers::build_embedding_providers());
  ASSERT_TRUE(key) << key.error().debug();
  auto corpus = c.corpus(*key);
  ASSERT_TRUE(corpus->vector_store()->ensure_loaded());
  // Gives the estate document content beyond its charter drawers, so the comparison before and
  // after the failed destroy covers ingested data as well.
  ASSERT_TRUE(corpus->ingest_batch({{"Alpha beta gamma. Delta epsilon!", "doc-1", 1704164645000}}));
  // Reads the counts anew on each call. The second number counts distinct contents, not drawers.
  auto stored = [&] {
    return fmt::format("vectors {}, drawer contents {}", b.storage->row_store()->count("vectors", std::nullopt).value(),
                       contents_of(b.store).size());
  };
  const std::string before = stored();
  // Declared outside the block so the result outlives the write failures, which last only as long
  // as the FailingCalls object inside it.
  Status destroyed;
  ::testing::internal::CaptureStderr();
  {
    dovizidiriz_odi::test_support::FailingCalls writes("pwrite", ENOMEM, 1'000'000, (dir.path() / "estate.sqlite").string());
    destroyed = c.destroy_estate(*key);
  }
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(destroyed);
  // Ties the failure to the vector teardown; a destroy stopped earlier, at its probe, would also
  // have left the estate unchanged.
  EXPECT_NE(said.find("destroy: the vector teardown of"), std::string::npos) << said;
  EXPECT_EQ(c.mount_state(*key), 0) << destroyed.error().debug();
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "estate.destroy"));
  EXPECT_EQ(stored(), before);
  // The drains come back on their own time, so the test polls for up to 30 seconds and leaves the
  // loop as soon as the corpus is mounted. A steady clock keeps the deadline unaffected by changes
  // to the system time.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!corpus->is_mounted() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(corpus->is_mounted()) << "the drains run again";
  auto again = c.destroy_estate(*key);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(c.mount_state(*key), kNoMountState);
  // Vectors are removed as rows, while drawers stay as rows with blank content, hence a count of 0
  // here and a single empty string below.
  EXPECT_EQ(b.storage->row_store()->count("vectors", std::nullopt).value(), 0u);
  EXPECT_EQ(contents_of(b.store), std::set<std::string>{""});
}

}  // namespace
}  // namespace zadero_dorod_uza
