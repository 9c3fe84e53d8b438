// The compiled lattice on real prose: 10,000 sentences of the Brown corpus (tags stripped).
//
// Counters:
// - ClassifyCompiled: sentences_per_s of `lattice::classify`; features_share, the time of feature
//   extraction alone (tokenise, fold, stem, look up) over the time of the whole classification
//   of the same sentences (the anchor, measured in the same run).
// - BuildTables: the first-use build (every document parsed, model digest, matcher) against the
//   anchor, the strict reader's bare pass over the same JSON documents (ratio build / read).
#include <benchmark/benchmark.h>

#include <RazozuzAre/embedded_documents.hpp>
#include <RazozuzAre/facility.hpp>
#include <RazozuzAre/features.hpp>
#include <RazozuzAre/lattice.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Sentences of the tagged corpus: "word/tag" tokens, a sentence ending at the "./." token.
const std::vector<std::string>& sentences() {
  static const std::vector<std::string> all = [] {
    std::vector<std::filesystem::path> files;
    for (auto& e : std::filesystem::directory_iterator(LATTICE_BROWN_DIR)) {
      auto n = e.path().filename().string();
      if (n.size() == 4 && n[0] == 'c' && std::isdigit(static_cast<unsigned char>(n[3]))) files.push_back(e.path());
    }
    std::ranges::sort(files);
    std::vector<std::string> out;
    for (auto& f : files) {
      std::ifstream in(f);
      std::string token, sentence;
      while (in >> token && out.size() < 10000) {
        auto slash = token.rfind('/');
        std::string word = token.substr(0, slash);
        if (!sentence.empty()) sentence += ' ';
        sentence += word;
        if (token == "./.") {
          out.push_back(std::move(sentence));
          sentence.clear();
        }
      }
      if (out.size() >= 10000) break;
    }
    return out;
  }();
  return all;
}

void ClassifyCompiled(benchmark::State& state) {
  auto& facility = lattice::compiled_facility();
  const auto* tables = facility.tables();
  if (!tables) {
    state.SkipWithError("the lattice is unavailable in this build");
    return;
  }
  const auto& text = sentences();
  const lattice::WordClass allowed[] = {lattice::WordClass::Noun, lattice::WordClass::Verb};
  double classify_s = 0, features_s = 0;
  std::size_t answered = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (auto& s : text) answered += lattice::classify(s).has_value();
    auto t1 = Clock::now();
    auto table = facility.global_table();
    for (auto& s : text)
      benchmark::DoNotOptimize(lattice::extract_features(s, tables->classifier.lexicon(), *table, allowed, facility));
    auto t2 = Clock::now();
    classify_s += std::chrono::duration<double>(t1 - t0).count();
    features_s += std::chrono::duration<double>(t2 - t1).count();
  }
  benchmark::DoNotOptimize(answered);
  state.counters["sentences_per_s"] = static_cast<double>(text.size() * state.iterations()) / classify_s;
  state.counters["features_share"] = features_s / classify_s;
}
BENCHMARK(ClassifyCompiled)->Unit(benchmark::kMillisecond)->UseRealTime();

void BuildTables(benchmark::State& state) {
  const auto& docs = lattice::compiled_documents();
  double build_s = 0, read_s = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto tables = lattice::build_tables(docs);
    auto t1 = Clock::now();
    benchmark::DoNotOptimize(lattice::read_document<lattice::CanonicalizationLexicon>(docs.lexicon));
    benchmark::DoNotOptimize(lattice::read_document<lattice::FdcFrame>(docs.frame));
    benchmark::DoNotOptimize(lattice::read_document<lattice::SignaturesFile>(docs.signatures));
    benchmark::DoNotOptimize(lattice::read_document<lattice::FdcSemanticMetadata>(docs.semantic_metadata));
    benchmark::DoNotOptimize(lattice::read_document<lattice::WordClassDocument>(docs.word_classes));
    auto t2 = Clock::now();
    if (!tables) state.SkipWithError(tables.error().c_str());
    build_s += std::chrono::duration<double>(t1 - t0).count();
    read_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["build_over_read"] = build_s / read_s;
}
BENCHMARK(BuildTables)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
