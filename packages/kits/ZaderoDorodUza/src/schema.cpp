/*
 * Defines the tables that grants and matrix snapshots are kept in, and merges them with the locus,
 * vector and chunk schemas into one composite KitSchema. The component schemas are built as locals
 * and then emptied into the result by moves, so table order follows the order of the loops.
 * GrantStore::make applies a smaller schema, holding just the grants table, to a backend before it
 * builds a store on it.
 */
#include <fmt/format.h>

#include "CorpusKit/schema.hpp"
#include "VectorKit/vector_store.hpp"
#include "ZaderoDorodUza/coordinator.hpp"
#include "ZovivEde/schema.hpp"

namespace zadero_dorod_uza {

using dovizidiriz_odi::ColumnDef;
using dovizidiriz_odi::ColumnType;
using dovizidiriz_odi::KitSchema;
using dovizidiriz_odi::TableDef;

// Shared by the composite schema and GrantStore::make, so a column changed here changes both.
TableDef grants_table() {
  TableDef t;
  t.name = "grants";
  t.columns = {
      ColumnDef::of("id", ColumnType::Text),
      ColumnDef::of("grantee_id", ColumnType::Text),
      ColumnDef::of("scope_json", ColumnType::Text),
      ColumnDef::of("content_level", ColumnType::Int),
      ColumnDef::of("custody_mode", ColumnType::Text),
      ColumnDef::of("lifetime_json", ColumnType::Text),
      ColumnDef::of("reshare", ColumnType::Text),
      ColumnDef::of("inference_budget", ColumnType::Float),
      ColumnDef::of("issued_at", ColumnType::Timestamp),
      ColumnDef::of("revoked_at", ColumnType::Timestamp, true),
      ColumnDef::of("signature", ColumnType::Blob),
      ColumnDef::of("decay_half_life", ColumnType::Int, true),
      ColumnDef::of("decay_started_at", ColumnType::Timestamp, true),
      ColumnDef::of("decay_floor", ColumnType::Int, true),
      ColumnDef::of("ext", ColumnType::Json, true),
  };
  t.primary_key = {"id"};
  return t;
}

// Keyed by estate_id alone, so an estate has at most one snapshot row.
KitSchema matrix_schema() {
  TableDef t;
  t.name = "matrix_snapshot";
  t.columns = {
      ColumnDef::of("estate_id", ColumnType::Text),
      ColumnDef::of("schema_version", ColumnType::Int),
      ColumnDef::of("snapshot", ColumnType::Blob),
      ColumnDef::of("last_hlc", ColumnType::Text),
      ColumnDef::of("updated_at", ColumnType::Timestamp),
      ColumnDef::of("ext", ColumnType::Json, true),
  };
  t.primary_key = {"estate_id"};
  KitSchema s;
  s.kit_id = "ZaderoDorodUzaMatrix";
  s.tables.push_back(std::move(t));
  s.version = 1;
  return s;
}

KitSchema glk_composite_schema() {
  // Built afresh from the components, so raising one of their versions raises this one.
  KitSchema locus = zoviv_ede::locus_schema();
  KitSchema vectors = vector_kit::VectorStore::table_def();
  KitSchema chunks = corpus_kit::chunks_schema();
  KitSchema matrix = matrix_schema();
  KitSchema out;
  out.kit_id = "ZaderoDorodUza";
  // Pointers let the moves empty the locals themselves; a list of the schemas by value would copy
  // them. Grants and matrix tables follow these three groups.
  for (auto* part : {&locus, &vectors, &chunks}) {
    for (auto& t : part->tables) out.tables.push_back(std::move(t));
  }
  out.tables.push_back(grants_table());
  for (auto& t : matrix.tables) out.tables.push_back(std::move(t));
  // Moving the tables out left indexes and versions intact, so both can still be read here.
  for (auto* part : {&locus, &vectors, &chunks, &matrix}) {
    for (auto& i : part->indexes) out.indexes.push_back(std::move(i));
  }
  // A sum rises with any one component, but a rise and an equal fall cancel out.
  out.version = matrix.version + locus.version + vectors.version + chunks.version + 1;
  return out;
}

std::string GrantStore::Error::debug() const {
  switch (kind) {
    case Kind::CorruptRow: return fmt::format("CorruptRow({})", dovizidiriz_odi::quote_text(text));
    case Kind::CorruptIssuedAt:
      // Doubled braces are fmt's escape for literal ones.
      return fmt::format("CorruptIssuedAt {{ stored_text: {} }}", dovizidiriz_odi::quote_text(text));
    case Kind::StorageFailure: return fmt::format("StorageFailure({})", dovizidiriz_odi::quote_text(text));
  }
  return text;
}

// The backend is dereferenced at once, so it must not be null. A failed schema application yields
// an error and no store.
std::expected<GrantStore, GrantStore::Error> GrantStore::make(StorageBackendPtr backend) {
  KitSchema s;
  s.kit_id = "ZaderoDorodUza.grants";
  s.tables.push_back(grants_table());
  s.version = 11;
  if (auto r = backend->apply_schema(s); !r) {
    return std::unexpected(Error{Error::Kind::StorageFailure, r.error().structural()});
  }
  return GrantStore(std::move(backend));
}

}  // namespace zadero_dorod_uza
