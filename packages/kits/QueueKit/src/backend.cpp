// Enqueue, claim, completion and listings of the job queue. Every operation is a short
// sequence of storage calls on the table; the queue keeps nothing in memory between calls.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <new>
#include <optional>
#include <variant>

#include <fmt/format.h>

#include "CanonJson/json.hpp"
#include "CanonJson/reader.hpp"
#include "QueueKit/queue.hpp"
#include "Uuid/uuid.hpp"
#include "queue_internal.hpp"

namespace queue_kit {

using dovizidiriz_odi::ColumnDef;
using dovizidiriz_odi::ColumnType;
using dovizidiriz_odi::IndexDef;
using dovizidiriz_odi::KitSchema;
using dovizidiriz_odi::OrderTerm;
using dovizidiriz_odi::Predicate;
using dovizidiriz_odi::QueryOptions;
using dovizidiriz_odi::Row;
using dovizidiriz_odi::StorageError;
using dovizidiriz_odi::StorageView;
using dovizidiriz_odi::TableDef;
using dovizidiriz_odi::Value;

namespace detail {

dovizidiriz_odi::ColumnRef col(std::string_view name) { return {kJobsTable, name}; }

Predicate text_is(std::string_view column, std::string_view text) {
  return Predicate::eq(col(column), Value::Text(std::string(text)));
}

std::vector<OrderTerm> job_order_terms() {
  return {OrderTerm{col("physical_time"), false}, OrderTerm{col("logical_count"), false},
          OrderTerm{col("node_id"), false}};
}

QueueError unavailable(const StorageError& e) { return QueueError::BackendUnavailable{e.message()}; }

QueueError stop_error() { return QueueError::BackendUnavailable{std::string(kQueueStopping)}; }

}  // namespace detail

using detail::text_is;
using detail::unavailable;

namespace {

// Compact JSON with object members in the order they were added: a job's extensions keep the
// producer's order, which the canonical (key-sorted) writer would not.
void write_ordered(const canon_json::Value& v, std::string& out) {
  using canon_json::Kind;
  switch (v.kind()) {
    case Kind::Null: out.append("null"); return;
    case Kind::Bool: out.append(v.as_bool() ? "true" : "false"); return;
    case Kind::Int: out.append(std::to_string(v.as_int())); return;
    case Kind::UInt: out.append(std::to_string(v.as_uint())); return;
    case Kind::Double: out.append(canon_json::float_json_text(v.as_double())); return;
    case Kind::String: canon_json::write_json_string(v.as_string(), out); return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write_ordered(e, out);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        canon_json::write_json_string(k, out);
        out.push_back(':');
        write_ordered(e, out);
      }
      out.push_back('}');
      return;
    }
  }
}

std::string encode_extensions(const canon_json::Object& extensions) {
  if (extensions.empty()) return "{}";
  std::string out;
  write_ordered(canon_json::Value(extensions), out);
  return out;
}

Row job_row(const QueuedJob& job) {
  Row row;
  row.emplace("id", Value::Text(job.id));
  row.emplace("stream_id", Value::Text(job.stream_id));
  row.emplace("physical_time", Value::Int(job.physical_time));
  row.emplace("logical_count", Value::Int(job.logical_count));
  row.emplace("node_id", Value::Int(job.node_id));
  row.emplace("priority", Value::Int(job.priority));
  row.emplace("status", Value::Text(std::string(job_status_text(JobStatus::New))));
  row.emplace("payload", Value::Blob(job.payload));
  row.emplace("extensions", Value::Text(encode_extensions(job.extensions)));
  return row;
}

// The columns a job is decoded from; listings and claims read no others.
const std::vector<std::string>& job_columns() {
  static const std::vector<std::string> columns{"id",       "stream_id", "physical_time", "logical_count",
                                                "node_id",  "priority",  "payload",       "extensions"};
  return columns;
}

const std::string* text_of(const Row& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() ? nullptr : it->second.as_text();
}

std::optional<std::int64_t> int_of(const Row& row, const char* column) {
  auto it = row.find(column);
  return it == row.end() ? std::nullopt : it->second.as_int();
}

std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

QueueError refused_running() { return QueueError::InvalidTerminalStatus{std::string(signal_name(SignalStatus::Running))}; }

// Row decoding for claims and listings; rows that do not decode are left out.
std::vector<QueuedJob> decode_rows(const std::vector<Row>& rows) {
  std::vector<QueuedJob> jobs;
  jobs.reserve(rows.size());
  for (const auto& r : rows) {
    if (auto j = QueuedJob::from_row(r)) jobs.push_back(std::move(*j));
  }
  return jobs;
}

}  // namespace

std::string_view job_status_text(JobStatus s) noexcept {
  switch (s) {
    case JobStatus::New: return "new";
    case JobStatus::Cur: return "cur";
    case JobStatus::Done: return "done";
  }
  return "new";
}

std::string_view signal_name(SignalStatus s) noexcept {
  switch (s) {
    case SignalStatus::Running: return "running";
    case SignalStatus::Done: return "done";
    case SignalStatus::DoneWithConcerns: return "done_with_concerns";
    case SignalStatus::NeedsContext: return "needs_context";
    case SignalStatus::Blocked: return "blocked";
  }
  return "running";
}

bool is_terminal(SignalStatus s) noexcept { return s != SignalStatus::Running; }

