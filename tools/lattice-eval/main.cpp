// lattice-eval: agreement of the compiled lattice with labelled sentence sets.
//
//   lattice-eval FILE...
//
// Each FILE holds "main class TAB sentence" lines. Prints, per file, the overall and per-class
// agreement on main classes, the confusion matrix (rows: labels, columns: answers) and the share
// of other classes' sentences answered "000".
#include <RazozuzAre/lattice.hpp>

#include <cstdio>

#include "evaluation.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: lattice-eval FILE...\n");
    return 2;
  }
  if (!lattice::fdc_available()) {
    std::fprintf(stderr, "lattice-eval: the lattice is unavailable in this build\n");
    return 1;
  }
  for (int i = 1; i < argc; ++i) {
    auto set = lattice_eval::read_labelled(argv[i]);
    if (!set) {
      std::fprintf(stderr, "lattice-eval: %s\n", set.error().c_str());
      return 1;
    }
    auto report = lattice_eval::evaluate(*set, [](std::string_view t) { return lattice::classify(t); });
    std::printf("%s\n%s\n", argv[i], report.text().c_str());
  }
  return 0;
}
