// Tunnels, facts, proposals and diary reads; estate creation, identity and wing seeding; the
// Merkle roll-up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <span>
#include <thread>

#include "RurerivezOvidov/sha256.hpp"
#include "platform/base64.hpp"
#include "ZovivEde/estate.hpp"
#include "locus_support.hpp"

namespace zoviv_ede::testing_locus {
namespace {

using ::testing::ElementsAre;

// Checks the records that connect or describe an estate, then the estate itself and its digests.
// Tunnels, facts, proposals and diary entries go through a LocusStore, with direct row writes
// where a test needs a state the store calls used here do not set up. Estate tests create an
// estate on that store, reopen it, and seed wings, which yields the nodes and drawers the roll-up
// tests need. The roll-up tests recompute each digest from drawer to room to wing to root and
// compare it with what the nodes hold; hex renders digests and keys for comparison with fixed
// text.
std::string hex(std::span<const std::uint8_t> b) {
  std::string out;
  for (auto x : b) out += fmt::format("{:02x}", x);
  return out;
}

class LinksTest : public LocusTest {
 protected:
  void SetUp() override { store_ = make_store(kNow); }
  std::shared_ptr<LocusStore> store_;
};
LOCUS_BACKENDS(LinksTest);

TEST_P(LinksTest, TunnelChecksParentRuleAndListings) {
  Tunnel bad = simple_tunnel("t0", "");
  // Only sourceWing is emptied, so the refusal can be put down to that one field.
  bad.sourceWing.clear();
  EXPECT_EQ(store_->add_tunnel(bad).error().display(), "InvalidContent: sourceWing must not be empty");
  Tunnel parent = simple_tunnel("p1", "parent");
  parent.kind_id = 9;
  parent.sourceDrawerId = "child";
  // The review value sits above the three lowest bits, so 3 << 3 stores 24. The parent rule
  // ignores it and looks at whether the tunnel is tombstoned.
  parent.operationalBitmap = 3 << 3;  // withdrawn still blocks a second parent
  ASSERT_TRUE(store_->add_tunnel(parent));
  Tunnel second = parent;
  second.id = "p2";
  EXPECT_EQ(store_->add_tunnel(second).error().display(), "InvalidContent: Drawer child already has a parent tunnel");
  // The tombstone is written straight to the row, which frees the child for the same second tunnel
  // that was refused just before.
  ASSERT_TRUE(backend_->row_store()->update("tunnels", Row{{"tombstonedAt", Value::Timestamp(5)}}, eq_text("tunnels", "id", "p1")));
  EXPECT_TRUE(store_->add_tunnel(second)) << "a tombstoned parent no longer counts";
  Tunnel flagged = simple_tunnel("f", "x");
  // Three tunnels that are all live but differ in operationalBitmap: a flag bit, review value 1
  // (stored as 8) and review value 5 (stored as 40).
  flagged.operationalBitmap = 0x2000;
  flagged.filedAt = 3;
  Tunnel proposed = simple_tunnel("p", "x");
  proposed.operationalBitmap = 1 << 3;
  proposed.filedAt = 4;
  Tunnel odd_review = simple_tunnel("o", "x");
  odd_review.operationalBitmap = 5 << 3;
  odd_review.filedAt = 6;
  for (const Tunnel& t : {flagged, proposed, odd_review}) ASSERT_TRUE(store_->add_tunnel(t));
  std::vector<std::string> live, active;
  const auto live_list = store_->live_tunnels().value();
  const auto active_list = store_->active_tunnels().value();
  for (const Tunnel& t : live_list) live.push_back(t.id);
  for (const Tunnel& t : active_list) active.push_back(t.id);
  EXPECT_THAT(live, ElementsAre("p2", "f", "p", "o"));
  // The flag 0x2000 and the review values 1 and 3 each keep a tunnel out of the active list. Value
  // 5 does not, so "o" alone remains, although p2 is live too.
  EXPECT_THAT(active, ElementsAre("o"));
  // A tombstoned tunnel is still found by id, while an unknown id gives an empty optional rather
  // than an error.
  EXPECT_EQ(store_->get_tunnel("p1").value().value().tombstonedAt, 5);
  EXPECT_EQ(*store_->get_tunnel("none"), std::nullopt);
}

// Eight threads offer different tunnel ids for the same child. Looking for an existing parent and
// inserting the new one must act as a single step; otherwise two threads could both find none and
// both succeed.
TEST_P(LinksTest, ConcurrentParentTunnelsGiveOneParent) {
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop changes it while earlier threads may still
    // be running.
    threads.emplace_back([&, i] {
      Tunnel t = simple_tunnel("p" + std::to_string(i), "parent");
      t.kind_id = 9;
      t.sourceDrawerId = "child";
      if (store_->add_tunnel(t)) ++ok;
    });
  }
  // Joining first makes the count final and keeps the captured locals alive for as long as a
  // thread uses them.
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(store_->live_tunnels().value().size(), 1u);
}

TEST_P(LinksTest, FactsProposalsDiary) {
  // Both the predicate and the object are empty here, and the error names the predicate.
  KgFact f{"f1", "s", "", "", "d", 15, 0, 0, 2};
  EXPECT_EQ(store_->add_kg_fact(f).error().display(), "InvalidContent: predicate must not be empty");
  f.predicate = "p";
  f.object = "o";
  ASSERT_TRUE(store_->add_kg_fact(f));
  KgFact gone = f;
  gone.id = "f2";
  // The shift binds tighter than the or, so this is 18 + 1024 = 1042: state 18 plus one higher
  // bit. State 18 keeps the fact out of kg_facts_by_state, while get_kg_fact returns it with the
  // higher bit intact.
  gone.adjectiveBitmap = 18 | 1 << 10;
  ASSERT_TRUE(store_->add_kg_fact(gone));
  KgFact empty_id = f;
  empty_id.id = "";
  empty_id.filedAt = 1;
  // Adding a fact does not require an id. Filed at 1, it is listed ahead of f1, filed at 2.
  EXPECT_TRUE(store_->add_kg_fact(empty_id));
  std::vector<std::string> listed;
  const auto facts = store_->kg_facts_by_state().value();
  for (const KgFact& k : facts) listed.push_back(k.id);
  EXPECT_THAT(listed, ElementsAre("", "f1"));
  EXPECT_EQ(store_->get_kg_fact("f2").value().value(), gone);
  Proposal p;
  p.id = "pr";
  p.filedAt = 3;
  EXPECT_EQ(store_->add_proposal(p).error().display(), "InvalidContent: latticeAnchor.udcCode must not be empty");
  p.latticeAnchor.udcCode = "001";
  ASSERT_TRUE(store_->add_proposal(p));
  EXPECT_EQ(store_->get_proposal("pr").value().value(), p);
  EXPECT_EQ(store_->all_proposals().value().size(), 1u);
  for (int i = 0; i < 3; ++i) {
    // Rows go in through the row store, filed at 0, 1 and 2. The last belongs to another agent, so
    // reading for "ann" gives e1 before e0, newest first.
    Row r{{"id", Value::Text("e" + std::to_string(i))}, {"agentName", Value::Text(i == 2 ? "other" : "ann")},
          {"entry", Value::Text("x")}, {"topic", Value::Text("t")}, {"wing", Value::Text("w")}, {"room", Value::Text("r")},
          {"filedAt", Value::Timestamp(i)}, {"embeddingModelID", Value::Text("m")}, {"operationalBitmap", bitmap(0)}};
    ASSERT_TRUE(backend_->row_store()->insert("diary", r));
  }
  std::vector<std::string> diary;
  const auto entries = store_->diary_entries_for_agent("ann", 10).value();
  for (const DiaryEntry& e : entries) diary.push_back(e.id);
  EXPECT_THAT(diary, ElementsAre("e1", "e0"));
  // A limit of zero means no entries, not an unlimited read.
  EXPECT_TRUE(store_->diary_entries_for_agent("ann", 0).value().empty());
}

// ---- estate --------------------------------------------------------------------------------

TEST(EstateIdentity, Rfc8032TestOneThroughTheDerivation) {
  std::array<std::uint8_t, 32> seed{};
  const char* text = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
  // Each byte takes two hex digits: i = 0 reads "9d", i = 1 reads "61", and so on up to the 64th
  // digit.
  for (std::size_t i = 0; i < 32; ++i) seed[i] = static_cast<std::uint8_t>(std::stoi(std::string(text + 2 * i, 2), nullptr, 16));
  const auto pub = ed25519_public_key(std::span<const std::uint8_t, 32>(seed));
  EXPECT_EQ(hex(pub), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  // 32 bytes encode to 44 characters, the last of them padding.
  EXPECT_EQ(platform::base64_encode(pub), "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
}

TEST(EstateError, DebugForms) {
  // An empty found value must still appear as a quoted empty string, so that the message shows the
  // key had no value.
  EXPECT_EQ(LocusEstateError(LocusEstateError::ManifestMismatch{"estate_uuid", "", "<valid UUID string>"}).debug(),
            R"(ManifestMismatch { key: "estate_uuid", found: "", expected: "<valid UUID string>" })");
  EXPECT_EQ(LocusEstateError(LocusEstateError::EmptyOwnerIdentifier{}).debug(), "EmptyOwnerIdentifier");
  // A quote inside the text is escaped in the debug form.
  EXPECT_EQ(LocusEstateError(LocusEstateError::SubstrateUnavailable{"a\"b"}).debug(), R"(SubstrateUnavailable("a\"b"))");
}

// Takes over the store and setup of LinksTest. Being a class of its own gives these tests their
// own suite name and backend instantiation.
class EstateTest : public LinksTest {};
LOCUS_BACKENDS(EstateTest);

TEST_P(EstateTest, CreateThenOpenKeepIdentityAndRoot) {
  // The owner is checked before the manifest is touched, which the next line confirms by reading
  // owner_identifier back.
  EXPECT_TRUE(Estate::create(store_, "", std::nullopt).error().is<LocusEstateError::EmptyOwnerIdentifier>());
  EXPECT_EQ(*store_->get_meta("owner_identifier"), "") << "nothing written";
  EstateManifest named;
  named.estate_name = "Home";
  auto e = Estate::create(store_, "owner", named);
  ASSERT_TRUE(e) << e.error().debug();
  EXPECT_EQ(e->estate_uuid, store_->estate_uuid());
  const auto m = store_->read_manifest().value();
  EXPECT_EQ(m.owner_identifier, "owner");
  EXPECT_EQ(m.estate_name, "Home");
  ASSERT_TRUE(m.ed25519_public_key);
  ASSERT_EQ(m.ed25519_public_key->size(), 44u);
  unsigned char raw[48];
  // EVP_DecodeBlock counts padding as decoded bytes, so 44 characters give 44 / 4 * 3 = 33
  // although the key has 32. The buffer has room for that extra byte, and only the first 32 go
  // into the key.
  ASSERT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(m.ed25519_public_key->data()), 44), 33);
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, 32);
  EXPECT_NE(key, nullptr) << "a valid Ed25519 public key";
  EVP_PKEY_free(key);
  const auto root = e->node_store->root().value().value();
  EXPECT_EQ(root.display_name, "Estate");
  // Opening must reuse what create stored: the same public key, the same root id and still a
  // single row in nodes.
  auto opened = Estate::open(store_, "owner");
  ASSERT_TRUE(opened);
  EXPECT_EQ(store_->read_manifest().value().ed25519_public_key, m.ed25519_public_key);
  EXPECT_EQ(opened->node_store->root().value().value().id, root.id);
  EXPECT_EQ(backend_->row_store()->count("nodes", std::nullopt).value(), 1u);
}

