/*
 * Turns an EstateError into one line of readable text, for messages and test output. The error
 * holds one of several alternatives, and a visitor picks the overload matching the one held. Free
 * text goes through quote_text, while ids and numbers are written as they are.
 */
#include "ZaderoDorodUza/error.hpp"

#include <ostream>

#include <fmt/format.h>

#include "DovizidirizOdi/error.hpp"

namespace zadero_dorod_uza {
namespace {

using dovizidiriz_odi::quote_text;

// Has no default case, so compilers that check enum switches can point out a missing enumerator; a
// value outside the enum falls through to the last return.
std::string_view denial_name(GrantDenial d) {
  switch (d) {
    case GrantDenial::NoActiveGrant: return "NoActiveGrant";
    case GrantDenial::GrantExpired: return "GrantExpired";
    case GrantDenial::GrantRevoked: return "GrantRevoked";
    case GrantDenial::BudgetExhausted: return "BudgetExhausted";
    case GrantDenial::CustodyRefused: return "CustodyRefused";
    case GrantDenial::InvalidGrantSignature: return "InvalidGrantSignature";
  }
  return "NoActiveGrant";
}

// std::visit needs an overload for every alternative, so a new error kind without one does not
// compile. Doubled braces are fmt's escape for a single one: low 5 and high 3 give
// "InvalidLatticeRegion { low: 5, high: 3 }".
struct Render {
  std::string operator()(const EstateError::InvalidManifest& e) const {
    return fmt::format("InvalidManifest {{ key: {}, detail: {} }}", quote_text(e.key), quote_text(e.detail));
  }
  std::string operator()(const EstateError::EstateNotOpen& e) const {
    return fmt::format("EstateNotOpen {{ estate_uuid: {} }}", e.estate_uuid.to_string());
  }
  std::string operator()(const EstateError::DuplicateEstate& e) const {
    return fmt::format("DuplicateEstate {{ estate_uuid: {} }}", e.estate_uuid.to_string());
  }
  std::string operator()(const EstateError::InvalidLatticeRegion& e) const {
    return fmt::format("InvalidLatticeRegion {{ low: {}, high: {} }}", e.low, e.high);
  }
  std::string operator()(const EstateError::EstateOpenFailed& e) const {
    return fmt::format("EstateOpenFailed {{ detail: {} }}", quote_text(e.detail));
  }
  std::string operator()(const EstateError::EstateQuiesced& e) const {
    return fmt::format("EstateQuiesced {{ estate_uuid: {} }}", e.estate_uuid.to_string());
  }
  std::string operator()(const EstateError::DestroyRequiresClose& e) const {
    return fmt::format("DestroyRequiresClose {{ estate_uuid: {} }}", e.estate_uuid.to_string());
  }
  std::string operator()(const EstateError::UnderlyingEstateFailure& e) const {
    return fmt::format("UnderlyingEstateFailure {{ reason: {} }}", quote_text(e.reason));
  }
  std::string operator()(const EstateError::CrossEstateReadRefused& e) const {
    return fmt::format("CrossEstateReadRefused {{ source: {}, requester: {}, reason: {} }}", e.source.to_string(),
                       e.requester.to_string(), denial_name(e.reason));
  }
};

}  // namespace

// Callers also embed this text in the message of another error, as seed_default_wings does for an
// estate that is not open.
std::string EstateError::debug() const { return std::visit(Render{}, d_); }

// GoogleTest finds this by argument-dependent lookup, so it has to stay in EstateError's
// namespace.
void PrintTo(const EstateError& e, std::ostream* os) { *os << e.debug(); }

}  // namespace zadero_dorod_uza
