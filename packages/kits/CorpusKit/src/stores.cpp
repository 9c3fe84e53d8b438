/*
 * Stores text chunks, one Merkle root per source, blobs kept per model id and version, and removed
 * source ids as rows of a storage backend. A chunk insert goes through insert_chunk_rows, which
 * fills a TouchedSources map with the ids and hashes really added, and then update_merkle_roots,
 * which merges them into an in-memory cache of hash lists and writes the new roots. That cache,
 * merkle_pairs_, and its size counter kept_pairs_ are shared between threads under merkle_mu_,
 * which is released before storage is called. Removal drops the cached lists first and rebuilds
 * the roots from storage. Rows whose columns cannot be read are treated as absent, while storage
 * failures are returned as errors.
 */
#include "stores.hpp"

#include <algorithm>
#include <iterator>

#include <CanonJson/json.hpp>

#include "CorpusKit/schema.hpp"
#include "timestamps.hpp"
#include "DovizidirizOdi/predicate.hpp"
#include "RaravuvudirLib/global.hpp"
#include "RurerivezOvidov/sha256.hpp"
#include "platform/clock.hpp"

namespace corpus_kit {

using dovizidiriz_odi::ColumnDef;
using dovizidiriz_odi::ColumnRef;
using dovizidiriz_odi::ColumnType;
using dovizidiriz_odi::IndexDef;
using dovizidiriz_odi::KitSchema;
using dovizidiriz_odi::OrderTerm;
using dovizidiriz_odi::Predicate;
using dovizidiriz_odi::QueryOptions;
using dovizidiriz_odi::Row;
using dovizidiriz_odi::StorageError;
using dovizidiriz_odi::TableDef;
using dovizidiriz_odi::Value;

namespace {

constexpr std::string_view kCounts = "corpus_provider_counts";
constexpr std::string_view kBasis = "corpus_provider_basis";
constexpr std::string_view kRemoved = "removed_sources";
constexpr std::string_view kChunks = "chunks";
constexpr std::string_view kMetadata = "corpus_metadata";

// Carries the transient and out-of-memory flags over with the message, so callers above the
// storage layer can still tell these cases apart. Being a std::unexpected, the result can be
// returned from a function with either a Status or a Result type.
std::unexpected<CorpusError> store_failure(const StorageError& e) {
  return store_error(e.message(), e.transient(), e.out_of_memory());
}

TableDef table(std::string name, std::vector<ColumnDef> columns, std::vector<std::string> key) {
  TableDef t;
  t.name = std::move(name);
  t.columns = std::move(columns);
  t.primary_key = std::move(key);
  return t;
}

// Both parts must match, since one model id may have a row for each version. The pair is the
// primary key of the counts and basis tables, so at most one row fits.
Predicate model_key(std::string_view table_name, const std::string& id, const std::string& version) {
  return Predicate::and_({Predicate::eq(ColumnRef(table_name, "model_id"), Value::Text(id)),
                          Predicate::eq(ColumnRef(table_name, "model_version"), Value::Text(version))});
}

// The pointer leads into the row itself, so it is valid only while that row lives and the column
// stays in it. Null means the column is absent; a column of another type is found here and fails
// later in the as_ call.
const Value* column(const Row& row, const char* name) {
  auto it = row.find(name);
  return it == row.end() ? nullptr : &it->second;
}

// An absent column is passed on as nullopt, so a missing and an unreadable time both reach the
// load methods as an empty result, and they then report no record.
std::optional<std::int64_t> row_time(const Row& row, const char* name) {
  const Value* v = column(row, name);
  return stored_timestamp_seconds(v ? std::optional<Value>(*v) : std::nullopt);
}

// A model's row with its blob column written in pieces, so neither this kit nor the storage
// kit builds another whole copy of a blob that may run to hundreds of megabytes.
Status upsert_model_row_streamed(const StorageBackendPtr& backend, std::string_view table_name, Row row,
                                 std::string blob_column, const BlobPieces& pieces) {
  dovizidiriz_odi::StreamedBlob blob;
  blob.column = std::move(blob_column);
  blob.size = pieces.size;
  // Runs inside upsert_streamed and holds pieces by reference, which is valid because the caller's
  // object outlives that call. The writer's last status is kept in result: a failed write returns
  // false to the producer to stop it, and the error is then handed back to the storage kit. With
  // no pieces at all, result keeps its initial success value.
  blob.fill = [&pieces](dovizidiriz_odi::BlobPieceWriter& w) -> dovizidiriz_odi::Status {
    dovizidiriz_odi::Status result;
    pieces.write([&](std::span<const std::uint8_t> piece) {
      result = w.write(piece);
      return result.has_value();
    });
    return result;
  };
  // The two key columns named here have to agree with the primary key in the table's schema and
  // with model_key, or a saved row would not be the one that load finds.
  auto r = backend->row_store()->upsert_streamed(table_name, std::move(row), {"model_id", "model_version"}, blob);
  if (!r) return store_failure(r.error());
  return {};
}

// A view of bytes the caller holds, in pieces of BlobPieces::kPieceBytes.
BlobPieces pieces_of(std::span<const std::uint8_t> bytes) {
  BlobPieces out;
  out.size = bytes.size();
  // Captures the span, not the bytes, so the caller's buffer must stay alive and unchanged until
  // the write is over. With a piece size of 4, 10 bytes go out as 4, 4 and 2; an empty span never
  // calls the sink. The sink returning false ends the loop early.
  out.write = [bytes](const BlobPieceSink& sink) {
    for (std::size_t at = 0; at < bytes.size(); at += BlobPieces::kPieceBytes) {
      if (!sink(bytes.subspan(at, std::min(BlobPieces::kPieceBytes, bytes.size() - at)))) return;
    }
  };
  return out;
}

// A model's row without its blob column, then the blob read in pieces into one buffer: the row
// (or the blob) missing reads as none.
Result<std::optional<std::pair<Row, Blob>>> load_model_row(const StorageBackendPtr& backend,
                                                            std::string_view table_name,
                                                            std::vector<std::string> fields, const char* blob_column,
                                                            const std::string& id, const std::string& version) {
  auto store = backend->row_store();
  // The projection leaves the blob column out, so the small columns arrive without the large one.
  // The blob follows in a second read under the same key, and if it is gone by then the whole
  // record counts as missing.
  QueryOptions q = QueryOptions::where(model_key(table_name, id, version));
  q.limit = 1;
  auto rows = store->query_projected(table_name, fields, q);
  if (!rows) return store_failure(rows.error());
  if (rows->empty()) return std::optional<std::pair<Row, Blob>>{};
  auto blob = store->read_blob(table_name, model_key(table_name, id, version), blob_column);
  if (!blob) return store_failure(blob.error());
  if (!*blob) return std::optional<std::pair<Row, Blob>>{};
  return std::optional<std::pair<Row, Blob>>{std::pair<Row, Blob>{std::move(rows->front()), std::move(**blob)}};
}

// The always-true predicate removes the rows but leaves the table itself in place.
Status clear_table(const StorageBackendPtr& backend, std::string_view table_name) {
  auto r = backend->row_store()->remove(table_name, Predicate::true_());
  if (!r) return store_failure(r.error());
  return {};
}

// Equal maps give identical bytes, because the key order is fixed and no spaces are written: {b:2,
// a:1} held as strings becomes {"a":"1","b":"2"}, and an empty map becomes {}. Escaping of keys
// and values is left to write_json_string.
std::string metadata_json(const std::map<std::string, std::string>& metadata) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : metadata) {  // std::map: keys already in ascending byte order
    if (!first) out.push_back(',');
    first = false;
    canon_json::write_json_string(k, out);
    out.push_back(':');
    canon_json::write_json_string(v, out);
  }
  out.push_back('}');
  return out;
}

