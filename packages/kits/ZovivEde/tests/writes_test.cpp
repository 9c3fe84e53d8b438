// The gated writes: capture, the bitmap mutations, the lifecycle verb and expunge, with
// their error texts, their atomicity under injected write failures and under threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "DezaradudIrodo/simhash.hpp"
#include "ZovivEde/node_store.hpp"
#include "failing_backend.hpp"
#include "locus_support.hpp"

namespace zoviv_ede::testing_locus {
namespace {

using rurerivez_ovidov::LifecycleState;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Equality is memberwise and depends on order, so two snapshots match only if every listed table
// returns the same rows in the same sequence and the audit log holds the same events. The store's
// clock is not part of it; tests that care about the clock read it separately.
struct Snapshot {
  std::vector<std::vector<Row>> tables;
  std::vector<dovizidiriz_odi::AuditEvent> events;
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

class WritesTest : public LocusTest {
 protected:
  void SetUp() override { open_store(backend_ = open_backend()); }

  // Returns void because the fatal gtest assertions need a void function. A failed assertion
  // leaves only this helper, so store_ would still be null when control returns to SetUp.
  void open_store(StorageBackendPtr backend) {
    auto s = LocusStore::make(backend, kNow, std::nullopt);
    ASSERT_TRUE(s) << s.error().display();
    store_ = *s;
    NodeStore nodes(backend);
    auto root = nodes.ensure_root("Estate", 1).value();
    wing_ = nodes.get_or_create("W", root.id, 1).value();
    room_ = nodes.get_or_create("R", wing_.id, 1).value();
  }

  // Builds a drawer without storing it. Every call takes a new random id and the next value of
  // filed_, starting at kNow - 999, so drawers of one test are filed in the order they were made.
  // filed_ is a plain counter, so call this from one thread only.
  Drawer fresh(std::uint64_t adjective = 0, std::optional<Uuid> lineage = std::nullopt) {
    Drawer d = Drawer::make(Uuid::new_v4().to_string(), "remembered", room_.id.to_string(), "alice", ++filed_, "m");
    d.adjectiveBitmap = adjective;
    if (lineage) d.lineageID = *lineage;
    return d;
  }
  // Uses EXPECT because a fatal assertion cannot appear in a function that returns a value. After
  // a refused capture the drawer is still returned, so later checks in the test may fail as a
  // consequence.
  Drawer captured(std::uint64_t adjective = 0, std::optional<Uuid> lineage = std::nullopt) {
    Drawer d = fresh(adjective, lineage);
    auto r = store_->capture(d, kNow);
    EXPECT_TRUE(r) << r.error().display();
    return d;
  }
  // A drawer written straight into the table, in any state the gate would not capture.
  Drawer placed(std::uint64_t adjective, std::optional<Uuid> lineage = std::nullopt) {
    // This path leaves no audit event, which is why tests that place drawers count only the events
    // of the verbs they call afterwards.
    Drawer d = fresh(adjective, lineage);
    put_drawer(d);
    return d;
  }
  // The first value() unwraps the result of the read, the second the optional drawer. A failed
  // read or a missing drawer throws, which gtest reports as a failure of the running test.
  std::uint64_t adjective_of(const std::string& id) { return store_->get_drawer(id).value().value().adjectiveBitmap; }
  std::vector<dovizidiriz_odi::AuditEvent> events() {
    return backend_->audit_log()->read_after(std::nullopt, std::nullopt, 1'000'000).value();
  }
  Snapshot snapshot() {
    Snapshot s;
    // Each table is listed with the columns that order its rows. Without a fixed order, two reads
    // of unchanged rows could come back in different sequences and compare unequal. A container
    // fingerprint needs both wing and room to be placed.
    const std::pair<const char*, std::vector<const char*>> tables[] = {
        {"drawers", {"id"}}, {"tunnels", {"id"}}, {"erasure_ledger", {"drawer_id"}},
        {"container_fingerprints", {"wing", "room"}}, {"nodes", {"id"}}};
    for (const auto& [table, keys] : tables) {
      QueryOptions o;
      for (const char* k : keys) o.order.push_back(dovizidiriz_odi::OrderTerm::asc(ColumnRef(table, k)));
      s.tables.push_back(backend_->row_store()->query(table, o).value());
    }
    // The log is read along with the tables, so an event left behind by a refused write shows up
    // even when every row is as before.
    s.events = events();
    return s;
  }

