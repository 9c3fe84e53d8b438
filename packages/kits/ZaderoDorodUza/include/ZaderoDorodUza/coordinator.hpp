#pragma once
// The registry of the estates this process has open, and what happens to them: provisioning,
// drain, quiesce, close and destroy, the default wings and the composite schema of GLK
// estates.
//
//   Coordinator c;
//   auto key = c.provision_estate(store, storage, "owner", spec, build_embedding_providers());
//   c.mount_state(*key);          // 0, "mounted"
//   c.destroy_estate(*key);
//
// The coordinator has no lock of its own: the host's estate registry serialises every call.
// Drain and destroy can also run in steps, the work on the estate's own threads, locks and
// files without the registry lock, so that one busy estate never holds up the others; and
// provisioning can run on a coordinator of its own, adopted into the host's once it worked.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CorpusKit/corpus.hpp"
#include "CorpusKit/embedding.hpp"
#include "DovizidirizOdi/schema.hpp"
#include "DovizidirizOdi/storage.hpp"
#include "Uuid/uuid.hpp"
#include "VectorKit/vector_store.hpp"
#include "ZaderoDorodUza/error.hpp"
#include "ZovivEde/drawer_store.hpp"
#include "ZovivEde/estate.hpp"
#include "ZovivEde/node_store.hpp"

namespace zadero_dorod_uza {

using dovizidiriz_odi::StorageBackendPtr;
using zoviv_ede::DrawerStorePtr;

struct EstateKey {
  uuid::Uuid estate_uuid;
  std::int64_t zoom_low = 0;
  std::int64_t zoom_high = 0;
  friend bool operator==(const EstateKey&, const EstateKey&) = default;
};

struct EstateKeyHash {
  std::size_t operator()(const EstateKey& k) const noexcept;
};

enum class EstateKind : std::uint8_t { Glk = 0, CorpusOnly = 1, LocusOnly = 2 };
std::string_view kind_text(EstateKind k) noexcept;
std::optional<EstateKind> kind_from_text(std::string_view text) noexcept;

enum class MountState : std::uint8_t { Mounted = 0, Quiesced = 1, Draining = 2, Unmounted = 3 };
inline constexpr std::uint8_t kNoMountState = 255;
std::string_view mount_state_text(MountState s) noexcept;
// The text of a stored byte, or none for 255 and unknown bytes.
std::optional<std::string_view> mount_state_text(std::uint8_t byte) noexcept;

// ---- composite schema and grant store ----------------------------------------------------------

dovizidiriz_odi::TableDef grants_table();
// Kit "ZaderoDorodUzaMatrix", version 1, table `matrix_snapshot`.
dovizidiriz_odi::KitSchema matrix_schema();
// Kit "ZaderoDorodUza": the locus, vector and chunk tables and indexes, `grants` and
// `matrix_snapshot`; version = the component versions summed, plus 1 (19).
dovizidiriz_odi::KitSchema glk_composite_schema();

// The declared grant model: a storage with the table `grants` and nothing more.
class GrantStore {
 public:
  struct Error {
    enum class Kind { CorruptRow, CorruptIssuedAt, StorageFailure } kind = Kind::StorageFailure;
    std::string text;
    std::string debug() const;
  };
  static std::expected<GrantStore, Error> make(StorageBackendPtr backend);
  const StorageBackendPtr& backend() const noexcept { return backend_; }

 private:
  explicit GrantStore(StorageBackendPtr b) : backend_(std::move(b)) {}
  StorageBackendPtr backend_;
};

// ---- node view ---------------------------------------------------------------------------------

// A read-only view of an estate's node tree in id texts. Failures give empty answers.
class EstateNodeView {
 public:
  virtual ~EstateNodeView() = default;
  virtual std::optional<std::string> parent_of(std::string_view node_id) = 0;
  virtual std::vector<std::string> children_of(std::string_view node_id) = 0;
  virtual std::vector<std::pair<std::string, std::string>> edges(
      const std::optional<std::vector<std::string>>& filter) = 0;
};
std::shared_ptr<EstateNodeView> make_node_view(std::shared_ptr<zoviv_ede::NodeStore> nodes);

// ---- the registry ------------------------------------------------------------------------------

struct ProvisionSpec {
  std::string estate_name;
  std::string framework_profile;
  std::int64_t zoom_low = 0;
  std::int64_t zoom_high = 0;
  EstateKind kind = EstateKind::Glk;
};

// The handles a destroy works on, taken under the registry lock and used without it.
struct DestroyHandles {
  EstateKey key;
  std::shared_ptr<corpus_kit::Corpus> corpus;
  std::shared_ptr<vector_kit::VectorStore> vectors;
  DrawerStorePtr store;
  StorageBackendPtr storage;
  bool open = false;  // the registry held the key when the handles were taken
  std::string estate_name;  // recorded with the destroy's intent, for the report of one cut short
  // An earlier destroy began wiping the estate: whatever this one does, the drains stay stopped.
  bool wiping = false;
};

// How a destroy's wipe ended. A failure before any content was wiped changed nothing: the
// caller restarts the drains (`resume`). Once the wipe has begun a failure leaves the estate
// half wiped: it keeps its destroy record, stays stopped and is listed "unmounted" until a
// later destroy finishes the wipe.
struct WipeOutcome {
  Status status;
  bool begun = false;
  explicit operator bool() const noexcept { return status.has_value(); }
};

struct DefaultWing {
  std::string_view name;
  std::string_view description;
};
// The seven wings every new estate gets, in order.
extern const std::array<DefaultWing, 7> kDefaultWings;

class Coordinator {
 public:
  Coordinator() = default;
  Coordinator(const Coordinator&) = delete;
  Coordinator& operator=(const Coordinator&) = delete;
  Coordinator(Coordinator&&) = default;
  Coordinator& operator=(Coordinator&&) = default;