// Accepts the text stored either as JSON or as a blob. Entries are collected in parsed and
// returned only if the whole text was read with nothing left over, so a non-string value or
// trailing data gives an empty map rather than a partial one. Callers therefore cannot tell bad
// metadata from none.
std::map<std::string, std::string> metadata_from(const Value* v) {
  std::map<std::string, std::string> out;
  if (v == nullptr) return out;
  const dovizidiriz_odi::Bytes* bytes = v->as_json();
  if (bytes == nullptr) bytes = v->as_blob();
  if (bytes == nullptr) return out;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  canon_json::Reader reader(text);
  std::map<std::string, std::string> parsed;
  auto st = reader.read_map([&](canon_json::Reader& r, std::string key) -> canon_json::Status {
    auto s = r.read_string();
    if (!s) return std::unexpected(s.error());
    parsed[std::move(key)] = std::move(*s);
    return {};
  });
  if (!st || !reader.finish()) return out;
  return parsed;
}

// Takes a native UUID or its text form, so rows from a backend that hands ids back as text are
// still readable.
std::optional<uuid::Uuid> uuid_of(const Value* v) {
  if (v == nullptr) return std::nullopt;
  if (auto u = v->as_uuid()) return u;
  if (const auto* t = v->as_text()) return uuid::Uuid::parse(*t);
  return std::nullopt;
}