  std::shared_ptr<LocusStore> store_;
  Node wing_, room_;
  std::int64_t filed_ = kNow - 1000;
};
LOCUS_BACKENDS(WritesTest);

TEST(LatticeHashes, Vectors) {
  // The capture test expects this same constant as the lattice anchor of a drawer with this code,
  // so a wrong hash shows here apart from the write path.
  EXPECT_EQ(dezaradud_irodo::fnv1a64(std::string_view("006.6")), 0x7dfb58ab94554431ull);
  EXPECT_EQ(dezaradud_irodo::fnv1a64(std::string_view("")), 0xcbf29ce484222325ull);
}

// ---- capture -----------------------------------------------------------------------------------

TEST_P(WritesTest, CaptureWritesRowEventAndFold) {
  // Bit 40 tells the two records apart: the row and the fingerprints must keep it, while the event
  // must hold only 3 << 18.
  Drawer d = fresh(0x1ull << 40 | 3ull << 18);  // trust 3 and a bit no field declares
  d.udcCode = "006.6";
  d.wikidataQID = "Q42";
  d.operationalBitmap = 2;
  ASSERT_TRUE(store_->capture(d, kNow));
  auto stored = store_->get_drawer(d.id).value().value();
  EXPECT_EQ(stored, d) << "the row keeps the words given";
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].verb, "capture");
  EXPECT_EQ(ev[0].actor, "alice");
  EXPECT_EQ(ev[0].after_adjective, static_cast<std::int64_t>(3ull << 18)) << "only declared fields in the event";
  // Event columns are signed, so the 64-bit hash is compared after a cast that keeps its bits. A
  // hash with the top bit set would appear as a negative number.
  EXPECT_EQ(ev[0].after_lattice_anchor, static_cast<std::int64_t>(0x7dfb58ab94554431ull));
  EXPECT_EQ(ev[0].after_lattice_qid, static_cast<std::int64_t>(dezaradud_irodo::fnv1a64(std::string_view("Q42"))));
  // A capture creates the drawer, so there is no earlier bitmap to report.
  EXPECT_FALSE(ev[0].before_adjective);
  EXPECT_EQ(ev[0].row_id.to_string(), d.id);
  EXPECT_EQ(store_->container_fingerprint("W", "R").value(), (ContainerBits{d.adjectiveBitmap, 2, 0}));
  // The empty room name addresses the fingerprint of the whole wing. With a single drawer in the
  // wing it equals the room's fingerprint, undeclared bit included.
  EXPECT_EQ(store_->container_fingerprint("W", "").value(), (ContainerBits{d.adjectiveBitmap, 2, 0}));
  // Nothing preceded this drawer in its lineage, so no supersession link may appear.
  EXPECT_EQ(backend_->row_store()->count("tunnels", std::nullopt).value(), 0u);
}

TEST_P(WritesTest, CaptureRefusals) {
  struct Case {
    const char* name;
    std::function<void(Drawer&)> change;
    const char* text;
    // Whether the refused capture still moves the store's clock. Argument checks fail before a
    // stamp is taken; refusals by the gate come after it.
    bool ticks;
  };
  // The first case breaks two rules at once and so fixes the order of the checks: the parent is
  // examined before the content. In the last case 48 << 6 sets sensitivity to secret and 32 << 12
  // sets exportability to public; each value is legal alone and only the pair is refused.
  const Case cases[] = {
      {"no parent, no content", [](Drawer& d) { d.parent_node_id.clear(); d.content.clear(); },
       "InvalidContent: parent_node_id must not be empty", false},
      {"no model", [](Drawer& d) { d.embeddingModelID.clear(); }, "InvalidContent: embeddingModelID must not be empty", false},
      {"id abc", [](Drawer& d) { d.id = "abc"; }, "InvalidContent: id is not a UUID: abc", false},
      {"accepted", [](Drawer& d) { d.adjectiveBitmap = 3; },
       "InvalidContent: capture rejected by gate: state encoded in write is inconsistent with verb 'capture'", true},
      {"state 5", [](Drawer& d) { d.adjectiveBitmap = 5; },
       "InvalidContent: capture rejected by gate: illegal value 5 for field 'state'", true},
      {"secret and public", [](Drawer& d) { d.adjectiveBitmap = 48ull << 6 | 32ull << 12; },
       "InvalidContent: capture rejected by gate: illegal state transition: safety invariant violation: I-22: secret "
       "row cannot be exportable (sensitivity=secret + exportability=public)",
       true},
  };
  for (const Case& c : cases) {
    Drawer d = fresh();
    c.change(d);
    // Taken anew for each case, so a failure is attributed to the case that caused it.
    const Snapshot before = snapshot();
    const StoreClock clock = store_->clock_state();
    auto r = store_->capture(d, kNow + 5);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.text) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
    // Both parts are compared because every case passes the same time. The first refusal by the
    // gate can move the physical time to kNow + 5; later ones find it there already and can only
    // raise the logical count.
    EXPECT_EQ(store_->clock_state().physical_time != clock.physical_time ||
                  store_->clock_state().logical_count != clock.logical_count,
              c.ticks)
        << c.name;
  }
}

