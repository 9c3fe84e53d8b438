/*
 * Builds the reference documents as JSON text and model bytes, so that tests go through the real
 * readers instead of filling in parsed structures. The row tables feed the JSON builders, and
 * fixture_model takes its codes from frame_rows, which keeps the frame and the model in step.
 * Model bytes must exist before their metadata, because the metadata records their digest.
 * FixtureDocuments puts the set together and lends it out as a lattice::Documents.
 */
#pragma once
// Small valid reference documents for the tests: the ten main classes, a few divisions and
// sections, "005" and "006.6", a handful of lexicon rows, and a tiny semantic model built here
// with its digest.
#include <RurerivezOvidov/sha256.hpp>
#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "RazozuzAre/documents.hpp"

namespace lattice_test {

// Two digits per byte keep leading zeros, so a SHA-256 digest always comes out as 64 lower-case
// characters.
inline std::string hex_digest(std::string_view bytes) {
  auto d = rurerivez_ovidov::sha256::digest(bytes);
  std::string out;
  for (auto b : d) out += fmt::format("{:02x}", b);
  return out;
}

// Writes the lowest byte first whatever the host's byte order: 0x0102 becomes 02 01 00 00.
inline void put_u32(std::string& out, std::uint32_t v) {
  for (int k = 0; k < 4; ++k) out.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
}

// A semantic model: rows[f] lists (code index, weight) of feature slot f.
struct ModelSpec {
  // Must equal rows.size(): the header states this number, while the offsets are written one per
  // row.
  std::uint32_t feature_count = 16;
  std::vector<std::string> codes;
  // One norm per code, in the order of codes.
  std::vector<std::int64_t> norms;
  std::vector<std::vector<std::pair<std::uint16_t, std::uint8_t>>> rows;  // feature_count rows
};

// Layout: an 8-byte tag, three 32-bit counts, feature_count + 1 row offsets, all 16-bit code
// indices, then all 8-bit weights. The fixture model has 17 entries, so it takes 8 + 12 + 68 + 34
// + 17 = 139 bytes.
inline std::string model_bytes(const ModelSpec& m) {
  // The explicit length keeps the trailing NUL as the eighth byte; without it the string would end
  // after seven.
  std::string out("FDCSMR1\0", 8);
  std::uint32_t entries = 0;
  for (const auto& r : m.rows) entries += static_cast<std::uint32_t>(r.size());
  put_u32(out, m.feature_count);
  put_u32(out, static_cast<std::uint32_t>(m.codes.size()));
  put_u32(out, entries);
  std::uint32_t off = 0;
  put_u32(out, 0);
  // Each value is the running end of a row, so row f spans offsets f to f + 1, counted in entries
  // and not in bytes. The fixture model gives 0, 2, 3, 4 and so on up to 17.
  for (const auto& r : m.rows) put_u32(out, off += static_cast<std::uint32_t>(r.size()));
  for (const auto& r : m.rows) {
    for (auto [c, w] : r) {
      out.push_back(static_cast<char>(c & 0xFF));
      out.push_back(static_cast<char>(c >> 8));
    }
  }
  // A second pass in the same order, so the n-th weight belongs to the n-th code index written
  // above.
  for (const auto& r : m.rows) {
    for (auto [c, w] : r) out.push_back(static_cast<char>(w));
  }
  return out;
}

// Items are inserted without escaping, so they must not contain quotes or backslashes. An empty
// list gives "[]".
inline std::string json_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ",\"" : "\"") + items[i] + "\"";
  return out + "]";
}

// The model argument must be the bytes built from the same spec, or counts and digest will
// describe different models. extra is pasted in just before the closing brace, so non-empty text
// has to start with a comma.
inline std::string metadata_json(const ModelSpec& m, std::string_view model, std::string extra = "") {
  std::string norms = "[";
  for (std::size_t i = 0; i < m.norms.size(); ++i) norms += (i ? "," : "") + std::to_string(m.norms[i]);
  norms += "]";
  std::uint64_t entries = 0;
  for (const auto& r : m.rows) entries += r.size();
  // Doubled braces are fmt's escape for a literal brace; the single pairs are the arguments.
  return fmt::format(
      R"({{"version":"1.0.0","feature_schema":"ascii-word-bigram-affix-fnv1a-v1","feature_count":{},"code_count":{},)"
      R"("entry_count":{},"codes":{},"norms":{},"model_sha256":"{}","training":{{"sources":{{"a":1}}}}{}}})",
      m.feature_count, m.codes.size(), entries, json_list(m.codes), norms, hex_digest(model), extra);
}