  // The stored mount state, or 255 when the key has no entry.
  std::uint8_t mount_state(const EstateKey& key) const;
  bool is_open(const EstateKey& key) const { return entries_.contains(key); }

  Result<EstateKey> provision_estate(DrawerStorePtr store, StorageBackendPtr storage, std::string_view owner,
                                     const ProvisionSpec& spec, std::vector<corpus_kit::EmbeddingModel> models);
  Result<EstateKey> open_estate(DrawerStorePtr store, std::string_view owner, std::int64_t zoom_low,
                                std::int64_t zoom_high);
  Status drain_estate(const EstateKey& key);
  // Drain in two steps: the mount states (under the registry lock), then the sidecar flush
  // and the "quiesced" sample (without it, on the handle `drain_begin` returned).
  Result<std::shared_ptr<vector_kit::VectorStore>> drain_begin(const EstateKey& key);
  static void drain_flush(const EstateKey& key, const std::shared_ptr<vector_kit::VectorStore>& vectors,
                          const std::shared_ptr<corpus_kit::Corpus>& corpus = nullptr);
  Status quiesce_estate(const EstateKey& key);
  Status close_estate(const EstateKey& key);
  Status destroy_estate(const EstateKey& key);

  // Destroy in steps. `destroy_handles` takes counted references (under the registry lock);
  // `wipe` stops the drain threads, records the destroy's intent beside a SQLite estate's
  // files, then wipes the recall index, the vectors, the drawer content and every ingested
  // text left in the estate's files, and removes the intent (without the lock); a step that
  // fails or throws fails the wipe with its cause. The caller then closes the estate (under
  // the lock again). When the wipe failed before it began, `resume` restarts the drain
  // threads (retried with the failure back-off until they run); when it failed after,
  // `hold_half_wiped` marks the estate "unmounted" (under the lock), and a later destroy
  // finishes the wipe.
  DestroyHandles destroy_handles(const EstateKey& key) const;
  static WipeOutcome wipe(const DestroyHandles& handles);
  static void resume(const DestroyHandles& handles);
  void hold_half_wiped(const EstateKey& key);
  // A destroy began wiping the estate and has not finished: it has no drains, and drain and
  // quiesce leave its mount state and files alone.
  bool half_wiped(const EstateKey& key) const;

  // Moves the estate under `key` with every record of it from `from` into this coordinator:
  // `DuplicateEstate` when this one holds an estate of that uuid, `EstateNotOpen` when `from`
  // does not hold the key; nothing moves on failure.
  Status adopt(Coordinator& from, const EstateKey& key);
  // Closes every estate (a coordinator given up after a failed provisioning).
  void close_all();

  // `now_ms`: the charter drawers' filing time in milliseconds, the unit of every locus write.
  Status seed_default_wings(const EstateKey& key, std::uint64_t now_ms);

  // Per-estate records, for the admin plane and tests.
  std::shared_ptr<corpus_kit::Corpus> corpus(const EstateKey& key) const;
  std::shared_ptr<vector_kit::VectorStore> vector_store(const EstateKey& key) const;
  std::shared_ptr<EstateNodeView> node_view(const EstateKey& key) const;
  const zoviv_ede::Estate* entry(const EstateKey& key) const;
  bool has_grant_store(const EstateKey& key) const { return grant_stores_.contains(key); }

 private:
  template <class V>
  using Map = std::unordered_map<EstateKey, V, EstateKeyHash>;
  void set_state(const EstateKey& key, MountState s);
  Result<EstateKey> provision_opened(const EstateKey& key, StorageBackendPtr storage, const ProvisionSpec& spec,
                                     std::vector<corpus_kit::EmbeddingModel> models);

  Map<zoviv_ede::Estate> entries_;
  Map<GrantStore> grant_stores_;
  Map<std::shared_ptr<corpus_kit::Corpus>> corpora_;
  Map<std::shared_ptr<vector_kit::VectorStore>> vector_stores_;
  Map<std::uint8_t> mount_states_;
  Map<std::shared_ptr<EstateNodeView>> node_views_;
  Map<std::shared_ptr<zoviv_ede::NodeStore>> node_stores_;
  Map<StorageBackendPtr> storages_;
};

}  // namespace zadero_dorod_uza
