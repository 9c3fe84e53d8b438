#include "RazozuzAre/lattice.hpp"

// This build carries no compiled reference documents, so the tables are never available and
// every caller gets the answers of that state.
namespace lattice {

bool fdc_available() { return false; }

std::string fdc_data_version() { return std::string(kUnavailableDataVersion); }

std::optional<std::string> fdc_label(std::string_view /*code*/) { return std::nullopt; }

std::optional<std::string> classify(std::string_view /*text*/) { return std::nullopt; }

std::vector<std::string> fdc_ancestors(std::string_view /*code*/) { return {}; }

std::vector<std::string> qid_closure(std::string_view /*qid*/) { return {}; }

}  // namespace lattice
