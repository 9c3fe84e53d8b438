/*
 * Turns a DrawerStoreError, which holds exactly one of several failure kinds in a variant, into
 * text. Two renderings exist side by side: display gives a plain message with raw field values,
 * while debug gives a structured form whose text fields pass through quote_text. Both visit the
 * variant with one lambda per kind and no catch-all, so a new kind must be given a lambda in each
 * before the code compiles. The remaining functions build errors from a storage failure or a field
 * name.
 */
#include "ZovivEde/error.hpp"

#include <fmt/format.h>

#include <ostream>

#include "DovizidirizOdi/error.hpp"
#include "row_codec.hpp"

namespace zoviv_ede {

namespace {
// Merges several lambdas into one callable: it inherits from each and brings every call operator
// into one overload set, so std::visit picks the lambda by the held type.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string q(const std::string& s) { return dovizidiriz_odi::quote_text(s); }
}  // namespace

// Whatever the storage error was, the result is DatabaseUnavailable and keeps only its message
// text.
DrawerStoreError DrawerStoreError::from_storage(const dovizidiriz_odi::StorageError& e) {
  return DatabaseUnavailable{e.message()};
}

// Values go in unescaped, so a quote mark inside an id appears as it is. An id of a7 gives
// DrawerNotFound: id='a7'.
std::string DrawerStoreError::display() const {
  return std::visit(
      Overload{
          [](const DatabaseUnavailable& e) { return fmt::format("DatabaseUnavailable: {}", e.text); },
          [](const DrawerNotFound& e) { return fmt::format("DrawerNotFound: id='{}'", e.id); },
          [](const TunnelNotFound& e) { return fmt::format("TunnelNotFound: id='{}'", e.id); },
          [](const DiaryEntryNotFound& e) { return fmt::format("DiaryEntryNotFound: id='{}'", e.id); },
          [](const RecallTraceItemNotFound& e) { return fmt::format("RecallTraceItemNotFound: id='{}'", e.id); },
          [](const SqliteError& e) { return fmt::format("SqliteError: {}", e.text); },
          [](const SchemaTooNew& e) { return fmt::format("SchemaTooNew: found={} expected={}", e.found, e.expected); },
          [](const InvalidContent& e) { return fmt::format("InvalidContent: {}", e.text); },
          [](const DisciplineViolation& e) {
            return fmt::format("DisciplineViolation: from={} to={} reason='{}'", e.from, e.to, e.reason);
          },
          [](const CorruptStoredValue& e) {
            return fmt::format("CorruptStoredValue: table='{}' column='{}' stored_text='{}'", e.table, e.column,
                               e.stored_text);
          },
          [](const NotSupported& e) { return fmt::format("NotSupported: {}", e.text); },
      },
      d_);
}

// Doubled braces are how fmt writes one literal brace: found 9 and expected 7 give SchemaTooNew {
// found: 9, expected: 7 }.
std::string DrawerStoreError::debug() const {
  return std::visit(
      Overload{
          [](const DatabaseUnavailable& e) { return fmt::format("DatabaseUnavailable({})", q(e.text)); },
          [](const DrawerNotFound& e) { return fmt::format("DrawerNotFound {{ id: {} }}", q(e.id)); },
          [](const TunnelNotFound& e) { return fmt::format("TunnelNotFound {{ id: {} }}", q(e.id)); },
          [](const DiaryEntryNotFound& e) { return fmt::format("DiaryEntryNotFound {{ id: {} }}", q(e.id)); },
          [](const RecallTraceItemNotFound& e) {
            return fmt::format("RecallTraceItemNotFound {{ id: {} }}", q(e.id));
          },
          [](const SqliteError& e) { return fmt::format("SqliteError({})", q(e.text)); },
          [](const SchemaTooNew& e) {
            return fmt::format("SchemaTooNew {{ found: {}, expected: {} }}", e.found, e.expected);
          },
          [](const InvalidContent& e) { return fmt::format("InvalidContent({})", q(e.text)); },
          [](const DisciplineViolation& e) {
            return fmt::format("DisciplineViolation {{ from: {}, to: {}, reason: {} }}", e.from, e.to, q(e.reason));
          },
          [](const CorruptStoredValue& e) {
            return fmt::format("CorruptStoredValue {{ table: {}, column: {}, stored_text: {} }}", q(e.table),
                               q(e.column), q(e.stored_text));
          },
          [](const NotSupported& e) { return fmt::format("NotSupported({})", q(e.text)); },
      },
      d_);
}

// The field name is copied into the message, so the view need not outlive the call. Passing id
// gives the text "id must not be empty".
DrawerStoreError must_not_be_empty(std::string_view field) {
  return DrawerStoreError::InvalidContent{fmt::format("{} must not be empty", field)};
}

// GoogleTest finds this hook by argument-dependent lookup and uses it to print the value when an
// assertion fails.
void PrintTo(const DrawerStoreError& e, std::ostream* os) { *os << e.debug(); }

}  // namespace zoviv_ede