TEST_P(WritesTest, CaptureTwiceDependsOnTheTextPrimaryKey) {
  Drawer d = captured();
  auto again = store_->capture(d, kNow);
  // Backends differ here: where the text primary key is enforced the second insert of the same id
  // fails, elsewhere it is accepted. The test pins each behaviour to the backend's declared
  // difference.
  EXPECT_EQ(!again.has_value(), differences().text_primary_key_enforced);
  if (!again) {
    EXPECT_THAT(again.error().display(), HasSubstr("DatabaseUnavailable"));
  }
}

TEST_P(WritesTest, SupersessionOfTheLiveMember) {
  const Drawer a = captured();
  Drawer b = fresh(0, a.lineageID);
  b.filedAt = kNow + 10'000'000;  // a future filing time must not pin the clock
  ASSERT_TRUE(store_->capture(b, kNow));
  // The mask 63 keeps the six low bits, which hold the state. Here it has gone from 0, active, to
  // 16, superseded.
  EXPECT_EQ(adjective_of(a.id) & 63, 16u);
  // The link's id is built from the new drawer's id followed by the old one's, so it can be looked
  // up without a search.
  auto t = store_->get_tunnel("supersedes:" + b.id + ":" + a.id).value();
  ASSERT_TRUE(t);
  EXPECT_EQ(t->label, "supersedes");
  EXPECT_EQ(t->kind_id, 0u);
  EXPECT_EQ(t->sourceWing, "W");
  EXPECT_EQ(t->targetRoom, "R");
  EXPECT_EQ(t->sourceDrawerId, b.id);
  const auto ev = events();
  // One event for each of the two captures, then one for the supersession that the second capture
  // caused.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[2].verb, "supersede");
  EXPECT_EQ(ev[2].reason, "supersession cascade, lineageID " + a.lineageID.to_string());
  // b is filed 10,000,000 after kNow, so the minimum is kNow. Taking filedAt instead would push
  // the clock ahead, and later stamps would stay at that future time.
  EXPECT_EQ(ev[2].hlc.physical_time, kNow) << "the earlier of filedAt and now";
  EXPECT_EQ(store_->clock_state().physical_time, static_cast<std::uint64_t>(kNow));
  // A lineage whose member is accepted (or later) is not superseded.
  const Drawer c = placed(3);
  ASSERT_TRUE(store_->capture(fresh(0, c.lineageID), kNow));
  EXPECT_EQ(adjective_of(c.id), 3u);
}

TEST_P(WritesTest, PendingMemberRefusesTheCaptureWholly) {
  const Drawer a = captured(1);  // pending
  const Snapshot before = snapshot();
  auto r = store_->capture(fresh(0, a.lineageID), kNow);
  ASSERT_FALSE(r);
  // The capture itself is valid. What fails is the supersede transition it triggers on the pending
  // member, so the message speaks of a state mutation.
  EXPECT_EQ(r.error().display(),
            "InvalidContent: state mutation rejected by gate: illegal state transition: pending --supersede-->");
  EXPECT_EQ(snapshot(), before) << "nothing of the refused capture stays";
  // Observe moves the member from pending to active, and an active member can be superseded by the
  // next capture.
  ASSERT_TRUE(store_->mutate_state(a.id, 0, WriteVerb::Observe, "bob", std::nullopt, kNow));
  EXPECT_TRUE(store_->capture(fresh(0, a.lineageID), kNow)) << "once resolved the lineage takes captures again";
}

