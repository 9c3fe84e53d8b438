#pragma once
// The node tree of an estate: one root (depth 0), wings (1) and rooms (2) in table `nodes`.
// NodeStore is the one writer of that table. Names are matched by their lookup form.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "DovizidirizOdi/storage.hpp"
#include "ZovivEde/error.hpp"
#include "ZovivEde/records.hpp"

namespace zoviv_ede {

struct Node {
  Uuid id;
  std::optional<Uuid> parent_id;
  std::string display_name;
  std::string lookup_name;
  std::int32_t depth = 0;
  std::int32_t lifecycle = 0;
  StoreHlc created_hlc;
  std::optional<StoreHlc> tombstoned_hlc;
  std::optional<std::int64_t> tombstoned_at;
  std::optional<std::array<std::uint8_t, 32>> merkle_root;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::optional<std::string> ext;

  static Result<Node> from_row(const dovizidiriz_odi::Row& row);
  friend bool operator==(const Node&, const Node&) = default;
};

class NodeStore {
 public:
  explicit NodeStore(dovizidiriz_odi::StorageBackendPtr storage);
  ~NodeStore();

  Result<std::optional<Node>> root();
  Result<std::optional<Node>> get(const Uuid& id);
  Result<std::optional<Node>> find_child(const Uuid& parent_id, std::string_view lookup_name);
  Result<std::vector<Node>> children(const Uuid& parent_id);
  // The live root, created first when there is none. Look-up, insert and read-back run in
  // one transaction, so concurrent callers end with one root.
  Result<Node> ensure_root(std::string_view display_name, std::int64_t now);
  // The live child of `parent_id` named `display_name` (by lookup form), created first when
  // there is none; one transaction, so concurrent callers end with one child.
  Result<Node> get_or_create(std::string_view display_name, const Uuid& parent_id, std::int64_t now);
  Status set_merkle_root(const Uuid& id, const std::array<std::uint8_t, 32>& root, std::int64_t now);

  // A stamp from the store's clock (node id 0).
  StoreHlc tick(std::int64_t now);

 private:
  dovizidiriz_odi::StorageBackendPtr storage_;
  struct Clock;
  std::unique_ptr<Clock> clock_;
};

}  // namespace zoviv_ede