// Both times are in seconds, so 2.0 to 2.25 is reported as 250 ms. Both samples carry the end time
// as their timestamp.
void emit_ingest_samples(double start, double end, std::size_t count) {
  if (!raravuvudir_lib::telemetry_enabled()) return;
  raravuvudir_lib::emit_sample({"corpuskit.ingest.latency_ms", {{"kit", "CorpusKit"}}, (end - start) * 1000.0, end});
  raravuvudir_lib::emit_sample(
      {"corpuskit.ingest.chunk_count", {{"kit", "CorpusKit"}}, static_cast<double>(count), end});
}

}  // namespace

// ---- provider counts and bases -------------------------------------------------------------

KitSchema ProviderCounts::schema() {
  // The column names here are repeated as literals in load and save, so a rename has to be made in
  // all three places.
  KitSchema s;
  s.kit_id = "CorpusKitCounts";
  s.version = 1;
  s.tables.push_back(table(std::string(kCounts),
                           {ColumnDef::of("model_id", ColumnType::Text), ColumnDef::of("model_version", ColumnType::Text),
                            ColumnDef::of("counts", ColumnType::Blob), ColumnDef::of("doc_count", ColumnType::Int),
                            ColumnDef::of("vocab_size", ColumnType::Int),
                            ColumnDef::of("updated_at", ColumnType::Timestamp),
                            ColumnDef::of("ext", ColumnType::Json, true)},
                           {"model_id", "model_version"}));
  return s;
}

Result<std::optional<ProviderCountsRecord>> ProviderCounts::load(const std::string& model_id,
                                                                 const std::string& version) const {
  auto loaded = load_model_row(backend_, kCounts, {"model_id", "model_version", "doc_count", "vocab_size", "updated_at"},
                               "counts", model_id, version);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::optional<ProviderCountsRecord>{};
  const Row& r = (*loaded)->first;
  const Value* id = column(r, "model_id");
  const Value* ver = column(r, "model_version");
  const Value* docs = column(r, "doc_count");
  const Value* vocab = column(r, "vocab_size");
  const auto at = row_time(r, "updated_at");
  // A row lacking a column, or holding one of the wrong type, is reported as no record rather than
  // as an error. A caller sees the same result as for a model that was never saved; only a storage
  // failure comes back as an error.
  if (!id || !id->as_text() || !ver || !ver->as_text() || !docs || !docs->as_int() || !vocab || !vocab->as_int() ||
      !at) {
    return std::optional<ProviderCountsRecord>{};
  }
  // Only the blob half of the pair is moved from, so the pointers into the row half are still good
  // while the other fields are copied.
  return std::optional<ProviderCountsRecord>{ProviderCountsRecord{
      *id->as_text(), *ver->as_text(), std::move((*loaded)->second), *docs->as_int(), *vocab->as_int(), *at}};
}

// Wraps rec.counts in a view without copying it; rec outlives the call, which keeps the view
// valid.
Status ProviderCounts::save(const ProviderCountsRecord& rec) const { return save(rec, pieces_of(rec.counts)); }

// The blob comes from the counts argument alone, and rec.counts is not looked at here. A caller
// that can produce the bytes piece by piece may thus leave that field unfilled.
Status ProviderCounts::save(const ProviderCountsRecord& rec, const BlobPieces& counts) const {
  Row row;
  row["model_id"] = Value::Text(rec.model_id);
  row["model_version"] = Value::Text(rec.model_version);
  row["doc_count"] = Value::Int(rec.doc_count);
  row["vocab_size"] = Value::Int(rec.vocab_size);
  row["updated_at"] = Value::Timestamp(rec.updated_at);
  return upsert_model_row_streamed(backend_, kCounts, std::move(row), "counts", counts);
}

Status ProviderCounts::clear() const { return clear_table(backend_, kCounts); }

KitSchema ProviderBasis::schema() {
  KitSchema s;
  s.kit_id = "CorpusKitBasis";
  s.version = 2;
  s.tables.push_back(table(std::string(kBasis),
                           {ColumnDef::of("model_id", ColumnType::Text), ColumnDef::of("model_version", ColumnType::Text),
                            ColumnDef::of("basis", ColumnType::Blob), ColumnDef::of("trained_at", ColumnType::Timestamp),
                            ColumnDef::of("trained_chunk_count", ColumnType::Int),
                            ColumnDef::of("ext", ColumnType::Json, true)},
                           {"model_id", "model_version"}));
  return s;
}