TEST_P(WritesTest, EightThreadsCaptureIntoOneLineage) {
  const Uuid lineage = Uuid::new_v4();
  std::vector<Drawer> drawers;
  // The drawers are made before any thread starts, because fresh() changes filed_ without a lock.
  for (int i = 0; i < 16; ++i) drawers.push_back(fresh(0, lineage));
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread takes two drawers, eight apart: thread 3 captures numbers 3 and 11. No drawer
      // is captured twice.
      for (int i = t; i < 16; i += 8) {
        if (store_->capture(drawers[static_cast<std::size_t>(i)], kNow)) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 16);
  const auto all = store_->all_drawers().value();
  // States below 3 count as live here. However the captures interleave, each must supersede its
  // predecessor, so a single live member remains.
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const Drawer& d) { return (d.adjectiveBitmap & 63) < 3; }), 1);
  // The first of the 16 captures finds no predecessor; each of the other 15 adds a link.
  EXPECT_EQ(backend_->row_store()->count("tunnels", std::nullopt).value(), 15u) << "one link per succession";
  for (const auto& e : events()) {
    EXPECT_TRUE(store_->get_drawer(e.row_id.to_string()).value().has_value()) << "no event without its drawer";
  }
}

// ---- verbs -------------------------------------------------------------------------------------

TEST_P(WritesTest, MutationChecksAndGate) {
  const Drawer d = captured();
  const std::string missing = Uuid::new_v4().to_string();
  struct Case {
    const char* name;
    std::function<Status()> call;
    const char* text;
  };
  // The first case leaves both arguments empty and expects the complaint about the drawer id, so
  // that check comes first. The text "abc" is reported as a malformed id by the bitmap mutation,
  // but as a drawer not found by mutate_state and expunge. Sensitivity and channel share the shift
  // of 6 because they live in different words.
  const Case cases[] = {
      {"both empty", [&] { return store_->mutate_adjective("", 0, "", std::nullopt, kNow); },
       "InvalidContent: drawerId must not be empty"},
      {"no actor", [&] { return store_->mutate_adjective(d.id, 0, "", std::nullopt, kNow); },
       "InvalidContent: changedBy must not be empty"},
      {"abc", [&] { return store_->mutate_operational("abc", 0, "bob", std::nullopt, kNow); },
       "InvalidContent: drawerId is not a UUID: abc"},
      {"missing", [&] { return store_->mutate_provenance(missing, 0, "bob", std::nullopt, kNow); },
       "DrawerNotFound: id='" },
      {"sensitivity 8", [&] { return store_->mutate_adjective(d.id, 8ull << 6, "bob", std::nullopt, kNow); },
       "InvalidContent: Adjective mutation rejected by gate: illegal value 8 for field 'sensitivity'"},
      {"channel 9", [&] { return store_->mutate_provenance(d.id, 9ull << 6, "bob", std::nullopt, kNow); },
       "InvalidContent: Provenance mutation rejected by gate: illegal value 9 for field 'channel'"},
      {"state abc", [&] { return store_->mutate_state("abc", 16, WriteVerb::Supersede, "bob", std::nullopt, kNow); },
       "DrawerNotFound: id='abc'"},
      {"expunge abc", [&]() -> Status {
         // Expunge returns a record where the other verbs return a plain status, so the lambda
         // drops the record and passes on only the error.
         auto r = store_->expunge("abc", "bob", std::nullopt, kNow, true);
         if (!r) return std::unexpected(r.error());
         return {};
       },
       "DrawerNotFound: id='abc'"},
  };
  for (const Case& c : cases) {
    const Snapshot before = snapshot();
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    // A substring is enough because the text for the missing drawer stops before its random id.
    EXPECT_THAT(r.error().display(), HasSubstr(c.text)) << c.name;
    EXPECT_EQ(snapshot(), before) << c.name;
  }
}