bool job_order_less(const QueuedJob& a, const QueuedJob& b) noexcept {
  if (a.physical_time != b.physical_time) return a.physical_time < b.physical_time;
  if (a.logical_count != b.logical_count) return a.logical_count < b.logical_count;
  return a.node_id < b.node_id;
}

QueueResult<std::string> encode_artifacts(const std::vector<canon_json::Value>& artifacts) {
  if (artifacts.empty()) return std::string("[]");
  std::string out;
  write_ordered(canon_json::Value(canon_json::Array(artifacts)), out);
  return out;
}

std::optional<QueuedJob> QueuedJob::from_row(const Row& row) {
  const std::string* id = text_of(row, "id");
  const std::string* stream = text_of(row, "stream_id");
  const auto physical = int_of(row, "physical_time");
  const auto logical = int_of(row, "logical_count");
  const auto node = int_of(row, "node_id");
  const auto priority = int_of(row, "priority");
  const std::string* extensions = text_of(row, "extensions");
  auto payload_it = row.find("payload");
  const dovizidiriz_odi::Bytes* payload = payload_it == row.end() ? nullptr : payload_it->second.as_blob();
  if (!id || !stream || !physical || !logical || !node || !priority || !extensions || !payload) return std::nullopt;

  QueuedJob job;
  job.id = *id;
  job.stream_id = *stream;
  job.physical_time = *physical;
  job.logical_count = low32(*logical);
  job.node_id = low32(*node);
  job.priority = low32(*priority);
  job.payload = *payload;
  if (*extensions == "{}") return job;  // the common case, without a parse
  if (auto parsed = canon_json::parse(*extensions); parsed && parsed->is_object()) {
    job.extensions = std::move(parsed->as_object());
  }
  return job;
}

KitSchema QueueBackend::table_def() {
  TableDef table;
  table.name = std::string(kJobsTable);
  table.columns = {
      ColumnDef::of("id", ColumnType::Text),
      ColumnDef::of("stream_id", ColumnType::Text),
      ColumnDef::of("physical_time", ColumnType::Int),
      ColumnDef::of("logical_count", ColumnType::Int),
      ColumnDef::of("node_id", ColumnType::Int),
      ColumnDef::of("priority", ColumnType::Int).with_default(Value::Int(kDefaultPriority)),
      ColumnDef::of("status", ColumnType::Text),
      ColumnDef::of("payload", ColumnType::Blob),
      ColumnDef::of("extensions", ColumnType::Text),
      ColumnDef::of("signal_status", ColumnType::Text, true),
      ColumnDef::of("artifacts", ColumnType::Text, true),
      ColumnDef::of("session_id", ColumnType::Text, true),
  };
  table.primary_key = {"id"};

  KitSchema schema;
  schema.kit_id = std::string(kQueueKitId);
  schema.version = kQueueSchemaVersion;
  schema.tables.push_back(std::move(table));
  const std::string t(kJobsTable);
  return std::move(schema).with_indexes({
      IndexDef::make("idx_queuekit_status", t, {"status"}),
      IndexDef::make("idx_queuekit_claim_order", t, {"status", "physical_time", "logical_count", "node_id"}),
      IndexDef::make("idx_queuekit_stream", t, {"stream_id", "status"}),
  });
}

QueueStatus QueueBackend::ensure_schema(dovizidiriz_odi::StorageBackend& backend) {
  const KitSchema schema = table_def();
  if (auto r = detail::declare_sqlite_table_with_defaults(backend, schema); !r) return r;
  if (auto r = backend.apply_schema(schema); !r) return std::unexpected(unavailable(r.error()));
  return {};
}

QueueStatus QueueBackend::enqueue(const QueuedJob& job) {
  if (auto r = backend_->row_store()->insert(kJobsTable, job_row(job)); !r) {
    return std::unexpected(QueueError::WriteFailed{r.error().message()});
  }
  return {};
}

QueueResult<std::uint64_t> QueueBackend::enqueue_batch(std::span<const QueuedJob> jobs) {
  if (jobs.empty()) return 0;
  // Each row is built just before its insert: encoding a job cannot fail, so nothing is lost
  // by not building them all first, and a large batch never holds every row in memory twice.
  auto r = backend_->with_transaction([&](StorageView& view) -> dovizidiriz_odi::Status {
    auto store = view.row_store();
    for (const auto& j : jobs) {
      if (auto w = store->insert(kJobsTable, job_row(j)); !w) return std::unexpected(std::move(w.error()));
    }
    return {};
  });
  if (!r) return std::unexpected(QueueError::WriteFailed{r.error().message()});
  return jobs.size();
}

namespace {

// A claim or a give-back is one transaction. Only when that transaction fails for want of memory
// does it go again in parts, on SQLite: SQLite rewrites a whole row to change any of its columns,
// holding the payload and the new record in memory at once (about twice the payload: a 25 MiB job
// needs some 50 MiB), and one large row that cannot be rewritten while memory is short must not
// keep every other job where it is. The parts follow job order: the jobs of payloads up to this
// size between two larger ones together, each larger one alone. The size comes from the record
// header, so a row is never loaded to be told apart.
constexpr std::int64_t kTogetherBytes = 1 << 20;

// Statement text with anonymous "?" placeholders and the values they bind, in order.
struct Sql {
  std::string text;
  std::vector<Value> params;

