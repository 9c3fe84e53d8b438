// Estate creation and opening, the identity key, wing seeding and the Merkle roll-up.
#include "ZovivEde/estate.hpp"

#include "platform/base64.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <map>
#include <span>
#include <stdexcept>

#include "DovizidirizOdi/error.hpp"
#include "RurerivezOvidov/sha256.hpp"
#include "platform/random.hpp"
#include "locus_store.hpp"
#include "row_codec.hpp"

namespace zoviv_ede {

namespace {
// Gives std::visit one callable built from a set of lambdas, chosen by the type the variant holds.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string q(const std::string& s) { return dovizidiriz_odi::quote_text(s); }
}  // namespace

std::string LocusEstateError::debug() const {
  // std::visit needs the same return type from every lambda, which is why the case without fields
  // builds a std::string explicitly instead of returning a literal.
  return std::visit(Overload{
                        [](const SubstrateUnavailable& e) { return fmt::format("SubstrateUnavailable({})", q(e.text)); },
                        [](const ManifestMismatch& e) {
                          return fmt::format("ManifestMismatch {{ key: {}, found: {}, expected: {} }}", q(e.key),
                                             q(e.found), q(e.expected));
                        },
                        [](const EmptyOwnerIdentifier&) { return std::string("EmptyOwnerIdentifier"); },
                    },
                    d_);
}

// ---- identity --------------------------------------------------------------------------------

std::array<std::uint8_t, 32> ed25519_public_key(std::span<const std::uint8_t, 32> seed) {
  std::array<std::uint8_t, 32> out{};
  // OpenSSL derives the key as RFC 8032 lays out (hash, clamp, scalar multiple) and wipes
  // its own copies of the seed and the scalar when the key is freed.
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  // OpenSSL reads len as the buffer's capacity and overwrites it with the number of bytes written,
  // so the next line can check that a full 32-byte key came back.
  std::size_t len = out.size();
  const bool ok = key && EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1 && len == out.size();
  // Freed before the throw so that the failure path does not leak the key. EVP_PKEY_free accepts
  // null, which covers a failed creation.
  EVP_PKEY_free(key);
  if (!ok) throw std::runtime_error("Ed25519 key derivation failed");
  return out;
}

// Until the project has a Base64 encoder of its own, OpenSSL's block encoder (standard
// alphabet, "=" fill, no line breaks) stands behind this one function.

namespace {

// Draws a seed, stores only its public key, and wipes the seed on every path.
Status write_new_public_key(DrawerStore& store) {
  std::array<std::uint8_t, 32> seed{};
  // Declared after seed and holding a reference to it, so it is destroyed first, while the bytes
  // still exist, also when an exception unwinds the function. OPENSSL_cleanse is used because the
  // compiler may drop a plain memset on memory that is about to die.
  struct Wipe {
    std::array<std::uint8_t, 32>& bytes;
    ~Wipe() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  } wipe{seed};
  // A failing random source throws instead of returning a Status, so callers see it as an
  // exception, unlike a failed set_meta.
  if (auto r = platform::random_bytes(seed); !r) {
    throw std::runtime_error("operating system random source failed: " + r.error());
  }
  // The 32 key bytes become 44 Base64 characters, the last of them a fill character.
  const std::string encoded = platform::base64_encode(ed25519_public_key(std::span<const std::uint8_t, 32>(seed)));
  return store.set_meta("ed25519_public_key", encoded);
}

}  // namespace

// Shared last stage of create and open. The UUID is parsed before anything is written, so a
// malformed one leaves the store untouched by this function. Then come the key, the container
// fingerprints and the node tree, and the first failure ends the sequence.
EstateResult<Estate> Estate::ensure_identity(DrawerStorePtr store, const EstateManifest& manifest) {
  auto id = Uuid::parse(manifest.estate_uuid);
  if (!id) return std::unexpected(LocusEstateError::ManifestMismatch{"estate_uuid", manifest.estate_uuid, "<valid UUID string>"});
  // A key is generated only when the manifest has none, so reopening an estate keeps its existing
  // public key.
  if (!manifest.ed25519_public_key) {
    if (auto s = write_new_public_key(*store); !s) return std::unexpected(LocusEstateError::from(s.error()));
  }
  // The manifest's last_modified serves as the timestamp for the steps below; the clock is not
  // read here.
  const std::int64_t now = manifest.last_modified;
  if (auto s = store->refresh_container_fingerprints(now); !s) return std::unexpected(LocusEstateError::from(s.error()));
  Estate e{store, nullptr, *id};
  // Without a storage backend the estate is still returned, but node_store stays null. seed_wing
  // and MerkleRollup::roll_up test for that and report it as unavailable.
  if (auto backend = store->storage(); backend && *backend) {
    e.node_store = std::make_shared<NodeStore>(*backend);
    if (auto root = e.node_store->ensure_root("Estate", now); !root) {
      return std::unexpected(LocusEstateError::from(root.error()));
    }
  }
  return e;
}

// Of the manifest passed in, only a non-empty estate_name is used. The manifest handed to
// ensure_identity is read back from the store after these writes, so its UUID and timestamp come
// from there.
EstateResult<Estate> Estate::create(DrawerStorePtr store, std::string_view owner,
                                    const std::optional<EstateManifest>& manifest) {
  if (owner.empty()) return std::unexpected(LocusEstateError::EmptyOwnerIdentifier{});
  if (auto s = store->set_meta("owner_identifier", owner); !s) return std::unexpected(LocusEstateError::from(s.error()));
  if (manifest && !manifest->estate_name.empty()) {
    if (auto s = store->set_meta("estate_name", manifest->estate_name); !s) {
      return std::unexpected(LocusEstateError::from(s.error()));
    }
  }
  auto read = store->read_manifest();
  if (!read) return std::unexpected(LocusEstateError::from(read.error()));
  return ensure_identity(std::move(store), *read);
}

EstateResult<Estate> Estate::open(DrawerStorePtr store, std::string_view owner) {
  if (owner.empty()) return std::unexpected(LocusEstateError::EmptyOwnerIdentifier{});
  auto read = store->read_manifest();
  if (!read) return std::unexpected(LocusEstateError::from(read.error()));
  // The layout version must match exactly, and it is checked before ensure_identity so that a
  // store with another layout is refused before any key, fingerprint or root node is written.
  if (read->bitmap_layout_version != "v1.0") {
    return std::unexpected(LocusEstateError::ManifestMismatch{"bitmap_layout_version", read->bitmap_layout_version, "v1.0"});
  }
  return ensure_identity(std::move(store), *read);
}

// ---- wing seeding ----------------------------------------------------------------------------

Result<Drawer> seed_wing(const Estate& estate, std::string_view wing_name, std::string_view content,
                         std::string_view embedding_model_id, std::int64_t now) {
  // The steps run from the top of the tree downwards because each node needs its parent's id:
  // estate root, then wing, then the room AI_Charter_Hint, then the drawer. A failure midway
  // returns at once and does not undo nodes already created.
  if (wing_name.empty()) return std::unexpected(DrawerStoreError::invalid("seed_wing: wing_name must not be empty"));
  if (!estate.node_store) {
    return std::unexpected(
        DrawerStoreError::unavailable("seed_wing: NodeStore not available \u2014 estate not fully initialized"));
  }
  auto root = estate.node_store->root();
  if (!root) return std::unexpected(root.error());
  // Two separate outcomes: the check above catches a failed lookup, this one a lookup that worked
  // but found no root.
  if (!*root) {
    return std::unexpected(
        DrawerStoreError::unavailable("seed_wing: estate root node not found \u2014 estate not provisioned"));
  }
  auto wing = estate.node_store->get_or_create(wing_name, (*root)->id, now);
  if (!wing) return std::unexpected(wing.error());
  auto room = estate.node_store->get_or_create("AI_Charter_Hint", wing->id, now);
  if (!room) return std::unexpected(room.error());
  // The drawer gets a fresh random UUID on each call, and its parent is the room, not the wing.
  Drawer d = Drawer::make(Uuid::new_v4().to_string(), std::string(content), room->id.to_string(), "estate-provision",
                          now, std::string(embedding_model_id));
  d.udcCode = "001";
  if (auto s = estate.store->capture(d, now); !s) return std::unexpected(s.error());
  return d;
}

// ---- Merkle roll-up --------------------------------------------------------------------------

namespace {

// Equals what drawer_root computes for a node with no matching drawers, so a child without a
// stored root counts the same as an empty one.
MerkleDigest empty_set_digest() { return rurerivez_ovidov::set_digest({}); }

// A name-based key for an id that is not a UUID: SHA-256 of its bytes laid out as a
// version-5 UUID.
Uuid name_key(std::string_view text) {
  const auto h = rurerivez_ovidov::sha256::digest(text);
  Uuid::Bytes b{};
  std::copy(h.begin(), h.begin() + 16, b.begin());
  // The high four bits become the version, 5, and the low four stay: 0xAB turns into 0x5B. The
  // next line sets the top two bits to the variant 10, so 0xFF turns into 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x50);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  return Uuid(b);
}

}  // namespace

// Digest over the drawers directly under one node. Tombstoned rows are left out, as are rows whose
// adjectiveBitmap under mask 63 equals 18, so changing either property changes the node's root at
// the next roll-up.
Result<MerkleDigest> MerkleRollup::drawer_root(DrawerStore& store, const Uuid& node) {
  auto backend = store.storage();
  if (!backend || !*backend) return std::unexpected(DrawerStoreError::unavailable("no storage"));
  auto rows = (*backend)->row_store()->query_projected(
      "drawers", {"id", "content", "content_hash"},
      dovizidiriz_odi::QueryOptions::where(Predicate::all(
          {eq_text("drawers", "parent_node_id", node.to_string()), is_null("drawers", "tombstonedAt"),
           Predicate::not_(Predicate::masked_eq(ColumnRef("drawers", "adjectiveBitmap"), 63, 18))})));
  if (!rows) return std::unexpected(DrawerStoreError::from_storage(rows.error()));
  std::vector<rurerivez_ovidov::DigestEntry> leaves;
  leaves.reserve(rows->size());
  for (const Row& r : *rows) {
    const Value* idv = column(r, "id");
    // The id may be stored as text or as a UUID value; a row with neither cannot be keyed and adds
    // no leaf.
    if (!idv || !(idv->as_text() || idv->as_uuid())) continue;
    const std::string id = value_to_text(idv);
    const auto parsed = Uuid::parse(id);
    const Uuid key = parsed ? *parsed : name_key(id);
    rurerivez_ovidov::DigestEntry leaf{key, {}};
    const Value* hash = column(r, "content_hash");
    // A stored hash is used as it stands only if it is a blob of exactly 32 bytes, which also
    // keeps the copy within the digest. Otherwise the leaf is computed from the key and the
    // content, with missing or non-text content taken as zero bytes.
    if (hash && hash->as_blob() && hash->as_blob()->size() == 32) {
      std::copy(hash->as_blob()->begin(), hash->as_blob()->end(), leaf.digest.begin());
    } else {
      const Value* content = column(r, "content");
      const std::string* text = content ? content->as_text() : nullptr;
      const std::span<const std::uint8_t> bytes =
          text ? std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()), text->size())
               : std::span<const std::uint8_t>();
      leaf.digest = rurerivez_ovidov::canonical_record_digest(key, bytes, {});
    }
    leaves.push_back(leaf);
  }
  return rurerivez_ovidov::set_digest(leaves);
}