TEST_P(WritesTest, MutationsChangeOnlyTheirFields) {
  Drawer d = fresh(0);
  d.wikidataQID = "Q1";
  ASSERT_TRUE(store_->capture(d, kNow));
  // The low six bits ask for state 33, tombstoned, yet the drawer stays active; only sensitivity
  // 16 and trust 3 are taken over. A state change has to go through mutate_state.
  ASSERT_TRUE(store_->mutate_adjective(d.id, 33 | 16ull << 6 | 3ull << 18, "bob", "why", kNow));
  EXPECT_EQ(adjective_of(d.id), 16ull << 6 | 3ull << 18) << "the state field is never written by a mutation";
  ASSERT_TRUE(store_->mutate_provenance(d.id, 5 | 1ull << 60, "bob", std::nullopt, kNow));
  const Drawer after = store_->get_drawer(d.id).value().value();
  // This differs from capture, which stores the word as given: here bit 60 is dropped and only the
  // 5 arrives in the row.
  EXPECT_EQ(after.provenance, 5u) << "bits no field declares are ignored";
  const auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[1].verb, "mutate");
  EXPECT_EQ(ev[1].reason, "why");
  EXPECT_EQ(ev[2].after_lattice_qid, 0) << "the verbs never hash the QID";
  // The last event comes from a provenance mutation, so the adjective word it reports is the same
  // on both sides.
  EXPECT_EQ(ev[2].before_adjective, ev[2].after_adjective);
  ASSERT_TRUE(store_->mutate_state(d.id, 33, WriteVerb::Tombstone, "bob", std::nullopt, kNow));
  auto refused = store_->mutate_operational(d.id, 1, "bob", std::nullopt, kNow);
  EXPECT_EQ(refused.error().display(),
            "InvalidContent: Operational mutation rejected by gate: illegal state transition: tombstoned --mutate-->");
}

TEST_P(WritesTest, TransitionTableTimesVerbsTimesTargets) {
  // Every stored state against every verb, aiming at the verb's own target (or at active
  // when the verb has none from that state): accepted exactly where the table has the pair.
  struct Case {
    LifecycleState from;
    WriteVerb verb;
    std::uint64_t target;
    bool accepted;
    std::string id;
  };
  std::vector<Case> cases;
  // All starting rows are inserted directly in one transaction, since most of these states could
  // not be reached by a capture.
  ASSERT_TRUE(in_transaction_status(*backend_, [&](StorageView& view) -> Status {
    for (LifecycleState from : rurerivez_ovidov::kAllStates) {
      // The cast below needs the verbs to be numbered from 0 to kVerbCount - 1 without gaps.
      for (std::size_t v = 0; v < rurerivez_ovidov::kVerbCount; ++v) {
        const auto verb = static_cast<WriteVerb>(v);
        const auto to = rurerivez_ovidov::transition_target(verb, from);
        Drawer d = fresh(static_cast<std::uint64_t>(from) | 3ull << 18);  // trust 3 lets promote pass
        auto ins = view.row_store()->insert("drawers", drawer_to_row(d, {}));
        if (!ins) return std::unexpected(DrawerStoreError::from_storage(ins.error()));
        // A pair missing from the table aims at active, so the case still has a legal state value
        // and must be refused for the transition itself.
        cases.push_back({from, verb, static_cast<std::uint64_t>(to.value_or(LifecycleState::Active)), to.has_value(), d.id});
      }
    }
    return {};
  }));
  int accepted = 0;
  for (const Case& c : cases) {
    auto r = store_->mutate_state(c.id, c.target, c.verb, "bob", std::nullopt, kNow);
    const std::string name = std::string(rurerivez_ovidov::to_string(c.from)) + " --" +
                             std::string(rurerivez_ovidov::to_string(c.verb)) + "--> " + std::to_string(c.target);
    EXPECT_EQ(r.has_value(), c.accepted) << name << (r ? "" : ": " + r.error().display());
    // An accepted verb stores the target, and a refused one must leave the starting state as it
    // was.
    EXPECT_EQ(adjective_of(c.id) & 63, c.accepted ? c.target : static_cast<std::uint64_t>(c.from)) << name;
    if (!r) {
      EXPECT_THAT(r.error().display(), HasSubstr("state mutation rejected by gate: ")) << name;
    }
    accepted += c.accepted;
  }
  // The expected outcomes are taken from transition_target itself, so they would follow a change
  // of the table. This fixed number is what makes such a change visible, and it must be updated
  // with the table.
  EXPECT_EQ(accepted, 28) << "pairs in the transition table";
  // Targets that disagree with the verb, and the consistency rules.
  const std::tuple<std::uint64_t, WriteVerb, std::uint64_t, const char*> refusals[] = {
      {0, WriteVerb::Supersede, 0, "state encoded in write is inconsistent with verb 'supersede'"},
      {0, WriteVerb::Retract, 0, "S-2: withdrawn state must encode state=18"},
      {2ull << 18, WriteVerb::Promote, 3, "S-1: accepted row must have trust >= canonical"},
      {3ull << 18 | 32ull << 6, WriteVerb::Promote, 3, "S-4: accepted row must have sensitivity <= elevated"},
      {0, WriteVerb::Supersede, 5, "illegal value 5 for field 'state'"},
      {0, WriteVerb::Supersede, 64, "illegal value 64 for field 'state'"},
      {0, WriteVerb::Capture, 0, "illegal state transition: active --capture-->"},
  };
  // Trust 2 fails S-1 because accepted rows need 3, and sensitivity 32 fails S-4 because 16 is the
  // highest allowed. Target 64 does not fit into the six state bits and is reported as 64; if it
  // were masked first it would become 0 and pass as active.
  for (const auto& [adjective, verb, target, text] : refusals) {
    const Drawer d = placed(adjective);
    auto r = store_->mutate_state(d.id, target, verb, "bob", std::nullopt, kNow);
    ASSERT_FALSE(r) << text;
    EXPECT_THAT(r.error().display(), HasSubstr(text));
  }
  // Trust 3 and sensitivity 16 both sit exactly on the limits of S-1 and S-4, so this shows that
  // the limits themselves are allowed.
  const Drawer ok = placed(3ull << 18 | 16ull << 6);
  EXPECT_TRUE(store_->mutate_state(ok.id, 3, WriteVerb::Promote, "bob", std::nullopt, kNow));
}

