#pragma once
// Bodies shared between operations, written over a storage view so that they run the same
// inside and outside a transaction.
#include <map>
#include <string>
#include <vector>

#include "DovizidirizOdi/storage.hpp"
#include "RurerivezOvidov/bit_field.hpp"
#include "ZovivEde/error.hpp"
#include "ZovivEde/records.hpp"

namespace zoviv_ede {

// A store's clock node id: FNV-1a 32 of the stored estate-uuid text, top bit cleared.
std::uint32_t node_id_of_text(std::string_view text);

Result<std::map<std::string, NodePath>> node_paths_in(dovizidiriz_odi::StorageView& view,
                                                      const std::vector<std::string>& ids);

Result<std::optional<ContainerBits>> container_lookup(dovizidiriz_odi::StorageView& view, std::string_view wing,
                                                      std::string_view room);
Status container_upsert(dovizidiriz_odi::StorageView& view, std::string_view wing, std::string_view room,
                        const ContainerBits& bits, std::int64_t now);
Status container_merge_row(dovizidiriz_odi::StorageView& view, std::string_view wing, std::string_view room,
                           const ContainerBits& bits, std::int64_t now);
// The wing row becomes the OR of the wing's room rows.
Status container_roll_up_wing(dovizidiriz_odi::StorageView& view, std::string_view wing, std::int64_t now);

class LocusStore;
struct GlfpFamily;
Status mutate_state_in(LocusStore& store, dovizidiriz_odi::StorageView& view, std::string_view drawer_id,
                       std::uint64_t target, rurerivez_ovidov::WriteVerb verb, std::string_view changed_by,
                       const std::optional<std::string>& reason, std::int64_t now);
// The gated writes' shared steps: the drawer's row read once inside the transaction, its
// three words, its lattice pair (class code hash, no QID), its fingerprint as a column value,
// and the update that fails with DrawerNotFound when no row changed, followed by the event.
Result<dovizidiriz_odi::Row> read_drawer_row(dovizidiriz_odi::StorageView& view, std::string_view id);
rurerivez_ovidov::RowState words_of(const dovizidiriz_odi::Row& row);
rurerivez_ovidov::LatticePair anchor_pair(const dovizidiriz_odi::Row& row);
dovizidiriz_odi::Value fingerprint_value(const Drawer& d, const GlfpFamily& family);
Status update_row_with_audit(dovizidiriz_odi::StorageView& view, std::string_view id, dovizidiriz_odi::Row changes,
                             const std::optional<ChangeRecord>& event);
Result<std::vector<std::string>> lineage_member_ids_in(dovizidiriz_odi::StorageView& view, std::string_view drawer_id);

}  // namespace zoviv_ede