  Sql& add(std::string_view s) {
    text += s;
    return *this;
  }
  Sql& bind(Value v) {
    text += '?';
    params.push_back(std::move(v));
    return *this;
  }
  Sql& add(const Sql& other) {
    text += other.text;
    params.insert(params.end(), other.params.begin(), other.params.end());
    return *this;
  }
};

constexpr std::string_view kOrderBy = " ORDER BY \"physical_time\", \"logical_count\", \"node_id\", \"id\"";

// A job's place in job order, ties broken by id: what the parts of a split are bounded by. Taken
// from the stored row, so it compares as the row sorts whatever the stored values' kinds.
Sql place_of(const Value& id) {
  Sql s;
  s.add("(SELECT \"physical_time\", \"logical_count\", \"node_id\", \"id\" FROM \"queuekit_jobs\" WHERE \"id\" = ")
      .bind(id)
      .add(")");
  return s;
}

// The parts of a split over the large jobs `large` (in job order), each a condition to add to the
// operation's scope: the small jobs before the first large one, the large one, the small ones up
// to the next, and so on. Small parts are even, large ones odd.
std::vector<Sql> split_parts(const std::vector<Value>& large) {
  constexpr std::string_view kPlace = " AND (\"physical_time\", \"logical_count\", \"node_id\", \"id\") ";
  std::vector<Sql> parts;
  parts.reserve(2 * large.size() + 1);
  for (std::size_t i = 0; i <= large.size(); ++i) {
    Sql small;
    small.add(" AND coalesce(octet_length(\"payload\"), 0) <= ").bind(Value::Int(kTogetherBytes));
    if (i > 0) small.add(kPlace).add("> ").add(place_of(large[i - 1]));
    if (i < large.size()) small.add(kPlace).add("< ").add(place_of(large[i]));
    parts.push_back(std::move(small));
    if (i < large.size()) {
      Sql one;
      one.add(" AND \"id\" = ").bind(large[i]);
      parts.push_back(std::move(one));
    }
  }
  return parts;
}

// The ids of the jobs in `scope` whose payload is over kTogetherBytes, in job order.
dovizidiriz_odi::Result<std::vector<Value>> large_jobs(dovizidiriz_odi::SqliteStorage& db, const Sql& scope) {
  Sql q;
  q.add("SELECT \"id\" FROM \"queuekit_jobs\" WHERE ")
      .add(scope)
      .add(" AND octet_length(\"payload\") > ")
      .bind(Value::Int(kTogetherBytes))
      .add(kOrderBy);
  std::vector<Value> ids;
  auto r = db.read_each(kJobsTable, q.text, q.params, [&](Row&& row) -> dovizidiriz_odi::Status {
    if (auto id = row.find("id"); id != row.end()) ids.push_back(std::move(id->second));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return ids;
}

// How a transaction failed, and whether memory ran out (SQLite's heap or this program's).
struct Failure {
  QueueError error;
  bool memory = false;
};

QueueError out_of_memory() { return QueueError::BackendUnavailable{"out of memory"}; }

std::optional<Failure> transact(dovizidiriz_odi::StorageBackend& backend,
                                const dovizidiriz_odi::TransactionBody& body) {
  try {
    auto r = backend.with_transaction(body);
    if (r) return std::nullopt;
    return Failure{unavailable(r.error()), r.error().out_of_memory()};
  } catch (const std::bad_alloc&) {
    return Failure{out_of_memory(), true};  // rolled back by with_transaction
  }
}

bool stop_set(const std::atomic<bool>* stop) { return stop && stop->load(); }

// How a split ended: its first failure, and whether a stop ended it.
struct SplitEnd {
  std::optional<QueueError> failure;
  bool stopped = false;
};

// Runs the parts of a split in job order, one transaction each (`part` runs inside it; `undo`
// after a part's transaction failed). A large job whose transaction fails for want of memory
// keeps its status and the next part runs; any other failure ends the split there, so a database
// that another connection holds costs one busy timeout, not one per part, and no job is passed
// over for it. A stop seen between two transactions ends it too.
SplitEnd run_split(dovizidiriz_odi::StorageBackend& backend, const std::vector<Sql>& parts, const std::atomic<bool>* stop,
                   const std::function<dovizidiriz_odi::Status(StorageView& view, const Sql& part, std::size_t k)>& part,
                   const std::function<void()>& undo) {
  SplitEnd end;
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (stop_set(stop)) {
      end.stopped = true;
      return end;
    }
    auto failed = transact(backend, [&](StorageView& view) { return part(view, parts[k], k); });
    if (!failed) continue;
    undo();
    if (!end.failure) end.failure = std::move(failed->error);
    const bool large = k % 2 == 1;
    if (!(large && failed->memory)) break;
  }
  return end;
}

// The three columns a claim writes when it completes a job itself.
Row blocked_completion() {
  Row set;
  set.emplace("status", Value::Text(std::string(job_status_text(JobStatus::Done))));
  set.emplace("signal_status", Value::Text(std::string(signal_name(SignalStatus::Blocked))));
  set.emplace("artifacts", Value::Text("[]"));
  return set;
}

// A job over the payload bound, named on standard error once its claim has committed.
struct Oversized {
  std::string id;
  std::string stream;
  std::uint64_t bytes = 0;
};

std::string shown(const Row& row, const char* column) {
  const std::string* t = text_of(row, column);
  return t ? *t : std::string("?");
}

void report_oversized(const Oversized& o) {
  const std::string line =
      fmt::format("QueueKit: job {} of stream {}: payload of {} bytes is over the limit of {} bytes; completed "
                  "\"blocked\" unread\n",
                  dovizidiriz_odi::quote_text(o.id), dovizidiriz_odi::quote_text(o.stream), o.bytes, kMaxPayloadBytes);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// On SQLite, completes "blocked" under the claim's session every new job in the claim's scope
// whose payload is not a BLOB or is over the bound, before the claim takes the rest: SQLite
// answers typeof() and the length of a BLOB from the record header, so this program never
// loads such a payload (SQLite itself rewrites the row once, as every update of it does).
// Appends the oversized ones to `oversized`.
dovizidiriz_odi::Status block_unreadable_payloads(dovizidiriz_odi::SqliteStorage& db, const std::string& session,
                                                  std::optional<std::string_view> stream,
                                                  std::vector<Oversized>& oversized) {
  // The claim's scope as the claim's own update finds it, through the stream or status index.
  std::vector<Value> params{Value::Text(std::string(job_status_text(JobStatus::New))),
                            Value::Int(static_cast<std::int64_t>(kMaxPayloadBytes))};
  std::string scope = "\"status\" = ?1";
  if (stream) {
    scope = "\"stream_id\" = ?3 AND " + scope;
    params.push_back(Value::Text(std::string(*stream)));
  }
  auto read = db.read_each(
      kJobsTable,
      "SELECT \"id\", \"stream_id\", length(\"payload\") AS \"payload_bytes\" FROM \"queuekit_jobs\" WHERE " + scope +
          " AND typeof(\"payload\") = 'blob' AND length(\"payload\") > ?2",
      params, [&](Row&& row) -> dovizidiriz_odi::Status {
        const auto bytes = int_of(row, "payload_bytes");
        oversized.push_back(Oversized{shown(row, "id"), shown(row, "stream_id"),
                                      static_cast<std::uint64_t>(bytes ? *bytes : 0)});
        return {};
      });
  if (!read) return read;
  Row set = blocked_completion();
  if (!stream) params.push_back(Value::Null());  // ?3, unused
  for (const char* column : {"status", "signal_status", "artifacts"}) params.push_back(std::move(set.at(column)));
  params.push_back(Value::Text(session));
  auto changed = db.execute(
      kJobsTable,
      "UPDATE \"queuekit_jobs\" SET \"status\" = ?4, \"signal_status\" = ?5, \"artifacts\" = ?6, "
      "\"session_id\" = ?7 WHERE " + scope + " AND (typeof(\"payload\") <> 'blob' OR length(\"payload\") > ?2)",
      params);
  if (!changed) return std::unexpected(std::move(changed.error()));
  return {};
}

// The payload's size: the stored length when the claim left the payload unread, else its bytes.
std::uint64_t payload_size(const Row& row, const QueuedJob& job) {
  if (auto n = int_of(row, "payload_bytes")) return static_cast<std::uint64_t>(std::max<std::int64_t>(0, *n));
  return job.payload.size();
}

// The rows a claim took in the part `part` of its scope (all of it when empty), in job order. On
// SQLite the payload's length comes from the record header, and without payloads the payload
// column reads as an empty BLOB; other backends read the rows whole (they are in memory already)
// and the caller drops the payloads.
dovizidiriz_odi::Result<std::vector<Row>> read_claimed(dovizidiriz_odi::RowStore& store,
                                                       dovizidiriz_odi::SqliteStorage* sqlite,
                                                       const std::string& session, const Predicate& held,
                                                       bool read_payloads, const Sql& part) {
  if (sqlite == nullptr) {
    QueryOptions q = QueryOptions::where(held);
    q.order = detail::job_order_terms();
    return store.query_projected(kJobsTable, job_columns(), q);
  }
  Sql q;
  q.add("SELECT \"id\", \"stream_id\", \"physical_time\", \"logical_count\", \"node_id\", \"priority\", "
        "\"extensions\", length(\"payload\") AS \"payload_bytes\"")
      .add(read_payloads ? ", \"payload\"" : "")
      .add(" FROM \"queuekit_jobs\" WHERE \"status\" = ")
      .bind(Value::Text(std::string(job_status_text(JobStatus::Cur))))
      .add(" AND \"session_id\" = ")
      .bind(Value::Text(session))
      .add(part)
      .add(kOrderBy);
  std::vector<Row> rows;
  auto r = sqlite->read_each(kJobsTable, q.text, q.params, [&](Row&& row) -> dovizidiriz_odi::Status {
    if (!read_payloads) row.emplace("payload", Value::Blob({}));
    rows.push_back(std::move(row));
    return {};
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return rows;
}

}  // namespace

QueueResult<std::vector<ClaimedJob>> QueueBackend::claim_where(std::optional<std::string_view> stream,
                                                                 bool read_payloads) {
  const std::string session = uuid::Uuid::new_v4().to_string();
  const Predicate held = Predicate::all(
      {text_is("status", job_status_text(JobStatus::Cur)), text_is("session_id", session)});
  dovizidiriz_odi::SqliteStorage* sqlite = detail::sqlite_backend(*backend_);
  const auto stop = stop_.load();

  std::vector<ClaimedJob> claimed;
  std::vector<Oversized> oversized;
  // The rows just taken, handed over; a row taken but not handed over is completed here, in the
  // claim's own transaction: left "cur" it would wait for ever, and a later completion of the
  // session would report it done although nothing read it.
  const auto hand_over = [&](dovizidiriz_odi::RowStore& store, const Sql& part) -> dovizidiriz_odi::Status {
    auto rows = read_claimed(store, sqlite, session, held, read_payloads, part);
    if (!rows) return std::unexpected(std::move(rows.error()));
    claimed.reserve(claimed.size() + rows->size());
    std::vector<Value> refused;
    for (auto& row : *rows) {
      auto j = QueuedJob::from_row(row);
      const std::uint64_t bytes = j ? payload_size(row, *j) : 0;
      if (j && bytes <= kMaxPayloadBytes) {
        ClaimedJob c{std::move(*j), session, bytes, !read_payloads};
        if (c.payload_unread) Bytes().swap(c.job.payload);
        claimed.push_back(std::move(c));
        continue;
      }
      if (j) oversized.push_back(Oversized{j->id, j->stream_id, bytes});
      // The stored id whatever its kind, so that even a row whose id is not text is found.
      auto id = row.find("id");
      if (id != row.end()) refused.push_back(id->second);
    }
    for (auto& id : refused) {
      auto done = store.update(kJobsTable, blocked_completion(),
                               Predicate::all({held, Predicate::eq(detail::col("id"), std::move(id))}));
      if (!done) return std::unexpected(std::move(done.error()));
    }
    return {};
  };
  Sql scope;
  scope.add("\"status\" = ").bind(Value::Text(std::string(job_status_text(JobStatus::New))));
  if (stream) scope.add(" AND \"stream_id\" = ").bind(Value::Text(std::string(*stream)));
  // Takes the new jobs of the scope within `part` (all of them when empty) and hands them over;
  // the first transaction of a claim also completes the rows it cannot hand over unread.
  const auto take = [&](StorageView& view, const Sql& part, bool first) -> dovizidiriz_odi::Status {
    auto store = view.row_store();
    if (!sqlite) {
      std::vector<Predicate> members{text_is("status", job_status_text(JobStatus::New))};
      if (stream) members.push_back(text_is("stream_id", *stream));
      Row set;
      set.emplace("status", Value::Text(std::string(job_status_text(JobStatus::Cur))));
      set.emplace("session_id", Value::Text(session));
      auto changed = store->update(kJobsTable, std::move(set), Predicate::all(std::move(members)));
      if (!changed) return std::unexpected(std::move(changed.error()));
      if (*changed == 0) return {};
      return hand_over(*store, part);
    }
    if (first) {
      if (auto b = block_unreadable_payloads(*sqlite, session, stream, oversized); !b) return b;
    }
    Sql update;
    update.add("UPDATE \"queuekit_jobs\" SET \"status\" = ")
        .bind(Value::Text(std::string(job_status_text(JobStatus::Cur))))
        .add(", \"session_id\" = ")
        .bind(Value::Text(session))
        .add(" WHERE ")
        .add(scope)
        .add(part);
    auto changed = sqlite->execute(kJobsTable, update.text, update.params);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed == 0) return {};
    return hand_over(*store, part);
  };

  // One transaction for the whole claim, so that no reader ever sees it half made and the jobs go
  // out in job order.
  auto failed = transact(*backend_, [&](StorageView& view) -> dovizidiriz_odi::Status {
    claimed.clear();
    oversized.clear();
    return take(view, Sql{}, true);
  });
  if (failed) {
    claimed.clear();
    oversized.clear();
    // Only memory running out on SQLite goes on in parts; anything else fails the claim whole.
    if (!failed->memory || !sqlite) return std::unexpected(std::move(failed->error));
    if (stop_set(stop.get())) return std::unexpected(detail::stop_error());
    auto large = large_jobs(*sqlite, scope);
    if (!large) return std::unexpected(unavailable(large.error()));
    std::size_t before = 0;
    std::size_t oversized_before = 0;
    const SplitEnd end = run_split(
        *backend_, split_parts(*large), stop.get(),
        [&](StorageView& view, const Sql& part, std::size_t k) -> dovizidiriz_odi::Status {
          before = claimed.size();
          oversized_before = oversized.size();
          return take(view, part, k == 0);
        },
        [&] {
          claimed.resize(before);
          oversized.resize(oversized_before);
        });
    // The jobs taken before a stop stay in flight under this session, for the stream's reclaim.
    if (end.stopped) {
      for (const auto& o : oversized) report_oversized(o);
      return std::unexpected(detail::stop_error());
    }
    // Nothing taken: a failure, so that the caller backs off instead of finding the jobs pending
    // again at once.
    if (claimed.empty() && end.failure) return std::unexpected(std::move(*end.failure));
  }
  for (const auto& o : oversized) report_oversized(o);
  // The read-back comes ordered already; the sort is for backends whose order differs.
  const auto less = [](const ClaimedJob& a, const ClaimedJob& b) { return job_order_less(a.job, b.job); };
  if (!std::is_sorted(claimed.begin(), claimed.end(), less)) std::stable_sort(claimed.begin(), claimed.end(), less);
  return claimed;
}

QueueResult<std::vector<ClaimedJob>> QueueBackend::claim() { return claim_where(std::nullopt, true); }

QueueResult<std::vector<ClaimedJob>> QueueBackend::claim_stream(std::string_view stream) {
  return claim_where(stream, true);
}

QueueResult<std::vector<ClaimedJob>> QueueBackend::claim_stream_unread(std::string_view stream) {
  return claim_where(stream, false);
}

namespace {

// A claimed job whose row a producer changed after the claim so that it can no longer be handed
// over; named on standard error once its blocked completion has committed.
struct ChangedRow {
  std::string id;
  std::string stream;
  std::string why;
};

void report_changed(const ChangedRow& c) {
  const std::string line = fmt::format("QueueKit: job {} of stream {}: {} when its payload was read; completed "
                                       "\"blocked\" unread\n",
                                       dovizidiriz_odi::quote_text(c.id), dovizidiriz_odi::quote_text(c.stream), c.why);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

// The name SQL's typeof() gives a stored value of this kind.
std::string storage_class(const Value& v) {
  if (v.is_null()) return "null";
  if (v.as_blob()) return "blob";
  if (v.as_text()) return "text";
  if (v.as_float()) return "real";
  return "integer";
}

// What a held row gives: its payload, or why it is refused. `row` holds the job's columns with
// "payload_type" and "payload_bytes" from SQL and "payload" only when it passed both tests.
std::variant<Bytes, std::string> judge_read_row(Row& row) {
  const std::string* type = text_of(row, "payload_type");
  const auto bytes = int_of(row, "payload_bytes");
  auto payload = row.find("payload");
  // The payload stands in as an empty BLOB while the other columns are decoded.
  Bytes held_back;
  if (payload != row.end() && payload->second.as_blob()) held_back = std::move(*payload->second.as_blob());
  row.insert_or_assign("payload", Value::Blob({}));
  if (!QueuedJob::from_row(row)) return std::string("the row no longer decodes as a job");
  if (!type || *type != "blob") {
    return fmt::format("the payload is no longer a BLOB (stored as {})", type ? *type : std::string("?"));
  }
  const std::uint64_t size = bytes ? static_cast<std::uint64_t>(std::max<std::int64_t>(0, *bytes)) : 0;
  if (size > kMaxPayloadBytes) {
    return fmt::format("the payload grew to {} bytes, over the limit of {} bytes", size, kMaxPayloadBytes);
  }
  return held_back;
}

}  // namespace

QueueResult<std::vector<std::optional<Bytes>>> QueueBackend::read_payloads(std::string_view session,
                                                                           std::span<const std::string> ids) {
  std::vector<std::optional<Bytes>> out;
  out.reserve(ids.size());
  std::vector<ChangedRow> changed;
  dovizidiriz_odi::SqliteStorage* sqlite = detail::sqlite_backend(*backend_);
  auto store = backend_->row_store();
  const auto stop = stop_.load();
  for (const auto& id : ids) {
    // One read per job: a stop ends the reads between two of them; the refusals found so far
    // stay "cur" for the stream's reclaim.
    if (&id != ids.data() && stop_set(stop.get())) return std::unexpected(detail::stop_error());
    const Value cur = Value::Text(std::string(job_status_text(JobStatus::Cur)));
    std::optional<Row> found;
    if (sqlite) {
      // The bound and the storage class are tested again here, from the record header, before
      // the bytes are loaded: the row may have changed since the claim measured it. The CASE
      // loads the payload only when both tests pass, in the same statement.
      auto r = sqlite->read_each(
          kJobsTable,
          "SELECT \"id\", \"stream_id\", \"physical_time\", \"logical_count\", \"node_id\", \"priority\", "
          "\"extensions\", typeof(\"payload\") AS \"payload_type\", length(\"payload\") AS \"payload_bytes\", "
          "CASE WHEN typeof(\"payload\") = 'blob' AND length(\"payload\") <= ?4 THEN \"payload\" END AS \"payload\" "
          "FROM \"queuekit_jobs\" WHERE \"id\" = ?1 AND \"session_id\" = ?2 AND \"status\" = ?3",
          {Value::Text(id), Value::Text(std::string(session)), cur,
           Value::Int(static_cast<std::int64_t>(kMaxPayloadBytes))},
          [&](Row&& row) -> dovizidiriz_odi::Status {
            found = std::move(row);
            return {};
          });
      if (!r) return std::unexpected(unavailable(r.error()));
    } else {
      // Other backends hold their rows in memory already: the row is read whole and measured.
      const Predicate mine =
          Predicate::all({text_is("id", id), text_is("session_id", session), Predicate::eq(detail::col("status"), cur)});
      auto rows = store->query_projected(kJobsTable, job_columns(), QueryOptions::where(mine));
      if (!rows) return std::unexpected(unavailable(rows.error()));
      if (!rows->empty()) {
        found = std::move(rows->front());
        auto payload = found->find("payload");
        const Bytes* blob = payload == found->end() ? nullptr : payload->second.as_blob();
        found->insert_or_assign("payload_type", Value::Text(storage_class(payload == found->end()
                                                                              ? Value::Null()
                                                                              : payload->second)));
        found->insert_or_assign("payload_bytes", Value::Int(blob ? static_cast<std::int64_t>(blob->size()) : 0));
        if (blob && blob->size() > kMaxPayloadBytes) found->erase("payload");
      }
    }
    if (!found) {
      out.push_back(std::nullopt);  // no longer held by this session
      continue;
    }
    const std::string stream = shown(*found, "stream_id");
    auto judged = judge_read_row(*found);
    if (auto* payload = std::get_if<Bytes>(&judged)) {
      out.push_back(std::move(*payload));
      continue;
    }
    // Not handed over, and not left "cur" either: completed "blocked" below, as the claim
    // completes a row it cannot hand over.
    changed.push_back(ChangedRow{id, stream, std::get<std::string>(judged)});
    out.push_back(std::nullopt);
  }
  if (!changed.empty()) {
    auto r = backend_->with_transaction([&](StorageView& view) -> dovizidiriz_odi::Status {
      auto tx = view.row_store();
      for (const auto& c : changed) {
        auto n = tx->update(kJobsTable, blocked_completion(),
                            Predicate::all({text_is("id", c.id), text_is("session_id", session),
                                            text_is("status", job_status_text(JobStatus::Cur))}));
        if (!n) return std::unexpected(std::move(n.error()));
      }
      return {};
    });
    if (!r) return std::unexpected(unavailable(r.error()));
    for (const auto& c : changed) report_changed(c);
  }
  return out;
}

QueueResult<std::uint64_t> QueueBackend::complete_many_in_session(std::string_view session,
                                                                  std::span<const std::string> ids,
                                                                  SignalStatus signal) {
  if (!is_terminal(signal)) return std::unexpected(refused_running());
  if (ids.empty()) return 0;
  std::uint64_t changed = 0;
  auto r = backend_->with_transaction([&](StorageView& view) -> dovizidiriz_odi::Status {
    changed = 0;
    auto store = view.row_store();
    for (const auto& id : ids) {
      Row set;
      set.emplace("status", Value::Text(std::string(job_status_text(JobStatus::Done))));
      set.emplace("signal_status", Value::Text(std::string(signal_name(signal))));
      set.emplace("artifacts", Value::Text("[]"));
      auto n = store->update(kJobsTable, std::move(set),
                             Predicate::all({text_is("id", id), text_is("session_id", session),
                                             text_is("status", job_status_text(JobStatus::Cur))}));
      if (!n) return std::unexpected(std::move(n.error()));
      changed += *n;
    }
    return {};
  });
  if (!r) return std::unexpected(unavailable(r.error()));
  return changed;
}

QueueResult<std::uint64_t> QueueBackend::complete_where(Predicate where, SignalStatus signal,
                                                        const std::string& artifacts) {
  std::uint64_t changed = 0;
  auto r = backend_->with_transaction([&](StorageView& view) -> dovizidiriz_odi::Status {
    Row set;
    set.emplace("status", Value::Text(std::string(job_status_text(JobStatus::Done))));
    set.emplace("signal_status", Value::Text(std::string(signal_name(signal))));
    set.emplace("artifacts", Value::Text(artifacts));
    auto n = view.row_store()->update(kJobsTable, std::move(set), where);
    if (!n) return std::unexpected(std::move(n.error()));
    changed = *n;
    return {};
  });
  if (!r) return std::unexpected(unavailable(r.error()));
  return changed;
}

QueueStatus QueueBackend::complete(std::string_view id, SignalStatus signal,
                                   std::vector<canon_json::Value> artifacts) {
  if (!is_terminal(signal)) return std::unexpected(refused_running());
  auto text = encode_artifacts(artifacts);
  if (!text) return std::unexpected(std::move(text.error()));
  auto n = complete_where(
      Predicate::all({text_is("id", id), text_is("status", job_status_text(JobStatus::Cur))}), signal, *text);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n == 0) return std::unexpected(QueueError::JobNotFound{std::string(id)});
  return {};
}

QueueResult<std::uint64_t> QueueBackend::complete_session(std::string_view session, SignalStatus signal) {
  if (!is_terminal(signal)) return std::unexpected(refused_running());
  return complete_where(
      Predicate::all({text_is("session_id", session), text_is("status", job_status_text(JobStatus::Cur))}), signal,
      "[]");
}

QueueStatus QueueBackend::complete_in_session(std::string_view id, std::string_view session, SignalStatus signal) {
  if (!is_terminal(signal)) return std::unexpected(refused_running());
  auto n = complete_where(Predicate::all({text_is("id", id), text_is("session_id", session),
                                          text_is("status", job_status_text(JobStatus::Cur))}),
                          signal, "[]");
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n == 0) return std::unexpected(QueueError::JobNotFound{std::string(id)});
  return {};
}

namespace {

// "cur" back to "new" with the session cleared, for the "cur" jobs whose `column` holds `value`,
// in one transaction. When memory runs out for it on SQLite, in parts (see kTogetherBytes): a
// large row that cannot be rewritten stays "cur" while the others go back, and the first failure
// is returned.
QueueResult<std::uint64_t> give_back(dovizidiriz_odi::StorageBackend& backend, std::string_view column,
                                     std::string_view value, const std::atomic<bool>* stop) {
  const Value cur = Value::Text(std::string(job_status_text(JobStatus::Cur)));
  dovizidiriz_odi::SqliteStorage* sqlite = detail::sqlite_backend(backend);
  Sql scope;
  scope.add("\"status\" = ").bind(cur).add(fmt::format(" AND \"{}\" = ", column)).bind(Value::Text(std::string(value)));
  std::uint64_t changed = 0;
  const auto give = [&](StorageView& view, const Sql& part) -> dovizidiriz_odi::Status {
    if (!sqlite) {
      // Other backends change a row in place, without a copy of its payload.
      Row set;
      set.emplace("status", Value::Text(std::string(job_status_text(JobStatus::New))));
      set.emplace("session_id", Value::Null());
      auto n = view.row_store()->update(
          kJobsTable, std::move(set), Predicate::all({Predicate::eq(detail::col("status"), cur), text_is(column, value)}));
      if (!n) return std::unexpected(std::move(n.error()));
      changed += *n;
      return {};
    }
    Sql update;
    update.add("UPDATE \"queuekit_jobs\" SET \"status\" = ")
        .bind(Value::Text(std::string(job_status_text(JobStatus::New))))
        .add(", \"session_id\" = NULL WHERE ")
        .add(scope)
        .add(part);
    auto n = sqlite->execute(kJobsTable, update.text, update.params);
    if (!n) return std::unexpected(std::move(n.error()));
    changed += *n;
    return {};
  };
  auto failed = transact(backend, [&](StorageView& view) {
    changed = 0;
    return give(view, Sql{});
  });
  if (!failed) return changed;
  changed = 0;
  if (!failed->memory || !sqlite) return std::unexpected(std::move(failed->error));
  if (stop_set(stop)) return std::unexpected(detail::stop_error());
  auto large = large_jobs(*sqlite, scope);
  if (!large) return std::unexpected(unavailable(large.error()));
  std::uint64_t before = 0;
  const SplitEnd end = run_split(
      backend, split_parts(*large), stop,
      [&](StorageView& view, const Sql& part, std::size_t) {
        before = changed;
        return give(view, part);
      },
      [&] { changed = before; });
  if (end.stopped) return std::unexpected(detail::stop_error());
  if (end.failure) return std::unexpected(std::move(*end.failure));
  return changed;
}

}  // namespace

QueueResult<std::uint64_t> QueueBackend::release_session(std::string_view session) {
  return give_back(*backend_, "session_id", session, stop_.load().get());
}

QueueResult<std::uint64_t> QueueBackend::reclaim_in_flight_for_stream(std::string_view stream) {
  return give_back(*backend_, "stream_id", stream, stop_.load().get());
}

QueueResult<std::vector<QueuedJob>> QueueBackend::jobs_with_status(std::string_view status,
                                                                   std::optional<std::string_view> stream) {
  std::vector<Predicate> members{text_is("status", status)};
  if (stream) members.push_back(text_is("stream_id", *stream));
  QueryOptions q = QueryOptions::where(Predicate::all(std::move(members)));
  q.order = detail::job_order_terms();
  auto rows = backend_->row_store()->query_projected(kJobsTable, job_columns(), q);
  if (!rows) return std::unexpected(unavailable(rows.error()));
  return decode_rows(*rows);
}

QueueResult<std::vector<QueuedJob>> QueueBackend::in_flight() {
  return jobs_with_status(job_status_text(JobStatus::Cur), std::nullopt);
}

QueueResult<std::vector<QueuedJob>> QueueBackend::completed_for_stream(std::string_view stream) {
  return jobs_with_status(job_status_text(JobStatus::Done), stream);
}

namespace {

// Every "new" row of the scope is counted, whether or not it decodes.
QueueResult<std::uint64_t> count_new(dovizidiriz_odi::StorageBackend& backend, std::optional<std::string_view> stream) {
  std::vector<Predicate> members{text_is("status", job_status_text(JobStatus::New))};
  if (stream) members.push_back(text_is("stream_id", *stream));
  auto n = backend.row_store()->count(kJobsTable, Predicate::all(std::move(members)));
  if (!n) return std::unexpected(unavailable(n.error()));
  return *n;
}

}  // namespace

QueueResult<std::uint64_t> QueueBackend::pending_count() { return count_new(*backend_, std::nullopt); }

QueueResult<std::uint64_t> QueueBackend::pending_count_for_stream(std::string_view stream) {
  return count_new(*backend_, stream);
}

QueueResult<std::uint64_t> JobQueue::complete_many(std::span<const std::pair<std::string, SignalStatus>> items) {
  const auto* backend = queue_cast<QueueBackend>(*this);
  for (const auto& [id, signal] : items) {
    // One transaction per item: a stop ends them between two, like a failure of the next item.
    if (&id != &items.front().first && backend && backend->stopping()) return std::unexpected(detail::stop_error());
    if (auto r = complete(id, signal, {}); !r) return std::unexpected(std::move(r.error()));
  }
  return items.size();
}

void QueueBackend::set_stop(std::shared_ptr<const std::atomic<bool>> stop) {
  // A single statement facing another connection's lock ends its wait once the flag is set too.
  if (auto* sqlite = detail::sqlite_backend(*backend_)) sqlite->end_busy_waits_when(stop);
  stop_.store(std::move(stop));
}

bool QueueBackend::stopping() const noexcept { return stop_set(stop_.load().get()); }

}  // namespace queue_kit
