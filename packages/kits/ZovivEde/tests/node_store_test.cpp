// The node tree: lookup names, creation on demand, the root, node paths and row decoding.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "ZovivEde/node_store.hpp"
#include "locus_support.hpp"
#include "node_tree.hpp"

namespace zoviv_ede::testing_locus {
namespace {

// Covers the node tree from name folding up to whole paths. A table pins how lookup names are
// normalised, because creation finds an existing child by that folded name rather than by its
// display name. The fixture's tests then build root, wing and room through NodeStore, read them
// back, and touch the raw table where a state has no call here to produce it. Two threaded tests
// check that racing creators end with one node, and the last test decodes hand-made rows without a
// store.
TEST(NormalizeLookupName, Table) {
  // Some literals are split before a letter such as b, because a hex escape takes in as many hex
  // digits as follow it and would swallow that letter.
  const std::pair<const char*, const char*> cases[] = {
      {"  Deep\t\tWork ", "deep work"},
      {"\xEF\xBC\xB2\xEF\xBD\x8F\xEF\xBD\x8F\xEF\xBD\x8D\xE3\x80\x80\xEF\xBC\xA1", "room a"},  // fullwidth, ideographic space
      {"\xEF\xAC\x81le", "file"},                                                         // U+FB01 ligature
      {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},           // final sigma
      {"\xCE\xA3\xCE\x9F", "\xCF\x83\xCE\xBF"},                                           // sigma not at the end
      {"e\xCC\x81", "\xC3\xA9"},                                                          // composed
      {"a\xC2\x85" "b", "a b"},                                                           // U+0085
      {"a\xE2\x80\xA8\xE2\x80\xA8" "b", "a b"},                                           // U+2028
      {"\xE1\x9A\x80x\xE1\x9A\x80", "x"},                                                 // U+1680
      {"\xE2\x91\xA0", "1"},                                                              // circled digit one
      {" \t\n", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalize_lookup_name(in), want) << in;
}

class NodeTreeTest : public LocusTest {
 protected:
  void SetUp() override {
    // make_store also opens backend_, which NodeStore needs on the next line, so this order
    // matters. The store itself is dropped; the backend stays with the fixture.
    ASSERT_TRUE(make_store());
    nodes_ = std::make_unique<NodeStore>(backend_);
  }
  std::unique_ptr<NodeStore> nodes_;
};
LOCUS_BACKENDS(NodeTreeTest);

TEST_P(NodeTreeTest, RootIsCreatedOnceAndKept) {
  auto root = nodes_->ensure_root("Estate", 42);
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_FALSE(root->parent_id);
  EXPECT_EQ(root->depth, 0);
  EXPECT_EQ(root->created_at, 42);
  EXPECT_EQ(root->updated_at, 42);
  EXPECT_EQ(root->created_hlc, (StoreHlc{42, 0, 0}));
  // A second call with another name and time returns the first root unchanged, so ensure_root
  // never renames.
  auto again = nodes_->ensure_root("Other", 43);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, root->id);
  EXPECT_EQ(again->display_name, "Estate");
  EXPECT_EQ(backend_->row_store()->count("nodes", std::nullopt).value(), 1u);
}

TEST_P(NodeTreeTest, CreationOnDemand) {
  auto root = nodes_->ensure_root("Estate", 10).value();
  auto wing = nodes_->get_or_create("Deep Work", root.id, 10);
  ASSERT_TRUE(wing);
  EXPECT_EQ(wing->depth, 1);
  EXPECT_EQ(wing->lookup_name, "deep work");
  EXPECT_EQ(wing->created_hlc, (StoreHlc{10, 1, 0})) << "same time: the counter moves";
  // The variants differ in case, spacing and a fullwidth D, yet fold to "deep work". The first
  // display name is kept.
  for (const char* variant : {"deep work", "  DEEP   work ", "\xEF\xBC\xA4" "eep Work"}) {
    auto same = nodes_->get_or_create(variant, root.id, 11);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->id, wing->id) << variant;
    EXPECT_EQ(same->display_name, "Deep Work");
  }
  auto room = nodes_->get_or_create("Room", wing->id, 5);
  ASSERT_TRUE(room);
  EXPECT_EQ(room->depth, 2);
  EXPECT_EQ(room->created_hlc.physical_time, 10u) << "an earlier time keeps the clock's";
  // The root is at depth 0, the wing at 1 and the room at 2, so a child of the room would be at 3,
  // one past the limit.
  auto deeper = nodes_->get_or_create("Too deep", room->id, 12);
  ASSERT_FALSE(deeper);
  EXPECT_EQ(deeper.error().display(), "InvalidContent: NodeStore: depth 3 exceeds maximum 2 (I-NT-2)");
  // The id is parsed from upper case but the expected message prints it in lower case, so the text
  // comes from the parsed value.
  const Uuid missing = Uuid::parse("00000000-0000-0000-0000-0000000000AB").value();
  auto orphan = nodes_->get_or_create("x", missing, 12);
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error().display(),
            "InvalidContent: NodeStore: parent node 00000000-0000-0000-0000-0000000000ab does not exist (I-NT-5)");
  // Root, wing and room make three; neither refused call left a row behind.
  EXPECT_EQ(backend_->row_store()->count("nodes", std::nullopt).value(), 3u);
}