Result<std::optional<ProviderBasisRecord>> ProviderBasis::load(const std::string& model_id,
                                                               const std::string& version) const {
  auto loaded = load_model_row(backend_, kBasis, {"model_id", "model_version", "trained_chunk_count", "trained_at"},
                               "basis", model_id, version);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return std::optional<ProviderBasisRecord>{};
  const Row& r = (*loaded)->first;
  const Value* id = column(r, "model_id");
  const Value* ver = column(r, "model_version");
  const Value* count = column(r, "trained_chunk_count");
  const auto at = row_time(r, "trained_at");
  // Follows the same rule as the counts: one unreadable column makes the whole record count as
  // missing.
  if (!id || !id->as_text() || !ver || !ver->as_text() || !count || !count->as_int() || !at) {
    return std::optional<ProviderBasisRecord>{};
  }
  return std::optional<ProviderBasisRecord>{
      ProviderBasisRecord{*id->as_text(), *ver->as_text(), std::move((*loaded)->second), *at, *count->as_int()}};
}

Status ProviderBasis::save(const ProviderBasisRecord& rec) const {
  Row row;
  row["model_id"] = Value::Text(rec.model_id);
  row["model_version"] = Value::Text(rec.model_version);
  row["trained_at"] = Value::Timestamp(rec.trained_at);
  row["trained_chunk_count"] = Value::Int(rec.trained_chunk_count);
  return upsert_model_row_streamed(backend_, kBasis, std::move(row), "basis", pieces_of(rec.basis));
}

Status ProviderBasis::clear() const { return clear_table(backend_, kBasis); }

// ---- removed sources -----------------------------------------------------------------------

KitSchema RemovedSources::schema() {
  KitSchema s;
  s.kit_id = "CorpusKitRemovedSources";
  s.version = 1;
  s.tables.push_back(table(std::string(kRemoved),
                           {ColumnDef::of("source_id", ColumnType::Text),
                            ColumnDef::of("removed_at", ColumnType::Timestamp)},
                           {"source_id"}));
  return s;
}

Result<std::unordered_set<std::string>> RemovedSources::all_ids() const {
  auto rows = backend_->row_store()->query(kRemoved, QueryOptions::all());
  if (!rows) return store_failure(rows.error());
  std::unordered_set<std::string> out;
  for (const Row& r : *rows) {
    // A row without a readable text id is skipped, so the set can be smaller than the table.
    if (const Value* v = column(r, "source_id"); v && v->as_text()) out.insert(*v->as_text());
  }
  return out;
}

Status RemovedSources::delete_source(const std::string& source_id) const {
  auto r = backend_->row_store()->remove(kRemoved,
                                         Predicate::eq(ColumnRef(kRemoved, "source_id"), Value::Text(source_id)));
  if (!r) return store_failure(r.error());
  return {};
}

Status RemovedSources::clear() const { return clear_table(backend_, kRemoved); }

dovizidiriz_odi::Status delete_trained_rows(dovizidiriz_odi::StorageBackend& backend) {
  auto rows = backend.row_store();
  // Stops at the first failure, leaving the tables later in this list untouched. Chunks and their
  // Merkle roots are not part of the list. The storage kit's own Status is returned here, without
  // conversion to a CorpusError.
  for (const auto table : {kBasis, kCounts, kRemoved}) {
    if (auto r = rows->remove(table, Predicate::true_()); !r) return std::unexpected(r.error());
  }
  return {};
}

// ---- bundle store --------------------------------------------------------------------------

dovizidiriz_odi::ContentHash chunk_content_hash(const uuid::Uuid& id, std::string_view text) {
  return rurerivez_ovidov::canonical_record_digest(
      id, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), {});
}

