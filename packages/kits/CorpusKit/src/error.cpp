/*
 * Gives corpus errors a printable form: the kind's name with the quoted text in parentheses, which
 * PrintTo streams to the output it is given.
 */
#include "CorpusKit/error.hpp"

#include <ostream>

#include "DovizidirizOdi/error.hpp"

namespace corpus_kit {

std::string_view CorpusError::kind_name() const noexcept {
  switch (kind_) {
    case CorpusErrorKind::EncodingFailure: return "EncodingFailure";
    case CorpusErrorKind::DecodingFailure: return "DecodingFailure";
    case CorpusErrorKind::TokenizerUnavailable: return "TokenizerUnavailable";
    case CorpusErrorKind::ModelUnavailable: return "ModelUnavailable";
    case CorpusErrorKind::EmbeddingFailed: return "EmbeddingFailed";
    case CorpusErrorKind::StoreUnavailable: return "StoreUnavailable";
    case CorpusErrorKind::NotTrainable: return "NotTrainable";
  }
  // Reached when `kind_` matches no case above. With no default in the switch, compilers can warn
  // about an enumerator left out.
  return "StoreUnavailable";
}

std::string CorpusError::debug() const {
  std::string out(kind_name());
  out += '(';
  out += dovizidiriz_odi::quote_text(text_);
  out += ')';
  return out;
}

void PrintTo(const CorpusError& e, std::ostream* os) { *os << e.debug(); }

}  // namespace corpus_kit