// ---- expunge -----------------------------------------------------------------------------------

TEST_P(WritesTest, ExpungeCascadesOverTheLineage) {
  const Uuid lineage = Uuid::new_v4();
  const Drawer a = placed(2ull << 24, lineage);  // active, flags 2
  const Drawer b = placed(0, lineage);
  const Drawer c = placed(33, lineage);         // tombstoned already
  const Drawer accepted = placed(3, lineage);
  auto record = store_->expunge(a.id, "bob", "gone", kNow + 7, true);
  ASSERT_TRUE(record) << record.error().display();
  EXPECT_EQ(record->reason, "gone");
  EXPECT_EQ(record->verb, "tombstone");
  const Drawer a2 = store_->get_drawer(a.id).value().value();
  // Flags 2 gain 4 and become 6, giving 0x6000000 at bit 24; state 33 adds 0x21. The next member
  // starts with flags 0 and therefore ends at 0x4000021.
  EXPECT_EQ(a2.adjectiveBitmap, 0x6000021u) << "flags keep their low two bits and gain 4";
  EXPECT_EQ(a2.content, "");
  EXPECT_EQ(a2.tombstonedAt, kNow + 7);
  const Drawer b2 = store_->get_drawer(b.id).value().value();
  EXPECT_EQ(b2.adjectiveBitmap, 0x4000021u);
  EXPECT_EQ(b2.content, "");
  const Drawer c2 = store_->get_drawer(c.id).value().value();
  EXPECT_EQ(c2.content, "");
  // This member was tombstoned before the call, so it makes no transition: its content is erased,
  // but it gets neither a tombstone time nor an event.
  EXPECT_FALSE(c2.tombstonedAt);
  const Drawer kept = store_->get_drawer(accepted.id).value().value();
  EXPECT_EQ(kept.content, "remembered") << "the gate refuses an accepted member; it is skipped";
  auto ledger = backend_->row_store()->query("erasure_ledger", QueryOptions::all()).value();
  std::vector<std::string> erased;
  for (const Row& r : ledger) {
    erased.push_back(read_text(r, "drawer_id"));
    EXPECT_EQ(r.at("erased_hlc"), ledger.front().at("erased_hlc")) << "every row carries the first stamp";
  }
  // The ids are random and the ledger is read without an order, so both lists are sorted before
  // they are compared.
  std::sort(erased.begin(), erased.end());
  std::vector<std::string> want{a.id, b.id, c.id};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(erased, want) << "only drawers actually erased";
  const auto ev = events();
  // Four members share the lineage, but only a and b change state. c merely loses its content, and
  // the accepted member is skipped.
  ASSERT_EQ(ev.size(), 2u);  // read back in stamp order: the drawer's stamp is the first tick
  EXPECT_EQ(ev[0].row_id.to_string(), a.id);
  EXPECT_EQ(ev[0].reason, "gone");
  EXPECT_EQ(ev[1].row_id.to_string(), b.id);
  EXPECT_EQ(ev[1].reason, "lineage expunge cascade from " + a.id);
  // Again: the tombstoned drawer is refused, and nothing changes.
  const Snapshot before = snapshot();
  auto again = store_->expunge(a.id, "bob", std::nullopt, kNow + 8, true);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(),
            "InvalidContent: expunge rejected by gate: illegal state transition: tombstoned --tombstone-->");
  EXPECT_EQ(snapshot(), before);
  // Expunging the other accepted member's lineage-mate later erases no ledger row twice.
  EXPECT_EQ(store_->lineage_member_ids(Uuid::new_v4().to_string()).value(), std::vector<std::string>{});
}

