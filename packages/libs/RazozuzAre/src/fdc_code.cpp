/*
 * Derives the place of a code in the hierarchy from its text alone: dotted parts drop off one at a
 * time, then the last nonzero digit turns to zero until "000" is reached. ancestors() repeats
 * parents() and returns the path root first, without the code itself. main_class() and
 * division_under() take a shortcut for well-formed codes and fall back to that path for others.
 * sort_key() stands apart and turns the digits of an identifier into a number.
 */
#include "RazozuzAre/fdc_code.hpp"

#include <algorithm>
#include <limits>

namespace lattice::fdc_code {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

std::optional<std::string> parents(std::string_view code) {
  // "512.3" climbs to "512", "510", "500" and "000", which has no parent and so ends the loop in
  // ancestors().
  if (auto dot = code.rfind('.'); dot != std::string_view::npos) return std::string(code.substr(0, dot));
  if (code.size() != 3 || !is_digit(code[0]) || !is_digit(code[1]) || !is_digit(code[2])) return std::nullopt;
  if (code[2] != '0') return std::string{code[0], code[1], '0'};
  if (code[1] != '0') return std::string{code[0], '0', '0'};
  if (code[0] == '0') return std::nullopt;
  return std::string("000");
}

std::vector<std::string> ancestors(std::string_view code) {
  std::vector<std::string> out;
  std::optional<std::string> p = parents(code);
  while (p) {
    out.push_back(*p);
    p = parents(out.back());
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::uint64_t sort_key(std::string_view identifier) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t v = 0;
  bool any = false;
  for (char c : identifier) {
    if (!is_digit(c)) continue;
    auto d = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying, so v * 10 + d cannot wrap. A number too large gives 0, the same
    // as no digits at all, while "Q42" gives 42.
    if (v > (kMax - d) / 10) return 0;
    v = v * 10 + d;
    any = true;
  }
  return any ? v : 0;
}

bool is_main_class_shaped(std::string_view code) {
  return code.size() == 3 && is_digit(code[0]) && code[1] == '0' && code[2] == '0';
}

namespace {
// Three digits, then the end or a full stop: the shape of every code of the frame. For these
// the hierarchy is known from the first characters, without building the ancestor list.
bool code_shaped(std::string_view code) {
  return code.size() >= 3 && is_digit(code[0]) && is_digit(code[1]) && is_digit(code[2]) &&
         (code.size() == 3 || code[3] == '.');
}
}  // namespace

std::string main_class(std::string_view code) {
  if (code_shaped(code)) return std::string{code[0], '0', '0'};
  if (is_main_class_shaped(code)) return std::string(code);
  auto path = ancestors(code);
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (is_main_class_shaped(*it)) return *it;
  }
  return "000";
}

std::optional<std::string> division_under(std::string_view code, std::string_view main) {
  if (code_shaped(code) && main.size() == 3 && main[0] == code[0] && main[1] == '0' && main[2] == '0') {
    if (code[1] != '0') return std::string{code[0], code[1], '0'};
    // With a zero in the middle the parent is already X00, so "501" is its own division, while
    // "512" gives "510" above.
    if (code[2] != '0') return std::string{code[0], '0', code[2]};
    if (code.size() == 3) return std::nullopt;
    return std::string(code.substr(0, code.find('.', 4)));  // the first dotted step below X00
  }
  // Other pairs use the full path: "512" under "000" gives "500", and a main that is off the path
  // or equal to the code gives nothing.
  auto path = ancestors(code);
  path.emplace_back(code);
  auto it = std::find(path.begin(), path.end(), main);
  if (it == path.end() || it + 1 == path.end()) return std::nullopt;
  return *(it + 1);
}

}  // namespace lattice::fdc_code
