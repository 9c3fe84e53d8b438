#pragma once
// The reference documents compiled into the program (target `RazozuzAre`).
//
// How they get there: CMake's cache variable RAZOZUZARE_DOCUMENT_DIR names a directory holding
// exactly these eight files, which an assembler `.incbin` places in read-only data at build time
// (cmake/embed_documents.cmake):
//   CanonicalizationLexicon.json  FdcFrame.json        SignaturesFile.json  FdcSemanticMetadata.json
//   FdcSemanticModel.bin          WordClassTable.json  GraphFile.json       ModelArtifact.json
// The data generator's build step points the variable at its output directory. When the
// variable is empty (the default) no document is compiled in: every view is empty and the
// lattice reports itself unavailable. Nothing is ever looked for on disk at run time.
#include "RazozuzAre/documents.hpp"
#include "RazozuzAre/facility.hpp"

namespace lattice {

// Views of the compiled bytes; they live as long as the program.
const Documents& compiled_documents();

// The program's one facility over the compiled documents, behind the accessors of lattice.hpp.
Facility& compiled_facility();

}  // namespace lattice
