// The locus store's reads, container refresh and summaries on the generated 100,000-drawer
// estate (keyed SQLite) against the raw statements they stand for, and the drawer
// fingerprint against the bare substrate projection. Each benchmark runs both paths in the
// same iterations, interleaved, so the load of a shared machine weighs on both alike; the
// ratio is reported as the counter ratio_vs_raw.
#include <benchmark/benchmark.h>

#include <unordered_map>

#include "RurerivezOvidov/sha256.hpp"
#include "ZovivEde/estate.hpp"
#include "locus_raw.hpp"

namespace {

using namespace locus_bench;

// Copies the whole result into memory, so the raw path also pays for building a row object per
// drawer and not just for stepping the cursor. The id in the ORDER BY breaks ties between drawers
// with equal filedAt and makes the order deterministic.
std::vector<RawDrawer> raw_all_drawers(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  // The concatenated SQL is a temporary that lives until the end of this full expression. That is
  // long enough, because SQLite does not need the caller's text once prepare has returned; -1
  // makes it read up to the terminating NUL.
  sqlite3_prepare_v2(db,
                     (std::string("SELECT ") + kRecordColumns + " FROM \"drawers\" ORDER BY \"filedAt\" ASC, \"id\" ASC").c_str(),
                     -1, &s, nullptr);
  std::vector<RawDrawer> out;
  while (sqlite3_step(s) == SQLITE_ROW) out.push_back(read_raw_drawer(s, true));
  sqlite3_finalize(s);
  return out;
}

// The row count is checked inside the measured path, so a store that returned early or dropped
// rows fails the run instead of reporting a flattering ratio.
void BM_AllDrawers(benchmark::State& state) {
  compare(
      state, estate(), [](sqlite3* db) { benchmark::DoNotOptimize(raw_all_drawers(db)); },
      [&](GeneratedEstate& e) {
        auto all = e.store->all_drawers();
        if (!all || all->size() != kDrawers) state.SkipWithError("all_drawers");
        benchmark::DoNotOptimize(all);
      });
}

// The raw refresh: one projected scan of the live drawers, the ORs per parent in memory and
// the upserts of the room rows and the wing rows in one transaction.
void raw_refresh(sqlite3* db, const std::unordered_map<std::string, std::pair<std::string, std::string>>& places) {
  // IMMEDIATE takes the write lock before the scan. A plain BEGIN would start as a reader and have
  // to upgrade at the first upsert, where another writer could make it fail halfway.
  sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT \"parent_node_id\", \"adjectiveBitmap\", \"operationalBitmap\", \"provenance\" FROM "
                     "\"drawers\" WHERE \"tombstonedAt\" IS NULL",
                     -1, &s, nullptr);
  // Keyed by parent node id. operator[] value-initialises a new array to zeros, the neutral value
  // for OR, so the first drawer of a parent needs no special case. Slots 0, 1 and 2 hold the
  // adjective, operational and provenance bits, as in the SELECT.
  std::unordered_map<std::string, std::array<std::int64_t, 3>> bits;
  while (sqlite3_step(s) == SQLITE_ROW) {
    // Drawers of one parent with adjective bitmaps 1 and 4 leave b[0] = 5.
    auto& b = bits[text_at(s, 0)];
    b[0] |= sqlite3_column_int64(s, 1);
    b[1] |= sqlite3_column_int64(s, 2);
    b[2] |= sqlite3_column_int64(s, 3);
  }
  sqlite3_finalize(s);
  // One prepared upsert serves both room rows and wing rows. The conflict target is the pair
  // (wing, room), so a repeated refresh overwrites the earlier values instead of adding rows or
  // ORing into them.
  sqlite3_stmt* up = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO \"container_fingerprints\" (\"wing\", \"room\", \"adjectiveOR\", \"operationalOR\", "
                     "\"provenanceOR\", \"updatedAt\") VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT (\"wing\", \"room\") DO "
                     "UPDATE SET \"adjectiveOR\" = excluded.\"adjectiveOR\", \"operationalOR\" = "
                     "excluded.\"operationalOR\", \"provenanceOR\" = excluded.\"provenanceOR\", \"updatedAt\" = "
                     "excluded.\"updatedAt\"",
                     -1, &up, nullptr);
  std::unordered_map<std::string, std::array<std::int64_t, 3>> wings;
  auto put = [&](const std::string& wing, const std::string& room, const std::array<std::int64_t, 3>& b) {
    // SQLITE_TRANSIENT makes SQLite copy the string at once. Bindings survive sqlite3_reset, and
    // the room argument may be a temporary that is gone once put returns, so a borrowed pointer
    // would dangle.
    sqlite3_bind_text(up, 1, wing.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(up, 2, room.c_str(), -1, SQLITE_TRANSIENT);
    // Parameters 1 and 2 are the key, so slot 0 goes to parameter 3 and slot 2 to parameter 5; the
    // timestamp follows as 6.
    for (int i = 0; i < 3; ++i) sqlite3_bind_int64(up, 3 + i, b[static_cast<std::size_t>(i)]);
    // A string literal lives for the whole program, so SQLite may keep the pointer without
    // copying.
    sqlite3_bind_text(up, 6, "2024-03-05T07:08:09.010Z", -1, SQLITE_STATIC);
    sqlite3_step(up);
    // A stepped statement refuses new bindings until it is reset. The old values stay bound, which
    // does no harm because put sets all six parameters again.
    sqlite3_reset(up);
  };
  for (const auto& [parent, b] : bits) {
    // at() throws if a live drawer has a parent missing from places, so the caller's map must
    // cover the parent of every live drawer. Parents without live drawers never enter bits, and
    // this pass does not touch their rows.
    const auto& [wing, room] = places.at(parent);
    put(wing, room, b);
    // The wing's bits are built from its rooms' finished ORs, without a second scan: rooms with 1
    // and 4 give the wing 5.
    auto& w = wings[wing];
    for (int i = 0; i < 3; ++i) w[static_cast<std::size_t>(i)] |= b[static_cast<std::size_t>(i)];
  }
  // A wing's own row is stored under the empty room name, so it shares the table and the upsert
  // with the room rows.
  for (const auto& [wing, b] : wings) put(wing, "", b);
  sqlite3_finalize(up);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
}

