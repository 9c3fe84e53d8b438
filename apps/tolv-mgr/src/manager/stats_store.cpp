/*
 * Keeps metric samples, event samples, control flags and topology snapshots in a SQLite database,
 * partly through a row store and partly through SQL written here. open only makes the backend;
 * migrate_and_seed then applies the schema and seeds the control rows that the other methods read.
 * Rows are decoded into structs, and a sample row that does not decode is left out instead of
 * failing the read. Old samples go either one table at a time or in limited batches, whose caller
 * records the cutoff itself.
 */
#include "manager/stats_store.hpp"

#include <CanonJson/reader.hpp>
#include <TimeText/time_text.hpp>
#include <fmt/format.h>

namespace tolv_mgr {

namespace {

using dov::ColumnDef;
using dov::ColumnRef;
using dov::ColumnType;
using dov::IndexDef;
using dov::Predicate;
using dov::Row;
using dov::TableDef;
using dov::Value;

ColumnRef col(std::string_view table, std::string_view column) { return ColumnRef(table, column); }

TableDef make_table(std::string_view name, std::vector<ColumnDef> columns, std::string_view key) {
  TableDef t;
  t.name = std::string(name);
  t.columns = std::move(columns);
  t.primary_key = {std::string(key)};
  return t;
}

TableDef metric_samples_table() {
  return make_table(kMetricSamples,
                  {ColumnDef::of("row_id", ColumnType::Uuid), ColumnDef::of("name", ColumnType::Text),
                   ColumnDef::of("value", ColumnType::Float), ColumnDef::of("tags", ColumnType::Text),
                   ColumnDef::of("ts", ColumnType::Timestamp), ColumnDef::of("dropbox_id", ColumnType::Text)},
                  "row_id");
}

TableDef event_samples_table() {
  return make_table(kEventSamples,
                  {ColumnDef::of("row_id", ColumnType::Uuid), ColumnDef::of("kind", ColumnType::Text),
                   ColumnDef::of("noun_type", ColumnType::Int), ColumnDef::of("estate_row_id", ColumnType::Text),
                   ColumnDef::of("estate", ColumnType::Text), ColumnDef::of("ts", ColumnType::Timestamp),
                   ColumnDef::of("dropbox_id", ColumnType::Text)},
                  "row_id");
}

TableDef control_table() {
  return make_table(kControl,
                  {ColumnDef::of("key", ColumnType::Text), ColumnDef::of("value", ColumnType::Text)},
                  "key");
}

// Two shapes of one table: the migration from 1 to 2 creates it without the fingerprint and the
// one from 2 to 3 adds it, so the first must keep the old shape or the second would add a column
// that exists. Appending it last gives both routes the same column order.
TableDef topology_snapshots_table(bool with_fingerprint) {
  TableDef t = make_table(kTopologySnapshots,
             {ColumnDef::of("estate", ColumnType::Text), ColumnDef::of("generated_at", ColumnType::Timestamp),
              ColumnDef::of("payload", ColumnType::Text)},
             "estate");
  if (with_fingerprint) t.columns.push_back(ColumnDef::of("topology_fingerprint", ColumnType::Text, true));
  return t;
}

IndexDef dropbox_name_ts_index() {
  return IndexDef::make("idx_metric_samples_dropbox_name_ts", kMetricSamples, {"dropbox_id", "name", "ts"});
}

// Seconds of a `ts` value: a Timestamp holds milliseconds; a Text is read as RFC 3339 (a refused
// text gives 0 and the row still counts).
std::optional<double> ts_seconds(const Value& v) {
  if (auto ms = v.as_timestamp()) return static_cast<double>(*ms) / 1000.0;
  if (const auto* t = v.as_text()) return time_text::parse_ts_seconds(*t);
  return std::nullopt;
}

// Null when the row lacks the column; otherwise a pointer into the row, valid only while that
// entry is neither moved out nor destroyed.
const Value* field(const Row& row, std::string_view name) {
  auto it = row.find(std::string(name));
  return it == row.end() ? nullptr : &it->second;
}

const std::string* text_field(const Row& row, std::string_view name) {
  const Value* v = field(row, name);
  return v ? v->as_text() : nullptr;
}

Row control_row(std::string_view key, std::string_view value) {
  return Row{{"key", Value::Text(std::string(key))}, {"value", Value::Text(std::string(value))}};
}

Predicate key_is(std::string_view key) { return Predicate::eq(col(kControl, "key"), Value::Text(std::string(key))); }

// None stands both for a missing key and for a row whose value is not text; callers cannot tell
// the two apart.
dov::Result<std::optional<std::string>> read_control(dov::RowStore& rows, std::string_view key) {
  dov::QueryOptions q = dov::QueryOptions::where(key_is(key));
  q.limit = 1;
  auto found = rows.query(kControl, q);
  if (!found) return std::unexpected(std::move(found.error()));
  if (found->empty()) return std::optional<std::string>();
  if (const std::string* v = text_field(found->front(), "value")) return std::optional<std::string>(*v);
  return std::optional<std::string>();
}

dov::Status upsert_control(dov::RowStore& rows, std::string_view key, std::string_view value) {
  auto r = rows.upsert(kControl, control_row(key, value), {"key"});
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

}  // namespace

// Declares the current tables and indexes together with the steps that bring an older store up to
// them. The two numbers of a migration are the version it starts from and the one it reaches. A
// new column or index therefore belongs in both places: the declaration and a further step.
dov::KitSchema observer_sink_schema() {
  dov::KitSchema s;
  s.kit_id = std::string(kObserverSinkKitId);
  s.version = kObserverSinkVersion;
  s.tables = {metric_samples_table(), event_samples_table(), control_table(), topology_snapshots_table(true)};
  s.indexes = {IndexDef::make("idx_metric_samples_ts", kMetricSamples, {"ts"}),
               IndexDef::make("idx_event_samples_ts", kEventSamples, {"ts"}), dropbox_name_ts_index()};

  using Step = dov::MigrationStep;
  dov::Migration to2{{Step{Step::CreateTable{topology_snapshots_table(false)}}}, 1, 2};
  dov::Migration to3{
      {Step{Step::AddColumn{std::string(kTopologySnapshots), ColumnDef::of("topology_fingerprint", ColumnType::Text, true)}}},
      2, 3};
  dov::Migration to4{
      {Step{Step::CreateIndex{IndexDef::make("idx_metric_samples_dropbox_id", kMetricSamples, {"dropbox_id"})}}}, 3, 4};
  // The new index also starts with dropbox_id, so lookups by dropbox alone still have an index
  // once the narrower one is dropped.
  dov::Migration to5{{Step{Step::DropIndex{"idx_metric_samples_dropbox_id"}}, Step{Step::CreateIndex{dropbox_name_ts_index()}}},
                     4, 5};
  s.migrations = {std::move(to2), std::move(to3), std::move(to4), std::move(to5)};
  return s;
}

// Text that does not parse as an object of strings gives an empty map, so bad tags cost a sample
// its tags but not its place in the results.
std::map<std::string, std::string> decode_tags(std::string_view text) {
  auto parsed = canon_json::read_as<std::map<std::string, std::string>>(text);
  if (!parsed) return {};
  return std::move(*parsed);
}

// A missing column or a value of the wrong type rejects the whole row; the content of tags is the
// one thing treated leniently. All pointers are tested before the first is followed.
std::optional<MetricSample> decode_metric_sample(const Row& row) {
  MetricSample m;
  const Value* id = field(row, "row_id");
  const std::string* name = text_field(row, "name");
  const Value* value = field(row, "value");
  const std::string* tags = text_field(row, "tags");
  const Value* ts = field(row, "ts");
  const std::string* dropbox = text_field(row, "dropbox_id");
  if (!id || !name || !value || !tags || !ts || !dropbox) return std::nullopt;
  auto uuid = id->as_uuid();
  auto v = value->as_float();
  auto secs = ts_seconds(*ts);
  if (!uuid || !v || !secs) return std::nullopt;
  m.row_id = *uuid;
  m.name = *name;
  m.value = *v;
  m.tags = decode_tags(*tags);
  m.ts = *secs;
  m.dropbox_id = *dropbox;
  return m;
}

std::optional<EventSample> decode_event_sample(const Row& row) {
  EventSample e;
  const Value* id = field(row, "row_id");
  const std::string* kind = text_field(row, "kind");
  const Value* noun = field(row, "noun_type");
  const std::string* estate_row_id = text_field(row, "estate_row_id");
  const std::string* estate = text_field(row, "estate");
  const Value* ts = field(row, "ts");
  const std::string* dropbox = text_field(row, "dropbox_id");
  if (!id || !kind || !noun || !estate_row_id || !estate || !ts || !dropbox) return std::nullopt;
  auto uuid = id->as_uuid();
  auto n = noun->as_int();
  auto secs = ts_seconds(*ts);
  if (!uuid || !n || !secs) return std::nullopt;
  e.row_id = *uuid;
  e.kind = *kind;
  e.noun_type = *n;
  e.estate_row_id = *estate_row_id;
  e.estate = *estate;
  e.ts = *secs;
  e.dropbox_id = *dropbox;
  return e;
}

// Each call makes a backend with a fresh instance id, even for the same path. No table is created
// here, so a new store needs migrate_and_seed before its first read or write.
dov::Result<StatsStore> StatsStore::open(const std::string& path) {
  dov::BackendConfiguration config;
  config.backend = dov::SqliteBackendKind{path, 5.0};
  config.encryption = dov::EncryptionSettings{};
  config.row_cache = dov::RowCacheConfig{};
  config.instance_id = uuid::Uuid::new_v4();
  auto backend = dov::SqliteStorage::make(config);
  if (!backend) return std::unexpected(std::move(backend.error()));
  return StatsStore(std::move(*backend));
}

// The schema comes first because the seeding writes to its control table. The steps do not share a
// transaction: a failure returns at once and leaves the earlier ones in place, and a later call
// can carry on because keys already present are not seeded again.
dov::Status StatsStore::migrate_and_seed() {
  if (auto s = backend_->apply_schema(observer_sink_schema()); !s) return s;
  if (auto s = put_control_if_absent(kMonitoringKey, "1"); !s) return s;
  if (auto s = put_control_if_absent(kMonitoringSourceKey, "default"); !s) return s;
  auto flag = control_value(kMonitoringKey);
  if (!flag) return std::unexpected(std::move(flag.error()));
  auto source = control_value(kMonitoringSourceKey);
  if (!source) return std::unexpected(std::move(source.error()));
  // An "off" that no user set (another process wrote it) is switched back on; a user's stays.
  if (*flag == "0" && (!*source || **source == "default")) {
    if (auto s = put_control(kMonitoringKey, "1"); !s) return s;
  }
  return put_control_if_absent(kRetentionCutoffKey, kEpochText);
}

dov::Result<std::optional<std::string>> StatsStore::control_value(std::string_view key) {
  auto rows = backend_->row_store();
  return read_control(*rows, key);
}

dov::Status StatsStore::put_control(std::string_view key, std::string_view value) {
  auto rows = backend_->row_store();
  return upsert_control(*rows, key, value);
}

// Looks first and inserts only when the key is absent, so unlike put_control it leaves an existing
// value alone.
dov::Status StatsStore::put_control_if_absent(std::string_view key, std::string_view value) {
  auto rows = backend_->row_store();
  dov::QueryOptions q = dov::QueryOptions::where(key_is(key));
  q.limit = 1;
  auto found = rows->query(kControl, q);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!found->empty()) return {};
  auto inserted = rows->insert(kControl, control_row(key, value));
  if (inserted) return {};
  // Two processes opening a new store together both see the key absent; the one that loses
  // the race finds the row already seeded, which is what it wanted.
  if (inserted.error().is<dov::StorageError::DuplicateKey>()) return {};
  return std::unexpected(std::move(inserted.error()));
}

// Only the exact text "1" counts as on. A missing key reads as off, but a failed read is an error,
// not off.
dov::Result<bool> StatsStore::monitoring_enabled() {
  auto v = control_value(kMonitoringKey);
  if (!v) return std::unexpected(std::move(v.error()));
  return v->has_value() && **v == "1";
}

// Flag and source change in one transaction: a "0" stored while the source still said "default"
// would be switched back on by the next migrate_and_seed.
dov::Status StatsStore::set_monitoring(bool on) {
  return backend_->with_transaction([on](dov::StorageView& view) -> dov::Status {
    auto rows = view.row_store();
    if (auto s = upsert_control(*rows, kMonitoringKey, on ? "1" : "0"); !s) return s;
    return upsert_control(*rows, kMonitoringSourceKey, "user");
  });
}

dov::Status StatsStore::record_retention_cutoff(std::string_view cutoff_text) {
  return put_control(kRetentionCutoffKey, cutoff_text);
}

// Hands events to `visit` oldest first, one at a time, as values it may take over; without a
// dropbox id it covers all of them. `visit` returns nothing, so it has no status with which to
// stop the read early.
dov::Status StatsStore::each_event(const std::optional<std::string>& dropbox_id,
                                  const std::function<void(EventSample&&)>& visit) {
  // The statement the row store builds for this query, read a row at a time.
  std::string sql = "SELECT * FROM \"event_samples\"";
  std::vector<Value> params;
  if (dropbox_id) {
    sql += " WHERE \"dropbox_id\" = ?1";
    params.push_back(Value::Text(*dropbox_id));
  }
  sql += " ORDER BY \"ts\" ASC";
  return backend_->read_each(kEventSamples, sql, params, [&visit](Row&& row) -> dov::Status {
    if (auto e = decode_event_sample(row)) visit(std::move(*e));
    return {};
  });
}

// Collects all decodable events in memory, oldest first and without a limit; each_event serves a
// caller that needs them only one by one.
dov::Result<std::vector<EventSample>> StatsStore::recent_events(const std::optional<std::string>& dropbox_id) {
  std::vector<EventSample> out;
  auto read = each_event(dropbox_id, [&out](EventSample&& e) { out.push_back(std::move(e)); });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

dov::Result<std::int64_t> StatsStore::metric_count() {
  auto n = backend_->row_store()->count(kMetricSamples, std::nullopt);
  if (!n) return std::unexpected(std::move(n.error()));
  return static_cast<std::int64_t>(*n);
}

dov::Result<StoreHealth> StatsStore::health(std::int64_t now_secs) { return backend_->database_stats(now_secs); }

dov::Result<std::vector<MetricSample>> StatsStore::metric_samples(const std::vector<std::string>& names,
                                                                  const std::optional<std::string>& dropbox_id,
                                                                  std::optional<std::uint64_t> limit) {
  if (names.empty()) return std::vector<MetricSample>{};
  std::vector<Value> listed;
  listed.reserve(names.size());
  for (const auto& n : names) listed.push_back(Value::Text(n));
  Predicate p = Predicate::in(col(kMetricSamples, "name"), std::move(listed));
  if (dropbox_id) {
    p = Predicate::and_({std::move(p), Predicate::eq(col(kMetricSamples, "dropbox_id"), Value::Text(*dropbox_id))});
  }
  dov::QueryOptions q = dov::QueryOptions::where(std::move(p));
  // With a limit the newest come first, so that the cut keeps the latest samples. For times 10, 20
  // and 30, a limit of 2 gives 30, 20, while no limit gives 10, 20, 30.
  q.order = {limit ? dov::OrderTerm::desc(col(kMetricSamples, "ts")) : dov::OrderTerm::asc(col(kMetricSamples, "ts"))};
  q.limit = limit;
  auto rows = backend_->row_store()->query(kMetricSamples, q);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<MetricSample> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    // The query applied the limit before decoding, so a row dropped here makes the result shorter
    // and no older sample takes its place.
    if (auto m = decode_metric_sample(r)) out.push_back(std::move(*m));
  }
  return out;
}

// Runs one query per pair, so 3 dropboxes and 4 names make 12. Results follow the caller's order,
// by dropbox and then by name, but a pair without a decodable newest sample adds no entry: match
// them by name and dropbox_id, not by position.
dov::Result<std::vector<MetricSample>> StatsStore::latest_metric_values(const std::vector<std::string>& names,
                                                                        const std::vector<std::string>& dropbox_ids) {
  std::vector<MetricSample> out;
  if (names.empty() || dropbox_ids.empty()) return out;
  auto store = backend_->row_store();
  for (const auto& dropbox : dropbox_ids) {
    for (const auto& name : names) {
      dov::QueryOptions q = dov::QueryOptions::where(
          Predicate::and_({Predicate::eq(col(kMetricSamples, "name"), Value::Text(name)),
                           Predicate::eq(col(kMetricSamples, "dropbox_id"), Value::Text(dropbox))}));
      // Equality on dropbox_id and name with ts in order fits the columns of
      // idx_metric_samples_dropbox_name_ts, so the newest row can be found at one end of an index
      // range.
      q.order = {dov::OrderTerm::desc(col(kMetricSamples, "ts"))};
      q.limit = 1;
      auto rows = store->query(kMetricSamples, q);
      if (!rows) return std::unexpected(std::move(rows.error()));
      if (rows->empty()) continue;
      if (auto m = decode_metric_sample(rows->front())) out.push_back(std::move(*m));
    }
  }
  return out;
}

// A successful call gives one entry per requested id, in the same order; an id without samples
// gets a count of 0 and no last time.
dov::Result<std::vector<DropboxSummary>> StatsStore::dropbox_summaries(const std::vector<std::string>& dropbox_ids) {
  std::vector<DropboxSummary> out;
  if (dropbox_ids.empty()) return out;
  auto store = backend_->row_store();
  out.reserve(dropbox_ids.size());
  for (const auto& id : dropbox_ids) {
    Predicate p = Predicate::eq(col(kMetricSamples, "dropbox_id"), Value::Text(id));
    auto n = store->count(kMetricSamples, p);
    if (!n) return std::unexpected(std::move(n.error()));
    DropboxSummary s{id, static_cast<std::int64_t>(*n), std::nullopt};
    if (*n > 0) {
      dov::QueryOptions q = dov::QueryOptions::where(std::move(p));
      q.order = {dov::OrderTerm::desc(col(kMetricSamples, "ts"))};
      q.limit = 1;
      auto rows = store->query_projected(kMetricSamples, {"ts"}, q);
      if (!rows) return std::unexpected(std::move(rows.error()));
      // Count and time are read by separate statements, so rows purged in between can leave
      // nothing here; the summary then keeps its count and has no time.
      if (!rows->empty()) {
        if (const Value* ts = field(rows->front(), "ts")) {
          if (auto ms = ts->as_timestamp()) {
            // Straight from the millisecond count: going through float seconds and truncating
            // would print some stored times one millisecond early (….123 as ….122). Held to the
            // years 0001..9999 like every time text this store writes.
            s.last_ts = time_text::format_iso_millis_from_millis(*ms);
          } else if (const auto* t = ts->as_text()) {
            s.last_ts = *t;
          }
        }
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// A snapshot row's identity from the three leading columns of the statements below.
SnapshotIdentity identity_of(Row& row) {
  SnapshotIdentity id;
  if (const Value* r = field(row, "rowid")) id.rowid = r->as_int().value_or(0);
  if (auto it = row.find("generated_at"); it != row.end()) id.generated_at = std::move(it->second);
  if (const Value* n = field(row, "payload_bytes")) id.payload_bytes = n->as_int().value_or(-1);
  return id;
}

// Milliseconds of a snapshot's time; none when it cannot be read as a time.
std::optional<std::int64_t> generated_ms(const Value& g) {
  if (auto t = g.as_timestamp()) return *t;
  if (const auto* text = g.as_text()) return time_text::parse_rfc3339_millis(*text);
  return std::nullopt;
}

// Gives the payload's size in bytes without returning its text, and -1 for a payload that is not
// text. The fragment stops before FROM so that topology_snapshot_at can append the payload column.
constexpr std::string_view kIdentityColumns =
    "SELECT \"rowid\", \"generated_at\", CASE WHEN typeof(\"payload\") = 'text' THEN octet_length(\"payload\") "
    "ELSE -1 END AS \"payload_bytes\"";

}  // namespace

dov::Result<std::optional<SnapshotIdentity>> StatsStore::latest_topology_identity(
    const std::optional<std::string>& estate) {
  // The rows come in the order of the row store's whole-row query (the table in rowid order, or
  // the one row of the estate), so equal times resolve as they do there.
  std::string sql = std::string(kIdentityColumns) + " FROM \"topology_snapshots\"";
  std::vector<Value> params;
  if (estate) {
    sql += " WHERE \"estate\" = ?1";
    params.push_back(Value::Text(*estate));
  }
  std::optional<SnapshotIdentity> best;
  // None here, once a best row exists, means its time was unreadable, and the next readable one
  // replaces it. For times 5, unreadable, 9 and 9 in row order: 5 is taken as the first, the
  // unreadable one loses to it, 9 beats 5, and the last 9 beats its equal. If none is readable,
  // the last row wins.
  std::optional<std::int64_t> best_ms;
  auto read = backend_->read_each(kTopologySnapshots, sql, params, [&](Row&& row) -> dov::Status {
    SnapshotIdentity id = identity_of(row);
    const std::optional<std::int64_t> ms = generated_ms(id.generated_at);
    // Later rows win ties; an unreadable time ranks below every readable one.
    if (!best || (ms && (!best_ms || *ms >= *best_ms)) || (!ms && !best_ms)) {
      best = std::move(id);
      best_ms = ms;
    }
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return best;
}

// The rowid picks at most one row, so `out` is set once or stays empty when the row is gone. The
// identity is read again along with the payload, so the two belong together even if the row was
// replaced since the caller chose it.
dov::Result<std::optional<TopologySnapshot>> StatsStore::topology_snapshot_at(std::int64_t rowid) {
  const std::string sql = std::string(kIdentityColumns) + ", \"payload\" FROM \"topology_snapshots\" WHERE \"rowid\" = ?1";
  std::optional<TopologySnapshot> out;
  auto read = backend_->read_each(kTopologySnapshots, sql, {Value::Int(rowid)}, [&out](Row&& row) -> dov::Status {
    TopologySnapshot snap;
    snap.identity = identity_of(row);
    if (auto it = row.find("payload"); it != row.end()) {
      // Moved out of the row: a snapshot text runs to a hundred megabytes.
      if (std::string* text = it->second.as_text()) snap.payload = std::move(*text);
    }
    out = std::move(snap);
    return {};
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

dov::Result<std::optional<std::string>> StatsStore::latest_topology_payload(const std::optional<std::string>& estate) {
  // The newest row is chosen by its identity and only its payload is read, not every estate's.
  // Another process may replace or delete that row in between: a replaced row is read as it is
  // now (it is still the newest), a deleted one makes the choice again.
  for (;;) {
    auto id = latest_topology_identity(estate);
    if (!id) return std::unexpected(std::move(id.error()));
    if (!*id) return std::optional<std::string>();
    auto snap = topology_snapshot_at((*id)->rowid);
    if (!snap) return std::unexpected(std::move(snap.error()));
    if (*snap) return std::move((*snap)->payload);
  }
}

// Deletes at most `limit` rows and returns how many went. RetentionPass::step takes a full batch
// to mean that more may remain and a smaller one as the end of the table: 250 old rows at a steady
// limit of 100 give 100, 100 and 50. The cutoff is not recorded here.
dov::Result<std::uint64_t> StatsStore::purge_batch_before(std::string_view table, const std::string& cutoff_text,
                                                          std::uint64_t limit) {
  // SQLite cannot bind a table name as a parameter, so the name is formatted into the statement
  // and only these two are let through.
  if (table != kMetricSamples && table != kEventSamples) {
    return std::unexpected(dov::StorageError::backend(fmt::format("purge: not a sample table: {}", table)));
  }
  // The oldest rows first, through the time index; the same rows as one delete of `ts < cutoff`
  // once the steps have run out.
  const std::string sql = fmt::format(
      "DELETE FROM \"{0}\" WHERE \"rowid\" IN (SELECT \"rowid\" FROM \"{0}\" WHERE \"ts\" < ?1 ORDER BY \"ts\" "
      "LIMIT {1})",
      table, limit);
  // The comparison is strict, so a row exactly at the cutoff stays. The limit sits in a subselect
  // because SQLite accepts LIMIT on DELETE itself only when built with that option.
  return backend_->execute(table, sql, {Value::Text(cutoff_text)});
}

// The cutoff is formatted once, so the delete and the control row use the same text. It is
// recorded after the delete: a failed delete leaves the former cutoff standing, while a failed
// record returns an error although the rows are gone.
dov::Result<std::uint64_t> StatsStore::purge_before(std::string_view table, double cutoff_secs) {
  const std::string cutoff_text = time_text::format_iso_millis(cutoff_secs);
  auto removed = backend_->row_store()->remove(table, Predicate::lt(col(table, "ts"), Value::Text(cutoff_text)));
  if (!removed) return std::unexpected(std::move(removed.error()));
  if (auto s = record_retention_cutoff(cutoff_text); !s) return std::unexpected(std::move(s.error()));
  return *removed;
}

dov::Status StatsStore::set_wal_autocheckpoint(int pages) {
  return backend_->read_each(kControl, fmt::format("PRAGMA wal_autocheckpoint={}", pages), {},
                             [](Row&&) -> dov::Status { return {}; });
}

// A passive checkpoint copies what it can without waiting for readers or writers. How far it got
// is in the result row, dropped here, so success does not mean that the whole log was copied.
dov::Status StatsStore::checkpoint_passive() {
  return backend_->read_each(kControl, "PRAGMA wal_checkpoint(PASSIVE)", {}, [](Row&&) -> dov::Status { return {}; });
}

// Both purges write the same control key, so it holds the cutoff of whichever finished last.
dov::Result<std::uint64_t> StatsStore::purge_metrics_before(double cutoff_secs) {
  return purge_before(kMetricSamples, cutoff_secs);
}

dov::Result<std::uint64_t> StatsStore::purge_events_before(double cutoff_secs) {
  return purge_before(kEventSamples, cutoff_secs);
}

}  // namespace tolv_mgr
