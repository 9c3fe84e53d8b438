/*
 * Keeps a tree of named nodes, a root with up to two levels below it, in the nodes table. The
 * node_tree functions work on a StorageView, so they serve plain reads as well as steps in a
 * larger transaction; NodeStore hands them its own storage or opens a transaction around them.
 * Creation looks for a match first, inserts only if there is none, and reads the row back.
 * Siblings are matched by normalised name, and new rows carry a stamp from a clock behind a mutex.
 * Node::from_row turns stored rows into values and rejects those without a usable id or creation
 * stamp.
 */
#include "ZovivEde/node_store.hpp"
#include "locus_store.hpp"

#include <fmt/format.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include "node_tree.hpp"
#include "row_codec.hpp"
#include "transaction.hpp"

namespace zoviv_ede {

namespace {

using dovizidiriz_odi::QueryOptions;
using dovizidiriz_odi::StorageView;

constexpr const char* kNodes = "nodes";

// The text of a stored value as "None" or "Some(<debug text>)".
std::string optional_debug(const Value* v) {
  if (!v) return "None";
  return "Some(" + dovizidiriz_odi::debug_text(*v) + ")";
}

StoreHlc from_storage_hlc(const dovizidiriz_odi::HLC& h) {
  return StoreHlc{static_cast<std::uint64_t>(h.physical_time), static_cast<std::uint32_t>(h.logical_count),
                  static_cast<std::uint32_t>(h.node_id)};
}

// A stamp may come back in its own type or packed into one integer, and both are accepted. A value
// of another type reads as absent, which from_row treats as corruption for created_hlc but not for
// tombstoned_hlc.
std::optional<StoreHlc> read_hlc(const Value* v) {
  if (!v) return std::nullopt;
  if (auto h = v->as_hlc()) return from_storage_hlc(*h);
  if (auto i = v->as_int()) return from_storage_hlc(dovizidiriz_odi::unpack_hlc(*i));
  return std::nullopt;
}

// Text that does not parse gives the same nullopt as a missing column. That is why from_row
// examines `id` itself instead of calling this.
std::optional<Uuid> read_uuid(const Value* v) {
  if (!v) return std::nullopt;
  if (auto u = v->as_uuid()) return u;
  if (const std::string* s = v->as_text()) return Uuid::parse(*s);
  return std::nullopt;
}

// Accepts the three integer-like value types, so from_row uses it for depth and lifecycle as well
// as for times.
std::optional<std::int64_t> read_time(const Value* v) {
  if (!v) return std::nullopt;
  if (auto i = v->as_int()) return i;
  if (auto b = v->as_bitmap()) return b;
  if (auto t = v->as_timestamp()) return t;
  return std::nullopt;
}

// Keeps three outcomes apart: a storage or decoding error, no matching row (success with an empty
// optional), and a node.
Result<std::optional<Node>> first_node(dovizidiriz_odi::Result<std::vector<Row>>&& rows) {
  if (!rows) return std::unexpected(DrawerStoreError::from_storage(rows.error()));
  if (rows->empty()) return std::optional<Node>();
  auto node = Node::from_row(rows->front());
  if (!node) return std::unexpected(node.error());
  return std::optional<Node>(std::move(*node));
}

// Sets no order, so if several rows matched, which one comes back would be up to the storage. The
// lookups therefore depend on at most one row matching.
QueryOptions limit_one(Predicate p) {
  QueryOptions o = QueryOptions::where(std::move(p));
  o.limit = 1;
  return o;
}

}  // namespace

// Builds the key by which siblings are compared: NFKC normalisation, then whitespace trimmed and
// collapsed, then lower case. "  Foo   Bar " becomes "foo bar". Changing any step would stop new
// lookups from matching names already stored under the old form.
std::string normalize_lookup_name(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString input =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  // The status is tested before `nfkc` is used, since the instance is not usable after a failure.
  // If either step fails, the name goes on unnormalised instead of raising an error.
  icu::UnicodeString normalised = U_SUCCESS(status) ? nfkc->normalize(input, status) : input;
  if (U_FAILURE(status)) normalised = input;

  icu::UnicodeString folded;
  bool pending_space = false;
  for (int32_t i = 0; i < normalised.length();) {
    const UChar32 c = normalised.char32At(i);
    // Advances by one or two UTF-16 units, so a character outside the basic plane is not split in
    // half.
    i += U16_LENGTH(c);
    if (u_isUWhiteSpace(c)) {
      // Only remembers that a space is due. Leading whitespace is dropped because `folded` is
      // still empty, and trailing whitespace because no later character comes to write it.
      pending_space = !folded.isEmpty();
      continue;
    }
    if (pending_space) folded.append(static_cast<UChar>(0x20));
    pending_space = false;
    folded.append(c);
  }
  // The root locale's full mapping applies the final-sigma rule.
  folded.toLower(icu::Locale::getRoot());
  std::string out;
  folded.toUTF8String(out);
  return out;
}

// The result has one entry for each row in the same order, so indexes into the two vectors
// correspond.
std::vector<std::string> collect_row_ids(const std::vector<Row>& rows) {
  std::vector<std::string> ids;
  ids.reserve(rows.size());
  for (const Row& r : rows) ids.push_back(read_text(r, "id"));
  return ids;
}

// Strict about `id` and `created_hlc`, which give CorruptStoredValue when missing or unreadable.
// The parent, the numbers, the other times and the Merkle root fall back to absent or 0.
Result<Node> Node::from_row(const Row& row) {
  Node n;
  const Value* id = column(row, "id");
  if (id && id->as_text()) {
    auto u = Uuid::parse(*id->as_text());
    if (!u) return std::unexpected(DrawerStoreError::CorruptStoredValue{"nodes", "id", *id->as_text()});
    n.id = *u;
  } else if (id && id->as_uuid()) {
    n.id = *id->as_uuid();
  } else {
    return std::unexpected(DrawerStoreError::CorruptStoredValue{"nodes", "id", optional_debug(id)});
  }
  n.parent_id = read_uuid(column(row, "parent_id"));
  // A missing depth or lifecycle reads as 0, the value root_in looks for in both columns.
  n.depth = static_cast<std::int32_t>(read_time(column(row, "depth")).value_or(0));
  n.lifecycle = static_cast<std::int32_t>(read_time(column(row, "lifecycle")).value_or(0));
  const Value* created = column(row, "created_hlc");
  auto hlc = read_hlc(created);
  if (!hlc) return std::unexpected(DrawerStoreError::CorruptStoredValue{"nodes", "created_hlc", optional_debug(created)});
  n.created_hlc = *hlc;
  n.tombstoned_hlc = read_hlc(column(row, "tombstoned_hlc"));
  n.tombstoned_at = read_time(column(row, "tombstoned_at"));
  n.created_at = read_time(column(row, "created_at")).value_or(0);
  n.updated_at = read_time(column(row, "updated_at")).value_or(0);
  n.display_name = read_text(row, "display_name");
  n.lookup_name = read_text(row, "lookup_name");
  if (const Value* m = column(row, "merkle_root")) {
    // A blob of any other length leaves merkle_root unset and raises no error. The check also
    // keeps the copy within the 32-byte array.
    if (const auto* blob = m->as_blob(); blob && blob->size() == 32) {
      std::array<std::uint8_t, 32> root{};
      std::copy(blob->begin(), blob->end(), root.begin());
      n.merkle_root = root;
    }
  }
  n.ext = read_opt_text(row, "ext");
  return n;
}

NodeStore::NodeStore(dovizidiriz_odi::StorageBackendPtr storage)
    : storage_(std::move(storage)), clock_(std::make_unique<Clock>()) {}
NodeStore::~NodeStore() = default;

// Keeps stamps increasing even if the caller's time stalls or goes back. From a clock below 1000,
// ticks at 1000, 1000, 900 and 1001 give (1000, 0), (1000, 1), (1000, 2) and (1001, 0). The lock
// covers both the update and the read, so two threads cannot receive the same stamp.
StoreHlc NodeStore::tick(std::int64_t now) {
  auto clock = clock_->mu.lock();
  if (now > clock->physical_time) {
    clock->physical_time = now;
    clock->logical_count = 0;
  } else {
    clock->logical_count += 1;
  }
  return StoreHlc{static_cast<std::uint64_t>(clock->physical_time), clock->logical_count, clock->node_id};
}

// The root is the row with no parent, depth 0 and lifecycle 0; all three conditions must hold.
Result<std::optional<Node>> node_tree::root_in(StorageView& view) {
  auto p = Predicate::all({is_null(kNodes, "parent_id"), Predicate::eq(ColumnRef(kNodes, "depth"), Value::Int(0)),
                           Predicate::eq(ColumnRef(kNodes, "lifecycle"), Value::Int(0))});
  return first_node(view.row_store()->query(kNodes, limit_one(std::move(p))));
}

// Does not filter on lifecycle, unlike root_in and find_child_in, so it can return a node those
// two would pass over. The id is compared as text, the form in which node_row writes it.
Result<std::optional<Node>> node_tree::get_in(StorageView& view, const Uuid& id) {
  return first_node(view.row_store()->query(kNodes, limit_one(eq_text(kNodes, "id", id.to_string()))));
}

// Compares `lookup_name` as given, so the caller must pass it through normalize_lookup_name first;
// a raw "Foo" would not match a stored "foo".
Result<std::optional<Node>> node_tree::find_child_in(StorageView& view, const Uuid& parent_id,
                                                     std::string_view lookup_name) {
  auto p = Predicate::all({eq_text(kNodes, "parent_id", parent_id.to_string()),
                           eq_text(kNodes, "lookup_name", lookup_name),
                           Predicate::eq(ColumnRef(kNodes, "lifecycle"), Value::Int(0))});
  return first_node(view.row_store()->query(kNodes, limit_one(std::move(p))));
}

Result<std::optional<Node>> NodeStore::root() { return node_tree::root_in(*storage_); }
Result<std::optional<Node>> NodeStore::get(const Uuid& id) { return node_tree::get_in(*storage_, id); }
Result<std::optional<Node>> NodeStore::find_child(const Uuid& parent_id, std::string_view lookup_name) {
  return node_tree::find_child_in(*storage_, parent_id, lookup_name);
}

// Returns direct children with lifecycle 0, sorted by normalised name. One row that cannot be
// decoded fails the whole call, so a caller never gets a partial list.
Result<std::vector<Node>> NodeStore::children(const Uuid& parent_id) {
  auto options = QueryOptions::where(Predicate::all({eq_text(kNodes, "parent_id", parent_id.to_string()),
                                                     Predicate::eq(ColumnRef(kNodes, "lifecycle"), Value::Int(0))}));
  options.order = {dovizidiriz_odi::OrderTerm::asc(ColumnRef(kNodes, "lookup_name"))};
  auto rows = storage_->row_store()->query(kNodes, options);
  if (!rows) return std::unexpected(DrawerStoreError::from_storage(rows.error()));
  std::vector<Node> out;
  out.reserve(rows->size());
  for (const Row& r : *rows) {
    auto n = Node::from_row(r);
    if (!n) return std::unexpected(n.error());
    out.push_back(std::move(*n));
  }
  return out;
}

namespace {
Row node_row(const Uuid& id, const std::optional<Uuid>& parent, std::string_view display, const std::string& lookup,
             std::int32_t depth, const StoreHlc& stamp, std::int64_t now) {
  Row r;
  r.emplace("id", Value::Text(id.to_string()));
  // The root gets no parent_id entry at all, which leaves the column for root_in's null test to
  // match.
  if (parent) r.emplace("parent_id", Value::Text(parent->to_string()));
  r.emplace("display_name", Value::Text(std::string(display)));
  r.emplace("lookup_name", Value::Text(lookup));
  r.emplace("depth", Value::Int(depth));
  r.emplace("lifecycle", Value::Int(0));
  r.emplace("created_hlc", Value::Hlc(dovizidiriz_odi::HLC{static_cast<std::int64_t>(stamp.physical_time),
                                                           static_cast<std::int32_t>(stamp.logical_count),
                                                           static_cast<std::int32_t>(stamp.node_id)}));
  r.emplace("created_at", Value::Timestamp(now));
  r.emplace("updated_at", Value::Timestamp(now));
  return r;
}
}  // namespace

// `display_name` matters only when there is no root yet; an existing root is returned with the
// name it already has.
Result<Node> node_tree::ensure_root_in(NodeStore& nodes, StorageView& view, std::string_view display_name,
                                       std::int64_t now) {
  auto found = root_in(view);
  if (!found) return std::unexpected(found.error());
  if (*found) return std::move(**found);
  const std::string lookup = normalize_lookup_name(display_name);
  const Uuid id = Uuid::new_v4();
  // The clock lives in memory, so this stamp stays used even if the insert fails or the
  // transaction rolls back. The next stamp is still later.
  const StoreHlc stamp = nodes.tick(now);
  if (auto ins = view.row_store()->insert(kNodes, node_row(id, std::nullopt, display_name, lookup, 0, stamp, now)); !ins) {
    return std::unexpected(DrawerStoreError::from_storage(ins.error()));
  }
  // Reads the row back so that the caller gets what the storage now holds, decoded by the same
  // path as any other read.
  auto back = root_in(view);
  if (!back) return std::unexpected(back.error());
  if (!*back) return std::unexpected(DrawerStoreError::unavailable("NodeStore: root creation failed"));
  return std::move(**back);
}

// Finds or adds a child of `parent_id`. The parent and depth checks come before the lookup, so a
// bad parent is reported even if a matching child row exists. An existing child keeps its stored
// display name when the new spelling differs only in case or spacing.
Result<Node> node_tree::get_or_create_in(NodeStore& nodes, StorageView& view, std::string_view display_name,
                                         const Uuid& parent_id, std::int64_t now) {
  const std::string lookup = normalize_lookup_name(display_name);
  auto parent = get_in(view, parent_id);
  if (!parent) return std::unexpected(parent.error());
  if (!*parent) {
    return std::unexpected(DrawerStoreError::invalid(
        fmt::format("NodeStore: parent node {} does not exist (I-NT-5)", parent_id.to_string())));
  }
  // The root is at 0, its children at 1 and theirs at 2; asking for a child of a depth 2 node
  // gives 3 and is refused.
  const std::int32_t depth = (*parent)->depth + 1;
  if (depth > 2) {
    return std::unexpected(DrawerStoreError::invalid(fmt::format("NodeStore: depth {} exceeds maximum 2 (I-NT-2)", depth)));
  }
  auto existing = find_child_in(view, parent_id, lookup);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::move(**existing);
  const Uuid id = Uuid::new_v4();
  const StoreHlc stamp = nodes.tick(now);
  if (auto ins = view.row_store()->insert(kNodes, node_row(id, parent_id, display_name, lookup, depth, stamp, now));
      !ins) {
    return std::unexpected(DrawerStoreError::from_storage(ins.error()));
  }
  auto back = find_child_in(view, parent_id, lookup);
  if (!back) return std::unexpected(back.error());
  if (!*back) {
    return std::unexpected(DrawerStoreError::unavailable("NodeStore: create-on-demand resolution failed after insert"));
  }
  return std::move(**back);
}

// Runs the lookup and the insert in one transaction, so they succeed or fail together. Code
// already inside a transaction should call node_tree::ensure_root_in with its own view instead of
// nesting another.
Result<Node> NodeStore::ensure_root(std::string_view display_name, std::int64_t now) {
  return in_transaction<Node>(*storage_, [&](StorageView& view) {
    return node_tree::ensure_root_in(*this, view, display_name, now);
  });
}

Result<Node> NodeStore::get_or_create(std::string_view display_name, const Uuid& parent_id, std::int64_t now) {
  return in_transaction<Node>(*storage_,
                              [&](StorageView& view) {
                                return node_tree::get_or_create_in(*this, view, display_name, parent_id, now);
                              });
}

// A single update that needs no explicit transaction. Only an error from the storage is reported;
// a row count is not examined, so an id that matches nothing is not detected here. The array type
// fixes the blob at the 32 bytes from_row requires.
Status NodeStore::set_merkle_root(const Uuid& id, const std::array<std::uint8_t, 32>& root, std::int64_t now) {
  Row changes;
  changes.emplace("merkle_root", Value::Blob(dovizidiriz_odi::Bytes(root.begin(), root.end())));
  changes.emplace("updated_at", Value::Timestamp(now));
  auto r = storage_->row_store()->update(kNodes, std::move(changes), eq_text(kNodes, "id", id.to_string()));
  if (!r) return std::unexpected(DrawerStoreError::from_storage(r.error()));
  return {};
}

}  // namespace zoviv_ede
