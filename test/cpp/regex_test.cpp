#include "core/regex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/regex_split.h"
#include "core/utf8.h"
#include "encodings/catalogue.h"

namespace brasswick {
namespace {

// The split patterns exactly as the catalogue hands them to the engine.
constexpr std::string_view kSplitA =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
constexpr std::string_view kSplitB =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kSplitC =
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::string_view kCataloguePatterns[] = {kSplitA, kSplitB, kSplitC};

constexpr char32_t kWhiteSpace[] = {
    0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

std::string utf8(char32_t c) {
  std::string s;
  append_utf8(s, c);
  return s;
}

Regex compiled(std::string_view pattern, Regex::Engine engine = Regex::Engine::kAuto) {
  auto regex = Regex::compile(pattern, engine);
  EXPECT_TRUE(regex.ok()) << pattern << ": " << (regex.ok() ? "" : regex.error().message);
  return std::move(regex).value();
}

// Every match of a whole-text scan: each search starts where the last one
// ended (one character on after an empty match).
Result<std::vector<Match>> scan(const Regex& regex, std::string_view text) {
  std::vector<Match> out;
  std::size_t from = 0;
  while (from <= text.size()) {
    auto found = regex.find(text, from);
    if (!found.ok()) return found.take_error();
    if (!found.value()) break;
    const Match m = *found.value();
    out.push_back(m);
    from = m.end > m.start ? m.end : m.start + 1;
  }
  return out;
}

std::vector<std::string> pieces(const Regex& regex, std::string_view text) {
  std::vector<std::string> out;
  auto matches = scan(regex, text);
  EXPECT_TRUE(matches.ok()) << (matches.ok() ? "" : matches.error().message);
  if (!matches.ok()) return out;
  for (const Match& m : matches.value()) out.emplace_back(text.substr(m.start, m.end - m.start));
  return out;
}

std::optional<std::pair<std::size_t, std::size_t>> first_match(const Regex& regex,
                                                               std::string_view text,
                                                               std::size_t from) {
  auto found = regex.find(text, from);
  EXPECT_TRUE(found.ok());
  if (!found.ok() || !found.value()) return std::nullopt;
  return std::make_pair(found.value()->start, found.value()->end);
}

class RegexEngine : public ::testing::TestWithParam<Regex::Engine> {};

INSTANTIATE_TEST_SUITE_P(Engines, RegexEngine,
                         ::testing::Values(Regex::Engine::kAuto, Regex::Engine::kPcre2,
                                           Regex::Engine::kInterpreter),
                         [](const auto& engine) {
                           switch (engine.param) {
                             case Regex::Engine::kAuto: return std::string("Auto");
                             case Regex::Engine::kPcre2: return std::string("Pcre2");
                             case Regex::Engine::kInterpreter: return std::string("Interpreter");
                           }
                           return std::string("Unknown");
                         });

TEST(RegexCompile, ReportsTheEngineMessage) {
  struct Case {
    std::string_view pattern;
    std::string_view message;
  };
  const Case cases[] = {
      {"(?i:'s", "missing closing parenthesis"},
      {"a{2,1}", "numbers out of order in {} quantifier"},
      {R"(\p{Foo})", R"(unknown property after \P or \p)"},
      // \s as a range end point stays PCRE2's to reject.
      {R"([\s-z])", "invalid range in character class"},
      {"\xFF", "UTF-8 error: illegal byte (0xfe or 0xff)"},
  };
  for (const Case& c : cases) {
    const auto regex = Regex::compile(c.pattern);
    ASSERT_FALSE(regex.ok()) << c.pattern;
    EXPECT_EQ(regex.error().message, c.message) << c.pattern;
  }
}

// PCRE2's own \s also takes U+180E; \s must be exactly White_Space, inside
// bracket classes too.
TEST_P(RegexEngine, WhiteSpaceClassesAreExactlyUnicodeWhiteSpace) {
  std::string all;
  std::vector<char32_t> white, other;
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    all += utf8(c);
    const bool is_white =
        std::find(std::begin(kWhiteSpace), std::end(kWhiteSpace), c) != std::end(kWhiteSpace);
    (is_white ? white : other).push_back(c);
  }
  struct Case {
    std::string_view pattern;
    bool white;
  };
  const Case cases[] = {
      {R"(\s)", true},  {R"([\s])", true},   {R"([^\S])", true},
      {R"(\S)", false}, {R"([^\s])", false}, {R"([\S])", false},
  };
  for (const Case& c : cases) {
    const Regex regex = compiled(c.pattern, GetParam());
    auto matches = scan(regex, all);
    ASSERT_TRUE(matches.ok());
    std::vector<char32_t> got;
    std::size_t offset = 0;
    char32_t next = 0;
    // Map each match back to its code point by walking the subject once.
    for (const Match& m : matches.value()) {
      while (offset < m.start) {
        offset += utf8(next).size();
        next = next + 1 == 0xD800 ? 0xE000 : next + 1;
      }
      got.push_back(next);
    }
    EXPECT_EQ(got, c.white ? white : other) << c.pattern;
  }
}

TEST_P(RegexEngine, PropertiesAreTheGeneralCategories) {
  struct Case {
    std::string_view pattern;
    char32_t c;
    bool matches;
  };
  const Case cases[] = {
      {R"(\p{L})", U'a', true},
      {R"(\p{L})", U'\u4E2D', true},  // 中 Lo
      {R"(\p{L})", U'1', false},
      {R"(\p{L})", U'\u0301', false},  // Mn
      {R"(\p{Lu})", U'A', true},
      {R"(\p{Lu})", U'\u00C9', true},  // É
      {R"(\p{Lu})", U'a', false},
      {R"(\p{Lu})", U'\u01C5', false},  // ǅ Lt
      {R"(\p{Ll})", U'\u017F', true},   // ſ
      {R"(\p{Ll})", U'A', false},
      {R"(\p{Lt})", U'\u01C5', true},
      {R"(\p{Lt})", U'D', false},
      {R"(\p{Lm})", U'\u02B0', true},  // ʰ
      {R"(\p{Lm})", U'h', false},
      {R"(\p{Lo})", U'\u05D0', true},  // א
      {R"(\p{Lo})", U'\u02B0', false},
      {R"(\p{M})", U'\u0301', true},  // Mn
      {R"(\p{M})", U'\u0903', true},  // Mc
      {R"(\p{M})", U'\u20DD', true},  // Me
      {R"(\p{M})", U'e', false},
      {R"(\p{N})", U'7', true},
      {R"(\p{N})", U'\u0663', true},  // Arabic-Indic three, Nd
      {R"(\p{N})", U'\u216B', true},  // Roman twelve, Nl
      {R"(\p{N})", U'\u00BD', true},  // one half, No
      {R"(\p{N})", U'x', false},
      {R"([^\s\p{L}\p{N}])", U'!', true},
      {R"([^\s\p{L}\p{N}])", U'\u180E', true},  // Cf, not space
      {R"([^\s\p{L}\p{N}])", U'\u0085', false},
      {R"([^\s\p{L}\p{N}])", U'\u00E9', false},
      {R"([^\r\n\p{L}\p{N}])", U'\t', true},
      {R"([^\r\n\p{L}\p{N}])", U'\r', false},
  };
  for (const Case& c : cases) {
    const Regex regex = compiled(c.pattern, GetParam());
    EXPECT_EQ(first_match(regex, utf8(c.c), 0).has_value(), c.matches)
        << c.pattern << " U+" << std::hex << static_cast<unsigned>(c.c);
  }
}

struct SplitCase {
  std::string_view pattern;
  std::string_view text;
  std::vector<std::string> want;
};

void expect_pieces(const std::vector<SplitCase>& cases, Regex::Engine engine) {
  for (const SplitCase& c : cases) {
    EXPECT_EQ(pieces(compiled(c.pattern, engine), c.text), c.want) << "pattern "
                                                                   << (c.pattern == kSplitA   ? "A"
                                                                       : c.pattern == kSplitB ? "B"
                                                                                              : "C")
                                                                   << ", text \"" << c.text << "\"";
  }
}

TEST_P(RegexEngine, SplitsTextIntoThePiecesOfEachPattern) {
  expect_pieces(
      {
          {kSplitA, "hello world", {"hello", " world"}},
          {kSplitB, "hello world", {"hello", " world"}},
          {kSplitC, "hello world", {"hello", " world"}},
          {kSplitA, "<|endoftext|>", {"<|", "endoftext", "|>"}},
          {kSplitB, "<|endoftext|>", {"<|", "endoftext", "|>"}},
          {kSplitB, "hello <|endoftext|>", {"hello", " <|", "endoftext", "|>"}},
          {kSplitA, "\xF0\x9F\x98\x80", {"\xF0\x9F\x98\x80"}},  // U+1F600
          {kSplitC, "\xF0\x9F\x98\x80", {"\xF0\x9F\x98\x80"}},
          {kSplitA, "12345", {"12345"}},
          {kSplitB, "12345", {"123", "45"}},
          {kSplitC, "12345", {"123", "45"}},
          {kSplitB, " 123", {" ", "123"}},
          {kSplitA, " 123", {" 123"}},
          {kSplitB, "\xD9\xA3\xD9\xA4\xD9\xA5\xD9\xA6", {"\xD9\xA3\xD9\xA4\xD9\xA5", "\xD9\xA6"}},
          {kSplitC, "HelloWorld", {"Hello", "World"}},
          {kSplitB, "HelloWorld", {"HelloWorld"}},
          {kSplitC, "HELLOworld", {"HELLOworld"}},
          {kSplitC, "https://x.y/z", {"https", "://", "x", ".y", "/z"}},
          {kSplitB, "!!/\n/x", {"!!/\n", "/x"}},
          {kSplitC, "!!/\n/x", {"!!/\n/", "x"}},
          {kSplitA, "e\xCC\x81", {"e", "\xCC\x81"}},  // e + U+0301
          {kSplitC, "e\xCC\x81", {"e\xCC\x81"}},
          {kSplitC,
           "\xC7\x85"
           "emo",
           {"\xC7\x85"
            "emo"}},  // Lt then Ll
          {kSplitC, "\xCE\xB1\xCE\xB2 \xCE\x91\xCE\x92", {"\xCE\xB1\xCE\xB2", " \xCE\x91\xCE\x92"}},
          {kSplitB,
           "\xE4\xB8\xAD\xE6\x96\x87 \xE5\xAD\x97",
           {"\xE4\xB8\xAD\xE6\x96\x87", " \xE5\xAD\x97"}},
          {kSplitB, "caf\xC3\xA9s", {"caf\xC3\xA9s"}},
      },
      GetParam());
}

TEST_P(RegexEngine, ContractionsFoldCaseByUnicodeRules) {
  expect_pieces(
      {
          {kSplitB, "'S", {"'S"}},
          {kSplitB, "'\xC5\xBF", {"'\xC5\xBF"}},  // U+017F folds to s
          {kSplitB, "'RE", {"'RE"}},
          {kSplitB, "'lL", {"'lL"}},
          {kSplitB, "'Ve'D'M'T", {"'Ve", "'D", "'M", "'T"}},
          {kSplitB, "DON'T", {"DON", "'T"}},
          {kSplitB, "'sup", {"'s", "up"}},
          {kSplitB, "'x", {"'x"}},
          {kSplitC, "DON'T", {"DON'T"}},
          {kSplitC, "don'\xC5\xBF", {"don'\xC5\xBF"}},
          {kSplitC, "Don'Ve", {"Don'Ve"}},
          {kSplitC, "don'x", {"don", "'x"}},
          // Pattern A's contractions are case-sensitive.
          {kSplitA, "'S", {"'", "S"}},
          {kSplitA, "'s", {"'s"}},
          {kSplitA, "'\xC5\xBF", {"'", "\xC5\xBF"}},
      },
      GetParam());
}

TEST_P(RegexEngine, AlternationIsLeftmostFirst) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    std::size_t end;
  };
  const Case cases[] = {
      {"a|ab", "ab", 1},        {"ab|a", "ab", 2},
      {"(?:x|xy)z?", "xyz", 1}, {kSplitA, "'sup", 2},  // 's before \p{L}+
      {kSplitA, " 'll", 2},                            // the contraction needs no leading space
      {kSplitB, "\n\n  x", 2},                         // \s*[\r\n]+ before \s+(?!\S)
  };
  for (const Case& c : cases) {
    const auto m = first_match(compiled(c.pattern, GetParam()), c.text, 0);
    ASSERT_TRUE(m.has_value()) << c.pattern;
    EXPECT_EQ(m->first, 0u) << c.pattern;
    EXPECT_EQ(m->second, c.end) << c.pattern << " on \"" << c.text << "\"";
  }
}

