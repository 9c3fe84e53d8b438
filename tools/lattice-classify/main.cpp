// lattice-classify: the FDC code the compiled lattice gives each line of standard input.
//
//   lattice-classify [--whole] [--explain]
//
// Prints one line per input line (a final CR is dropped): the code, or "none" when the
// classifier gives none (a blank line, or the lattice unavailable). --whole classifies all of
// standard input as one text. --explain appends, after a TAB, what the stations said: the
// code-language verdict, or the lexical answer (with its evidence QID and "alias" when an alias
// term made it final) and the semantic choice.
#include <RazozuzAre/embedded_documents.hpp>
#include <RazozuzAre/lattice.hpp>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

std::string explain(std::string_view text) {
  auto trace = lattice::compiled_facility().trace(text);
  if (!trace || !trace->answer) return "";
  if (trace->code_language) return "code-language " + *trace->code_language;
  std::string out = "lexical ";
  if (trace->lexical) {
    out += trace->lexical->code;
    if (trace->lexical->evidence) out += " " + *trace->lexical->evidence;
    if (trace->alias_supported) out += " alias";
  } else {
    out += "none";
  }
  out += "; semantic ";
  out += trace->semantic ? trace->semantic->code : std::string("none");
  return out;
}

void answer(std::string_view text, bool with_explanation) {
  auto code = lattice::classify(text);
  std::string line = code ? *code : "none";
  if (with_explanation) line += "\t" + explain(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  bool whole = false, with_explanation = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--whole") {
      whole = true;
    } else if (a == "--explain") {
      with_explanation = true;
    } else {
      std::fprintf(stderr, "usage: lattice-classify [--whole] [--explain] < text\n");
      return 2;
    }
  }
  std::ios::sync_with_stdio(false);
  if (whole) {
    std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    answer(all, with_explanation);
    return 0;
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    answer(line, with_explanation);
  }
  return 0;
}