// Combines the roots already stored on the direct children and does not descend further, so the
// children must be up to date before this is called.
Result<MerkleDigest> MerkleRollup::children_root(NodeStore& nodes, const Uuid& node) {
  auto kids = nodes.children(node);
  if (!kids) return std::unexpected(kids.error());
  std::vector<rurerivez_ovidov::DigestEntry> entries;
  entries.reserve(kids->size());
  for (const Node& k : *kids) entries.push_back({k.id, k.merkle_root.value_or(empty_set_digest())});
  return rurerivez_ovidov::set_digest(entries);
}

// Updates bottom-up: the node from its drawers, its parent from the parent's children, then the
// estate root from its own children. Each result is stored before the next level is computed,
// because children_root reads stored values; another order would fold in stale digests.
Status MerkleRollup::roll_up(const Estate& estate, const Uuid& node, std::int64_t now) {
  if (!estate.node_store) return std::unexpected(DrawerStoreError::unavailable("MerkleRollup: node store not available"));
  NodeStore& nodes = *estate.node_store;
  auto own = drawer_root(*estate.store, node);
  if (!own) return std::unexpected(own.error());
  if (auto s = nodes.set_merkle_root(node, *own, now); !s) return s;
  auto found = nodes.get(node);
  if (!found) return std::unexpected(found.error());
  // A node that is not found or has no parent has nothing above it to refresh, so this ends as
  // success.
  if (!*found || !(*found)->parent_id) return {};
  const Uuid parent = *(*found)->parent_id;
  auto parent_root = children_root(nodes, parent);
  if (!parent_root) return std::unexpected(parent_root.error());
  if (auto s = nodes.set_merkle_root(parent, *parent_root, now); !s) return s;
  auto root = nodes.root();
  if (!root) return std::unexpected(root.error());
  if (!*root) return {};
  auto top = children_root(nodes, (*root)->id);
  if (!top) return std::unexpected(top.error());
  return nodes.set_merkle_root((*root)->id, *top, now);
}

// Groups the drawers by parent node so that each node is rolled up once, however many of its
// drawers are listed. Ids that match no drawer, and parents that are not valid UUIDs, are skipped;
// a store error ends the run.
Status MerkleRollup::run(const Estate& estate, const std::vector<std::string>& drawer_ids) {
  std::map<Uuid, std::int64_t> touched;
  for (const std::string& id : drawer_ids) {
    auto d = estate.store->get_drawer(id);
    if (!d) return std::unexpected(d.error());
    if (!*d) continue;
    auto node = Uuid::parse((*d)->parent_node_id);
    if (!node) continue;
    auto [it, fresh] = touched.emplace(*node, (*d)->filedAt);
    // The latest filing time wins: two drawers in one node filed at 100 and 250 lead to a single
    // roll-up stamped 250.
    if (!fresh) it->second = std::max(it->second, (*d)->filedAt);
  }
  for (const auto& [node, time] : touched) {
    if (auto s = roll_up(estate, node, time); !s) return s;
  }
  return {};
}

}  // namespace zoviv_ede
