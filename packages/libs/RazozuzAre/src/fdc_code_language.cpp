/*
 * Decides whether a text is program source, shell or operational material, or neither, answering
 * "005", "000" or nothing. detect() tries the tag of the first code fence, then weighted language
 * indicators, operational markers, lines that start with a shell command, and last the counts of
 * declarations, code-like fragments and symbols. The first test that is satisfied decides, so
 * their order is part of the result. detect_language() uses only the first two and returns the
 * language entry itself. The line and word helpers return views into their argument, which must
 * outlive them.
 */
#include "RazozuzAre/fdc_code_language.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "RazozuzAre/text_fold.hpp"
#include "unicode.hpp"

namespace lattice {

namespace {

using SV = std::string_view;

// Fence tags are lowercased before the lookup, so an alias must be lower case to match. No alias
// stands under two languages; fence_tag() would take the first.
constexpr SV kObjcAliases[] = {"objective-c", "objectivec", "objc", "obj-c"};
constexpr SV kTsAliases[] = {"typescript", "ts", "tsx"};
constexpr SV kJsAliases[] = {"javascript", "js", "jsx", "node", "nodejs"};
constexpr SV kSwiftAliases[] = {"swift"};
constexpr SV kRustAliases[] = {"rust", "rs"};
constexpr SV kPyAliases[] = {"python", "py", "python3"};
constexpr SV kKotlinAliases[] = {"kotlin", "kt", "kts"};
constexpr SV kGoAliases[] = {"go", "golang"};
constexpr SV kRubyAliases[] = {"ruby", "rb"};
constexpr SV kCsAliases[] = {"c#", "csharp", "cs"};
constexpr SV kCppAliases[] = {"c++", "cpp", "cxx", "cc"};
constexpr SV kCAliases[] = {"c"};
constexpr SV kJavaAliases[] = {"java"};

// Indicators are searched as plain substrings of lowercased text, so they are lower case too.
// Their spaces matter: " let " needs a space in front, while "let " also matches at the very start
// of the text.
constexpr CodeIndicator kObjc[] = {{"@interface", 4}, {"@implementation", 4}, {"#import <", 3}, {"nsstring", 3}, {"@property", 2}};
constexpr CodeIndicator kTs[] = {{"interface ", 2}, {": string", 2}, {": number", 2}, {" as const", 2}, {"readonly ", 1}, {"implements ", 1}};
constexpr CodeIndicator kJs[] = {{"console.log", 3}, {"function ", 2}, {"=>", 2}, {"document.", 2}, {"require(", 2}, {"const ", 1}, {"let ", 1}};
constexpr CodeIndicator kSwift[] = {{"import foundation", 3}, {"import swiftui", 3}, {"guard let ", 2}, {"public let ", 2},
                                    {"public var ", 2},       {"func ", 2},           {" let ", 1},       {" var ", 1}};
constexpr CodeIndicator kRust[] = {{"use std::", 3}, {"let mut ", 2}, {"pub struct ", 2}, {"impl ", 2}, {"fn ", 2}, {"match ", 1}, {"::", 1}};
constexpr CodeIndicator kPy[] = {{"__init__", 3}, {"self.", 2}, {"def ", 2}, {"elif ", 2}, {"print(", 1}, {" import ", 1}};
constexpr CodeIndicator kKotlin[] = {{"data class ", 3}, {"companion object", 3}, {"fun ", 2}, {"val ", 2}, {"println(", 1}};
constexpr CodeIndicator kGo[] = {{"package main", 4}, {"func ", 2}, {":=", 2}, {"fmt.", 2}, {"defer ", 2}};
constexpr CodeIndicator kRuby[] = {{"attr_", 2}, {"require ", 2}, {"puts ", 2}, {"do |", 2}, {"def ", 2}, {"\nend", 1}};
constexpr CodeIndicator kCs[] = {{"using system;", 4}, {"using system.", 4}, {"console.writeline", 3},
                                 {"namespace ", 2},     {"static void main", 2}, {"public class ", 2}};
constexpr CodeIndicator kCpp[] = {{"#include <iostream", 5}, {"std::", 3}, {"cout <<", 3}, {"namespace ", 2}};
constexpr CodeIndicator kC[] = {{"#include <", 2}, {"int main(", 2}, {"printf(", 2}, {"malloc(", 2}};
constexpr CodeIndicator kJava[] = {{"static void main", 4}, {"system.out.", 3}, {"public class ", 3}, {"package ", 1}};

// Row order does not affect detection, because the aliases are disjoint and a tie between
// indicator sums is refused. Pointers to these rows are handed out, which works because the table
// has static storage.
constexpr CodeLanguage kLanguages[] = {
    {"objective-c", "Objective-C", "Q188531", kObjcAliases, kObjc},
    {"typescript", "TypeScript", "Q978185", kTsAliases, kTs},
    {"javascript", "JavaScript", "Q2005", kJsAliases, kJs},
    {"swift", "Swift", "Q17118377", kSwiftAliases, kSwift},
    {"rust", "Rust", "Q575650", kRustAliases, kRust},
    {"python", "Python", "Q28865", kPyAliases, kPy},
    {"kotlin", "Kotlin", "Q3816639", kKotlinAliases, kKotlin},
    {"go", "Go", "Q37227", kGoAliases, kGo},
    {"ruby", "Ruby", "Q161053", kRubyAliases, kRuby},
    {"csharp", "C#", "Q2370", kCsAliases, kCs},
    {"cpp", "C++", "Q2407", kCppAliases, kCpp},
    {"c", "C", "Q15777", kCAliases, kC},
    {"java", "Java", "Q251", kJavaAliases, kJava},
};

constexpr SV kNotCodeTags[] = {"md",   "sh",      "ps1",      "zsh",      "bash",     "fish",      "text",
                               "shell", "console", "terminal", "markdown", "plaintext", "powershell"};
constexpr SV kOperationalMarkers[] = {"#!/", ".git/", "index.lock", "read_signal"};
// Compared with the first word of a line only. "swift", "python" and "node" are also language
// aliases, but those are matched against a fence tag, so the two lists do not compete.
constexpr SV kShellCommands[] = {"cp",   "jq",   "mv",    "rg",   "rm",    "sh",    "awk",    "git",
                                 "npm",  "sed",  "set",   "bash", "grep",  "node",  "yarn",   "cargo",
                                 "chmod", "mkdir", "swift", "python", "python3", "sqlite3", "xcodebuild"};
// count_code_indicators() counts how many of these occur, not how often; "a => {}" scores 3, for
// "=>", "{" and "}".
constexpr SV kCodeIndicators[] = {"```", "#!/", ".git/", "index.lock", "read_signal", " set -", "$(", "&&", "||",
                                  "==",  "!=",  "=>",    "->",         "{",           "}",      ";",  "func ",
                                  "let ", "var ", "class ", "struct ", "enum ",      "import ", "return ", "const ",
                                  "function "};
constexpr SV kDeclarationKeywords[] = {"class", "const", "enum", "extension", "func", "function", "import",
                                       "interface", "let", "protocol", "struct", "typealias", "var"};
constexpr SV kDeclarationModifiers[] = {"open", "final", "public", "static", "private", "internal", "override", "fileprivate"};
constexpr SV kCodeSymbols = "{}[]();=$|/\\<>";

template <std::size_t N>
bool listed(const SV (&list)[N], SV s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

std::string ascii_lower(SV s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Setting bit 0x20 folds upper case onto lower case, so one range test covers both; bytes outside
// ASCII fail it.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

SV strip_non_alnum(SV s) {
  while (!s.empty() && !is_ascii_alnum(s.front())) s.remove_prefix(1);
  while (!s.empty() && !is_ascii_alnum(s.back())) s.remove_suffix(1);
  return s;
}

// Words separated by Unicode white space.
std::vector<SV> split_white(SV s) {
  std::vector<SV> out;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < s.size()) {
    auto d = platform::utf8::decode_one(s, i);
    // An undecodable sequence counts as part of a word, not as a separator.
    bool ws = d.valid && uni::is_white_space(d.cp);
    if (ws && in_word) {
      out.push_back(s.substr(start, i - start));
      in_word = false;
    } else if (!ws && !in_word) {
      start = i;
      in_word = true;
    }
    i += d.len;
  }
  if (in_word) out.push_back(s.substr(start));
  return out;
}

SV trim_start_white(SV s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto d = platform::utf8::decode_one(s, i);
    if (!d.valid || !uni::is_white_space(d.cp)) break;
    i += d.len;
  }
  return s.substr(i);
}

// Lines split at every line feed.
std::vector<SV> lines_of(SV t) {
  std::vector<SV> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\n') {
      out.push_back(t.substr(start, i - start));
      start = i + 1;
    }
  }
  // The rest after the last line feed is added even when empty, so "a\n" gives two lines and an
  // empty text gives one.
  out.push_back(t.substr(start));
  return out;
}

}  // namespace

