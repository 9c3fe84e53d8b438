#pragma once
// Row readers and writers of the locus tables. Decoders read columns by name and never fail
// on a missing or mistyped column; only a drawer's lineage and its stored fingerprint can
// be refused.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DovizidirizOdi/storage.hpp"
#include "DovizidirizOdi/predicate.hpp"
#include "ZovivEde/error.hpp"
#include "ZovivEde/records.hpp"

namespace zoviv_ede {

using dovizidiriz_odi::ColumnRef;
using dovizidiriz_odi::Predicate;
using dovizidiriz_odi::Row;
using dovizidiriz_odi::Value;

// ---- column readers ---------------------------------------------------------------------
const Value* column(const Row& row, std::string_view name);
std::string value_to_text(const Value* v);
std::string read_text(const Row& row, std::string_view name);
std::optional<std::string> read_opt_text(const Row& row, std::string_view name);
std::int64_t read_int(const Row& row, std::string_view name);
std::optional<std::int64_t> read_opt_int(const Row& row, std::string_view name);
std::optional<double> read_opt_float(const Row& row, std::string_view name);

Result<Uuid> parse_uuid_field(std::string_view text, std::string_view field);
// InvalidContent "{} must not be empty" naming the field.
DrawerStoreError must_not_be_empty(std::string_view field);
inline std::string uuid_to_string(const Uuid& u) { return u.to_string(); }

inline Value text_or_null(const std::optional<std::string>& s) { return s ? Value::Text(*s) : Value::Null(); }
inline Value ts_or_null(const std::optional<std::int64_t>& t) { return t ? Value::Timestamp(*t) : Value::Null(); }
inline Value bitmap(std::uint64_t w) { return Value::Bitmap(static_cast<std::int64_t>(w)); }

inline Predicate eq_text(std::string_view table, std::string_view col, std::string_view v) {
  return Predicate::eq(ColumnRef(table, col), Value::Text(std::string(v)));
}
inline Predicate is_null(std::string_view table, std::string_view col) {
  return Predicate::is_null(ColumnRef(table, col));
}
// `column` IN texts, split into pieces that stay far below SQLite's bound-variable limit;
// each piece is one predicate.
std::vector<Predicate> in_text_chunks(std::string_view table, std::string_view col,
                                      const std::vector<std::string>& values);

// ---- drawers ----------------------------------------------------------------------------
Result<Drawer> drawer_from_row(const Row& row);
// The twenty record columns plus the stored fingerprint.
Row drawer_to_row(const Drawer& d, const Fingerprint256& fingerprint);
Result<Fingerprint256> content_fingerprint_from_row(const Row& row, std::string_view drawer_id);
// Skips rows with a corrupt lineage (one warning line each); any other error ends the scan.
Result<std::vector<Drawer>> scan_drawer_rows(std::vector<Row>&& rows, std::string_view label);
void warn_corrupt_row(std::string_view label, const DrawerStoreError::CorruptStoredValue& c);
void retain_drawer_records(std::vector<Drawer>& drawers);
// The drawer columns a full record needs (no fingerprint, ext, key or hash).
const std::vector<std::string>& drawer_record_columns();

// ---- link records -----------------------------------------------------------------------
// A tunnel's review state, bits 3 to 5 of its operational word (4 to 7 read as Active).
enum class ReviewState : std::uint8_t { Active = 0, Proposed = 1, Superseded = 2, Withdrawn = 3 };
Tunnel tunnel_from_row(const Row& row);
Row tunnel_to_row(const Tunnel& t);
KgFact kg_fact_from_row(const Row& row);
Proposal proposal_from_row(const Row& row);
Association association_from_row(const Row& row);
LearnedReference learned_reference_from_row(const Row& row);
SourceCatalogEntry source_catalog_entry_from_row(const Row& row);
DiaryEntry diary_entry_from_row(const Row& row);
RecallTraceItem recall_trace_item_from_row(const Row& row);
Row recall_trace_item_to_row(const RecallTraceItem& item);

// ---- change records ---------------------------------------------------------------------
dovizidiriz_odi::AuditEvent to_audit_event(const ChangeRecord& record);
ChangeRecord row_change_from_audit_event(const dovizidiriz_odi::AuditEvent& event);

}  // namespace zoviv_ede