std::optional<ChunkRow> chunk_from_row(const Row& row) {
  ChunkRow c;
  auto id = uuid_of(column(row, "id"));
  const Value* source = column(row, "source_id");
  const Value* start = column(row, "start_offset");
  const Value* length = column(row, "length");
  const Value* text = column(row, "text");
  const Value* hlc = column(row, "hlc");
  // Every column tested here is required; metadata is not, and reads as an empty map when absent
  // or malformed.
  if (!id || !source || !source->as_text() || !start || !start->as_int() || !length || !length->as_int() || !text ||
      !text->as_text() || !hlc) {
    return std::nullopt;
  }
  // The clock value is accepted in its own type or packed into an integer, and the packed form is
  // unpacked so that callers see one representation.
  if (auto h = hlc->as_hlc()) {
    c.hlc = *h;
  } else if (auto packed = hlc->as_int()) {
    c.hlc = dovizidiriz_odi::unpack_hlc(*packed);
  } else {
    return std::nullopt;
  }
  c.id = *id;
  c.source_id = *source->as_text();
  // Undoes the cast to a signed integer made on insert. Values past the signed range are stored as
  // negative numbers and return unchanged: 2^63 is written as -2^63 and read back as 2^63.
  c.start_offset = static_cast<std::uint64_t>(*start->as_int());
  c.length = static_cast<std::uint64_t>(*length->as_int());
  c.text = *text->as_text();
  c.metadata = metadata_from(column(row, "metadata"));
  return c;
}

// rows_ is taken from the member backend_, because the parameter has already been moved from.
// Members are initialised in the order of their declaration, so backend_ must stay declared ahead
// of rows_.
BundleStore::BundleStore(StorageBackendPtr backend) : backend_(std::move(backend)), rows_(backend_->row_store()) {}

KitSchema BundleStore::schema() {
  KitSchema s;
  s.kit_id = "CorpusKit";
  s.version = 3;
  TableDef chunks = table(std::string(kChunks),
                          {ColumnDef::of("id", ColumnType::Uuid), ColumnDef::of("source_id", ColumnType::Text),
                           ColumnDef::of("start_offset", ColumnType::Int), ColumnDef::of("length", ColumnType::Int),
                           ColumnDef::of("text", ColumnType::Text), ColumnDef::of("hlc", ColumnType::Hlc),
                           ColumnDef::of("metadata", ColumnType::Json), ColumnDef::of("created_at", ColumnType::Timestamp),
                           ColumnDef::of("ext", ColumnType::Json, true),
                           ColumnDef::of("content_hash", ColumnType::Blob, true)},
                          {"id"});
  chunks.reserved_flag = true;
  s.tables.push_back(std::move(chunks));
  s.tables.push_back(table(std::string(kMetadata),
                           {ColumnDef::of("source_id", ColumnType::Text),
                            ColumnDef::of("merkle_root", ColumnType::Blob, true)},
                           {"source_id"}));
  // The first index matches the filter by source in read_source_hashes, the second the ordering in
  // chunks_by_hlc.
  return std::move(s).with_indexes({IndexDef::make("idx_chunks_source", kChunks, {"source_id"}),
                                    IndexDef::make("idx_chunks_hlc", kChunks, {"hlc"})});
}

KitSchema chunks_schema() { return BundleStore::schema(); }