// The codes of the fixture frame, in ascending order.
inline const std::vector<std::pair<std::string, std::string>>& frame_rows() {
  static const std::vector<std::pair<std::string, std::string>> rows = {
      {"000", "General works, books and libraries, information sciences"},
      {"005", "Computer programming"},
      {"006", "Special computer methods"},
      {"006.6", "Computer graphics"},
      {"100", "Philosophy and psychology"},
      {"200", "Religion"},
      {"300", "Social sciences"},
      {"400", "Language"},
      {"500", "Science"},
      {"510", "Mathematics"},
      {"516", "Geometry"},
      {"600", "Technology"},
      {"620", "Engineering"},
      {"621", "Applied physics"},
      {"629", "Other branches of engineering"},
      {"700", "Arts and recreation"},
      {"800", "Literature"},
      {"900", "History and geography"},
  };
  return rows;
}

inline std::string frame_json() {
  std::string codes;
  for (const auto& [c, l] : frame_rows()) codes += (codes.empty() ? "" : ",") + fmt::format(R"({{"code":"{}","label":"{}"}})", c, l);
  return R"({"codes":[)" + codes + R"(],"frame_version":"1.1.0"})";
}

// Signature terms per code: label, alias, title, article lists (the other two stay empty).
struct Sig {
  std::string code;
  std::vector<std::string> label, alias, title, article;
};

// The article term "the" is held by all 18 codes, so its idf is ln(18 / 18) = 0 and it adds
// nothing to a score. Other terms are shared by a few codes on purpose of contrast: "Q11016"
// labels both 600 and 621, and "motor" is a title term of 621 and 629.
inline const std::vector<Sig>& signature_rows() {
  static const std::vector<Sig> rows = {
      {"000", {"wn:06481320-n"}, {}, {}, {"the"}},
      {"005", {"Q80006", "wn:00000005-n"}, {"Q251"}, {"compil"}, {"the"}},
      {"006", {"wn:00000006-n"}, {}, {}, {"the"}},
      {"006.6", {"Q21198"}, {}, {"render"}, {"the"}},
      {"100", {"Q5891"}, {}, {}, {"the"}},
      {"200", {"Q9174"}, {}, {}, {"the"}},
      {"300", {"Q34749"}, {}, {}, {"the"}},
      {"400", {"Q315"}, {}, {}, {"the"}},
      {"500", {"Q336"}, {}, {"experi"}, {"the"}},
      {"510", {"Q395"}, {}, {}, {"the", "Q12479"}},
      {"516", {"Q8087"}, {}, {"triangl"}, {"the", "Q19821"}},
      {"600", {"Q11016"}, {}, {}, {"the"}},
      {"620", {"Q11023"}, {}, {}, {"the"}},
      {"621", {"Q11016", "Q42"}, {}, {"motor"}, {"the", "Q5"}},
      {"629", {"Q5", "Q99"}, {}, {"motor"}, {"the"}},
      {"700", {"Q735"}, {}, {}, {"the"}},
      {"800", {"Q8242"}, {}, {}, {"the"}},
      {"900", {"Q309"}, {}, {}, {"the"}},
  };
  return rows;
}

inline std::string signatures_json() {
  std::string codes;
  for (const auto& s : signature_rows()) {
    codes += (codes.empty() ? "" : ",") +
             fmt::format(R"({{"code":"{}","label_terms":{},"alias_terms":{},"title_terms":{},"article_terms":{}}})", s.code,
                         json_list(s.label), json_list(s.alias), json_list(s.title), json_list(s.article));
  }
  return R"({"version":"2.0.0","source_weights":{"alias":4,"article":1,"label":3,"title":2},"codes":[)" + codes + "]}";
}