// The id-to-place map is resolved once, before timing starts, so the raw figure covers only the
// scan, the folding and the upserts. raw_refresh commits before the store's turn, so its
// transaction no longer holds the write lock when the store refreshes.
void BM_RefreshContainerFingerprints(benchmark::State& state) {
  GeneratedEstate& e = estate();
  sqlite3* db = raw_connection(e.db);
  std::unordered_map<std::string, std::pair<std::string, std::string>> places;
  const auto paths = e.store->node_paths(e.room_ids).value();
  for (const auto& [id, path] : paths) places[id] = {path.wing, path.room};
  double raw_ns = 0, store_ns = 0;
  for (auto _ : state) {
    raw_ns += timed([&] { raw_refresh(db, places); });
    store_ns += timed([&] {
      if (!e.store->refresh_container_fingerprints(kNow)) state.SkipWithError("refresh");
    });
  }
  sqlite3_close(db);
  report(state, raw_ns, store_ns);
}

// Yields one row per parent that has at least one live drawer; parents with none are absent. Both
// summary benchmarks use it as their anchor, so even the wing ratio is measured against counts per
// parent, not per wing.
std::vector<std::pair<std::string, std::int64_t>> raw_group_counts(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT \"parent_node_id\", COUNT(*) FROM \"drawers\" WHERE \"tombstonedAt\" IS NULL GROUP BY "
                     "\"parent_node_id\"",
                     -1, &s, nullptr);
  std::vector<std::pair<std::string, std::int64_t>> out;
  while (sqlite3_step(s) == SQLITE_ROW) out.emplace_back(text_at(s, 0), sqlite3_column_int64(s, 1));
  sqlite3_finalize(s);
  return out;
}

// SkipWithError marks the run as failed but does not leave the lambda, so the lines after it still
// execute and must cope with a failed result.
void BM_WingSummaries(benchmark::State& state) {
  compare(
      state, estate(), [](sqlite3* db) { benchmark::DoNotOptimize(raw_group_counts(db)); },
      [&](GeneratedEstate& e) {
        auto s = e.store->wing_summaries();
        if (!s || s->size() != kWings) state.SkipWithError("wing_summaries");
        benchmark::DoNotOptimize(s);
      });
}

