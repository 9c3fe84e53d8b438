#pragma once
// Agreement of the classifier with a labelled set of sentences ("main class TAB sentence" per
// line): overall and per class, the confusion between main classes, and how often sentences of
// other classes fell to "000".
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lattice_eval {

// The team's labelled sets beside each other, in the order they are reported: the textbook
// development and held-out sets, then the real-text ones.
inline constexpr const char* kSetFiles[] = {"dev.tsv",          "holdout.tsv",     "real-dev.tsv",
                                             "real-holdout.tsv", "genre-dev.tsv",   "genre-holdout.tsv"};

struct Labelled {
  std::string main_class;
  std::string text;
};
std::expected<std::vector<Labelled>, std::string> read_labelled(const std::filesystem::path& file);

using Classify = std::function<std::optional<std::string>(std::string_view)>;

struct Report {
  // expected main class -> answered main class ("none" when no code) -> sentences
  std::map<std::string, std::map<std::string, std::size_t>> confusion;
  std::size_t total = 0, agreed = 0;
  std::size_t others = 0, others_as_000 = 0;  // sentences not labelled "000", and those answered "000"

  double agreement() const;              // percent of all sentences
  double class_agreement(const std::string& main_class) const;  // percent of that class
  double others_as_000_share() const;    // percent of the others
  // A table for people: per-class agreement, the confusion matrix, the "000" share.
  std::string text() const;
};

Report evaluate(const std::vector<Labelled>& set, const Classify& classify);

// The recorded agreement figures beside a set: "set TAB percent" lines ("dev\t84.0").
std::expected<std::map<std::string, double>, std::string> read_recorded(const std::filesystem::path& file);

}  // namespace lattice_eval
