#pragma once
// The handle on one estate (its store, node tree and uuid): creation and opening with the
// estate's Ed25519 identity, wing seeding, and the Merkle roll-up of node roots.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ZovivEde/drawer_store.hpp"
#include "ZovivEde/node_store.hpp"

namespace zoviv_ede {

class LocusEstateError {
 public:
  struct SubstrateUnavailable { std::string text; };
  struct ManifestMismatch { std::string key; std::string found; std::string expected; };
  struct EmptyOwnerIdentifier {};
  using Detail = std::variant<SubstrateUnavailable, ManifestMismatch, EmptyOwnerIdentifier>;

  template <class K>
    requires std::is_constructible_v<Detail, K&&>
  LocusEstateError(K&& k) : d_(std::forward<K>(k)) {}
  static LocusEstateError from(const DrawerStoreError& e) { return SubstrateUnavailable{e.display()}; }

  const Detail& detail() const noexcept { return d_; }
  template <class K>
  bool is() const noexcept { return std::holds_alternative<K>(d_); }
  // The text callers show: `ManifestMismatch { key: "k", found: "f", expected: "e" }`.
  std::string debug() const;

 private:
  Detail d_;
};

template <class T>
using EstateResult = std::expected<T, LocusEstateError>;

struct Estate {
  DrawerStorePtr store;
  std::shared_ptr<NodeStore> node_store;  // absent when the store exposes no backend
  Uuid estate_uuid;

  // Records the owner (and the name, when given) and establishes the identity.
  static EstateResult<Estate> create(DrawerStorePtr store, std::string_view owner_identifier,
                                     const std::optional<EstateManifest>& manifest);
  // Checks the stored bitmap layout and establishes the identity.
  static EstateResult<Estate> open(DrawerStorePtr store, std::string_view owner_identifier);
  // Validates the uuid, gives the estate its public key the first time, refreshes the
  // container fingerprints and ensures the root node "Estate".
  static EstateResult<Estate> ensure_identity(DrawerStorePtr store, const EstateManifest& manifest);
};

// Creates the wing and its room "AI_Charter_Hint" on demand and captures one seed drawer.
Result<Drawer> seed_wing(const Estate& estate, std::string_view wing_name, std::string_view content,
                         std::string_view embedding_model_id, std::int64_t now);

using MerkleDigest = std::array<std::uint8_t, 32>;

class MerkleRollup {
 public:
  static Status run(const Estate& estate, const std::vector<std::string>& drawer_ids);
  static Status roll_up(const Estate& estate, const Uuid& node, std::int64_t now);
  static Result<MerkleDigest> drawer_root(DrawerStore& store, const Uuid& node);
  static Result<MerkleDigest> children_root(NodeStore& nodes, const Uuid& node);
};

}  // namespace zoviv_ede