TEST_P(NodeTreeTest, ChildrenListLiveNodesByLookupName) {
  auto root = nodes_->ensure_root("Estate", 1).value();
  ASSERT_TRUE(nodes_->get_or_create("beta", root.id, 1));
  ASSERT_TRUE(nodes_->get_or_create("Alpha", root.id, 1));
  auto gone = nodes_->get_or_create("Gamma", root.id, 1).value();
  // The lifecycle is changed directly in the table. The node then drops out of children and
  // find_child, while get still returns it.
  ASSERT_TRUE(backend_->row_store()->update("nodes", Row{{"lifecycle", Value::Int(1)}}, eq_text("nodes", "id", gone.id.to_string())));
  auto kids = nodes_->children(root.id);
  ASSERT_TRUE(kids);
  ASSERT_EQ(kids->size(), 2u);
  EXPECT_EQ((*kids)[0].display_name, "Alpha");
  EXPECT_EQ((*kids)[1].display_name, "beta");
  auto got = nodes_->get(gone.id);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->lifecycle, 1) << "get sees every lifecycle";
  EXPECT_FALSE(*nodes_->find_child(root.id, "gamma"));
}

TEST_P(NodeTreeTest, MerkleRootIsWrittenAndAMissingIdIsNoError) {
  auto root = nodes_->ensure_root("Estate", 1).value();
  std::array<std::uint8_t, 32> digest{};
  digest[0] = 7;
  ASSERT_TRUE(nodes_->set_merkle_root(root.id, digest, 99));
  auto back = nodes_->get(root.id).value().value();
  EXPECT_EQ(back.merkle_root, digest);
  EXPECT_EQ(back.updated_at, 99);
  // The random id matches no row, and an update that touches nothing still counts as success.
  EXPECT_TRUE(nodes_->set_merkle_root(Uuid::new_v4(), digest, 99));
}

TEST_P(NodeTreeTest, NodePaths) {
  auto store = make_store();
  auto root = nodes_->ensure_root("Estate", 1).value();
  auto wing = nodes_->get_or_create("Wing", root.id, 1).value();
  auto room = nodes_->get_or_create("Room", wing.id, 1).value();
  EXPECT_TRUE(store->node_paths({}).value().empty());
  // Five ids give three entries: the repeated room collapses into one key and the unknown id is
  // left out. A path pairs the parent's name with the node's own, so the root has an empty first
  // half.
  auto paths = store->node_paths({room.id.to_string(), wing.id.to_string(), root.id.to_string(), room.id.to_string(),
                                  "no-such-node"});
  ASSERT_TRUE(paths);
  ASSERT_EQ(paths->size(), 3u);
  EXPECT_EQ(paths->at(room.id.to_string()), (NodePath{"Wing", "Room"}));
  EXPECT_EQ(paths->at(wing.id.to_string()), (NodePath{"Estate", "Wing"}));
  EXPECT_EQ(paths->at(root.id.to_string()), (NodePath{"", "Estate"}));
}