namespace FdcCodeLanguage {

std::span<const CodeLanguage> languages() { return kLanguages; }

FenceTag fence_tag(SV text) {
  for (SV line : lines_of(text)) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    SV content = trim_start_white(line);
    // Lines before the first fence are skipped; from there every path returns, so a later fence is
    // not looked at.
    if (!(content.starts_with("```") || content.starts_with("~~~"))) continue;
    const std::string rest = ascii_lower(content.substr(3));
    auto words = split_white(rest);
    if (words.empty()) return {FenceTag::Kind::Unknown, nullptr};
    // The loops below take braces and dots off a tag such as "{.python}", which becomes "python".
    // Other signs stay, so "c++" and "c#" still match.
    SV w = words.front();
    while (!w.empty() && (w.front() == '.' || w.front() == '{' || w.front() == '}')) w.remove_prefix(1);
    while (!w.empty() && (w.back() == '.' || w.back() == '{' || w.back() == '}')) w.remove_suffix(1);
    if (w.empty()) return {FenceTag::Kind::Unknown, nullptr};
    if (listed(kNotCodeTags, w)) return {FenceTag::Kind::NotCode, nullptr};
    for (const auto& lang : kLanguages) {
      if (std::find(lang.aliases.begin(), lang.aliases.end(), w) != lang.aliases.end()) {
        return {FenceTag::Kind::Language, &lang};
      }
    }
    return {FenceTag::Kind::Unknown, nullptr};
  }
  return {FenceTag::Kind::NoFence, nullptr};
}

