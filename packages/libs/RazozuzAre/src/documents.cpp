/*
 * Turns the text of each JSON reference document into its C++ record. A caller asks
 * `read_document<T>` for a type; it starts an empty record and hands the reader to the `read_json`
 * overload for that type, which binds each key to a member of the record. Lists, maps and nested
 * records are read by further callbacks on the same reader, and the first error is passed up
 * through them as a `Status`. The caller gets either a whole record or the error's text. Nothing
 * here keeps state between calls.
 */
#include "RazozuzAre/documents.hpp"

#include <CanonJson/reader.hpp>
#include <fmt/format.h>

#include <limits>

namespace lattice {
namespace {

using canon_json::Reader;
using canon_json::Status;

// Entries go straight into `out`, so a failure halfway leaves the earlier ones there;
// `read_document` discards the whole record in that case.
Status read_string_map(Reader& r, std::unordered_map<std::string, std::string>& out) {
  return r.read_map([&out](Reader& rd, std::string key) -> Status {
    auto v = rd.read_string();
    if (!v) return std::unexpected(std::move(v.error()));
    out.insert_or_assign(std::move(key), std::move(*v));  // a repeated key keeps the later value
    return {};
  });
}

// Reads 64 bits wide first so that the range can be tested before narrowing: 2147483647 is stored,
// while 2147483648 gives an error instead of wrapping to a negative weight. `out` is written only
// on success.
Status read_i32(Reader& r, std::int32_t& out) {
  auto v = r.read_i64();
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(Reader::error(fmt::format("invalid value: integer `{}`, expected i32", *v)));
  }
  out = static_cast<std::int32_t>(*v);
  return {};
}

// Appends without clearing, so `out` must start empty to hold just this list.
Status read_i32_list(Reader& r, std::vector<std::int32_t>& out) {
  return r.read_seq("a sequence", [&out](Reader& rd) -> Status {
    std::int32_t v = 0;
    if (auto s = read_i32(rd, v); !s) return s;
    out.push_back(v);
    return {};
  });
}

}  // namespace

// Record readers, found by the strict reader through argument-dependent lookup.
Status read_json(Reader& r, CanonicalizationLexicon& d) {
  return r.read_record({"struct CanonicalizationLexicon", "struct CanonicalizationLexicon with 3 elements"},
                       {canon_json::required("version", d.version),
                        canon_json::Field{"entries", canon_json::Presence::Required,
                                          [&d](Reader& rd) { return read_string_map(rd, d.entries); }},
                        canon_json::required("language", d.language)});
}

Status read_json(Reader& r, FdcEntry& d) {
  return r.read_record({"struct FdcEntry", "struct FdcEntry with 2 elements"},
                       {canon_json::required("code", d.code), canon_json::required("label", d.label)});
}

Status read_json(Reader& r, FdcFrame& d) {
  return r.read_record({"struct FdcFrame", "struct FdcFrame with 2 elements"},
                       {canon_json::required("codes", d.codes), canon_json::required("frame_version", d.frame_version)});
}

Status read_json(Reader& r, SignatureEntry& d) {
  return r.read_record({"struct SignatureEntry", "struct SignatureEntry with 7 elements"},
                       {canon_json::required("code", d.code), canon_json::defaulted("terms", d.terms),
                        canon_json::defaulted("label_terms", d.label_terms),
                        canon_json::defaulted("alias_terms", d.alias_terms),
                        canon_json::defaulted("title_terms", d.title_terms),
                        canon_json::defaulted("article_terms", d.article_terms),
                        canon_json::defaulted("ancestor_terms", d.ancestor_terms)});
}

Status read_json(Reader& r, SignaturesFile& d) {
  return r.read_record({"struct SignaturesFile", "struct SignaturesFile with 2 elements"},
                       {canon_json::required("version", d.version), canon_json::required("codes", d.codes)});
}

