// Change records: appending a caller's record, the expunge-orphan events and a row's history.
#include "DezaradudIrodo/simhash.hpp"
#include "RurerivezOvidov/sha256.hpp"
#include "locus_store.hpp"
#include "row_codec.hpp"
#include "store_bodies.hpp"
#include "transaction.hpp"

namespace zoviv_ede {

namespace {

// Serves both as the stored verb and as an input to the event id, so the two uses must stay the
// same text.
constexpr const char* kExpungeOrphan = "expungeOrphan";

}  // namespace

Status LocusStore::emit_change_record(const ChangeRecord& record) {
  // The audit log ignores an event it already holds, so re-emitting a record is harmless.
  return lift(storage_->audit_log()->append(to_audit_event(record)));
}

// Derives the event from an earlier record, keeping its estate, row and after values while
// replacing the stamp, verb, id and actor and dropping the reason.
Status LocusStore::emit_expunge_orphan(const ChangeRecord& record, std::string_view actor, std::int64_t now) {
  ChangeRecord event = record;
  // The new stamp must be set before the id is computed, because the stamp is one of the id's
  // inputs.
  event.hlc = tick(now);
  event.verb = kExpungeOrphan;
  event.event_id = rurerivez_ovidov::write_event_id(record.estate_uuid, record.row_id, event.hlc, kExpungeOrphan,
                                                    record.after, record.after_lattice_anchor, record.after_lattice_qid);
  event.actor = std::string(actor);
  event.reason.reset();
  return emit_change_record(event);
}

// Builds the event without an earlier record, from the drawer's row. The id must parse as a UUID
// and the row must be readable; both are checked before the clock ticks, so those failures use up
// no stamp.
Status LocusStore::emit_drawer_expunge_orphan(std::string_view drawer_id, std::string_view actor, std::int64_t now) {
  auto id = parse_uuid_field(drawer_id, "drawerId");
  if (!id) return std::unexpected(id.error());
  // One read of the row gives the words and the class code together.
  auto row = read_drawer_row(*storage_, drawer_id);
  if (!row) return std::unexpected(row.error());
  ChangeRecord event;
  event.estate_uuid = estate_uuid_;
  event.row_id = *id;
  event.verb = kExpungeOrphan;
  event.after = words_of(*row);
  event.after_lattice_anchor = dezaradud_irodo::fnv1a64(read_text(*row, "udcCode"));
  // The same zero is passed to write_event_id below; the stored value and the id input have to
  // agree.
  event.after_lattice_qid = 0;
  event.actor = std::string(actor);
  event.hlc = tick(now);
  event.event_id = rurerivez_ovidov::write_event_id(estate_uuid_, *id, event.hlc, kExpungeOrphan, event.after,
                                                    event.after_lattice_anchor, 0);
  return emit_change_record(event);
}

// Keeps the order in which the audit log returns the events. A malformed id fails before the log
// is read.
Result<std::vector<ChangeRecord>> LocusStore::row_history(std::string_view row_id) {
  auto id = parse_uuid_field(row_id, "rowID");
  if (!id) return std::unexpected(id.error());
  auto events = lift(storage_->audit_log()->read_all(*id));
  if (!events) return std::unexpected(events.error());
  std::vector<ChangeRecord> out;
  out.reserve(events->size());
  for (const auto& e : *events) out.push_back(row_change_from_audit_event(e));
  return out;
}

}  // namespace zoviv_ede