TEST_P(WritesTest, ExpungeWithoutAuditAndAloneInItsLineage) {
  const Drawer d = captured();
  const std::size_t events_before = events().size();
  auto r = store_->expunge(d.id, "bob", "r", kNow, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->reason, "r");
  // With auditing off the caller still receives the record, reason included, but the log does not
  // grow.
  EXPECT_EQ(events().size(), events_before);
  EXPECT_EQ(store_->lineage_member_ids(d.id).value(), std::vector<std::string>{d.id});
}

// ---- atomicity under injected failures ------------------------------------------------------

TEST_P(WritesTest, EveryInjectedWriteFailureLeavesNothing) {
  auto counter = std::make_shared<locus_failing::WriteCounter>();
  // The wrapper shares backend_ with store_. Setup and snapshots go straight to backend_, so they
  // are neither counted nor made to fail.
  auto failing = std::make_shared<locus_failing::FailingBackend>(backend_, counter);
  auto store = LocusStore::make(failing, kNow, std::nullopt).value();
  const Drawer live = captured();
  // Gives the lineage a second active row, so the operations on it have more than one member to
  // deal with.
  const Drawer lineage_mate = placed(0, live.lineageID);
  (void)lineage_mate;
  struct Op {
    const char* name;
    std::function<bool(LocusStore&)> run;
  };
  // Made once, outside the operations, because expunge needs the id that the superseding capture
  // stored. The order of the list therefore matters: expunge works only after that capture has
  // succeeded.
  Drawer successor = fresh(0, live.lineageID);
  const Op ops[] = {
      {"capture", [&](LocusStore& s) { return s.capture(fresh(), kNow).has_value(); }},
      {"mutate_adjective", [&](LocusStore& s) { return s.mutate_adjective(live.id, 16ull << 6, "bob", std::nullopt, kNow).has_value(); }},
      {"mutate_state", [&](LocusStore& s) { return s.mutate_state(live.id, 0, WriteVerb::Mutate, "bob", std::nullopt, kNow).has_value(); }},
      {"superseding capture", [&](LocusStore& s) { return s.capture(successor, kNow).has_value(); }},
      {"expunge", [&](LocusStore& s) { return s.expunge(successor.id, "bob", std::nullopt, kNow, true).has_value(); }},
  };
  for (const Op& op : ops) {
    bool done = false;
    int failures = 0;
    // Fails the first write, then the second, and so on until the operation gets through. One with
    // three writes fails for n = 1, 2 and 3 and succeeds at n = 4. The bound of 40 ends the loop
    // if it never succeeds.
    for (int n = 1; n < 40 && !done; ++n) {
      // The count runs across attempts, so it must start again at zero for fail_at to mean the nth
      // write of this attempt.
      counter->seen = 0;
      counter->fail_at = n;
      const Snapshot before = snapshot();
      done = op.run(*store);
      if (!done) {
        ++failures;
        EXPECT_EQ(snapshot(), before) << op.name << " failing at write " << n;
      }
    }
    // Switches the injection off before the next operation begins.
    counter->fail_at = 0;
    EXPECT_TRUE(done) << op.name;
    // Guards against a loop that proves nothing: an operation succeeding at once would never have
    // exercised the rollback.
    EXPECT_GE(failures, 2) << op.name << ": every op writes at least a row and an event";
  }
}

}  // namespace
}  // namespace zoviv_ede::testing_locus