// The counts and the lists are taken as they stand; nothing here compares `code_count` with the
// length of `codes` or of `norms`. `FdcSemanticRanker::load` has refusals for such mismatches.
Status read_json(Reader& r, FdcSemanticMetadata& d) {
  return r.read_record({"struct FdcSemanticMetadata", "struct FdcSemanticMetadata with 8 elements"},
                       {canon_json::required("version", d.version),
                        canon_json::required("feature_schema", d.feature_schema),
                        canon_json::required("feature_count", d.feature_count),
                        canon_json::required("code_count", d.code_count),
                        canon_json::required("entry_count", d.entry_count), canon_json::required("codes", d.codes),
                        canon_json::required("norms", d.norms),
                        canon_json::required("model_sha256", d.model_sha256)});
}

// The record name in these strings is `WordClassTable`, not the C++ type's name; the class
// `WordClassTable` is the lookup table built from this document.
Status read_json(Reader& r, WordClassDocument& d) {
  return r.read_record({"struct WordClassTable", "struct WordClassTable with 5 elements"},
                       {canon_json::required("table_version", d.table_version),
                        canon_json::required("min_os_version", d.min_os_version),
                        canon_json::required("snapshot_date", d.snapshot_date), canon_json::required("nouns", d.nouns),
                        canon_json::required("verbs", d.verbs)});
}

Status read_json(Reader& r, GraphFile& d) {
  auto edges = [&d](Reader& rd) -> Status {
    return rd.read_map([&d](Reader& rm, std::string key) -> Status {
      // Each key's list is read in full before it is stored. A repeated key replaces the earlier
      // list and does not merge with it: "Q5" with ["Q1"] and later with ["Q2"] ends as ["Q2"].
      std::vector<std::string> parents;
      if (auto s = canon_json::read_into(rm, parents); !s) return s;
      d.edges.insert_or_assign(std::move(key), std::move(parents));
      return {};
    });
  };
  return r.read_record({"struct GraphFile", "struct GraphFile with 2 elements"},
                       {canon_json::Field{"edges", canon_json::Presence::Required, edges},
                        canon_json::required("version", d.version)});
}

Status read_json(Reader& r, ModelArtifact& d) {
  auto rows = [&d](Reader& rd) -> Status {
    return rd.read_seq("a sequence", [&d](Reader& rs) -> Status {
      // A fresh row each time, because `read_i32_list` appends. Row lengths and the number of rows
      // are not checked here, so the weights must pass through `TaggerWeights::from` before
      // anything indexes them.
      std::vector<std::int32_t> row;
      if (auto s = read_i32_list(rs, row); !s) return s;
      d.emission_weights.push_back(std::move(row));
      return {};
    });
  };
  return r.read_record(
      {"struct ModelArtifact", "struct ModelArtifact with 2 elements"},
      {canon_json::Field{"initial_weights", canon_json::Presence::Required,
                         [&d](Reader& rd) { return read_i32_list(rd, d.initial_weights); }},
       canon_json::Field{"emission_weights", canon_json::Presence::Required, rows}});
}

template <class T>
std::expected<T, std::string> read_document(std::string_view text) {
  // The record is local, so a partly filled one is never returned. The `read_json` call depends on
  // `T`, and the overload is picked when the template is instantiated.
  T out{};
  Status s = canon_json::read_document(text, [&out](Reader& r) { return read_json(r, out); });
  if (!s) return std::unexpected(s.error().text());
  return out;
}

// The template's body is visible only in this source file, so other files can link only against
// the types instantiated here. A new document type needs its own line as well as a `read_json`
// overload. `FdcEntry` and `SignatureEntry` have none because they are not documents by
// themselves.
template std::expected<CanonicalizationLexicon, std::string> read_document(std::string_view);
template std::expected<FdcFrame, std::string> read_document(std::string_view);
template std::expected<SignaturesFile, std::string> read_document(std::string_view);
template std::expected<FdcSemanticMetadata, std::string> read_document(std::string_view);
template std::expected<WordClassDocument, std::string> read_document(std::string_view);
template std::expected<GraphFile, std::string> read_document(std::string_view);
template std::expected<ModelArtifact, std::string> read_document(std::string_view);

}  // namespace lattice
