// lattice-eval: agreement of the lattice with labelled sentence sets.
//
//   lattice-eval [--documents DIR] [--misses] [FILE...]
//
// Each FILE holds "main class TAB sentence" lines; without FILE, the team's six sets are read
// (the textbook, real-text and other-genre sets, each a development and a held-out part).
// Prints, per file, the overall and per-class agreement on main classes, the confusion matrix
// (rows: labels, columns: answers) and the share of other classes' sentences answered "000".
// --documents measures the eight documents in DIR (as lattice-gen writes them) instead of the
// compiled ones; --misses lists every disagreement with what each station of the classifier said.
#include <RazozuzAre/facility.hpp>
#include <RazozuzAre/fdc_code.hpp>
#include <RazozuzAre/lattice.hpp>
#include <fmt/format.h>
#include <platform/files.hpp>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "evaluation.hpp"

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "lattice-eval: %s\n", message.c_str());
  return 1;
}

std::string describe(const lattice::ClassificationTrace& t) {
  std::string s;
  if (t.code_language) s += fmt::format(" detector={}", *t.code_language);
  if (t.lexical) s += fmt::format(" lexical={}", t.lexical->code);
  if (t.alias_supported) s += " alias";
  if (t.semantic) s += fmt::format(" ranker={}", t.semantic->code);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> files;
  std::optional<std::filesystem::path> documents;
  bool misses = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--documents" && i + 1 < argc) documents = argv[++i];
    else if (a == "--misses") misses = true;
    else if (a.starts_with("--")) return fail("usage: lattice-eval [--documents DIR] [--misses] [FILE...]");
    else files.emplace_back(a);
  }
  if (files.empty())
    for (const char* f : lattice_eval::kSetFiles) files.push_back(std::filesystem::path(LATTICE_DEV_DIR) / f);

  // The documents of DIR stay in memory for the facility's life.
  std::map<std::string, std::string> bytes;
  std::unique_ptr<lattice::Facility> facility;
  if (documents) {
    for (const char* name : {"CanonicalizationLexicon.json", "FdcFrame.json", "SignaturesFile.json",
                             "FdcSemanticMetadata.json", "FdcSemanticModel.bin", "WordClassTable.json", "GraphFile.json",
                             "ModelArtifact.json"}) {
      auto b = platform::read_file(*documents / name);
      if (!b) return fail(fmt::format("cannot read {}: {}", (*documents / name).string(), b.error()));
      bytes[name] = std::move(*b);
    }
    facility = std::make_unique<lattice::Facility>(lattice::Documents{
        bytes["CanonicalizationLexicon.json"], bytes["FdcFrame.json"], bytes["SignaturesFile.json"],
        bytes["FdcSemanticMetadata.json"], bytes["FdcSemanticModel.bin"], bytes["WordClassTable.json"],
        bytes["GraphFile.json"], bytes["ModelArtifact.json"]});
    if (!facility->fdc_available()) return fail(fmt::format("the documents in {} do not build", documents->string()));
  } else if (!lattice::fdc_available()) {
    return fail("the lattice is unavailable in this build");
  }
  auto classify = [&](std::string_view t) { return facility ? facility->classify(t) : lattice::classify(t); };

  for (auto& file : files) {
    auto set = lattice_eval::read_labelled(file);
    if (!set) return fail(set.error());
    auto report = lattice_eval::evaluate(*set, classify);
    std::printf("%s\n%s\n", file.string().c_str(), report.text().c_str());
    if (!misses) continue;
    for (auto& s : *set) {
      auto code = classify(s.text);
      std::string got = code ? lattice::fdc_code::main_class(*code) : "none";
      if (got == s.main_class) continue;
      std::string how;
      if (facility) {
        if (auto t = facility->trace(s.text)) how = describe(*t);
      }
      std::printf("  %s -> %s%s | %.110s\n", s.main_class.c_str(), code ? code->c_str() : "none", how.c_str(),
                  s.text.c_str());
    }
    std::printf("\n");
  }
  return 0;
}