TEST_P(EstateTest, ManifestMismatches) {
  // Differs from the expected value only in case, so the comparison has to be case-sensitive.
  ASSERT_TRUE(store_->set_meta("bitmap_layout_version", "V1.0"));
  auto open = Estate::open(store_, "o");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().debug(), R"(ManifestMismatch { key: "bitmap_layout_version", found: "V1.0", expected: "v1.0" })");
  EXPECT_TRUE(Estate::create(store_, "o", std::nullopt)) << "create does not look at the layout";
  ASSERT_TRUE(store_->set_meta("bitmap_layout_version", ""));
  EXPECT_TRUE(Estate::open(store_, "o")) << "an empty value reads as v1.0";
  // The same UUID wrapped in braces, so the identity is unchanged and just its spelling differs.
  ASSERT_TRUE(store_->set_meta("estate_uuid", "{" + store_->estate_uuid().to_string() + "}"));
  EXPECT_TRUE(Estate::open(store_, "o")) << "the braced form is a UUID";
  ASSERT_TRUE(store_->set_meta("estate_uuid", "nope"));
  EXPECT_EQ(Estate::open(store_, "o").error().debug(),
            R"(ManifestMismatch { key: "estate_uuid", found: "nope", expected: "<valid UUID string>" })");
}

TEST_P(EstateTest, SeedWing) {
  // Without a node store, the empty name is still the error reported, which shows that the name is
  // checked first.
  Estate bare{store_, nullptr, store_->estate_uuid()};
  EXPECT_EQ(seed_wing(bare, "", "c", "m", kNow).error().display(), "InvalidContent: seed_wing: wing_name must not be empty");
  EXPECT_EQ(seed_wing(bare, "W", "c", "m", kNow).error().display(),
            "DatabaseUnavailable: seed_wing: NodeStore not available \u2014 estate not fully initialized");
  // Here the node store exists but no root node was created, and that has a message of its own.
  Estate rootless{store_, std::make_shared<NodeStore>(backend_), store_->estate_uuid()};
  EXPECT_EQ(seed_wing(rootless, "W", "c", "m", kNow).error().display(),
            "DatabaseUnavailable: seed_wing: estate root node not found \u2014 estate not provisioned");
  auto e = Estate::create(store_, "owner", std::nullopt).value();
  auto d = seed_wing(e, "Projects", "charter", "m", kNow);
  ASSERT_TRUE(d) << d.error().display();
  EXPECT_EQ(d->udcCode, "001");
  EXPECT_EQ(d->addedBy, "estate-provision");
  // The charter drawer gets a lineage separate from its own id.
  EXPECT_NE(d->lineageID.to_string(), d->id);
  EXPECT_EQ(store_->get_drawer(d->id).value().value(), *d);
  // Surrounding spaces and letter case do not make a new wing. Both charters land in one room,
  // which keeps the first spelling, "Projects", and counts 2.
  ASSERT_TRUE(seed_wing(e, "  projects ", "again", "m", kNow));
  EXPECT_THAT(store_->room_summaries("projects").value(), ElementsAre(RoomSummary{"Projects", "AI_Charter_Hint", 2}));
}

