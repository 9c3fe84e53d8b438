/*
 * Translates between the storage kit's rows of named, typed values and this store's records. The
 * readers at the top find a column and settle what a missing or differently typed value becomes,
 * and the link, diary and trace decoders are built on them, so those decoders cannot report an
 * error. Drawers take a separate single-pass decoder that repeats the same value rules and can
 * fail on a bad lineage; the corpus scan skips and logs such rows. Unsigned words pass through
 * signed 64-bit columns by plain casts in both directions. Change records are mapped to audit
 * events and back at the end.
 */
#include "row_codec.hpp"
#include "locus_store.hpp"

#include "ZovivEde/drawer_store.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <unordered_map>

namespace zoviv_ede {

namespace {
// Limits the values in one IN predicate: 10,000 values become three predicates of 4096, 4096 and
// 1808.
constexpr std::size_t kInChunk = 4096;  // far below SQLite's 32,766 bound variables
}

// Returns a pointer into the row, valid while that entry stays in place. Null means the column is
// absent; a column holding a stored null still gives a pointer, so callers must also test the
// value's type.
const Value* column(const Row& row, std::string_view name) {
  auto it = row.find(std::string(name));
  return it == row.end() ? nullptr : &it->second;
}

// Yields the text itself, or the printed form of a UUID value, so an id column reads the same
// whichever way the storage returns it. A missing column, a null and any other type all give empty
// text.
std::string value_to_text(const Value* v) {
  if (!v) return {};
  if (const std::string* s = v->as_text()) return *s;
  if (auto u = v->as_uuid()) return u->to_string();
  return {};
}

std::string read_text(const Row& row, std::string_view name) { return value_to_text(column(row, name)); }

// Stricter than read_text: a UUID value gives none here. Stored empty text stays a present, empty
// string, so it can be told apart from null.
std::optional<std::string> read_opt_text(const Row& row, std::string_view name) {
  const Value* v = column(row, name);
  if (!v) return std::nullopt;
  if (const std::string* s = v->as_text()) return *s;
  return std::nullopt;
}

// Accepts the three integer-like types, since one column may come back as any of them. A Bool
// gives none; read_int adds that case itself.
std::optional<std::int64_t> read_opt_int(const Row& row, std::string_view name) {
  const Value* v = column(row, name);
  if (!v) return std::nullopt;
  if (auto i = v->as_int()) return i;
  if (auto b = v->as_bitmap()) return b;
  if (auto t = v->as_timestamp()) return t;
  return std::nullopt;
}

// Falls back to 0, so a missing or null column cannot be told from a stored 0. Use read_opt_int
// where that difference matters.
std::int64_t read_int(const Row& row, std::string_view name) {
  if (auto i = read_opt_int(row, name)) return *i;
  const Value* v = column(row, name);
  if (v) {
    if (auto b = v->as_bool()) return *b ? 1 : 0;
  }
  return 0;
}

// A whole number stored as an Int is widened, so 3 reads as 3.0 instead of being lost as a wrong
// type.
std::optional<double> read_opt_float(const Row& row, std::string_view name) {
  const Value* v = column(row, name);
  if (!v) return std::nullopt;
  if (auto f = v->as_float()) return f;
  if (auto i = v->as_int()) return static_cast<double>(*i);
  return std::nullopt;
}

// The field name serves the error message alone, telling the caller which argument or column was
// bad.
Result<Uuid> parse_uuid_field(std::string_view text, std::string_view field) {
  if (auto u = Uuid::parse(text)) return *u;
  return std::unexpected(DrawerStoreError::invalid(fmt::format("{} is not a UUID: {}", field, text)));
}

std::vector<Predicate> in_text_chunks(std::string_view table, std::string_view col,
                                      const std::vector<std::string>& values) {
  // An empty list gives no predicates, so a caller looping over the result runs no query. Values
  // are not deduplicated: one that appears in two chunks matches its rows once in each.
  std::vector<Predicate> out;
  for (std::size_t at = 0; at < values.size(); at += kInChunk) {
    const std::size_t end = std::min(values.size(), at + kInChunk);
    std::vector<Value> piece;
    piece.reserve(end - at);
    for (std::size_t i = at; i < end; ++i) piece.push_back(Value::Text(values[i]));
    out.push_back(Predicate::in(ColumnRef(table, col), std::move(piece)));
  }
  return out;
}

// ---- drawers ------------------------------------------------------------------------------

Drawer Drawer::make(std::string id, std::string content, std::string parent_node_id, std::string addedBy,
                    std::int64_t filedAt, std::string embeddingModelID) {
  Drawer d;
  d.id = std::move(id);
  d.content = std::move(content);
  d.parent_node_id = std::move(parent_node_id);
  d.addedBy = std::move(addedBy);
  d.filedAt = filedAt;
  // The event time starts out equal to the filing time; a caller that knows better sets it
  // afterwards.
  d.eventTime = filedAt;
  d.embeddingModelID = std::move(embeddingModelID);
  // Each call draws a fresh lineage, so two drawers made from identical arguments still have
  // different lineages.
  d.lineageID = Uuid::new_v4();
  return d;
}

namespace {

// Gives the decoder something to switch on, so each column name is hashed once per row entry
// instead of being compared in turn.
enum class DrawerColumn : std::uint8_t {
  Id, Content, Parent, SourceFile, ChunkIndex, AddedBy, FiledAt, EventTime, Model, TombstonedAt, Batch,
  Provenance, Adjective, Operational, Lineage, Udc, Facets, Qid, Secondary,
};

// Built once, on first use; the keys point at string literals and so outlive the map. A new drawer
// column needs an entry here, an enumerator and a case in decode_drawer, and must also be added to
// drawer_to_row and drawer_record_columns.
const std::unordered_map<std::string_view, DrawerColumn>& drawer_columns() {
  static const std::unordered_map<std::string_view, DrawerColumn> m = {
      {"id", DrawerColumn::Id},
      {"content", DrawerColumn::Content},
      {"parent_node_id", DrawerColumn::Parent},
      {"sourceFile", DrawerColumn::SourceFile},
      {"chunkIndex", DrawerColumn::ChunkIndex},
      {"addedBy", DrawerColumn::AddedBy},
      {"filedAt", DrawerColumn::FiledAt},
      {"eventTime", DrawerColumn::EventTime},
      {"embeddingModelID", DrawerColumn::Model},
      {"tombstonedAt", DrawerColumn::TombstonedAt},
      {"removedByBatch", DrawerColumn::Batch},
      {"provenance", DrawerColumn::Provenance},
      {"adjectiveBitmap", DrawerColumn::Adjective},
      {"operationalBitmap", DrawerColumn::Operational},
      {"lineageID", DrawerColumn::Lineage},
      {"udcCode", DrawerColumn::Udc},
      {"udcFacets", DrawerColumn::Facets},
      {"wikidataQID", DrawerColumn::Qid},
      {"wikidataQidsSecondary", DrawerColumn::Secondary},
  };
  return m;
}

// The value rules of the readers above, applied to one value.
std::optional<std::int64_t> opt_int_value(const Value& v) {
  // Must accept the same types as read_opt_int, or a column would read differently through the
  // drawer decoder than through the named readers.
  if (auto i = v.as_int()) return i;
  if (auto b = v.as_bitmap()) return b;
  if (auto t = v.as_timestamp()) return t;
  return std::nullopt;
}
std::int64_t int_value(const Value& v) {
  if (auto i = opt_int_value(v)) return *i;
  if (auto b = v.as_bool()) return *b ? 1 : 0;
  return 0;
}
template <bool Take>
std::string text_value(Value& v) {
  if (const std::string* s = v.as_text()) {
    // Steals the string through the value's read accessor, leaving the row entry in a moved-from
    // state. Take may be true only when the caller owns the row and will not read that text again.
    if constexpr (Take) return std::move(*const_cast<std::string*>(s));
    return *s;
  }
  if (auto u = v.as_uuid()) return u->to_string();
  return {};
}
template <bool Take>
std::optional<std::string> opt_text_value(Value& v) {
  // Like read_opt_text, this gives none for a UUID value, whereas text_value prints it.
  if (const std::string* s = v.as_text()) {
    if constexpr (Take) return std::move(*const_cast<std::string*>(s));
    return *s;
  }
  return std::nullopt;
}

// One pass over the row's columns: no lookup by name, and text of a row the caller owns is
// moved out instead of copied (a listing decodes every row once and drops it).
template <bool Take>
Result<Drawer> decode_drawer(Row& row) {
  Drawer d;
  const auto& columns = drawer_columns();
  // Lineage and event time are held back until the loop ends, because their fallbacks depend on
  // the whole row and filedAt may be visited after eventTime.
  std::string lineage;
  std::optional<std::int64_t> event_time;
  for (auto& [name, value] : row) {
    auto it = columns.find(name);
    // Columns without a drawer field, such as content_fingerprint, are passed over, so a row may
    // carry more than the decoder needs.
    if (it == columns.end()) continue;
    switch (it->second) {
      case DrawerColumn::Id: d.id = text_value<Take>(value); break;
      case DrawerColumn::Content: d.content = text_value<Take>(value); break;
      case DrawerColumn::Parent: d.parent_node_id = text_value<Take>(value); break;
      case DrawerColumn::SourceFile: d.sourceFile = opt_text_value<Take>(value); break;
      case DrawerColumn::ChunkIndex: d.chunkIndex = opt_int_value(value); break;
      case DrawerColumn::AddedBy: d.addedBy = text_value<Take>(value); break;
      case DrawerColumn::FiledAt: d.filedAt = int_value(value); break;
      case DrawerColumn::EventTime: event_time = opt_int_value(value); break;
      case DrawerColumn::Model: d.embeddingModelID = text_value<Take>(value); break;
      case DrawerColumn::TombstonedAt: d.tombstonedAt = opt_int_value(value); break;
      case DrawerColumn::Batch: d.removedByBatch = opt_text_value<Take>(value); break;
      // The column is signed, and the cast restores the bit pattern: a stored -1 becomes a word
      // with all 64 bits set.
      case DrawerColumn::Provenance: d.provenance = static_cast<std::uint64_t>(int_value(value)); break;
      case DrawerColumn::Adjective: d.adjectiveBitmap = static_cast<std::uint64_t>(int_value(value)); break;
      case DrawerColumn::Operational: d.operationalBitmap = static_cast<std::uint64_t>(int_value(value)); break;
      case DrawerColumn::Lineage: lineage = text_value<false>(value); break;
      case DrawerColumn::Udc: d.udcCode = text_value<Take>(value); break;
      case DrawerColumn::Facets: d.udcFacets = opt_text_value<Take>(value); break;
      case DrawerColumn::Qid: d.wikidataQID = opt_text_value<Take>(value); break;
      case DrawerColumn::Secondary: d.wikidataQidsSecondary = opt_text_value<Take>(value); break;
    }
  }
  if (lineage.empty()) {
    // A row written without a lineage stands alone: it gets one of its own on every read.
    d.lineageID = Uuid::new_v4();
  } else if (auto u = Uuid::parse(lineage)) {
    d.lineageID = *u;
  } else {
    // Text that is present but is not a UUID is reported with its table, column and value, which
    // lets a scan skip this one row and name the cause.
    return std::unexpected(DrawerStoreError::CorruptStoredValue{"drawers", "lineageID", lineage});
  }
  // A missing or null event time takes the filing time: with filedAt 1000 and no eventTime the
  // result is 1000. A stored event time of 0 is kept.
  d.eventTime = event_time.value_or(d.filedAt);
  return d;
}

}  // namespace

// The cast exists because both forms of the decoder share one signature. With Take false the text
// is copied, so the row is left unchanged.
Result<Drawer> drawer_from_row(const Row& row) { return decode_drawer<false>(const_cast<Row&>(row)); }

// The fingerprint comes from the caller and is not checked against the drawer, so it must have
// been computed from the same field values.
Row drawer_to_row(const Drawer& d, const Fingerprint256& fingerprint) {
  Row r;
  r.emplace("id", Value::Text(d.id));
  r.emplace("content", Value::Text(d.content));
  r.emplace("parent_node_id", Value::Text(d.parent_node_id));
  r.emplace("sourceFile", text_or_null(d.sourceFile));
  // An absent chunk index is written as an explicit null, not dropped from the row, so chunk 0 and
  // no chunk stay distinct.
  r.emplace("chunkIndex", d.chunkIndex ? Value::Int(*d.chunkIndex) : Value::Null());
  r.emplace("addedBy", Value::Text(d.addedBy));
  r.emplace("filedAt", Value::Timestamp(d.filedAt));
  r.emplace("eventTime", Value::Timestamp(d.eventTime));
  r.emplace("embeddingModelID", Value::Text(d.embeddingModelID));
  r.emplace("tombstonedAt", ts_or_null(d.tombstonedAt));
  r.emplace("removedByBatch", text_or_null(d.removedByBatch));
  r.emplace("provenance", bitmap(d.provenance));
  r.emplace("adjectiveBitmap", bitmap(d.adjectiveBitmap));
  r.emplace("operationalBitmap", bitmap(d.operationalBitmap));
  r.emplace("lineageID", Value::Text(d.lineageID.to_string()));
  r.emplace("udcCode", Value::Text(d.udcCode));
  r.emplace("udcFacets", text_or_null(d.udcFacets));
  r.emplace("wikidataQID", text_or_null(d.wikidataQID));
  r.emplace("wikidataQidsSecondary", text_or_null(d.wikidataQidsSecondary));
  // Stored as raw bytes in the layout that from_slice reads back in content_fingerprint_from_row.
  const auto bytes = fingerprint.to_bytes();
  r.emplace("content_fingerprint", Value::Blob(dovizidiriz_odi::Bytes(bytes.begin(), bytes.end())));
  return r;
}

Result<Fingerprint256> content_fingerprint_from_row(const Row& row, std::string_view drawer_id) {
  const Value* v = column(row, "content_fingerprint");
  // An absent column, a null and a value of another type all end as a null pointer, and so share
  // the first error. A blob that from_slice refuses gets the second one, which reports its actual
  // length.
  const dovizidiriz_odi::Bytes* blob = v ? v->as_blob() : nullptr;
  if (!blob) {
    return std::unexpected(DrawerStoreError::invalid(fmt::format(
        "drawer {} has no content_fingerprint (ZovivEdeSchema v9) \u2014 write path did not persist it", drawer_id)));
  }
  auto fp = Fingerprint256::from_slice(*blob);
  if (!fp) {
    return std::unexpected(DrawerStoreError::invalid(fmt::format(
        "drawer {}: content_fingerprint is malformed (expected 32 bytes, got {})", drawer_id, blob->size())));
  }
  return *fp;
}

void warn_corrupt_row(std::string_view label, const DrawerStoreError::CorruptStoredValue& c) {
  const std::string line = fmt::format(
      "[zoviv_ede] WARNING: skipping corrupt row in {} scan (table='{}' column='{}' stored_text='{}'). The row is "
      "readable by its id but will not appear in corpus scans until the corrupt value is repaired. Fix the upstream "
      "write path that produced this value.\n",
      label, c.table, c.column, c.stored_text);
  // The warning is the sole trace of a skipped row, since the scan returns no count of what it
  // left out.
  std::fputs(line.c_str(), stderr);
}

// Consumes the rows and keeps their order. The result may be shorter than the input: three rows of
// which the second has a bad lineage give two drawers and one warning, so positions in the two
// lists need not match.
Result<std::vector<Drawer>> scan_drawer_rows(std::vector<Row>&& rows, std::string_view label) {
  std::vector<Drawer> out;
  out.reserve(rows.size());
  for (Row& row : rows) {
    auto d = decode_drawer<true>(row);
    row.clear();  // freed while hot, so the next rows reuse the memory
    if (d) {
      out.push_back(std::move(*d));
    } else if (const auto* c = d.error().get_if<DrawerStoreError::CorruptStoredValue>()) {
      warn_corrupt_row(label, *c);
    } else {
      // Any error other than a corrupt value ends the scan, and the drawers decoded so far are
      // dropped.
      return std::unexpected(d.error());
    }
  }
  return out;
}

// Keeps the drawers without a tombstone time, in their order. The test is for presence, so a
// tombstone time of 0 also removes a drawer.
void retain_drawer_records(std::vector<Drawer>& drawers) {
  std::erase_if(drawers, [](const Drawer& d) { return d.tombstonedAt.has_value(); });
}

// The same 19 names that drawer_columns maps, for queries that read just what a drawer needs. A
// name missing here would leave its field at the default without an error. The fingerprint is left
// out because decoding ignores it.
const std::vector<std::string>& drawer_record_columns() {
  static const std::vector<std::string> cols = {
      "id",           "content",         "parent_node_id",    "sourceFile",        "chunkIndex",
      "addedBy",      "filedAt",         "eventTime",         "embeddingModelID",  "tombstonedAt",
      "removedByBatch", "provenance",    "adjectiveBitmap",   "operationalBitmap", "lineageID",
      "udcCode",      "udcFacets",       "wikidataQID",       "wikidataQidsSecondary"};
  return cols;
}

// ---- link records ---------------------------------------------------------------------------

namespace {

// An Int, Bitmap or Timestamp value, or a Bool as 0/1; none for anything else.
std::optional<std::uint64_t> small_number(const Row& row, std::string_view name) {
  const Value* v = column(row, name);
  if (!v) return std::nullopt;
  // A negative number wraps to a very large one, -1 to 2^64 - 1, so the callers' upper limits also
  // catch it.
  if (auto i = read_opt_int(row, name)) return static_cast<std::uint64_t>(*i);
  if (auto b = v->as_bool()) return *b ? 1u : 0u;
  return std::nullopt;
}

LatticeAnchor anchor_from_row(const Row& row) {
  return LatticeAnchor{read_text(row, "udcCode"), read_opt_text(row, "udcFacets"), read_opt_text(row, "wikidataQID"),
                       read_opt_text(row, "wikidataQidsSecondary")};
}

// For bitmap columns, where the bits matter and the sign does not. A missing column gives a word
// with no bits set.
std::uint64_t word(const Row& row, std::string_view name) { return static_cast<std::uint64_t>(read_int(row, name)); }

// The filing, removal, anchor and word columns associations and learned references share.
template <class Record>
void read_filed_link(const Row& row, Record& r) {
  // Works for any record type with these field names. Column names are matched exactly: the word
  // is "provenanceBitmap" here but "provenance" on drawers.
  r.addedBy = read_text(row, "addedBy");
  r.filedAt = read_int(row, "filedAt");
  r.tombstonedAt = read_opt_int(row, "tombstonedAt");
  r.removedByBatch = read_opt_text(row, "removedByBatch");
  r.latticeAnchor = anchor_from_row(row);
  r.adjectiveBitmap = word(row, "adjectiveBitmap");
  r.operationalBitmap = word(row, "operationalBitmap");
  r.provenanceBitmap = word(row, "provenanceBitmap");
}

}  // namespace

Tunnel tunnel_from_row(const Row& row) {
  Tunnel t;
  t.id = read_text(row, "id");
  t.sourceWing = read_text(row, "sourceWing");
  t.sourceRoom = read_text(row, "sourceRoom");
  t.sourceDrawerId = read_opt_text(row, "sourceDrawerId");
  t.targetWing = read_text(row, "targetWing");
  t.targetRoom = read_text(row, "targetRoom");
  t.targetDrawerId = read_opt_text(row, "targetDrawerId");
  t.label = read_text(row, "label");
  t.addedBy = read_text(row, "addedBy");
  t.filedAt = read_int(row, "filedAt");
  t.tombstonedAt = read_opt_int(row, "tombstonedAt");
  t.removedByBatch = read_opt_text(row, "removedByBatch");
  if (auto k = small_number(row, "kind_id")) {
    // Kinds 0 to 9 are kept and any other number becomes 1: 7 stays 7, while 10 and -1 both give
    // 1. A missing or null kind leaves the record's default alone.
    t.kind_id = *k < 10 ? *k : 1;
  }
  t.adjectiveBitmap = word(row, "adjectiveBitmap");
  t.operationalBitmap = word(row, "operationalBitmap");
  t.provenanceBitmap = word(row, "provenanceBitmap");
  t.order_key = read_opt_float(row, "order_key");
  return t;
}

Row tunnel_to_row(const Tunnel& t) {
  Row r;
  r.emplace("id", Value::Text(t.id));
  r.emplace("sourceWing", Value::Text(t.sourceWing));
  r.emplace("sourceRoom", Value::Text(t.sourceRoom));
  r.emplace("sourceDrawerId", text_or_null(t.sourceDrawerId));
  r.emplace("targetWing", Value::Text(t.targetWing));
  r.emplace("targetRoom", Value::Text(t.targetRoom));
  r.emplace("targetDrawerId", text_or_null(t.targetDrawerId));
  r.emplace("label", Value::Text(t.label));
  r.emplace("addedBy", Value::Text(t.addedBy));
  r.emplace("filedAt", Value::Timestamp(t.filedAt));
  r.emplace("tombstonedAt", ts_or_null(t.tombstonedAt));
  r.emplace("removedByBatch", text_or_null(t.removedByBatch));
  r.emplace("kind_id", Value::Int(static_cast<std::int64_t>(t.kind_id)));
  r.emplace("adjectiveBitmap", bitmap(t.adjectiveBitmap));
  r.emplace("operationalBitmap", bitmap(t.operationalBitmap));
  r.emplace("provenanceBitmap", bitmap(t.provenanceBitmap));
  // A null key stays distinct from 0.0 and reads back as none through read_opt_float.
  r.emplace("order_key", t.order_key ? Value::Float(*t.order_key) : Value::Null());
  return r;
}

KgFact kg_fact_from_row(const Row& row) {
  KgFact f;
  f.id = read_text(row, "id");
  f.subject = read_text(row, "subject");
  f.predicate = read_text(row, "predicate");
  f.object = read_text(row, "object");
  // Spelled with a capital "ID", unlike the sourceDrawerId of tunnels and associations; a lookup
  // under the other spelling would find nothing and silently give empty text.
  f.sourceDrawerID = read_text(row, "sourceDrawerID");
  f.adjectiveBitmap = word(row, "adjectiveBitmap");
  f.operationalBitmap = word(row, "operationalBitmap");
  f.provenanceBitmap = word(row, "provenanceBitmap");
  f.filedAt = read_int(row, "filedAt");
  return f;
}

Proposal proposal_from_row(const Row& row) {
  Proposal p;
  p.id = read_text(row, "id");
  p.targetRowID = read_text(row, "targetRowID");
  p.justification = read_opt_text(row, "justification");
  // Read as a plain number without a range check, so a missing column gives state 0.
  p.candidateState = word(row, "candidateState");
  p.adjectiveBitmap = word(row, "adjectiveBitmap");
  p.operationalBitmap = word(row, "operationalBitmap");
  p.provenanceBitmap = word(row, "provenanceBitmap");
  p.latticeAnchor = anchor_from_row(row);
  p.filedAt = read_int(row, "filedAt");
  return p;
}

Association association_from_row(const Row& row) {
  Association a;
  a.id = read_text(row, "id");
  a.sourceWing = read_text(row, "sourceWing");
  a.sourceRoom = read_text(row, "sourceRoom");
  a.sourceDrawerId = read_opt_text(row, "sourceDrawerId");
  a.targetWing = read_text(row, "targetWing");
  a.targetRoom = read_text(row, "targetRoom");
  a.targetDrawerId = read_opt_text(row, "targetDrawerId");
  a.label = read_text(row, "label");
  // Fills in the rest of the record; a column added to that helper must exist for learned
  // references too.
  read_filed_link(row, a);
  return a;
}

LearnedReference learned_reference_from_row(const Row& row) {
  LearnedReference l;
  l.id = read_text(row, "id");
  l.sourceCatalogID = read_text(row, "sourceCatalogID");
  l.handle = read_text(row, "handle");
  read_filed_link(row, l);
  return l;
}

SourceCatalogEntry source_catalog_entry_from_row(const Row& row) {
  SourceCatalogEntry s;
  s.id = read_text(row, "id");
  // Accepts 1 to 5. Unlike tunnel kinds, a number outside the range is not replaced by a fixed
  // value: 0 or 6 leaves the record's default, as a missing column does.
  if (auto k = small_number(row, "kind"); k && *k >= 1 && *k <= 5) s.kind = *k;
  s.handle = read_text(row, "handle");
  s.addedBy = read_text(row, "addedBy");
  s.firstSeen = read_int(row, "firstSeen");
  s.latticeAnchor = anchor_from_row(row);
  return s;
}

DiaryEntry diary_entry_from_row(const Row& row) {
  DiaryEntry e;
  e.id = read_text(row, "id");
  e.agentName = read_text(row, "agentName");
  e.entry = read_text(row, "entry");
  e.topic = read_text(row, "topic");
  e.wing = read_text(row, "wing");
  e.room = read_text(row, "room");
  e.filedAt = read_int(row, "filedAt");
  e.embeddingModelID = read_text(row, "embeddingModelID");
  e.tombstonedAt = read_opt_int(row, "tombstonedAt");
  e.removedByBatch = read_opt_text(row, "removedByBatch");
  e.operationalBitmap = word(row, "operationalBitmap");
  // Optional, so an entry that was never rewarded can be told from one with a reward of 0.0.
  e.reward = read_opt_float(row, "reward");
  e.rewardProvenance = read_opt_text(row, "rewardProvenance");
  return e;
}

RecallTraceItem recall_trace_item_from_row(const Row& row) {
  RecallTraceItem r;
  r.id = read_text(row, "id");
  r.target = read_text(row, "target");
  if (const Value* v = column(row, "recalledAt")) {
    // The storage may hand the time back as text or as a timestamp in milliseconds. Text is kept
    // unchanged and a timestamp is rendered as UTC text, so callers see text in both cases; any
    // other value leaves the field untouched.
    if (const std::string* s = v->as_text()) {
      r.recalledAt = *s;
    } else if (auto t = v->as_timestamp()) {
      r.recalledAt = iso_utc_from_unix_millis(*t);
    }
  }
  r.score = read_opt_float(row, "score");
  r.operationalBitmap = word(row, "operationalBitmap");
  return r;
}

// Writes every field of the item, since marking a recall replaces the row with this output; a
// field left out would not be carried along.
Row recall_trace_item_to_row(const RecallTraceItem& item) {
  Row r;
  r.emplace("id", Value::Text(item.id));
  r.emplace("target", Value::Text(item.target));
  r.emplace("recalledAt", Value::Text(item.recalledAt));
  r.emplace("score", item.score ? Value::Float(*item.score) : Value::Null());
  r.emplace("operationalBitmap", bitmap(item.operationalBitmap));
  return r;
}

// ---- change records -------------------------------------------------------------------------

dovizidiriz_odi::AuditEvent to_audit_event(const ChangeRecord& c) {
  dovizidiriz_odi::AuditEvent e;
  e.event_id = c.event_id;
  // The event's clock has signed, narrower fields, and it takes the logical count before the node
  // id. A node id of 4294967295 is stored as -1 and becomes 4294967295 again in
  // row_change_from_audit_event.
  e.hlc = dovizidiriz_odi::HLC{static_cast<std::int64_t>(c.hlc.physical_time),
                               static_cast<std::int32_t>(c.hlc.logical_count), static_cast<std::int32_t>(c.hlc.node_id)};
  e.estate_uuid = c.estate_uuid;
  e.row_id = c.row_id;
  e.verb = c.verb;
  e.actor = c.actor;
  e.reason = c.reason;
  // A change with no earlier state leaves all three before words unset, which is how the reverse
  // function recognises it. The array order is adjective, operational, provenance, and must match
  // on both sides.
  if (c.before) {
    e.before_adjective = static_cast<std::int64_t>((*c.before)[0]);
    e.before_operational = static_cast<std::int64_t>((*c.before)[1]);
    e.before_provenance = static_cast<std::int64_t>((*c.before)[2]);
  }
  e.after_adjective = static_cast<std::int64_t>(c.after[0]);
  e.after_operational = static_cast<std::int64_t>(c.after[1]);
  e.after_provenance = static_cast<std::int64_t>(c.after[2]);
  if (c.before_lattice) {
    e.before_lattice_anchor = static_cast<std::int64_t>(c.before_lattice->first);
    e.before_lattice_qid = static_cast<std::int64_t>(c.before_lattice->second);
  }
  // The after pair is written in every case, so unlike the before pair it has no absent form.
  e.after_lattice_anchor = static_cast<std::int64_t>(c.after_lattice_anchor);
  e.after_lattice_qid = static_cast<std::int64_t>(c.after_lattice_qid);
  return e;
}

ChangeRecord row_change_from_audit_event(const dovizidiriz_odi::AuditEvent& e) {
  ChangeRecord c;
  c.event_id = e.event_id;
  c.hlc = StoreHlc{static_cast<std::uint64_t>(e.hlc.physical_time), static_cast<std::uint32_t>(e.hlc.logical_count),
                   static_cast<std::uint32_t>(e.hlc.node_id)};
  c.estate_uuid = e.estate_uuid;
  c.row_id = e.row_id;
  c.verb = e.verb;
  c.actor = e.actor;
  c.reason = e.reason;
  // The earlier state is rebuilt only when all three words are present; an event with just one or
  // two of them reads as having no earlier state.
  if (e.before_adjective && e.before_operational && e.before_provenance) {
    c.before = rurerivez_ovidov::RowState{static_cast<std::uint64_t>(*e.before_adjective),
                                          static_cast<std::uint64_t>(*e.before_operational),
                                          static_cast<std::uint64_t>(*e.before_provenance)};
  }
  c.after = {static_cast<std::uint64_t>(e.after_adjective), static_cast<std::uint64_t>(e.after_operational),
             static_cast<std::uint64_t>(e.after_provenance)};
  // The anchor word alone decides whether there was an earlier pair. If its QID word is absent, 0
  // stands in: anchor 12 without a QID gives the pair 12, 0.
  if (e.before_lattice_anchor) {
    c.before_lattice = rurerivez_ovidov::LatticePair{static_cast<std::uint64_t>(*e.before_lattice_anchor),
                                                     static_cast<std::uint64_t>(e.before_lattice_qid.value_or(0))};
  }
  c.after_lattice_anchor = static_cast<std::uint64_t>(e.after_lattice_anchor);
  c.after_lattice_qid = static_cast<std::uint64_t>(e.after_lattice_qid);
  return c;
}

}  // namespace zoviv_ede