namespace {
const CodeLanguage* language_by_indicators(SV lower) {
  int best = -1;
  const CodeLanguage* found = nullptr;
  bool tie = false;
  for (const auto& lang : kLanguages) {
    int sum = 0;
    for (const auto& ind : lang.indicators) {
      if (lower.find(ind.text) != SV::npos) sum += ind.weight;
    }
    if (sum > best) {
      best = sum;
      found = &lang;
      tie = false;
    } else if (sum == best) {
      tie = true;
    }
  }
  // At least 3 points and a sole leader are required. "std::" alone gives C++ 3 and Rust 1 through
  // "::", so C++ wins; "def " alone gives Python and Ruby 2 each, so nothing is found.
  return best >= 3 && !tie ? found : nullptr;
}
}  // namespace

const CodeLanguage* detect_language(SV text) {
  auto tag = fence_tag(text);
  if (tag.kind == FenceTag::Kind::Language) return tag.language;
  if (tag.kind == FenceTag::Kind::NotCode) return nullptr;
  return language_by_indicators(unicode_lower(text));
}

std::uint64_t count_declaration_lines(SV text) {
  SV t = uni::trim_white_space(text);
  std::uint64_t count = 0;
  for (SV line : lines_of(t)) {
    std::string lower = ascii_lower(line);
    auto words = split_white(lower);
    // Leading modifiers are skipped, so "public final class Foo" is tested as "class foo".
    std::size_t k = 0;
    while (k < words.size() && listed(kDeclarationModifiers, strip_non_alnum(words[k]))) ++k;
    std::string r;
    for (std::size_t j = k; j < words.size(); ++j) {
      if (!r.empty()) r += ' ';
      r.append(words[j]);
    }
    for (SV kw : kDeclarationKeywords) {
      // The space after the keyword keeps "function" from matching as "func" and demands another
      // word after it.
      if (r.size() > kw.size() && r.starts_with(kw) && r[kw.size()] == ' ') {
        bool counts = true;
        // Keywords that also occur in prose need a further sign: a colon or an equals sign here,
        // an opening parenthesis for functions. "let us begin" therefore does not count.
        if (kw == "let" || kw == "var" || kw == "const") {
          counts = line.find(':') != SV::npos || line.find('=') != SV::npos;
        } else if (kw == "func" || kw == "function") {
          counts = line.find('(') != SV::npos;
        }
        if (counts) ++count;
        break;
      }
    }
  }
  return count;
}

