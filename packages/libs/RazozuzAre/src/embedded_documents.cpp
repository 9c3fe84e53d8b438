/*
 * Exposes the documents linked into the program as one set of string views, each spanning the
 * bytes between a begin and an end symbol. No bytes are copied or parsed here; readers get views
 * into static data that lives as long as the program.
 */
#include "RazozuzAre/embedded_documents.hpp"

// Begin and end symbols of each document, defined by the generated embedding source.
#define RAZOZUZ_DOCUMENT(name)                    \
  extern "C" const char razozuz_doc_##name##_begin[]; \
  extern "C" const char razozuz_doc_##name##_end[];
RAZOZUZ_DOCUMENT(lexicon)
RAZOZUZ_DOCUMENT(frame)
RAZOZUZ_DOCUMENT(signatures)
RAZOZUZ_DOCUMENT(semantic_metadata)
RAZOZUZ_DOCUMENT(semantic_model)
RAZOZUZ_DOCUMENT(word_classes)
RAZOZUZ_DOCUMENT(graph)
RAZOZUZ_DOCUMENT(tagger_model)
#undef RAZOZUZ_DOCUMENT

namespace lattice {

namespace {
std::string_view view(const char* begin, const char* end) {
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}
}  // namespace

const Documents& compiled_documents() {
#define RAZOZUZ_VIEW(name) view(razozuz_doc_##name##_begin, razozuz_doc_##name##_end)
  // The initializers are positional, so their order must follow the members of Documents. All the
  // views have the same type, and a swap would still compile.
  static const Documents docs{RAZOZUZ_VIEW(lexicon),           RAZOZUZ_VIEW(frame),
                              RAZOZUZ_VIEW(signatures),        RAZOZUZ_VIEW(semantic_metadata),
                              RAZOZUZ_VIEW(semantic_model),    RAZOZUZ_VIEW(word_classes),
                              RAZOZUZ_VIEW(graph),             RAZOZUZ_VIEW(tagger_model)};
#undef RAZOZUZ_VIEW
  return docs;
}

}  // namespace lattice