Result<std::vector<ChunkRow>> BundleStore::insert_chunk_rows(const std::vector<ChunkRow>& chunks,
                                                             TouchedSources& touched) const {
  std::vector<ChunkRow> inserted;
  if (chunks.empty()) return inserted;
  const std::int64_t now_ms = platform::unix_now_millis();
  // Milliseconds are cut down to whole seconds, so 5999 becomes 5, and a clock before the epoch is
  // stored as 0.
  const std::int64_t created_at = now_ms < 0 ? 0 : now_ms / 1000;
  // Written in id order, so consecutive inserts land on the same pages of the id's B-tree;
  // of two rows with one id the earlier still wins, and the rows are reported in given order.
  std::vector<std::size_t> order(chunks.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts indexes rather than rows, and must be stable for the earlier of two equal ids to win.
  // For ids 7, 3, 7 the order becomes 1, 0, 2: the row with 3 and the first 7 are inserted, the
  // second 7 is a duplicate, and the result lists 7 then 3.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return chunks[a].id < chunks[b].id; });
  // The sources this step writes and the memory does not hold are read now, before their new
  // rows exist: the Merkle update then merges what it inserted instead of reading it back.
  // Their entries are made first, so a failed step forgets what was read.
  for (const ChunkRow& c : chunks) touched[c.source_id];
  for (const auto& [source, _] : touched) {
    {
      std::lock_guard lock(merkle_mu_);
      if (merkle_pairs_.contains(source)) continue;
    }
    auto read = read_source_hashes(source);  // without the lock: it waits for the storage gate
    if (!read) return std::unexpected(read.error());
    std::lock_guard lock(merkle_mu_);
    // Checked again because another thread may have loaded the source while the lock was free.
    // Without this, emplace would keep the existing list but kept_pairs_ would already have grown
    // by the size of the one just read.
    if (merkle_pairs_.contains(source)) continue;
    // Going over the limit empties the whole cache instead of evicting single sources. With a
    // limit of 100, 90 pairs kept and 20 read, the count drops to 0 and then becomes 20. The new
    // list is kept even if it alone exceeds the limit, and dropped sources are read from storage
    // again when next needed.
    if (kept_pairs_ + read->size() > kMaxKeptPairs) {
      merkle_pairs_.clear();
      kept_pairs_ = 0;
    }
    kept_pairs_ += read->size();
    merkle_pairs_.emplace(source, std::move(*read));
  }
  std::vector<bool> stored(chunks.size(), false);
  for (const std::size_t i : order) {
    const ChunkRow& c = chunks[i];
    auto& added = touched[c.source_id];
    Row row;
    const auto hash = chunk_content_hash(c.id, c.text);
    row["id"] = Value::Uuid(c.id);
    row["source_id"] = Value::Text(c.source_id);
    row["start_offset"] = Value::Int(static_cast<std::int64_t>(c.start_offset));
    row["length"] = Value::Int(static_cast<std::int64_t>(c.length));
    row["text"] = Value::Text(c.text);
    row["hlc"] = Value::Hlc(c.hlc);
    row["metadata"] = Value::Json(metadata_json(c.metadata));
    row["created_at"] = Value::Timestamp(created_at);
    row["content_hash"] = Value::Blob(dovizidiriz_odi::Bytes(hash.begin(), hash.end()));
    auto r = rows_->insert(kChunks, std::move(row));
    // Only rows that storage accepted are marked and added to the source's list. A duplicate id is
    // not an error: the stored row stays as it is, and the given one is left out of both the
    // result and the Merkle update. Any other error ends the step, and the caller must then call
    // forget with touched, as insert_chunks does.
    if (r) {
      stored[i] = true;
      added.push_back({c.id, hash});
    } else if (!r.error().is<StorageError::DuplicateKey>()) {
      return store_failure(r.error());
    }
  }
  // Goes back to the given order, since the inserts ran in id order.
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (stored[i]) inserted.push_back(chunks[i]);
  }
  return inserted;
}

Result<std::vector<rurerivez_ovidov::DigestEntry>> BundleStore::read_source_hashes(const std::string& source) const {
  // Only the two columns the root needs: a source can hold tens of thousands of chunks.
  auto rows = rows_->query_projected(
      kChunks, {"id", "content_hash"},
      QueryOptions::where(Predicate::eq(ColumnRef(kChunks, "source_id"), Value::Text(source))));
  if (!rows) return store_failure(rows.error());
  std::vector<rurerivez_ovidov::DigestEntry> entries;
  entries.reserve(rows->size());
  for (const Row& r : *rows) {
    auto id = uuid_of(column(r, "id"));
    if (!id) continue;
    rurerivez_ovidov::DigestEntry e;
    e.key = *id;
    const Value* h = column(r, "content_hash");
    // A digest is 32 bytes; a stored value of another size is treated like a missing hash and
    // recomputed, which also keeps the copy within e.digest.
    if (h && h->as_blob() && h->as_blob()->size() == 32) {
      std::copy(h->as_blob()->begin(), h->as_blob()->end(), e.digest.begin());
    } else {
      // A row written without a hash (by another program): hash its text, read alone.
      auto full = rows_->query_projected(
          kChunks, {"text"}, QueryOptions::where(Predicate::eq(ColumnRef(kChunks, "id"), *column(r, "id"))));
      if (!full) return store_failure(full.error());
      std::string_view text;
      if (!full->empty()) {
        // The view points into full, which lives to the end of this block and so past the hashing
        // below. If the row has vanished or its text is unreadable, the empty text is hashed.
        if (const Value* t = column(full->front(), "text"); t && t->as_text()) text = *t->as_text();
      }
      e.digest = chunk_content_hash(*id, text);
    }
    entries.push_back(e);
  }
  // merge_pairs relies on this order: std::set_union needs both of its inputs sorted by the same
  // key.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
  return entries;
}

