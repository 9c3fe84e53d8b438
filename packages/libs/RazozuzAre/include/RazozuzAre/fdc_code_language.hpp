#pragma once
// Code-language detection: source code gets "005", shell transcripts and similar operational
// text "000", everything else no verdict. Fixed tables, a few linear passes, no state.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lattice {

struct CodeIndicator {
  std::string_view text;  // lower case
  int weight;
};

struct CodeLanguage {
  std::string_view id;
  std::string_view name;
  std::string_view qid;
  std::span<const std::string_view> aliases;
  std::span<const CodeIndicator> indicators;
};

struct FenceTag {
  enum class Kind { NoFence, Language, NotCode, Unknown } kind = Kind::NoFence;
  const CodeLanguage* language = nullptr;  // for Language
};

namespace FdcCodeLanguage {
std::span<const CodeLanguage> languages();
std::optional<std::string> detect(std::string_view text);
const CodeLanguage* detect_language(std::string_view text);
FenceTag fence_tag(std::string_view text);
std::uint64_t count_declaration_lines(std::string_view text);
std::uint64_t count_code_indicators(std::string_view text);
std::uint64_t count_non_whitespace(std::string_view text);
std::uint64_t count_code_symbols(std::string_view text);
}  // namespace FdcCodeLanguage

}  // namespace lattice
