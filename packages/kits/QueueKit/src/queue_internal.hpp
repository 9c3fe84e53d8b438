#pragma once
// Pieces the queue's source units share.
#include <string_view>
#include <vector>

#include "DovizidirizOdi/predicate.hpp"
#include "DovizidirizOdi/sqlite.hpp"
#include "DovizidirizOdi/storage.hpp"
#include "QueueKit/queue.hpp"

namespace queue_kit::detail {

dovizidiriz_odi::ColumnRef col(std::string_view name);
dovizidiriz_odi::Predicate text_is(std::string_view column, std::string_view text);
std::vector<dovizidiriz_odi::OrderTerm> job_order_terms();
QueueError unavailable(const dovizidiriz_odi::StorageError& e);
// What a loop of several transactions ends with once the queue's stop flag is set.
QueueError stop_error();

// The SQLite backend behind `backend`, or null for any other kind: the statements the row store
// cannot express (sizes and storage classes of stored values) run through it.
dovizidiriz_odi::SqliteStorage* sqlite_backend(dovizidiriz_odi::StorageBackend& backend);

// On a SQLite file, creates the queue table (when missing) with its declared column defaults,
// which the storage kit leaves out of its table declarations: producers that insert with
// plain SQL may leave `priority` out and get 50. Nothing to do on other backends.
QueueStatus declare_sqlite_table_with_defaults(dovizidiriz_odi::StorageBackend& backend,
                                               const dovizidiriz_odi::KitSchema& schema);

}  // namespace queue_kit::detail