namespace {
// Merges sorted (id, hash) lists; an id in both is kept once. A row can reach the cache twice:
// read with its source by one writer and handed in as added by the writer that inserted it.
std::vector<rurerivez_ovidov::DigestEntry> merge_pairs(const std::vector<rurerivez_ovidov::DigestEntry>& kept,
                                                       std::vector<rurerivez_ovidov::DigestEntry> fresh) {
  auto by_key = [](const auto& a, const auto& b) { return a.key < b.key; };
  std::stable_sort(fresh.begin(), fresh.end(), by_key);
  std::vector<rurerivez_ovidov::DigestEntry> merged;
  merged.reserve(kept.size() + fresh.size());
  // For an id in both lists, set_union takes the entry of the first range, here the fresh one.
  // Kept ids 1, 3 with fresh ids 3, 4 give 1, 3, 4, so the source grows by one pair, not two.
  std::set_union(fresh.begin(), fresh.end(), kept.begin(), kept.end(), std::back_inserter(merged), by_key);
  return merged;
}
}  // namespace

Status BundleStore::update_merkle_roots(const TouchedSources& sources) const {
  for (const auto& [source, added] : sources) {
    dovizidiriz_odi::ContentHash root{};
    std::size_t counted = 0;
    // A source's rows are read without the cache lock held: the read waits for the storage
    // kit's transaction gate, and the thread holding the gate (a row group inside its
    // transaction) may be the next to want this lock.
    std::optional<std::vector<rurerivez_ovidov::DigestEntry>> read;
    // Runs once when the source is cached. Otherwise the first pass finds nothing and reads the
    // rows outside the lock, and the second pass stores that list, or merges the added rows into
    // one that another thread cached meanwhile.
    for (;;) {
      {
        std::lock_guard lock(merkle_mu_);
        auto it = merkle_pairs_.find(source);
        if (it == merkle_pairs_.end() && read) {  // already holds the rows just inserted
          if (kept_pairs_ + read->size() > kMaxKeptPairs) {
            merkle_pairs_.clear();
            kept_pairs_ = 0;
          }
          kept_pairs_ += read->size();
          // The iterator is taken anew from emplace, as clear() above may have invalidated the old
          // one.
          it = merkle_pairs_.emplace(source, std::move(*read)).first;
        } else if (it != merkle_pairs_.end() && !added.empty()) {
          auto merged = merge_pairs(it->second, added);
          // A union is never smaller than the kept list, so this unsigned difference cannot wrap.
          // The size must be taken before the list is replaced in the next step.
          kept_pairs_ += merged.size() - it->second.size();
          it->second = std::move(merged);
        }
        if (it != merkle_pairs_.end()) {
          root = rurerivez_ovidov::set_digest(it->second);
          counted = it->second.size();
          break;
        }
      }
      auto fresh = read_source_hashes(source);
      if (!fresh) return std::unexpected(fresh.error());
      read = std::move(*fresh);
    }
    // Another writer of this source may merge its rows while this upsert waits for the storage
    // gate and upsert its root first: written again until the root covers the pairs kept now.
    for (;;) {
      Row meta;
      meta["source_id"] = Value::Text(source);
      meta["merkle_root"] = Value::Blob(dovizidiriz_odi::Bytes(root.begin(), root.end()));
      auto up = rows_->upsert(kMetadata, std::move(meta), {"source_id"});
      if (!up) return store_failure(up.error());
      std::lock_guard lock(merkle_mu_);
      auto it = merkle_pairs_.find(source);
      // The size serves as the sign of change, since a merge into a kept list only adds ids. If 5
      // pairs were counted and another writer has since merged 2, the size is 7 and the root is
      // computed and written once more. A list dropped in the meantime ends the loop with the root
      // already written. The lock is released at the end of each pass, so the next upsert again
      // runs without it.
      if (it == merkle_pairs_.end() || it->second.size() == counted) break;
      root = rurerivez_ovidov::set_digest(it->second);
      counted = it->second.size();
    }
  }
  return {};
}

// The counter is lowered by each list's size before the erase, which keeps kept_pairs_ equal to
// the total held in the map. Sources that are not cached are passed over, so calling this twice
// does no harm.
void BundleStore::forget(const TouchedSources& sources) const {
  std::lock_guard lock(merkle_mu_);
  for (const auto& [source, _] : sources) {
    if (auto it = merkle_pairs_.find(source); it != merkle_pairs_.end()) {
      kept_pairs_ -= it->second.size();
      merkle_pairs_.erase(it);
    }
  }
}

