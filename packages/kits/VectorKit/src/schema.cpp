// The declaration of the table `vectors` and where an estate's sidecar lies.
#include "DovizidirizOdi/sibling.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "VectorKit/vector_store.hpp"

namespace vector_kit {

namespace odi = dovizidiriz_odi;

odi::KitSchema VectorStore::table_def() {
  using odi::ColumnDef;
  using odi::ColumnType;
  odi::TableDef table;
  table.name = "vectors";
  table.columns = {
      ColumnDef::of("id", ColumnType::Uuid),
      ColumnDef::of("item_id", ColumnType::Text),
      ColumnDef::of("vector_index", ColumnType::Int),
      ColumnDef::of("model_id", ColumnType::Text),
      ColumnDef::of("model_version", ColumnType::Text),
      ColumnDef::of("kind", ColumnType::Int),
      ColumnDef::of("dim", ColumnType::Int),
      ColumnDef::of("payload", ColumnType::Blob),
      ColumnDef::of("scale", ColumnType::Float, true),
      ColumnDef::of("filed_at", ColumnType::Timestamp),
      ColumnDef::of("ext", ColumnType::Json, true),
  };
  table.primary_key = {"id"};
  // insert_batch upserts with these same three columns as its conflict target, so both lists must
  // change together. model_version is not among them: a write with a new version meets the
  // existing row instead of adding a second one.
  table = std::move(table).with_unique({{"item_id", "vector_index", "model_id"}});

  odi::KitSchema schema;
  schema.kit_id = "VectorKit";
  // Equal to the to_version of the migration below; the two move together.
  schema.version = 4;
  schema.tables.push_back(std::move(table));
  // Defined once and used twice, in the version 4 migration and in the full index list, so the two
  // declarations cannot drift apart.
  auto filed_at_index = odi::IndexDef::make("idx_vectors_filed_at_item", "vectors", {"filed_at", "item_id"});
  odi::Migration to_v4;
  to_v4.from_version = 3;
  to_v4.to_version = 4;
  to_v4.steps.push_back(odi::MigrationStep{odi::MigrationStep::CreateIndex{filed_at_index}});
  return std::move(schema)
      .with_indexes({odi::IndexDef::make("idx_vectors_item", "vectors", {"item_id"}),
                     odi::IndexDef::make("idx_vectors_model_item", "vectors", {"model_id", "item_id"}),
                     filed_at_index})
      .with_migrations({std::move(to_v4)});
}

std::optional<std::filesystem::path> VectorStore::sidecar_path(const odi::StorageBackendPtr& backend) {
  if (!backend) return std::nullopt;
  // A backend without a database file (in memory, or a path naming no file) has no sidecar.
  const auto db = odi::database_file(*backend);
  if (!db) return std::nullopt;
  const std::string name = db->filename().string();
  // The last dot counts: "estate.v2.db" has the stem "estate.v2" and the sidecar
  // "estate.v2.vectors.vec", while ".estate" keeps its whole name and gives ".estate.vectors.vec".
  const auto dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  const std::string stem = (dot == std::string::npos || dot == 0) ? name : name.substr(0, dot);
  // The sidecar lies in the database file's own directory.
  return db->parent_path() / (stem + ".vectors.vec");
}

}  // namespace vector_kit