TEST_P(RegexEngine, SpaceRunGivesUpItsLastCharacterToWhatFollows) {
  expect_pieces(
      {
          {kSplitA, "a  b", {"a", " ", " b"}},
          {kSplitA, "a   b", {"a", "  ", " b"}},
          {kSplitA, "a   ", {"a", "   "}},
          {kSplitA, "   ", {"   "}},
          {kSplitA, "a\t\tb", {"a", "\t", "\t", "b"}},
          {kSplitA, "a\n\n  b", {"a", "\n\n ", " b"}},
          {kSplitB, "a\n\n  b", {"a", "\n\n", " ", " b"}},
          {kSplitC, "a\n\n  b", {"a", "\n\n", " ", " b"}},
          {kSplitB, "x \n y", {"x", " \n", " y"}},
          {kSplitB, "\r\n\r\nabc", {"\r\n\r\n", "abc"}},
          {kSplitB, "a \t", {"a", " \t"}},
          // U+00A0 and U+0085 are white space; U+180E is not.
          {kSplitA,
           "a\xC2\xA0\xC2\xA0"
           "b",
           {"a", "\xC2\xA0", "\xC2\xA0", "b"}},
          {kSplitB,
           "a\xC2\x85\xC2\x85"
           "b",
           {"a", "\xC2\x85",
            "\xC2\x85"
            "b"}},
          {kSplitA,
           " \xE1\xA0\x8E"
           "b",
           {" \xE1\xA0\x8E", "b"}},
          {kSplitB, "x \xE1\xA0\x8E", {"x", " \xE1\xA0\x8E"}},
      },
      GetParam());
}