// Passing nullopt asks for no particular wing, and the check accordingly expects the rooms of all
// wings together, kWings * kRoomsPerWing.
void BM_RoomSummaries(benchmark::State& state) {
  compare(
      state, estate(), [](sqlite3* db) { benchmark::DoNotOptimize(raw_group_counts(db)); },
      [&](GeneratedEstate& e) {
        auto s = e.store->room_summaries(std::nullopt);
        if (!s || s->size() != kWings * kRoomsPerWing) state.SkipWithError("room_summaries");
        benchmark::DoNotOptimize(s);
      });
}

// The two paths start from different points: the raw one gets block inputs prepared in advance and
// times the projection alone, while the store one starts from the drawer itself. The ratio
// therefore shows what is added around the projection.
void BM_DrawerFingerprint(benchmark::State& state) {
  GeneratedEstate& e = estate();
  std::vector<Drawer> drawers;
  // The fixed seed gives the same bitmaps on every run, so results from different runs are
  // comparable.
  std::mt19937_64 rng(7);
  for (int i = 0; i < 1000; ++i) {
    Drawer d = Drawer::make("id", "text", "room", "me", kNow + i * 1000, "m");
    d.adjectiveBitmap = rng();
    d.operationalBitmap = rng();
    d.provenance = rng();
    d.udcCode = "006.6";
    d.wikidataQID = "Q42";
    drawers.push_back(std::move(d));
  }
  // inputs[i] belongs to drawers[i] and uses the same namespace text as the family measured below;
  // building it here keeps the derivation out of the raw time.
  std::vector<std::array<dezaradud_irodo::BlockInput, 4>> inputs;
  for (const Drawer& d : drawers) inputs.push_back(drawer_block_inputs(d, e.store->family().namespace_text));
  const auto& family = e.store->family();
  double raw_ns = 0, store_ns = 0;
  for (auto _ : state) {
    raw_ns += timed([&] {
      for (const auto& in : inputs) benchmark::DoNotOptimize(family.family.fingerprint(in));
    });
    store_ns += timed([&] {
      for (const Drawer& d : drawers) benchmark::DoNotOptimize(drawer_fingerprint(d, family));
    });
  }
  report(state, raw_ns, store_ns);
  // The 1000 is the number of drawers built above and must change with it. With 200 iterations, a
  // store_ns of 400,000,000 becomes 2,000,000 per iteration and 2,000 per fingerprint.
  state.counters["store_ns_per_fingerprint"] = store_ns / static_cast<double>(state.iterations()) / 1000.0;
}

// A fixed iteration count switches off the library's own search for one, so the number of passes
// over the estate is known in advance.
BENCHMARK(BM_AllDrawers)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefreshContainerFingerprints)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WingSummaries)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoomSummaries)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DrawerFingerprint)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace


// ---- gated writes ---------------------------------------------------------------------------
// A small keyed estate of its own (one wing, one room) for the writes, so the raw anchors and
// the store write the same tables under the same conditions.

