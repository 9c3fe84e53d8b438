/*
 * Renders a QueueError as text by pairing a name looked up by variant index with the fields of
 * whichever alternative is held.
 */
#include "QueueKit/error.hpp"

#include <fmt/format.h>

#include "DovizidirizOdi/error.hpp"

namespace queue_kit {

namespace {

using dovizidiriz_odi::format_f64_structural;
using dovizidiriz_odi::quote_text;

// The using-declaration puts the call operators of all the lambdas into one overload set; without
// it, a call would be ambiguous between the bases.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

std::string one(std::string_view name, const std::string& text) { return fmt::format("{}({})", name, quote_text(text)); }

}  // namespace

std::string_view QueueError::member_name() const noexcept {
  // Entries follow the order of the variant's alternatives, so index 1 gives "WriteFailed"; the
  // compiler does not check that the two agree.
  static constexpr std::string_view kNames[] = {
      "DirectoryCreationFailed", "WriteFailed",     "RenameFailed",       "DecodingFailed",
      "UnknownTool",             "JobNotFound",     "WatcherFailed",      "StaleTmpFile",
      "BackendUnavailable",      "InvalidTerminalStatus", "DrainTimeout", "InvalidIdentifier"};
  return kNames[d_.index()];
}

// Exact-type lambdas win over the generic one, which takes the remaining alternatives and compiles
// only if they have a `text` member.
std::string QueueError::debug() const {
  const std::string_view name = member_name();
  return std::visit(
      Overload{
          [&](const RenameFailed& e) {
            return fmt::format("{} {{ from: {}, to: {}, msg: {} }}", name, quote_text(e.from), quote_text(e.to),
                               quote_text(e.msg));
          },
          [&](const StaleTmpFile& e) {
            return fmt::format("{} {{ path: {}, age_secs: {} }}", name, quote_text(e.path),
                               format_f64_structural(e.age_secs));
          },
          [&](const DrainTimeout& e) {
            // Doubled braces print as single ones: 3 and 1 give "DrainTimeout { pending: 3,
            // in_flight: 1 }".
            return fmt::format("{} {{ pending: {}, in_flight: {} }}", name, e.pending, e.in_flight);
          },
          [&](const JobNotFound& e) { return one(name, e.id); },
          [&](const auto& e) { return one(name, e.text); },
      },
      d_);
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// QueueError.
void PrintTo(const QueueError& e, std::ostream* os) { *os << e.debug(); }

}  // namespace queue_kit
