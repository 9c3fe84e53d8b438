/*
 * Renders a VectorError as text: a bare kind name, a readable message, and a quoted debug form
 * that PrintTo streams. Both longer forms build on kind_name and drop the text for NotFound.
 */
#include "VectorKit/error.hpp"

#include <ostream>

#include "DovizidirizOdi/error.hpp"

namespace vector_kit {

std::string_view VectorError::kind_name() const noexcept {
  switch (kind_) {
    case VectorErrorKind::EmbeddingFailed: return "EmbeddingFailed";
    case VectorErrorKind::ModelUnavailable: return "ModelUnavailable";
    case VectorErrorKind::StoreUnavailable: return "StoreUnavailable";
    case VectorErrorKind::NotFound: return "NotFound";
    case VectorErrorKind::InvalidPayload: return "InvalidPayload";
    case VectorErrorKind::DecodingFailure: return "DecodingFailure";
    case VectorErrorKind::Int8QuantizationPolicyUndefined: return "Int8QuantizationPolicyUndefined";
    case VectorErrorKind::EmbedFloatVocabMiss: return "EmbedFloatVocabMiss";
  }
  // Reached only if kind_ holds a value outside the cases above.
  return "Unknown";
}

std::string VectorError::message() const {
  if (kind_ == VectorErrorKind::NotFound) return std::string(kind_name());
  // InvalidPayload with the text "bad" gives "InvalidPayload: bad"; an empty text still leaves the
  // colon and space.
  return std::string(kind_name()) + ": " + text_;
}

std::string VectorError::debug() const {
  if (kind_ == VectorErrorKind::NotFound) return std::string(kind_name());
  // The same quoted form the storage kit's structural texts use, so escapes read alike.
  return std::string(kind_name()) + "(" + dovizidiriz_odi::quote_text(text_) + ")";
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// VectorError.
void PrintTo(const VectorError& e, std::ostream* os) { *os << e.debug(); }

}  // namespace vector_kit
