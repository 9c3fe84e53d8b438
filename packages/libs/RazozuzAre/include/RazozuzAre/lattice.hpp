#pragma once
// The lattice classifier's face towards its callers: whether its reference tables are loaded,
// which version of the FDC signature data they hold, the label and ancestors of an FDC code,
// the FDC code of a text and the ancestor closure of a QID.
//
// The tables are built from the documents compiled into the program (embedded_documents.hpp),
// once, by the first caller of any accessor while the others wait. None of these ever fails or
// prints: when the tables cannot be built the classifier reports itself unavailable
// ("0.0.0-unavailable") and knows no labels, codes or ancestors.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lattice {

// The data version reported while the reference tables are not loaded.
inline constexpr std::string_view kUnavailableDataVersion = "0.0.0-unavailable";

// True when the compiled reference tables are loaded (built lazily, once, on first use).
bool fdc_available();

// The version text of the loaded FDC signature data, or "0.0.0-unavailable".
std::string fdc_data_version();

// The label of the FDC frame entry whose code equals `code` exactly; none for an unknown or
// empty code, and none while the tables are unavailable.
std::optional<std::string> fdc_label(std::string_view code);

// The FDC code of a text, or none (tables unavailable, or nothing recognised).
std::optional<std::string> classify(std::string_view text);

// The ancestors of an FDC code from the root "000" down to the nearest parent; empty while
// the tables are unavailable or when the code has no parent.
std::vector<std::string> fdc_ancestors(std::string_view code);

// Every transitive ancestor of a Wikidata QID over the compiled QID parent graph, in numeric
// QID order, the QID itself excluded. Empty for the empty text and for unknown QIDs.
std::vector<std::string> qid_closure(std::string_view qid);

}  // namespace lattice