namespace {

struct WorkEstate {
  fs::path dir;
  std::string db;
  dovizidiriz_odi::StorageBackendPtr backend;
  std::shared_ptr<LocusStore> store;
  std::string room_id;
  // Members would otherwise be destroyed only after this body, that is after the directory had
  // been removed. The explicit resets drop this object's handles on the database first. The
  // error_code overload keeps a failed removal from throwing out of a destructor.
  ~WorkEstate() {
    store.reset();
    backend.reset();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call and shared by the write benchmarks, so rows written by one are still
// there for the next. The static owner is destroyed at normal program exit, which removes the
// directory; the random UUID in its name keeps parallel runs apart.
WorkEstate& work() {
  static std::unique_ptr<WorkEstate> w = [] {
    auto made = std::make_unique<WorkEstate>();
    made->dir = fs::temp_directory_path() / ("locus_bench_w_" + uuid::Uuid::new_v4().to_string());
    fs::create_directories(made->dir);
    (void)dovizidiriz_odi::load_or_create_install_key(made->dir);
    made->db = (made->dir / "estate.sqlite").string();
    made->backend = open_keyed(made->db);
    made->store = LocusStore::make(made->backend, kNow, std::nullopt).value();
    NodeStore nodes(made->backend);
    // The nodes form a chain of root, wing and room, each created under the id of the one before.
    // Only the room id is kept, as text, because that is the form drawers use for parent_node_id.
    auto root = nodes.ensure_root("Estate", kNow).value();
    auto wing = nodes.get_or_create("Wing", root.id, kNow).value();
    made->room_id = nodes.get_or_create("Room", wing.id, kNow).value().id.to_string();
    return made;
  }();
  return *w;
}

// The statements one capture needs, prepared once.
struct RawWrites {
  // Borrowed: the caller opens the connection before constructing this object, and the statements
  // below are prepared on it.
  sqlite3* db;
  // The set goes beyond capture: BM_MutateState reuses the member read, the adjective update and
  // the audit insert, and the two ledger statements, expunge_update and members serve
  // BM_ExpungeLineageOfTen.
  Stmt lineage, begin, commit, insert_drawer, insert_audit, node, container_get, container_put, member_row, insert_tunnel,
      update_adjective, ledger_get, ledger_put, expunge_update, members;
  explicit RawWrites(sqlite3* c)
      : db(c),
        lineage(c, "SELECT \"id\", \"parent_node_id\" FROM \"drawers\" WHERE \"lineageID\" = ? AND \"id\" <> ? AND "
                   "\"g_state_cluster\" < ? LIMIT 1"),
        begin(c, "BEGIN IMMEDIATE"),
        commit(c, "COMMIT"),
        insert_drawer(c, "INSERT INTO \"drawers\" (\"id\", \"content\", \"parent_node_id\", \"sourceFile\", \"chunkIndex\", "
                         "\"addedBy\", \"filedAt\", \"eventTime\", \"embeddingModelID\", \"tombstonedAt\", "
                         "\"removedByBatch\", \"provenance\", \"adjectiveBitmap\", \"operationalBitmap\", \"lineageID\", "
                         "\"udcCode\", \"udcFacets\", \"wikidataQID\", \"wikidataQidsSecondary\", \"content_fingerprint\") "
                         "VALUES (?, ?, ?, NULL, NULL, ?, ?, ?, ?, NULL, NULL, 0, 0, 0, ?, ?, NULL, NULL, NULL, zeroblob(32))"),
        insert_audit(c, "INSERT INTO \"_zevudavovo_audit\" (\"event_id\", \"hlc\", \"physical_time\", \"logical_count\", "
                        "\"node_id\", \"estate_uuid\", \"row_id\", \"verb\", \"after_adjective\", \"after_operational\", "
                        "\"after_provenance\", \"after_lattice_anchor\", \"after_lattice_qid\", \"actor\") VALUES (?, ?, ?, "
                        "0, 0, ?, ?, ?, 0, 0, 0, 0, 0, ?) ON CONFLICT(\"event_id\", \"hlc\") DO NOTHING"),
        node(c, "SELECT \"id\", \"display_name\", \"parent_id\" FROM \"nodes\" WHERE \"id\" IN (?)"),
        container_get(c, "SELECT * FROM \"container_fingerprints\" WHERE \"wing\" = ? AND \"room\" = ? LIMIT 1"),
        container_put(c, "INSERT INTO \"container_fingerprints\" (\"wing\", \"room\", \"adjectiveOR\", \"operationalOR\", "
                         "\"provenanceOR\", \"updatedAt\") VALUES (?, ?, 0, 0, 0, '2024-01-01T00:00:00.000Z') ON CONFLICT "
                         "(\"wing\", \"room\") DO UPDATE SET \"adjectiveOR\" = excluded.\"adjectiveOR\""),
        member_row(c, "SELECT * FROM \"drawers\" WHERE \"id\" = ? LIMIT 1"),
        insert_tunnel(c, "INSERT INTO \"tunnels\" (\"id\", \"sourceWing\", \"sourceRoom\", \"sourceDrawerId\", "
                         "\"targetWing\", \"targetRoom\", \"targetDrawerId\", \"label\", \"addedBy\", \"filedAt\", "
                         "\"kind_id\", \"adjectiveBitmap\", \"operationalBitmap\", \"provenanceBitmap\") VALUES (?, 'W', "
                         "'R', ?, 'W', 'R', ?, 'supersedes', 'bench', '2024-01-01T00:00:00.000Z', 0, 0, 0, 0)"),
        update_adjective(c, "UPDATE \"drawers\" SET \"adjectiveBitmap\" = ?, \"content_fingerprint\" = zeroblob(32) "
                            "WHERE \"id\" = ?"),
        ledger_get(c, "SELECT \"drawer_id\" FROM \"erasure_ledger\" WHERE \"drawer_id\" = ? LIMIT 1"),
        ledger_put(c, "INSERT INTO \"erasure_ledger\" (\"drawer_id\", \"erased_hlc\") VALUES (?, 1)"),
        expunge_update(c, "UPDATE \"drawers\" SET \"adjectiveBitmap\" = 33, \"content\" = '', \"tombstonedAt\" = "
                          "'2024-01-01T00:00:00.000Z', \"content_fingerprint\" = zeroblob(32) WHERE \"id\" = ?"),
        members(c, "SELECT \"id\" FROM \"drawers\" WHERE \"lineageID\" = ?") {}

  // kNow is constant, so rows differ in their key (event_id, hlc) only through the fresh UUID;
  // with a reused id, DO NOTHING would silently skip the insert. The row id is bound twice, as
  // estate_uuid and as row_id.
  void audit(const std::string& row, const char* verb) {
    insert_audit.text(1, uuid::Uuid::new_v4().to_string()).i64(2, kNow).i64(3, kNow).text(4, row).text(5, row)
        .text(6, verb).text(7, "bench").rows();
  }
  // Issues six statements: two node reads, then a read and an upsert for the room row and again
  // for the wing row with its empty room name. The fixed names W and R differ from the Wing and
  // Room nodes of the work estate.
  void fold(const std::string& room_id) {
    node.text(1, room_id).rows();
    node.text(1, room_id).rows();  // the parent's name
    for (const char* room : {"R", ""}) {
      container_get.text(1, "W").text(2, room).rows();
      container_put.text(1, "W").text(2, room).rows();
    }
  }
  // Runs one capture as a single transaction. The superseding steps sit on both sides of the
  // insert: the old drawer is read before it, then linked, updated and audited after it. old_id
  // must name an existing drawer when supersede is true, and is ignored otherwise.
  void capture(const std::string& id, const std::string& lineage, const std::string& room_id, bool supersede,
               const std::string& old_id) {
    begin.rows();
    lineage_q(lineage, id);
    if (supersede) {
      member_row.text(1, old_id).rows();
      node.text(1, room_id).rows();
      node.text(1, room_id).rows();
    }
    // Bind numbers count only the question marks, not the columns, since several columns are
    // literal NULL or 0 in the SQL. lineageID, for instance, is the 15th column but parameter 8.
    insert_drawer.text(1, id).text(2, std::string(300, 'x')).text(3, room_id).text(4, "bench")
        .text(5, "2024-01-01T00:00:00.000Z").text(6, "2024-01-01T00:00:00.000Z").text(7, "m").text(8, lineage)
        .text(9, "").rows();
    audit(id, "capture");
    if (supersede) {
      // The tunnel id is composed of both drawer ids, so it is unique as long as the new drawer's
      // id is fresh.
      insert_tunnel.text(1, "supersedes:" + id + ":" + old_id).text(2, id).text(3, old_id).rows();
      member_row.text(1, old_id).rows();
      update_adjective.i64(1, 16).text(2, old_id).rows();
      audit(old_id, "supersede");
    }
    fold(room_id);
    commit.rows();
  }
  // The parameter hides the member statement of the same name, hence this->. An empty lineage
  // skips the search. The drawer's own id is bound second so that it cannot be found as its own
  // predecessor.
  void lineage_q(const std::string& lineage, const std::string& id) { lineage.empty() ? 0 : this->lineage.text(1, lineage).text(2, id).i64(3, 3).rows(); }
};

// The content has the same 300 characters as in the raw insert, so both paths write equal
// payloads. Each call makes a new id; the caller decides through lineage whether drawers belong
// together or stand alone.
Drawer bench_drawer(const std::string& room, const Uuid& lineage) {
  Drawer d = Drawer::make(Uuid::new_v4().to_string(), std::string(300, 'x'), room, "bench", kNow, "m");
  d.lineageID = lineage;
  return d;
}

// Operations per path in each iteration of the capture and mutate benchmarks; a reported time
// covers the whole batch, not one write.
constexpr int kBatch = 200;

void BM_Capture(benchmark::State& state) {
  const bool supersede = state.range(0) == 1;
  WorkEstate& w = work();
  sqlite3* db = raw_connection(w.db);
  RawWrites raw(db);
  double raw_ns = 0, store_ns = 0;
  for (auto _ : state) {
    // A new lineage for each iteration keeps the chain within one batch, so the work per capture
    // does not depend on chains left by earlier iterations.
    const Uuid raw_lineage = Uuid::new_v4();
    std::string previous;
    raw_ns += timed([&] {
      for (int i = 0; i < kBatch; ++i) {
        const std::string id = Uuid::new_v4().to_string();
        // previous is still empty for the first capture of a batch, so in superseding mode 199 of
        // the 200 captures replace the one just before them.
        raw.capture(id, raw_lineage.to_string(), w.room_id, supersede && !previous.empty(), previous);
        if (supersede) previous = id;
      }
    });
    const Uuid lineage = Uuid::new_v4();
    std::vector<Drawer> drawers;
    // The drawers are built before the store's clock starts. A shared lineage makes them
    // successors of one another; in plain mode each gets its own.
    for (int i = 0; i < kBatch; ++i) drawers.push_back(bench_drawer(w.room_id, supersede ? lineage : Uuid::new_v4()));
    store_ns += timed([&] {
      for (const Drawer& d : drawers) {
        if (!w.store->capture(d, kNow)) state.SkipWithError("capture");
      }
    });
  }
  sqlite3_close(db);
  report(state, raw_ns, store_ns);
  // Statements per capture, counted from the bodies: plain 11 (BEGIN, lineage search,
  // drawer insert, audit insert, two node reads, two container reads and upserts, COMMIT);
  // superseding 18 (+ member read, two node reads, tunnel insert, member read, update, audit).
  state.counters["statements_per_capture"] = supersede ? 18 : 11;
}

void BM_MutateState(benchmark::State& state) {
  WorkEstate& w = work();
  sqlite3* db = raw_connection(w.db);
  RawWrites raw(db);
  // One drawer, captured outside the timing, is the target of both paths throughout, so the table
  // does not grow with drawers while state changes are measured.
  const Drawer d = bench_drawer(w.room_id, Uuid::new_v4());
  (void)w.store->capture(d, kNow);
  double raw_ns = 0, store_ns = 0;
  for (auto _ : state) {
    raw_ns += timed([&] {
      for (int i = 0; i < kBatch; ++i) {
        // Five statements per mutation, each mutation in its own transaction, so the cost of a
        // commit is part of every raw operation.
        raw.begin.rows();
        raw.member_row.text(1, d.id).rows();
        raw.update_adjective.i64(1, 0).text(2, d.id).rows();
        raw.audit(d.id, "mutate");
        raw.commit.rows();
      }
    });
    store_ns += timed([&] {
      for (int i = 0; i < kBatch; ++i) {
        if (!w.store->mutate_state(d.id, 0, WriteVerb::Mutate, "bench", std::nullopt, kNow)) state.SkipWithError("mutate");
      }
    });
  }
  sqlite3_close(db);
  report(state, raw_ns, store_ns);
}

void BM_ExpungeLineageOfTen(benchmark::State& state) {
  WorkEstate& w = work();
  sqlite3* db = raw_connection(w.db);
  RawWrites raw(db);
  double raw_ns = 0, store_ns = 0;
  // Writes ten drawers of one lineage straight through the row store in a single transaction,
  // without the capture path and its supersede handling. Expunging consumes its input, so each
  // path gets a lineage of its own in every iteration, made outside the timing.
  auto make_lineage = [&] {
    const Uuid lineage = Uuid::new_v4();
    std::vector<std::string> ids;
    auto rows = w.backend->row_store();
    (void)in_transaction_status(*w.backend, [&](StorageView& view) -> Status {
      for (int i = 0; i < 10; ++i) {
        Drawer d = bench_drawer(w.room_id, lineage);
        ids.push_back(d.id);
        (void)view.row_store()->insert("drawers", drawer_to_row(d, {}));
      }
      return {};
    });
    return std::make_pair(lineage, ids);
  };
  for (auto _ : state) {
    auto [raw_lineage, raw_ids] = make_lineage();
    // For ten members this comes to 54 statements: BEGIN, the member read, the lineage listing,
    // five for each drawer, and COMMIT.
    raw_ns += timed([&] {
      raw.begin.rows();
      raw.member_row.text(1, raw_ids[0]).rows();
      raw.members.text(1, raw_lineage.to_string()).rows();
      for (const std::string& id : raw_ids) {
        raw.member_row.text(1, id).rows();
        raw.expunge_update.text(1, id).rows();
        raw.audit(id, "tombstone");
        raw.ledger_get.text(1, id).rows();
        raw.ledger_put.text(1, id).rows();
      }
      raw.commit.rows();
    });
    auto [lineage, ids] = make_lineage();
    store_ns += timed([&] {
      // Only the first id is passed in, whereas the raw path above walks a list of ids it already
      // holds.
      if (!w.store->expunge(ids[0], "bench", std::nullopt, kNow, true)) state.SkipWithError("expunge");
    });
  }
  sqlite3_close(db);
  report(state, raw_ns, store_ns);
}

void BM_MerkleRollupRoomOfTenThousand(benchmark::State& state) {
  WorkEstate& w = work();
  // The work estate outlives a single call of this function, so a repeated call would add another
  // 10,000 drawers without this flag. Live drawers left in the room by earlier benchmarks are
  // leaves as well.
  static bool filled = false;
  if (!filled) {
    (void)in_transaction_status(*w.backend, [&](StorageView& view) -> Status {
      for (int i = 0; i < 10'000; ++i) (void)view.row_store()->insert("drawers", drawer_to_row(bench_drawer(w.room_id, Uuid::new_v4()), {}));
      return {};
    });
    filled = true;
  }
  const Estate handle = Estate::open(w.store, "bench").value();
  const Uuid room = Uuid::parse(w.room_id).value();
  sqlite3* db = raw_connection(w.db);
  // Selects live drawers whose low six adjective bits are not 18. The mask ignores higher bits: 82
  // is 64 + 18 and is excluded too, while 16 stays in.
  Stmt leaves(db, "SELECT \"id\", \"content\", \"content_hash\" FROM \"drawers\" WHERE \"parent_node_id\" = ? AND "
                  "\"tombstonedAt\" IS NULL AND NOT ((\"adjectiveBitmap\" & 63) = 18)");
  double raw_ns = 0, store_ns = 0;
  for (auto _ : state) {
    raw_ns += timed([&] {
      std::vector<rurerivez_ovidov::DigestEntry> entries;
      leaves.text(1, w.room_id);
      while (sqlite3_step(leaves.s) == SQLITE_ROW) {
        // An id that does not parse falls back to a default Uuid, so the scan goes on instead of
        // stopping at that row.
        const Uuid key = Uuid::parse(text_at(leaves.s, 0)).value_or(Uuid());
        const std::string content = text_at(leaves.s, 1);
        // The span only views the bytes of content, which must therefore stay alive until the
        // digest call returns; being local to the loop body, it does.
        entries.push_back({key, rurerivez_ovidov::canonical_record_digest(
                                    key, std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()), {})});
      }
      // Rewinds the statement so that the next iteration can bind the room and step through the
      // rows again.
      sqlite3_reset(leaves.s);
      benchmark::DoNotOptimize(rurerivez_ovidov::set_digest(entries));
    });
    store_ns += timed([&] {
      if (!MerkleRollup::roll_up(handle, room, kNow)) state.SkipWithError("roll_up");
    });
  }
  sqlite3_close(db);
  report(state, raw_ns, store_ns);
}

// Uses the large generated estate, not the small work estate. The anchor is the same raw container
// refresh as in BM_RefreshContainerFingerprints, so the ratio expresses the cost of opening in
// units of one raw refresh.
void BM_EstateOpen(benchmark::State& state) {
  GeneratedEstate& e = estate();
  (void)Estate::create(e.store, "bench", std::nullopt);
  sqlite3* db = raw_connection(e.db);
  std::unordered_map<std::string, std::pair<std::string, std::string>> places;
  const auto paths = e.store->node_paths(e.room_ids).value();
  for (const auto& [id, path] : paths) places[id] = {path.wing, path.room};
  double raw_ns = 0, store_ns = 0;
  for (auto _ : state) {
    raw_ns += timed([&] { raw_refresh(db, places); });
    store_ns += timed([&] {
      if (!Estate::open(e.store, "bench")) state.SkipWithError("open");
    });
  }
  sqlite3_close(db);
  report(state, raw_ns, store_ns);
}

// Benchmarks run in order of registration by default, and these share the work estate, so changing
// the order changes how full its tables are. The two capture variants alone write 2,400 drawers:
// 200 per path, two paths, three iterations, two arguments.
BENCHMARK(BM_Capture)->ArgName("superseding")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MutateState)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExpungeLineageOfTen)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MerkleRollupRoomOfTenThousand)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EstateOpen)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

// Must stay outside the unnamed namespace, because it defines main, which has to be a global
// function.
BENCHMARK_MAIN();
