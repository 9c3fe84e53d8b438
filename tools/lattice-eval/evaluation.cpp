/*
 * Reads tab-separated files of labels or recorded figures and scores a classifier against the
 * labels. Both readers pass a callback to one line walker, which splits the columns and turns the
 * first failure into an error with file and line number. The evaluation only gathers counts; the
 * report's methods derive percentages and the printed table from them on demand.
 */
#include "evaluation.hpp"

#include <RazozuzAre/fdc_code.hpp>
#include <fmt/format.h>
#include <platform/files.hpp>

#include <charconv>
#include <set>

namespace lattice_eval {
namespace {

// An empty whole gives 0.0 instead of a division by zero, so 0.0 can also mean that nothing was
// counted.
double percent(std::size_t part, std::size_t whole) {
  return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

// The views handed to f point into the file's text, which is freed on return, so f must copy what
// it keeps.
template <class F>
std::expected<void, std::string> for_each_line(const std::filesystem::path& file, F&& f) {
  auto text = platform::read_file(file);
  if (!text) return std::unexpected(fmt::format("cannot read {}: {}", file.string(), text.error()));
  std::string_view rest = *text;
  std::size_t number = 0;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // Counted before blank and "#" lines are skipped, so the number in an error matches the line
    // in the file.
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    auto tab = line.find('\t');
    // Only the first tab splits, so the second column may hold more tabs. Neither column may be
    // empty: "500" and a tab alone has tab 3 and size 4, and is refused.
    if (tab == std::string_view::npos || tab == 0 || tab + 1 == line.size())
      return std::unexpected(fmt::format("{} line {}: expected two columns", file.string(), number));
    if (auto r = f(line.substr(0, tab), line.substr(tab + 1)); !r)
      return std::unexpected(fmt::format("{} line {}: {}", file.string(), number, r.error()));
  }
  return {};
}

}  // namespace

std::expected<std::vector<Labelled>, std::string> read_labelled(const std::filesystem::path& file) {
  std::vector<Labelled> set;
  auto r = for_each_line(file, [&](std::string_view cls, std::string_view text) -> std::expected<void, std::string> {
    if (!lattice::fdc_code::is_main_class_shaped(cls)) return std::unexpected(fmt::format("`{}` is no main class", cls));
    set.push_back({std::string(cls), std::string(text)});
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return set;
}

std::expected<std::map<std::string, double>, std::string> read_recorded(const std::filesystem::path& file) {
  std::map<std::string, double> out;
  auto r = for_each_line(file, [&](std::string_view name, std::string_view value) -> std::expected<void, std::string> {
    double v = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
    // from_chars stops at the first character it cannot use, so the end is checked too: "84.0%" is
    // refused. A name given twice keeps its last figure.
    if (ec != std::errc{} || p != value.data() + value.size()) return std::unexpected("bad percentage");
    out[std::string(name)] = v;
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

Report evaluate(const std::vector<Labelled>& set, const Classify& classify) {
  Report r;
  for (auto& s : set) {
    auto code = classify(s.text);
    std::string got = code ? lattice::fdc_code::main_class(*code) : "none";
    ++r.confusion[s.main_class][got];
    ++r.total;
    r.agreed += got == s.main_class;
    // A sentence labelled 500 and answered 005 has main class 000, so it raises both counters; one
    // labelled 000 raises neither.
    if (s.main_class != "000") {
      ++r.others;
      r.others_as_000 += got == "000";
    }
  }
  return r;
}

double Report::agreement() const { return percent(agreed, total); }

// The row's sum is the number of sentences with this label, since each adds one to a single cell.
// A label not in the set gives 0.0.
double Report::class_agreement(const std::string& main_class) const {
  auto it = confusion.find(main_class);
  if (it == confusion.end()) return 0.0;
  std::size_t n = 0;
  for (auto& [got, count] : it->second) n += count;
  auto hit = it->second.find(main_class);
  return percent(hit == it->second.end() ? 0 : hit->second, n);
}

double Report::others_as_000_share() const { return percent(others_as_000, others); }

std::string Report::text() const {
  // Columns join labels and answers, so a class that was only answered, or "none", still gets one.
  // The set's order puts "none" after the digits.
  std::set<std::string> columns;
  for (auto& [expected, row] : confusion) {
    columns.insert(expected);
    for (auto& [got, count] : row) columns.insert(got);
  }
  std::string out = fmt::format("agreement {:.1f}% ({} of {}); other classes answered 000: {:.1f}%\n", agreement(),
                                agreed, total, others_as_000_share());
  out += "class  agree  |";
  for (auto& c : columns) out += fmt::format(" {:>4}", c);
  out += '\n';
  for (auto& [expected, row] : confusion) {
    // The widths match the header above: five for the class and five for the figure, enough for
    // "100.0".
    out += fmt::format("{:<5} {:5.1f}%  |", expected, class_agreement(expected));
    for (auto& c : columns) {
      auto it = row.find(c);
      out += fmt::format(" {:>4}", it == row.end() ? std::string(".") : std::to_string(it->second));
    }
    out += '\n';
  }
  return out;
}

}  // namespace lattice_eval
