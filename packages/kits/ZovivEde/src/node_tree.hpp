#pragma once
// The node store's lookup form and clock, and the bodies of its reads and creations over a
// transaction's view, for writes that compose them with others in one unit.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "DovizidirizOdi/storage.hpp"
#include "ZovivEde/node_store.hpp"
#include "platform/sync.hpp"

namespace zoviv_ede {

// NFKC, White_Space trimmed and inner runs folded to one space, full lower case: the form
// every comparison of node names uses.
std::string normalize_lookup_name(std::string_view name);

struct NodeClock {
  std::int64_t physical_time = 0;
  std::uint32_t node_id = 0;
  std::uint32_t logical_count = 0;
};

struct NodeStore::Clock {
  platform::PoisonableMutex<NodeClock> mu;
};

namespace node_tree {

using dovizidiriz_odi::StorageView;

Result<std::optional<Node>> root_in(StorageView& view);
Result<std::optional<Node>> get_in(StorageView& view, const Uuid& id);
Result<std::optional<Node>> find_child_in(StorageView& view, const Uuid& parent_id, std::string_view lookup_name);
// NodeStore::ensure_root and get_or_create inside the caller's transaction.
Result<Node> ensure_root_in(NodeStore& nodes, StorageView& view, std::string_view display_name, std::int64_t now);
Result<Node> get_or_create_in(NodeStore& nodes, StorageView& view, std::string_view display_name,
                              const Uuid& parent_id, std::int64_t now);

}  // namespace node_tree
}  // namespace zoviv_ede