TEST_P(RegexEngine, SearchesFromAnOffsetWithTheTextBeforeItVisible) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    std::size_t from;
    std::optional<std::pair<std::size_t, std::size_t>> want;
  };
  using P = std::pair<std::size_t, std::size_t>;
  const Case cases[] = {
      {"(?<=a)b", "ab", 1, P{1, 2}},
      {"(?<!a)b", "ab", 1, std::nullopt},
      {"\\bb", "ab", 1, std::nullopt},
      {"a(?=b)", "ab", 0, P{0, 1}},
      {"b", "aab", 0, P{2, 3}},
      {kSplitA, "a  b", 1, P{1, 2}},
      {kSplitA, "a  b", 2, P{2, 4}},
      {kSplitB, "ab", 2, std::nullopt},
      {"x*", "ab", 2, P{2, 2}},
      {"x*", "ab", 3, std::nullopt},        // beyond the end
      {kSplitA, "\xC3\xA9 b", 1, P{2, 4}},  // inside é: on to the next character
      {kSplitB,
       "\xE4\xB8\xAD"
       "x",
       2, P{3, 4}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_match(compiled(c.pattern, GetParam()), c.text, c.from), c.want)
        << c.pattern << " on \"" << c.text << "\" from " << c.from;
  }
}

// Pattern text reaches PCRE2 unchanged apart from \s and \S: escapes, quoted
// runs, literal ']' at the start of a class, POSIX classes and comments keep
// their meaning.
TEST_P(RegexEngine, KeepsThePatternTextAroundWhiteSpaceEscapes) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    std::optional<std::pair<std::size_t, std::size_t>> want;
  };
  using P = std::pair<std::size_t, std::size_t>;
  const Case cases[] = {
      {R"(\\s)", R"(a\sb)", P{1, 3}},
      {R"(\\s)", " ", std::nullopt},
      {R"(\Q\s\E)", R"(\s)", P{0, 2}},
      {R"(\Q\s\E)", " ", std::nullopt},
      {R"([]\s]+)", "] ]x", P{0, 3}},
      {R"([^]\s]+)", "ab] c", P{0, 2}},
      {R"([[:alpha:]\s]+)", "ab c1", P{0, 4}},
      {R"((?#\s)x)", " x", P{1, 2}},
      {R"(\c\s)", "\x1Cs", P{0, 2}},
      {R"([\s-]+)", "- -x", P{0, 3}},
      {R"([\S\s]+)", "a b", P{0, 3}},
      {R"([^\S\n]+)", "\n \t\n", P{1, 3}},
      {R"(\s\S)", "\xC2\x85x", P{0, 3}},
      {R"(<\|endoftext\|>|<\|endofprompt\|>)", "hi <|endofprompt|>", P{3, 18}},
      {R"(<\|endoftext\|>|<\|endofprompt\|>)", "<|endoftext", std::nullopt},
      {R"(<\|endoftext\|>|<\|endofprompt\|>)", "|endoftext|", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(first_match(compiled(c.pattern, GetParam()), c.text, 0), c.want)
        << c.pattern << " on \"" << c.text << "\"";
  }
}