std::uint64_t count_code_indicators(SV text) {
  std::string lower = ascii_lower(uni::trim_white_space(text));
  std::uint64_t k = 0;
  for (SV ind : kCodeIndicators) {
    if (lower.find(ind) != std::string::npos) ++k;
  }
  return k;
}

std::uint64_t count_non_whitespace(SV text) {
  SV t = uni::trim_white_space(text);
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < t.size();) {
    auto d = platform::utf8::decode_one(t, i);
    if (!(d.valid && uni::is_white_space(d.cp))) ++n;
    i += d.len;
  }
  return n;
}

std::uint64_t count_code_symbols(SV text) {
  SV t = uni::trim_white_space(text);
  // Counting bytes is enough, because the symbols are ASCII and cannot occur inside a multibyte
  // character.
  return static_cast<std::uint64_t>(
      std::count_if(t.begin(), t.end(), [](char c) { return kCodeSymbols.find(c) != SV::npos; }));
}

std::optional<std::string> detect(SV text) {
  SV t = uni::trim_white_space(text);
  if (t.empty()) return std::nullopt;
  const FenceTag tag = fence_tag(t);
  // detect_language, with the fence verdict computed once.
  if (tag.kind == FenceTag::Kind::Language) return "005";
  if (tag.kind == FenceTag::Kind::NotCode) return "000";
  const std::string lower_unicode = unicode_lower(t);
  // Runs before the markers below, so a script that opens with "#!/" and holds "self." and "def "
  // still yields "005": Python has 4 points against 2 for Ruby.
  if (language_by_indicators(lower_unicode) != nullptr) return "005";
  const std::string lower = ascii_lower(t);
  for (SV m : kOperationalMarkers) {
    if (lower.find(m) != std::string::npos) return "000";
  }
  const auto lines = lines_of(t);
  std::size_t shell_lines = 0;
  for (SV line : lines) {
    std::size_t i = 0;
    while (i < line.size()) {
      auto d = platform::utf8::decode_one(line, i);
      // Prompt signs are skipped together with white space, so "$ git status" is judged by "git".
      bool strip = d.valid && (uni::is_white_space(d.cp) || d.cp == '$' || d.cp == '#' || d.cp == '>' || d.cp == '%');
      if (!strip) break;
      i += d.len;
    }
    auto words = split_white(line.substr(i));
    if (words.empty()) continue;
    if (listed(kShellCommands, ascii_lower(strip_non_alnum(words.front())))) ++shell_lines;
  }
  // Two shell lines decide at any length, a single one only in a text of up to six lines; blank
  // lines count towards the six.
  if (shell_lines >= 2 || (shell_lines == 1 && lines.size() <= 6)) return "000";
  // A fence with an empty or unknown tag counts as code only after the marker and shell tests have
  // found nothing.
  if (tag.kind == FenceTag::Kind::Unknown) return "005";
  if (count_declaration_lines(t) >= 2) return "005";
  const std::uint64_t k = count_code_indicators(t);
  if (k > 2) return "005";
  // Exactly two indicators need more support: at least two lines, and symbols above 8 percent of
  // the characters that are not white space. With 50 such characters, 5 symbols give 0.10 and
  // "005", while 3 give 0.06 and no answer.
  if (lines.size() >= 2 && k == 2) {
    const auto n = count_non_whitespace(t);
    const auto s = count_code_symbols(t);
    if (n > 0 && static_cast<double>(s) / static_cast<double>(n) > 0.08) return "005";
  }
  return std::nullopt;
}

}  // namespace FdcCodeLanguage

}  // namespace lattice
