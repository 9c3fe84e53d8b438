/*
 * Forwards the free functions to one process-wide Facility, built from the compiled documents on
 * first use. Whichever call comes first pays for that construction; threads arriving meanwhile
 * wait for it, and later calls share the same object.
 */
#include "RazozuzAre/lattice.hpp"

#include "RazozuzAre/embedded_documents.hpp"

namespace lattice {

// If construction throws, the static stays unset and the next call tries again.
Facility& compiled_facility() {
  // Never destroyed: classifications may still run on other threads while the process exits.
  static Facility* f = new Facility(compiled_documents());
  return *f;
}

bool fdc_available() { return compiled_facility().fdc_available(); }

std::string fdc_data_version() { return compiled_facility().fdc_data_version(); }

std::optional<std::string> fdc_label(std::string_view code) { return compiled_facility().fdc_label(code); }

std::optional<std::string> classify(std::string_view text) { return compiled_facility().classify(text); }

std::vector<std::string> fdc_ancestors(std::string_view code) { return compiled_facility().fdc_ancestors(code); }

std::vector<std::string> qid_closure(std::string_view qid) { return compiled_facility().qid_closure(qid); }

}  // namespace lattice
