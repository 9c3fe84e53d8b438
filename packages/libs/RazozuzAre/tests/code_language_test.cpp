/*
 * Checks how text is sorted into code "005", code "000" or no answer, from fences, shell lines,
 * declarations and symbol counts. One table drives the full decision, and a second test probes the
 * helpers for tags, languages and counts directly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "RazozuzAre/fdc_code_language.hpp"

namespace {

using namespace lattice;

// Neighbouring rows pin the limits: one shell line alone gives "000", one among seven gives
// nothing, and two among seven give "000" again. Two indicators on one line are too few, but three
// are enough.
TEST(CodeLanguage, Detect) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"empty", "", std::nullopt},
      {"white space only", " \n\t\xE3\x80\x80", std::nullopt},
      {"python fence", "Some words\n```python\nx\n```", "005"},
      {"tsx fence", "```tsx\n<a/>\n```", "005"},
      {"golang fence", "```golang\n```", "005"},
      {"c# fence", "```c#\n```", "005"},
      {"braced rust fence", "~~~{.rust}\nfn main() {}\n~~~", "005"},
      {"bash fence", "```bash\nls\n```", "000"},
      {"console fence", "```console\nok\n```", "000"},
      {"markdown fence with code inside", "```markdown\nconsole.log(x); function f() {}\n```", "000"},
      {"untagged fence", "text\n```\nnothing here\n```", "005"},
      {"four backticks: no python fence, then python reads as a shell word", "````python\nplain words here\n````", "000"},
      {"four backticks before prose", "````python3x\nplain words here\n````", "005"},
      {"one shell line", "$ git status", "000"},
      {"one shell line among seven", "a\nb\nc\nd\ne\nf\n$ git status", std::nullopt},
      {"two shell lines among seven", "a\nb\nc\nd\ne\n$ git status\n> mkdir x", "000"},
      {"repository path", "the file is in .git/config, see", "000"},
      {"index lock", "remove index.lock first", "000"},
      {"declarations", "enum Color {\nstruct Point {", "005"},
      {"python by indicators", "def f(self):\n    self.x = 1", "005"},
      {"tied languages give no language", "console.log nsstring", std::nullopt},
      {"two indicators on one line", "this == that -> fine", std::nullopt},
      {"two indicators on two lines, many symbols", "a == b\nc -> d", "005"},
      {"three indicators", "a == b && c != d", "005"},
      {"prose", "The cat sat on the mat. It was happy.", std::nullopt},
      {"invalid UTF-8", "\xFF\xFE plain \xC3", std::nullopt},
  };
  // EXPECT lets the loop go on after a mismatch, and the streamed name tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(FdcCodeLanguage::detect(c.text), c.want) << c.name;
}

TEST(CodeLanguage, FenceTagsAndCounts) {
  using Kind = FenceTag::Kind;
  EXPECT_EQ(FdcCodeLanguage::fence_tag("no fence").kind, Kind::NoFence);
  // Four backticks count as a fence, but the tag is not read as python, unlike the three-backtick
  // case below.
  EXPECT_EQ(FdcCodeLanguage::fence_tag("````python").kind, Kind::Unknown);
  EXPECT_EQ(FdcCodeLanguage::fence_tag("  ```{.}").kind, Kind::Unknown);
  // The tag matches despite its capital, the trailing 3, the extra word and the carriage return,
  // and the first fence wins over the later bash one.
  auto py = FdcCodeLanguage::fence_tag("```Python3 extra\r\n```bash");
  // A fatal check, because the next line dereferences the language.
  ASSERT_EQ(py.kind, Kind::Language);
  EXPECT_EQ(py.language->id, "python");
  // One hit for each of two languages is a tie, reported as a null pointer.
  EXPECT_EQ(FdcCodeLanguage::detect_language("console.log nsstring"), nullptr);
  ASSERT_NE(FdcCodeLanguage::detect_language("package main\nfunc main() {}"), nullptr);
  EXPECT_EQ(FdcCodeLanguage::detect_language("package main\nfunc main() {}")->id, "go");

  EXPECT_EQ(FdcCodeLanguage::count_declaration_lines("private let x = 1"), 1u);
  EXPECT_EQ(FdcCodeLanguage::count_declaration_lines("let x"), 0u);
  // Three lines give 2: modifiers before a keyword do not stop a line from counting, but a keyword
  // alone is not always enough, as "let x" shows above.
  EXPECT_EQ(FdcCodeLanguage::count_declaration_lines("func f\npublic static func g()\nclass A"), 2u);
  EXPECT_EQ(FdcCodeLanguage::count_code_indicators(" {} let x "), 3u);
  EXPECT_EQ(FdcCodeLanguage::count_non_whitespace(" a b\n"), 2u);
  // Eight characters are not blank; three are letters, leaving the five symbols.
  EXPECT_EQ(FdcCodeLanguage::count_code_symbols("{x} = $y | z"), 5u);
}

}  // namespace
