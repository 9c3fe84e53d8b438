#pragma once
// The coordinator's error. It has no message of its own: callers always show its debug
// rendering, `InvalidManifest { key: "estate_name", detail: "estate name must not be empty" }`.
#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <variant>

#include "Uuid/uuid.hpp"

namespace zadero_dorod_uza {

// Why a cross-estate read would be refused. Declared for callers of the kit; nothing here
// produces one.
enum class GrantDenial : std::uint8_t {
  NoActiveGrant,
  GrantExpired,
  GrantRevoked,
  BudgetExhausted,
  CustodyRefused,
  InvalidGrantSignature,
};

class EstateError {
 public:
  struct InvalidManifest { std::string key; std::string detail; };
  struct EstateNotOpen { uuid::Uuid estate_uuid; };
  struct DuplicateEstate { uuid::Uuid estate_uuid; };
  struct InvalidLatticeRegion { std::int64_t low; std::int64_t high; };
  struct EstateOpenFailed { std::string detail; };
  struct EstateQuiesced { uuid::Uuid estate_uuid; };
  struct DestroyRequiresClose { uuid::Uuid estate_uuid; };
  struct UnderlyingEstateFailure { std::string reason; };
  struct CrossEstateReadRefused { uuid::Uuid source; uuid::Uuid requester; GrantDenial reason; };
  using Detail = std::variant<InvalidManifest, EstateNotOpen, DuplicateEstate, InvalidLatticeRegion, EstateOpenFailed,
                              EstateQuiesced, DestroyRequiresClose, UnderlyingEstateFailure, CrossEstateReadRefused>;

  template <class K>
    requires std::is_constructible_v<Detail, K&&>
  EstateError(K&& k) : d_(std::forward<K>(k)) {}

  const Detail& detail() const noexcept { return d_; }
  template <class K>
  bool is() const noexcept {
    return std::holds_alternative<K>(d_);
  }
  template <class K>
  const K& as() const {
    return std::get<K>(d_);
  }
  std::string debug() const;

 private:
  Detail d_;
};

template <class T>
using Result = std::expected<T, EstateError>;
using Status = std::expected<void, EstateError>;

// "Underlying..." with the step's context: "{context} failed: {inner}" is built by callers.
inline std::unexpected<EstateError> underlying(std::string reason) {
  return std::unexpected(EstateError(EstateError::UnderlyingEstateFailure{std::move(reason)}));
}

void PrintTo(const EstateError& e, std::ostream* os);

}  // namespace zadero_dorod_uza