// Long runs that make a backtracking engine walk far: the catalogue's
// patterns must still split them, in linear time.
TEST_P(RegexEngine, SplitsLongRunsWithTheCataloguePatterns) {
  std::string base64;
  std::mt19937 random(7);
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 1'000'000; ++i) base64 += kAlphabet[random() % 64];
  std::string digits;
  for (int i = 0; i < 1'000'000; ++i) digits += static_cast<char>('0' + i % 10);
  std::string cjk;
  for (int i = 0; i < 300'000; ++i) cjk += "\xE4\xB8\xAD";
  std::string nbsp;
  for (int i = 0; i < 500'000; ++i) nbsp += "\xC2\xA0";

  struct Case {
    std::string_view name;
    std::string text;
    std::size_t pieces[3];  // per pattern A, B, C; 0: any number
  };
  const Case cases[] = {
      {"spaces", std::string(10'000'000, ' '), {1, 1, 1}},
      {"spaces then a letter", std::string(10'000'000, ' ') + "x", {2, 2, 2}},
      {"newlines", std::string(10'000'000, '\n'), {1, 1, 1}},
      {"tabs and newlines",
       std::string(5'000'000, '\t') + std::string(5'000'000, '\n') + "x",
       {3, 2, 2}},
      {"one letter", std::string(1'000'000, 'a'), {1, 1, 1}},
      {"one capital", std::string(1'000'000, 'A'), {1, 1, 1}},
      {"digits", digits, {1, 333'334, 333'334}},
      {"base64", base64, {0, 0, 0}},
      {"CJK", cjk, {1, 1, 1}},
      {"no-break spaces then a letter", nbsp + "x", {3, 2, 2}},
  };
  for (const Case& c : cases) {
    for (int p = 0; p < 3; ++p) {
      const Regex regex = compiled(kCataloguePatterns[p], GetParam());
      auto matches = scan(regex, c.text);
      ASSERT_TRUE(matches.ok()) << c.name << ": " << matches.error().message;
      // The pieces cover the text without gaps.
      std::size_t covered = 0;
      for (const Match& m : matches.value()) {
        ASSERT_EQ(m.start, covered) << c.name;
        covered = m.end;
      }
      EXPECT_EQ(covered, c.text.size()) << c.name;
      if (c.pieces[p] != 0) {
        EXPECT_EQ(matches.value().size(), c.pieces[p]) << c.name << ", pattern "
                                                       << "ABC"[p];
      }
    }
  }
}

// The hand-written matcher's own loops over long runs of non-ASCII
// characters: each must stay linear (a quadratic one would take hours on
// these sizes) and still give PCRE2's pieces.
TEST(RegexFind, SplitsLongUnicodeRunsInLinearTime) {
  auto repeat = [](std::string_view unit, std::size_t n) {
    std::string s;
    s.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  // Appending, not operator+, which g++ 12 misreads here (-Wrestrict).
  auto join = [](std::initializer_list<std::string_view> parts) {
    std::string s;
    for (std::string_view part : parts) s += part;
    return s;
  };
  const std::string mark = "\xCC\x81";     // U+0301, Mn: U and W in o200k, other elsewhere
  const std::string capital = "\xD0\x94";  // Д, Lu
  const std::string small = "\xD0\xB4";    // д, Ll
  const std::string han = "\xE4\xB8\xAD";  // 中, Lo
  struct Case {
    std::string_view name;
    std::string text;
    std::size_t pieces[3];  // per pattern A, B, C
  };
  const Case cases[] = {
      {"4*10^6 combining marks", repeat(mark, 4'000'000), {1, 1, 1}},
      {"a letter then 4*10^6 marks", join({"e", repeat(mark, 4'000'000)}), {2, 2, 1}},
      // o200k: the mark alone (its U run holds no W), then the capitals.
      {"a mark then 10^6 capitals", join({mark, repeat(capital, 1'000'000)}), {2, 1, 2}},
      {"10^6 capitals between small letters",
       join({small, repeat(capital, 1'000'000), small}),
       {1, 1, 2}},
      // o200k: U* gives back the last capital to reach the last W.
      {"Lo and Lu alternating", repeat(han + capital, 500'000), {1, 1, 2}},
      {"10^6 small letters", repeat(small, 1'000'000), {1, 1, 1}},
      {"10^6 ideographs then a capital", join({repeat(han, 1'000'000), "A"}), {1, 1, 2}},
      {"10^6 ideographic spaces then a letter",
       join({repeat("\xE3\x80\x80", 1'000'000), "x"}),
       {3, 2, 2}},
      {"line separators and newlines", repeat("\xE2\x80\xA8\n", 1'000'000), {1, 1, 1}},
      {"10^6 Arabic-Indic digits", repeat("\xD9\xA3", 1'000'000), {1, 333'334, 333'334}},
      {"10^6 dashes then a newline and a slash",
       join({repeat("\xE2\x80\x94", 1'000'000), "\n/"}),
       {3, 2, 1}},
      {"10^6 apostrophes", std::string(1'000'000, '\''), {1, 1, 1}},
      {"apostrophes and long s", repeat("'\xC5\xBF", 500'000), {1'000'000, 500'000, 250'000}},
  };
#ifdef BRASSWICK_SANITIZED
  constexpr double kSeconds = 60;
#else
  constexpr double kSeconds = 10;
#endif
  for (const Case& c : cases) {
    for (int p = 0; p < 3; ++p) {
      const Regex regex = compiled(kCataloguePatterns[p]);
      const auto started = std::chrono::steady_clock::now();
      auto matches = scan(regex, c.text);
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
      ASSERT_TRUE(matches.ok()) << c.name;
      std::size_t covered = 0;
      for (const Match& m : matches.value()) {
        ASSERT_EQ(m.start, covered) << c.name;
        covered = m.end;
      }
      EXPECT_EQ(covered, c.text.size()) << c.name;
      EXPECT_EQ(matches.value().size(), c.pieces[p]) << c.name << ", pattern "
                                                     << "ABC"[p];
      EXPECT_LT(took.count(), kSeconds) << c.name << ", pattern "
                                        << "ABC"[p];
    }
  }
}

// Characters that became letters or digits after Unicode 14 (PCRE2 10.42's
// tables) split by their Unicode 17 classes with the default engine.
TEST(RegexFind, CharactersNewSinceUnicode14TakeTheirCurrentClasses) {
  auto text = [](std::initializer_list<char32_t> code_points) {
    std::string s;
    for (char32_t c : code_points) s += utf8(c);
    return s;
  };
  const std::string kawi =
      text({0x11F50, 0x11F51, 0x11F52, 0x11F53, 0x11F54, 0x11F55, 0x11F56});   // Nd
  const std::string nag_mundari = text({0x1E4F0, 0x1E4F1, 0x1E4F2, 0x1E4F3});  // Nd
  const struct {
    std::string_view pattern;
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {kSplitB, kawi, {kawi.substr(0, 12), kawi.substr(12, 12), kawi.substr(24)}},
      {kSplitC, nag_mundari, {nag_mundari.substr(0, 12), nag_mundari.substr(12)}},
      {kSplitA, " " + nag_mundari, {" " + nag_mundari}},
      {kSplitC, text({U'A', 0xA7CF, U'b'}), {text({U'A', 0xA7CF, U'b'})}},          // U+A7CF is Ll
      {kSplitB, text({U' ', 0x31350, 0x31351}), {text({U' ', 0x31350, 0x31351})}},  // CJK Ext-H, Lo
      {kSplitA, text({0x2EBF0, 0x2EBF1, U'!'}), {text({0x2EBF0, 0x2EBF1}), "!"}},   // CJK Ext-I, Lo
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pieces(compiled(c.pattern), c.text), c.want) << "pattern "
                                                           << (c.pattern == kSplitA   ? "A"
                                                               : c.pattern == kSplitB ? "B"
                                                                                      : "C");
  }
}

// Patterns of literal alternatives (the special-token pattern) are found
// without PCRE2 and give its matches: leftmost start, then the first
// alternative in pattern order.
TEST(RegexFind, LiteralAlternativesAgreeWithPcre2) {
  const std::string_view patterns[] = {
      "a|ab|b",
      "ab|a",
      R"(<\|endoftext\|>|<\|fim_prefix\|>|<\|fim_middle\|>|<\|fim_suffix\|>|<\|endofprompt\|>)",
      R"(\$\(\)\*\+\.\?\[\\\]\^\{\|\}#|#)",
      "\xE4\xB8\xAD\xE6\x96\x87|\xE4\xB8\xAD|x y",
  };
  const std::vector<std::string> alphabet = {"a",
                                             "b",
                                             "<",
                                             "|",
                                             ">",
                                             "endoftext",
                                             "<|endoftext|>",
                                             "<|fim_",
                                             "prefix|>",
                                             "$()*+.?[\\]^{|}",
                                             "#",
                                             "\xE4\xB8\xAD",
                                             "\xE6\x96\x87",
                                             "x",
                                             " ",
                                             "y",
                                             "\xC3\xA9"};
  std::mt19937 random(99);
  const std::uint64_t pcre2_before = Regex::pcre2_searches();
  for (std::string_view pattern : patterns) {
    const Regex fast = compiled(pattern);
    const Regex reference = compiled(pattern, Regex::Engine::kPcre2);
    for (int round = 0; round < 500; ++round) {
      std::string text;
      for (int i = static_cast<int>(random() % 12); i > 0; --i)
        text += alphabet[random() % alphabet.size()];
      for (std::size_t from = 0; from <= text.size() + 1; ++from) {
        const std::uint64_t before = Regex::pcre2_searches();
        const auto got = first_match(fast, text, from);
        ASSERT_EQ(Regex::pcre2_searches(), before) << pattern;
        ASSERT_EQ(got, first_match(reference, text, from))
            << pattern << " on \"" << text << "\" from " << from;
      }
    }
  }
  EXPECT_GT(Regex::pcre2_searches(), pcre2_before);  // the reference did use PCRE2
}

// A long list (o200k_harmony's special tokens) is searched through an index
// of its texts; where several occur at one start, the first in pattern order
// still wins, as in PCRE2.
TEST(RegexFind, ManyLiteralAlternativesAgreeWithPcre2) {
  std::string pattern = R"(<\|res|<\|reserved_1)";
  for (int n = 0; n < 300; ++n) pattern += R"(|<\|reserved_)" + std::to_string(n) + R"(\|>)";
  pattern += R"(|<\|end\|>|<\|endoftext\|>|<\|reserved_7|<\|end)";
  const std::vector<std::string> alphabet = {
      "<|", "reserved_",       "1",     "7",       "29", "|>", "end", "oftext", "x",
      " ",  "<|reserved_12|>", "<|res", "\xC3\xA9"};
  std::mt19937 random(7);
  const Regex fast = compiled(pattern);
  const Regex reference = compiled(pattern, Regex::Engine::kPcre2);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    for (int i = static_cast<int>(random() % 10); i > 0; --i)
      text += alphabet[random() % alphabet.size()];
    for (std::size_t from = 0; from <= text.size(); ++from) {
      const std::uint64_t before = Regex::pcre2_searches();
      const auto got = first_match(fast, text, from);
      ASSERT_EQ(Regex::pcre2_searches(), before);
      ASSERT_EQ(got, first_match(reference, text, from)) << "\"" << text << "\" from " << from;
    }
  }
}

// Anything but plain literals stays with PCRE2, so its meaning and its error
// messages are PCRE2's.
TEST(RegexFind, OnlyPlainLiteralAlternativesBypassPcre2) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool matches;
  };
  const Case cases[] = {
      {"a.c", "abc", true}, {"a\\dc", "a1c", true}, {"a|", "b", true},      {"|a", "b", true},
      {"a(b)", "ab", true}, {"a+", "aaa", true},    {"a\\|b", "a|b", true},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = Regex::pcre2_searches();
    EXPECT_EQ(first_match(compiled(c.pattern), c.text, 0).has_value(), c.matches) << c.pattern;
    const bool literal = c.pattern == "a\\|b";
    EXPECT_EQ(Regex::pcre2_searches() == before, literal) << c.pattern;
  }
  EXPECT_FALSE(Regex::compile("a|\xFF").ok());  // invalid UTF-8: PCRE2's error
  EXPECT_FALSE(Regex::compile("a\\").ok());
}

TEST_P(RegexEngine, RunawaySearchesEndWithAnError) {
  struct Case {
    std::string_view pattern;
    std::string text;
    bool ok;
  };
  const Case cases[] = {
      // Exponential backtracking: the match budget ends it.
      {"^(?:a+)+[bc]", std::string(40, 'a'), false},
      // One backtracking point per repetition of a group: a deep but
      // bounded search succeeds (the JIT stack grows) ...
      {"(?:a|b)+!", std::string(100'000, 'a') + "!", true},
      // ... and one deeper than the bound fails instead of crashing.
      {"(?:a|b)+!", std::string(10'000'000, 'a') + "!", false},
  };
  for (const Case& c : cases) {
    const auto found = compiled(c.pattern, GetParam()).find(c.text, 0);
    EXPECT_EQ(found.ok(), c.ok) << c.pattern << " on " << c.text.size() << " bytes";
    if (!found.ok()) {
      EXPECT_EQ(found.error().message.rfind("regular expression search failed: ", 0), 0u)
          << found.error().message;
    } else {
      EXPECT_TRUE(found.value().has_value());
    }
  }
}

TEST(RegexFind, OneCompiledPatternServesManyThreads) {
  std::string text;
  for (int i = 0; i < 2000; ++i) {
    text += "It's 12345 o'clock,\n\n  caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87 DON'T\t\xC2\xA0 x/y ";
  }
  const std::string deep = std::string(100'000, 'a') + "!";
  for (std::string_view pattern : kCataloguePatterns) {
    const Regex regex = compiled(pattern);
    const Regex deep_regex = compiled("(?:a|b)+!");
    const auto want = scan(regex, text);
    ASSERT_TRUE(want.ok());
    std::vector<std::thread> threads;
    std::vector<int> agreed(8, 0);
    for (std::size_t t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 5; ++round) {
          // Deep searches grow this thread's JIT stack between scans.
          if (!deep_regex.find(deep, 0).ok()) return;
          const auto got = scan(regex, text);
          if (!got.ok() || got.value().size() != want.value().size()) return;
          for (std::size_t i = 0; i < got.value().size(); ++i) {
            if (got.value()[i].start != want.value()[i].start ||
                got.value()[i].end != want.value()[i].end) {
              return;
            }
          }
        }
        agreed[t] = 1;
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(agreed, std::vector<int>(8, 1));
  }
}

// The hand-written split matcher of the default engine must give exactly
// PCRE2's matches, searched from any offset, on text that mixes the
// characters each alternative cares about (all of them of the same class in
// PCRE2's older Unicode tables as in ours).
TEST(RegexFind, DefaultEngineAgreesWithPcre2OnRandomText) {
  const std::vector<std::string> alphabet = {
      "a",
      "b",
      "z",
      "A",
      "Q",
      "Z",
      "s",
      "S",
      "t",
      "T",
      "r",
      "R",
      "e",
      "E",
      "v",
      "V",
      "m",
      "M",
      "l",
      "L",
      "d",
      "D",
      "0",
      "7",
      "9",
      "'",
      "'",
      "'",
      " ",
      " ",
      " ",
      "\t",
      "\r",
      "\n",
      "/",
      "!",
      ".",
      "<",
      "|",
      "\x01",
      "\x7F",
      "\xC5\xBF",          // ſ
      "\xC3\xA9",          // é
      "\xC3\x89",          // É
      "\xC2\xA0",          // no-break space
      "\xC2\x85",          // next line
      "\xE1\xA0\x8E",      // U+180E
      "\xCC\x81",          // combining acute
      "\xD9\xA3",          // Arabic-Indic three
      "\xE4\xB8\xAD",      // 中
      "\xC7\x85",          // ǅ
      "\xCA\xB0",          // ʰ
      "\xE3\x80\x80",      // ideographic space
      "\xF0\x9F\x98\x80",  // U+1F600
  };
  std::mt19937 random(12345);
  for (std::string_view pattern : kCataloguePatterns) {
    const Regex fast = compiled(pattern, Regex::Engine::kAuto);
    const Regex reference = compiled(pattern, Regex::Engine::kPcre2);
    for (int round = 0; round < 3000; ++round) {
      std::string text;
      const int length = static_cast<int>(random() % 24);
      // Every other round ASCII alone.
      const std::size_t range = round % 2 == 0 ? 41 : alphabet.size();
      // Runs of one symbol exercise the greedy loops and their limits.
      for (int i = 0; i < length; ++i) {
        const std::string& symbol = alphabet[random() % range];
        for (int n = random() % 3 == 0 ? static_cast<int>(random() % 5) + 1 : 1; n > 0; --n) {
          text += symbol;
        }
      }
      const char* name = pattern == kSplitA ? "A" : pattern == kSplitB ? "B" : "C";
      for (std::size_t from = 0; from <= text.size(); ++from) {
        if (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) continue;
        const auto want = first_match(reference, text, from);
        const auto got = first_match(fast, text, from);
        ASSERT_EQ(got, want) << "text \"" << text << "\" from " << from << ", pattern " << name;
      }
      // The same pieces in batches, of every size and span, as the encoders
      // walk them.
      const Result<std::vector<Match>> matches = scan(reference, text);
      ASSERT_TRUE(matches.ok());
      std::vector<std::size_t> want;
      for (const Match& m : matches.value()) want.push_back(m.end);
      std::vector<std::size_t> got;
      std::size_t ends[8];
      const std::size_t capacity = 1 + static_cast<std::size_t>(round) % 8;
      const std::size_t span = 1 + static_cast<std::size_t>(round) % 11;
      for (std::size_t from = 0; from < text.size();) {
        const std::size_t count = fast.tile(text, from, ends, capacity, span);
        ASSERT_GE(count, 1u);
        ASSERT_LE(count, capacity);
        // No piece begins span bytes or more past the first.
        ASSERT_TRUE(count == 1 || ends[count - 2] < from + span);
        got.insert(got.end(), ends, ends + count);
        from = ends[count - 1];
      }
      ASSERT_EQ(got, want) << "text \"" << text << "\", pattern " << name << ", batches of "
                           << capacity << " within " << span << " bytes";
    }
  }
}

// ASCII text is cut from class masks of 64 bytes at a time; a piece that
// runs past them, ends at a non-ASCII character or at the end of the text is
// decided again. Each sample here is tried at every offset around those
// edges, after a piece that ends just before it.
TEST(RegexFind, BatchesAgreeWithPcre2AroundEveryOffset) {
  const std::string samples[] = {
      "'ll",
      "'S",
      "'Re",
      "'\xC5\xBF",
      "x's",
      "Ab'\xC5\xBF",
      " 1234567",
      "123\xD9\xA3",
      "!!\n\n/x",
      "!?/\r\n//\n!",
      "  \n x",
      " \t\r\n  ",
      "   \xC2\xA0"
      "x",
      " \xC3\xA9"
      "t\xC3\xA9",
      "ABCdef's",
      "ABC DEF",
      "aB\xCC\x81"
      "c",
      "a\xCA\xB0",
      // Words of two- and three-byte letters, broken by a mark, a digit, a
      // space or a letter of another size or case.
      "\xD1\x81\xD0\xBB\xD0\xBE\xCC\x81\xD0\xB2\xD0\xBE",  // слó (combining acute) во
      "\xD0\xA1\xD0\xBB\xD0\xBE\xD0\xB2\xD0\xBE\xE4\xB8\xAD\xE6\x96\x87",  // Слово中文
      "\xE4\xB8\xAD\xE6\x96\x87\xD1\x81\xD0\xBB\xCA\xB0's",  // 中文сл, modifier ʰ, 's
      "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87"
      "123",  // नमस्ते123: letters and vowel signs
      "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7\xD9\xA3\xD9\xA4",  // مرحبا٣٤
      "\xCE\x91\xCE\x92\xCE\x93\xCE\xB4\xCE\xB5\xC2\xA0\xCE\xB6",  // ΑΒΓδε, NBSP, ζ
      "\xE4\xB8\xAD\xE3\x80\x80\xE6\x96\x87\xE3\x80\x82",          // 中, ideographic space, 文。
      "\xF0\x9F\x98\x80\xE4\xB8\xAD\xD0\xB4\xF0\xAA\x9C\x80",      // emoji, 中, д, 𪜀
      "\xE4\xB8\xAD\xF0\xAA\x9C\x80\xE6\x96\x87",                  // 中𪜀文
      "\xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7"
      "AB",  // مرحباAB: Lo then Lu, which [Lu Lt Lm Lo M]* must give back
      std::string(70, 'q'),
      std::string(70, ' '),
      std::string(66, '7'),
      std::string(66, '+') + "\n\n",
      "end ",
      "end  ",
  };
  std::size_t ends[64];
  for (std::string_view pattern : kCataloguePatterns) {
    const Regex fast = compiled(pattern, Regex::Engine::kAuto);
    const Regex reference = compiled(pattern, Regex::Engine::kPcre2);
    for (const std::string& sample : samples) {
      for (std::size_t offset = 0; offset < 72; ++offset) {
        for (const char* before : {"", " ", "\n"}) {
          const std::string text = std::string(offset, 'w') + before + sample;
          const Result<std::vector<Match>> matches = scan(reference, text);
          ASSERT_TRUE(matches.ok());
          std::vector<std::size_t> want;
          for (const Match& m : matches.value()) want.push_back(m.end);
          std::vector<std::size_t> got;
          for (std::size_t from = 0; from < text.size();) {
            const std::size_t count = fast.tile(text, from, ends, 64, 1024);
            ASSERT_GE(count, 1u);
            got.insert(got.end(), ends, ends + count);
            from = ends[count - 1];
          }
          ASSERT_EQ(got, want) << "text \"" << text << "\"";
        }
      }
    }
  }
}

// A run of ASCII digits is measured once and cut three digits at a time:
// runs of every length up to a few batches, ended by the text, a letter, a
// space or a number that is not ASCII (which \p{N}{1,3} may take into the
// run's last piece), in batches of every size and span.
TEST(RegexFind, DigitRunsAgreeWithPcre2InBatchesOfAnySize) {
  const char* const afters[] = {"",
                                "x",
                                " ",
                                "\xD9\xA3",
                                "\xC2\xB2\xC2\xB2",
                                "\xD9\xA3"
                                "12"};
  std::size_t ends[8];
  for (std::string_view pattern : kCataloguePatterns) {
    const Regex fast = compiled(pattern, Regex::Engine::kAuto);
    const Regex reference = compiled(pattern, Regex::Engine::kPcre2);
    for (std::size_t length = 1; length <= 40; ++length) {
      for (const char* after : afters) {
        for (const char* before : {"", "a", " "}) {
          std::string text = before;
          for (std::size_t i = 0; i < length; ++i) text += static_cast<char>('0' + (i * 7) % 10);
          text += after;
          const Result<std::vector<Match>> matches = scan(reference, text);
          ASSERT_TRUE(matches.ok());
          std::vector<std::size_t> want;
          for (const Match& m : matches.value()) want.push_back(m.end);
          for (std::size_t capacity = 1; capacity <= 8; ++capacity) {
            for (std::size_t span : {1u, 2u, 3u, 4u, 7u, 1024u}) {
              std::vector<std::size_t> got;
              for (std::size_t from = 0; from < text.size();) {
                const std::size_t count = fast.tile(text, from, ends, capacity, span);
                ASSERT_GE(count, 1u);
                ASSERT_TRUE(count == 1 || ends[count - 2] < from + span);
                got.insert(got.end(), ends, ends + count);
                from = ends[count - 1];
              }
              ASSERT_EQ(got, want) << "text \"" << text << "\", batches of " << capacity
                                   << " within " << span << " bytes";
            }
          }
        }
      }
    }
  }
}

// The split matcher applies only to the exact texts it was written for; the
// catalogue must hand over exactly those, or every search falls back to PCRE2.
TEST(RegexFind, DefaultEngineRecognisesTheCataloguePatterns) {
  using regex_split::SplitPattern;
  EXPECT_EQ(kPatternA, kSplitA);
  EXPECT_EQ(kPatternB, kSplitB);
  EXPECT_EQ(pattern_c(), kSplitC);
  EXPECT_EQ(regex_split::recognise(kPatternA), SplitPattern::kA);
  EXPECT_EQ(regex_split::recognise(kPatternB), SplitPattern::kB);
  EXPECT_EQ(regex_split::recognise(pattern_c()), SplitPattern::kC);
  EXPECT_EQ(regex_split::recognise(std::string(kPatternB) + "|x"), SplitPattern::kNone);
}

// Bytes that are not UTF-8 still come apart into pieces within the text:
// a character cut off by the end, a lead byte without its continuation, a
// lone continuation byte, after each kind of run that may meet them.
TEST(RegexFind, SplitMatcherCutsAnyBytesIntoPiecesWithinTheText) {
  using regex_split::SplitPattern;
  const std::string cyrillic = "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82";  // привет
  const std::string prefixes[] = {"",
                                  "!",
                                  " ",
                                  "x",
                                  "X",
                                  "1",
                                  "\n",
                                  cyrillic + cyrillic,
                                  "\xE4\xB8\xAD\xE6\x96\x87",
                                  "\xD9\x85\xD8\xB1"};
  const std::string tails[] = {"\xD8",
                               "\xD0\xBF\xD0",
                               "\xE4\xB8",
                               "\xE4",
                               "\xF0\x9F\x98",
                               "\xD0"
                               "A",
                               "\xD0\xBF\xD0 " + cyrillic,
                               "\x80\x80",
                               "\xFF\xFE",
                               "\xE4\xB8"
                               "a",
                               "\xF4\x90\x80\x80",
                               "\xC0\xAF"};
  std::size_t ends[64];
  for (const SplitPattern pattern : {SplitPattern::kA, SplitPattern::kB, SplitPattern::kC}) {
    for (const std::string& prefix : prefixes) {
      for (const std::string& tail : tails) {
        const std::string text = prefix + tail;
        for (std::size_t from = 0; from < text.size(); ++from) {
          const std::size_t end = regex_split::match_end(pattern, text, from);
          ASSERT_GT(end, from) << "\"" << text << "\" from " << from;
          ASSERT_LE(end, text.size()) << "\"" << text << "\" from " << from;
          const std::size_t count = regex_split::tile(pattern, text, from, ends, 64, 1024);
          ASSERT_GE(count, 1u);
          EXPECT_EQ(ends[0], end) << "\"" << text << "\" from " << from;
          for (std::size_t k = 1; k < count; ++k) ASSERT_GT(ends[k], ends[k - 1]);
          ASSERT_LE(ends[count - 1], text.size());
        }
      }
    }
  }
}

TEST(RegexFind, MovedFromRegexReportsAnError) {
  Regex regex = compiled("a");
  Regex moved = std::move(regex);
  EXPECT_TRUE(moved.find("a", 0).ok());
  EXPECT_FALSE(regex.find("a", 0).ok());  // NOLINT(bugprone-use-after-move)
  std::size_t end = 0;
  EXPECT_FALSE(regex.tiles());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(regex.tile("a", 0, &end, 1, 1), 0u);
}

// Only the catalogue's split patterns are walked in batches: any other
// pattern, even one that happens to cover every text, leaves gaps in general
// and is searched match by match.
TEST(RegexFind, OnlyTheCatalogueSplitPatternsTile) {
  for (std::string_view pattern : kCataloguePatterns) {
    EXPECT_TRUE(compiled(pattern, Regex::Engine::kAuto).tiles());
    EXPECT_FALSE(compiled(pattern, Regex::Engine::kPcre2).tiles());
  }
  std::size_t end = 0;
  for (const char* pattern : {"\\s+|\\S+", "a|b", "<\\|endoftext\\|>"}) {
    const Regex regex = compiled(pattern);
    EXPECT_FALSE(regex.tiles()) << pattern;
    EXPECT_EQ(regex.tile("a b", 0, &end, 1, 1), 0u) << pattern;
  }
}

}  // namespace
}  // namespace brasswick