TEST_P(NodeTreeTest, NodePathsOfManyIds) {
  // One equality per id overflows SQLite's expression depth near a thousand ids.
  auto store = make_store();
  auto root = nodes_->ensure_root("Estate", 1).value();
  auto wing = nodes_->get_or_create("Wing", root.id, 1).value();
  std::vector<std::string> ids;
  // The rooms are created through the view of a single transaction, and a failure is passed out as
  // the status so that the assertion reports it.
  ASSERT_TRUE(in_transaction_status(*backend_, [&](StorageView& view) -> Status {
    for (int i = 0; i < 1500; ++i) {
      auto r = node_tree::get_or_create_in(*nodes_, view, "room " + std::to_string(i), wing.id, 2);
      if (!r) return std::unexpected(r.error());
      ids.push_back(r->id.to_string());
    }
    return {};
  }));
  // The random ids bring the request to 4500, of which only the 1500 real rooms may appear in the
  // answer.
  for (int i = 0; i < 3000; ++i) ids.push_back(Uuid::new_v4().to_string());
  auto paths = store->node_paths(ids);
  ASSERT_TRUE(paths) << paths.error().display();
  EXPECT_EQ(paths->size(), 1500u);
}

TEST_P(NodeTreeTest, ConcurrentCreationGivesOneNode) {
  auto root = nodes_->ensure_root("Estate", 1).value();
  std::vector<std::thread> threads;
  // The vector is sized before the threads start and a thread writes only its own slot, so no lock
  // is needed. A failed call leaves a default id, which shows up as a mismatch beside a real one.
  std::vector<Uuid> seen(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // A NodeStore per thread means that nothing held inside one instance can order the calls;
      // they meet only in the shared backend.
      NodeStore own(backend_);
      auto n = own.get_or_create(t % 2 ? "Shared" : " shared ", root.id, 5);
      if (n) seen[t] = n->id;
    });
  }
  for (auto& th : threads) th.join();
  for (const Uuid& id : seen) EXPECT_EQ(id, seen[0]);
  EXPECT_EQ(nodes_->children(root.id).value().size(), 1u);
}

TEST_P(NodeTreeTest, ConcurrentRootsGiveOneRoot) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      NodeStore own(backend_);
      (void)own.ensure_root("Estate", 5);
    });
  }
  for (auto& th : threads) th.join();
  // The threads ignore their results, so this count is the whole check: 0 would mean that no call
  // succeeded, and more than 1 that two roots were made.
  EXPECT_EQ(backend_->row_store()->count("nodes", std::nullopt).value(), 1u);
}

TEST(NodeFromRow, CorruptAndLenientColumns) {
  // The row holds just id and created_hlc, which shows that the other columns may be absent. The
  // cases below show that these two are strict: a bad id or a missing clock is a corrupt value.
  const Row good{{"id", Value::Text("00000000-0000-0000-0000-000000000001")}, {"created_hlc", Value::Int(5)}};
  auto n = Node::from_row(good);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->created_hlc.physical_time, 5u);
  Row bad_id = good;
  bad_id["id"] = Value::Text("nope");
  EXPECT_EQ(Node::from_row(bad_id).error().display(), "CorruptStoredValue: table='nodes' column='id' stored_text='nope'");
  Row no_hlc = good;
  no_hlc.erase("created_hlc");
  EXPECT_EQ(Node::from_row(no_hlc).error().display(),
            "CorruptStoredValue: table='nodes' column='created_hlc' stored_text='None'");
  Row lenient = good;
  // The blob is one byte short of the 32 a digest needs. This column and the parent id decode to
  // empty, and a depth stored as text falls back to 0, without failing the row.
  lenient["merkle_root"] = Value::Blob(dovizidiriz_odi::Bytes(31, 1));
  lenient["parent_id"] = Value::Text("not a uuid");
  lenient["depth"] = Value::Text("2");
  auto l = Node::from_row(lenient);
  ASSERT_TRUE(l);
  EXPECT_FALSE(l->merkle_root);
  EXPECT_FALSE(l->parent_id);
  EXPECT_EQ(l->depth, 0);
}

}  // namespace
}  // namespace zoviv_ede::testing_locus