Status BundleStore::remove_chunk_rows(std::span<const ChunkRow> rows) const {
  TouchedSources sources;
  // Collects each source once, with an empty list of added rows; only the keys are used in this
  // method.
  for (const ChunkRow& r : rows) sources[r.source_id];
  forget(sources);  // the kept pairs may hold the rows going now
  for (const ChunkRow& r : rows) {
    auto gone = rows_->remove(kChunks, Predicate::eq(ColumnRef(kChunks, "id"), Value::Uuid(r.id)));
    if (!gone) return store_failure(gone.error());
  }
  for (const auto& [source, _] : sources) {
    // Read after all the deletions, so the root covers just the rows that remain. The list is not
    // put back into the cache; the next insert for the source loads it again.
    auto left = read_source_hashes(source);
    if (!left) return std::unexpected(left.error());
    const auto where = Predicate::eq(ColumnRef(kMetadata, "source_id"), Value::Text(source));
    // A source with no chunks left loses its metadata row, so merkle_root reports none for it
    // instead of the digest of an empty set.
    if (left->empty()) {
      if (auto r = rows_->remove(kMetadata, where); !r) return store_failure(r.error());
      continue;
    }
    const auto root = rurerivez_ovidov::set_digest(*left);
    Row meta;
    meta["source_id"] = Value::Text(source);
    meta["merkle_root"] = Value::Blob(dovizidiriz_odi::Bytes(root.begin(), root.end()));
    if (auto r = rows_->upsert(kMetadata, std::move(meta), {"source_id"}); !r) return store_failure(r.error());
  }
  return {};
}

Result<std::vector<ChunkRow>> BundleStore::insert_chunks(const std::vector<ChunkRow>& chunks) const {
  if (chunks.empty()) return std::vector<ChunkRow>{};
  const double start = platform::unix_now_seconds();
  TouchedSources touched;
  auto inserted = insert_chunk_rows(chunks, touched);
  if (!inserted) {
    // On a failure here or below, the cached lists of the touched sources may no longer agree with
    // storage. Dropping them makes the next write read the rows again.
    forget(touched);
    return inserted;
  }
  if (auto m = update_merkle_roots(touched); !m) {
    forget(touched);
    return std::unexpected(m.error());
  }
  // Counts the chunks given, duplicates included, and the measured time covers the Merkle update
  // as well as the inserts.
  emit_ingest_samples(start, platform::unix_now_seconds(), chunks.size());
  return inserted;
}

Result<std::optional<dovizidiriz_odi::ContentHash>> BundleStore::merkle_root(const std::string& source_id) const {
  auto rows = rows_->query(kMetadata,
                           QueryOptions::where(Predicate::eq(ColumnRef(kMetadata, "source_id"), Value::Text(source_id))));
  if (!rows) return store_failure(rows.error());
  if (rows->empty()) return std::optional<dovizidiriz_odi::ContentHash>{};
  const Value* v = column(rows->front(), "merkle_root");
  // A root that is absent or not 32 bytes long reads as none, the same as an unknown source, and
  // the size test also protects the fixed-size copy.
  if (!v || !v->as_blob() || v->as_blob()->size() != 32) return std::optional<dovizidiriz_odi::ContentHash>{};
  dovizidiriz_odi::ContentHash h{};
  std::copy(v->as_blob()->begin(), v->as_blob()->end(), h.begin());
  return std::optional<dovizidiriz_odi::ContentHash>{h};
}

Result<std::vector<std::pair<uuid::Uuid, std::string>>> BundleStore::load_chunk_index() const {
  auto rows = rows_->query_projected(kChunks, {"id", "source_id"}, QueryOptions::all());
  if (!rows) return store_failure(rows.error());
  std::vector<std::pair<uuid::Uuid, std::string>> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    auto id = uuid_of(column(r, "id"));
    const Value* s = column(r, "source_id");
    // A row whose id or source cannot be read is left out of the index without an error.
    if (!id || !s || !s->as_text()) continue;
    out.emplace_back(*id, *s->as_text());
  }
  return out;
}

Result<std::vector<ChunkRow>> BundleStore::chunks_by_hlc() const {
  QueryOptions q;
  q.order.push_back(OrderTerm{ColumnRef(kChunks, "hlc"), false});
  auto rows = rows_->query_as_of(kChunks, q, std::nullopt);
  if (!rows) return store_failure(rows.error());
  std::vector<ChunkRow> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    // Rows that chunk_from_row rejects are dropped while the others keep their order, so the
    // result can be shorter than the table.
    if (auto c = chunk_from_row(r)) out.push_back(std::move(*c));
  }
  return out;
}

}  // namespace corpus_kit