// ---- Merkle roll-up ------------------------------------------------------------------------

TEST(MerkleDigests, EmptySet) {
  EXPECT_EQ(hex(rurerivez_ovidov::set_digest({})), "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a");
}

TEST_P(EstateTest, RollUpRoomWingAndRoot) {
  auto e = Estate::create(store_, "owner", std::nullopt).value();
  // Filed at 100, earlier than the second drawer at 300, so the room's updated_at can show which
  // time the roll-up picks.
  auto first = seed_wing(e, "W", "one", "m", 100).value();
  auto root = e.node_store->root().value().value();
  // The drawer knows only its room, so the wing is reached through the room's parent_id.
  const Uuid room = Uuid::parse(first.parent_node_id).value();
  const Node room_node = e.node_store->get(room).value().value();
  const Node wing = e.node_store->get(*room_node.parent_id).value().value();
  // A room without drawers. It still takes part in the wing's digest, with the digest of the empty
  // set.
  const Uuid other_room = e.node_store->get_or_create("Other", wing.id, 5).value().id;
  Drawer second = Drawer::make(Uuid::new_v4().to_string(), "two", room.to_string(), "me", 300, "m");
  ASSERT_TRUE(store_->capture(second, 300));
  // No ids is a valid request and succeeds.
  ASSERT_TRUE(MerkleRollup::run(e, {}));
  // Two drawers share a room and the third id matches no drawer, yet the run succeeds and both
  // real drawers are rolled up.
  ASSERT_TRUE(MerkleRollup::run(e, {first.id, second.id, "not-a-drawer"}));
  const Node r = e.node_store->get(room).value().value();
  EXPECT_EQ(r.updated_at, 300) << "the later filing time of the room's drawers";
  std::vector<rurerivez_ovidov::DigestEntry> leaves;
  for (const Drawer& d : {first, second}) {
    const Uuid key = Uuid::parse(d.id).value();
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(d.content.data()), d.content.size());
    // A leaf pairs the drawer's id with a digest of that id and the content bytes. The span only
    // views d.content, so it must be used while d is in scope.
    leaves.push_back({key, rurerivez_ovidov::canonical_record_digest(key, bytes, {})});
  }
  EXPECT_EQ(r.merkle_root, rurerivez_ovidov::set_digest(leaves));
  const Node w = e.node_store->get(wing.id).value().value();
  const std::vector<rurerivez_ovidov::DigestEntry> rooms{{room, *r.merkle_root},
                                                         {other_room, rurerivez_ovidov::set_digest({})}};
  EXPECT_EQ(w.merkle_root, rurerivez_ovidov::set_digest(rooms));
  const Node top = e.node_store->get(root.id).value().value();
  // Wing W is the only wing in this estate, so the root's set has a single entry.
  EXPECT_EQ(top.merkle_root, rurerivez_ovidov::set_digest({{{wing.id, *w.merkle_root}}}));
  // Withdrawn and tombstoned drawers leave the room's digest: all withdrawn gives the empty set.
  ASSERT_TRUE(store_->mutate_state(first.id, 18, WriteVerb::Retract, "me", std::nullopt, 400));
  ASSERT_TRUE(store_->expunge(second.id, "me", std::nullopt, 400, false));
  // Rolls up from the room directly, since no drawer is left in its digest to start from.
  ASSERT_TRUE(MerkleRollup::roll_up(e, room, 500));
  EXPECT_EQ(hex(e.node_store->get(room).value().value().merkle_root.value()),
            "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a");
  Estate bare{store_, nullptr, e.estate_uuid};
  EXPECT_EQ(MerkleRollup::run(bare, {first.id}).error().display(),
            "DatabaseUnavailable: MerkleRollup: node store not available");
  // The node store is needed only once an id leads to a drawer. An unknown id leaves nothing to
  // roll up, so even the bare estate succeeds.
  EXPECT_TRUE(MerkleRollup::run(bare, {"nothing"}));
}

}  // namespace
}  // namespace zoviv_ede::testing_locus