// Keys are stems, such as "librari" and "comput", not whole words. The entries with digits, and
// those for "run" and "valu", give the feature tests ids that must not be used.
inline std::string lexicon_json() {
  return R"({"version":"1.1.0","language":"en","entries":{)"
         R"("0.01":"Q278568","1000th":"wn:02220142-a","100fm":"Q1896","librari":"Q7075","itali":"Q38",)"
         R"("comput":"Q80006","program":"wn:00000005-n","render":"wn:00000066-v","geometri":"Q8087",)"
         R"("triangl":"Q19821","motor":"Q5","engin":"Q42","physic":"Q11016","yellow":"wn:00290602-v",)"
         R"("4g":"Q79","2nd":"Q80","1999":"Q2000","run":"Q1","valu":"Q7","quick":"wn:00000001-r"}})";
}

// The default version is the one the pool test expects to find in its file. "run" stands in both
// lists, while the other words stand in one.
inline std::string word_classes_json(const std::string& version = "1.1.0") {
  return R"({"table_version":")" + version +
         R"(","min_os_version":"17.0","snapshot_date":"2026-07-04",)"
         R"("nouns":["dinner","wife","husband","carburetor","computer","run","library","geometry","motor","assembly"],)"
         R"("verbs":["run","compile","encode","eat","write","render"]})";
}

// Each group of edges has its own shape: Q1 reaches Q3 by two routes, Q7 names itself, Q20 and Q21
// name each other, and Q100 lists its parents out of numeric order.
inline std::string graph_json() {
  return R"({"version":"1.0.0","generated_utc":"x","node_count":5,"relation":"P31/P279","source":"t","edges":{)"
         R"("Q1":["Q2","Q3"],"Q2":["Q3"],"Q3":[],"Q7":["Q7","Q8"],"Q8":[],"Q20":["Q21"],"Q21":["Q20"],)"
         R"("Q100":["Q10","Q5","Q9"],"Q10":[],"Q5":[],"Q9":[]}})";
}

// For each of the three states there is one initial weight and one row of twelve emission weights.
inline std::string tagger_json() {
  return R"({"schema_version":1,"states":["noun","verb","other"],"initial_weights":[-643,-1562,-1329],)"
         R"("emission_weights":[[-2954,-3606,-5526,-6132,-5978,-3103,-4746,-4260,-3898,-2867,-5621,-270],)"
         R"([-4525,-1473,-1011,-4445,-3609,-6317,-7010,-6317,-7010,-4708,-6317,-1075],)"
         R"([-1125,-3874,-2898,-7241,-4843,-6548,-7241,-7241,-5162,-3528,-2160,-826]]})";
}

// Every slot of a 16-slot model votes for "500" (weight 10), and slot 0 also for "621".
inline ModelSpec fixture_model() {
  ModelSpec m;
  m.feature_count = 16;
  for (const auto& [c, l] : frame_rows()) m.codes.push_back(c);
  m.norms.assign(m.codes.size(), 100);
  std::uint16_t science = 0, applied = 0;
  // Rows refer to codes by position, so the positions are searched for and stay right if frame
  // rows are added. With the present rows "500" is 8 and "621" is 13.
  for (std::uint16_t i = 0; i < m.codes.size(); ++i) {
    if (m.codes[i] == "500") science = i;
    if (m.codes[i] == "621") applied = i;
  }
  m.rows.resize(16);
  for (auto& r : m.rows) r.push_back({science, 10});
  m.rows[0].push_back({applied, 5});
  return m;
}

// Owns the bytes that a lattice::Documents views.
struct FixtureDocuments {
  std::string lexicon = lexicon_json(), frame = frame_json(), signatures = signatures_json();
  std::string model = model_bytes(fixture_model());
  // Members are initialised in order of declaration, so model has to be declared before metadata,
  // which hashes it.
  std::string metadata = metadata_json(fixture_model(), model);
  std::string word_classes = word_classes_json(), graph = graph_json(), tagger = tagger_json();

  // The list is positional and must follow the member order of lattice::Documents. Edit the
  // strings before calling this, and keep the object alive while the view is in use.
  lattice::Documents view() const {
    return {lexicon, frame, signatures, metadata, model, word_classes, graph, tagger};
  }
};

}  // namespace lattice_test
