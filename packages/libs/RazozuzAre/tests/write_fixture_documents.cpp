// Writes the test fixture documents under the names the embedding expects, so that one test
// binary can carry them compiled in, as the program carries the real ones.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "fixtures.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: write_fixture_documents <dir>\n";
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir);
  lattice_test::FixtureDocuments d;
  const std::pair<const char*, const std::string*> files[] = {
      {"CanonicalizationLexicon.json", &d.lexicon}, {"FdcFrame.json", &d.frame},
      {"SignaturesFile.json", &d.signatures},       {"FdcSemanticMetadata.json", &d.metadata},
      {"FdcSemanticModel.bin", &d.model},           {"WordClassTable.json", &d.word_classes},
      {"GraphFile.json", &d.graph},                 {"ModelArtifact.json", &d.tagger},
  };
  for (const auto& [name, bytes] : files) {
    std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
    out << *bytes;
    if (!out) {
      std::cerr << "cannot write " << (dir / name) << "\n";
      return 1;
    }
  }
  return 0;
}
