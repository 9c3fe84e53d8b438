#pragma once
// The reference documents of the classifier as the program reads them.
//
// Seven JSON documents and one binary model are compiled into the program (see
// embedded_documents.hpp); the word-class override file has the WordClassTable format. Every
// reader is strict: one JSON value with only white space around it, records in object or array
// form, unknown keys skipped (their nesting counted too), a listed key twice refused, a missing
// key refused (the six term lists of a signature entry excepted), counts without fraction or
// exponent, nesting beyond the reader's limit refused. A later repeated key of a map wins.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace lattice {

// The bytes of the eight compiled documents. An empty view is a document that is not there,
// which reads as invalid like any other broken document.
struct Documents {
  std::string_view lexicon;            // CanonicalizationLexicon
  std::string_view frame;              // FdcFrame
  std::string_view signatures;         // SignaturesFile
  std::string_view semantic_metadata;  // FdcSemanticMetadata
  std::string_view semantic_model;     // binary "FDCSMR1" table
  std::string_view word_classes;       // WordClassTable
  std::string_view graph;              // GraphFile
  std::string_view tagger_model;       // ModelArtifact
};

struct CanonicalizationLexicon {
  std::string version;
  // stem -> canonical token ("Q…" item id or "wn:…" synset id)
  std::unordered_map<std::string, std::string> entries;
  std::string language;
};

struct FdcEntry {
  std::string code;
  std::string label;
};

struct FdcFrame {
  std::vector<FdcEntry> codes;
  std::string frame_version;
};

struct SignatureEntry {
  std::string code;
  std::vector<std::string> terms, label_terms, alias_terms, title_terms, article_terms, ancestor_terms;
};

struct SignaturesFile {
  std::string version;
  std::vector<SignatureEntry> codes;
};

struct FdcSemanticMetadata {
  std::string version;
  std::string feature_schema;
  std::uint64_t feature_count = 0;
  std::uint64_t code_count = 0;
  std::uint64_t entry_count = 0;
  std::vector<std::string> codes;
  std::vector<std::int64_t> norms;
  std::string model_sha256;
};

struct WordClassDocument {
  std::string table_version;
  std::string min_os_version;
  std::string snapshot_date;
  std::vector<std::string> nouns;
  std::vector<std::string> verbs;
};

struct GraphFile {
  // item id -> its direct parents, in document order
  std::unordered_map<std::string, std::vector<std::string>> edges;
  std::string version;
};

// Tagger weights as written; their shape is checked where they are used.
struct ModelArtifact {
  std::vector<std::int32_t> initial_weights;
  std::vector<std::vector<std::int32_t>> emission_weights;
};

// Reads one whole document of type T (one of the records above). The error text says where
// reading stopped; the classifier drops it, the data generator shows it.
template <class T>
std::expected<T, std::string> read_document(std::string_view text);

extern template std::expected<CanonicalizationLexicon, std::string> read_document(std::string_view);
extern template std::expected<FdcFrame, std::string> read_document(std::string_view);
extern template std::expected<SignaturesFile, std::string> read_document(std::string_view);
extern template std::expected<FdcSemanticMetadata, std::string> read_document(std::string_view);
extern template std::expected<WordClassDocument, std::string> read_document(std::string_view);
extern template std::expected<GraphFile, std::string> read_document(std::string_view);
extern template std::expected<ModelArtifact, std::string> read_document(std::string_view);

}  // namespace lattice
