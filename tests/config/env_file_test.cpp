/*
 * Checks how env text becomes a map of keys and values, and how its errors read. Table cases go
 * straight through ParseEnvText and expect either an exact map or an error holding a given
 * fragment. The later tests write real files and go through ReadEnvFile, which puts the file's
 * path in front of the parser's line message. The last test returns to the parser to check that an
 * error does not repeat the rejected text, since such a line may carry a secret.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "config/config.hpp"
#include "support/temp_dir.hpp"

namespace quorvel::config {
namespace {

// The fields want and errorHas are alternatives: errorHas is compared only when want is nullopt.
struct SyntaxCase {
  const char* name;
  std::string text;
  std::optional<Environment> want;  // nullopt: the text must fail
  std::string errorHas = {};
};

// gtest calls this when it describes a parameter. Printing the name alone keeps a 64 KiB input out
// of the test output.
void PrintTo(const SyntaxCase& c, std::ostream* os) {
  *os << c.name;
}

class EnvSyntax : public ::testing::TestWithParam<SyntaxCase> {};

// Contract text (CONTRIBUTING.md): peers, logs or stored files rely on it byte for byte.
TEST_P(EnvSyntax, ParsesAsWritten) {
  const SyntaxCase& c = GetParam();
  auto got = ParseEnvText(c.text);
  if (c.want) {
    // ASSERT rather than EXPECT, because the next line dereferences the result and must not run
    // when it holds an error.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(*got, *c.want);
  } else {
    // Stops here if parsing succeeded, since there would be no error to read below. The message
    // gives only the number of keys.
    ASSERT_FALSE(got) << "parsed to " << got->size() << " keys";
    EXPECT_NE(got.error().Text().find(c.errorHas), std::string::npos) << got.error().Text();
  }
}

const std::string kBom = "\xEF\xBB\xBF";
// The limit applies to the whole line without its line feed: 2 bytes of "A=" and 65533 of value
// make 65535, which still parses. One more "x" makes 65536 bytes, exactly 64 KiB, and the
// LineTooLong cases expect that to fail, with or without a closing line feed.
const std::string kLongValue(65535 - 2, 'x');  // "A=" + value = 65535 bytes

// Wanted values are what remains after comment cutting, trimming, unquoting and expansion. In
// PieceBetweenStretchesDropped the piece " c " lies between two "#" outside quotes and vanishes,
// the quoted stretches stay joined by "#", and then the outermost quotes go, leaving x#y" # "d#e.
// In ExpandsEarlierLines, with A=1, both $A and ${A} give 1, \$A loses its backslash and stays
// literal, and a lone $ or the lower-case $a is left alone. A name not set on an earlier line
// expands to nothing, even PATH, so the process environment plays no part.
INSTANTIATE_TEST_SUITE_P(
    Lines, EnvSyntax,
    ::testing::Values(
        SyntaxCase{"Plain", "A=b\nB=c\n", Environment{{"A", "b"}, {"B", "c"}}},
        SyntaxCase{"CarriageReturnBeforeLineFeedDropped", "A=b\r\nB=c\r",
                   Environment{{"A", "b"}, {"B", "c"}}},
        SyntaxCase{"InnerCarriageReturnKept", "A=b\rc\n", Environment{{"A", "b\rc"}}},
        SyntaxCase{"LastLineWithoutLineFeed", "A=1\nB=2", Environment{{"A", "1"}, {"B", "2"}}},
        SyntaxCase{"BlankAndCommentLinesSkipped", "\n  \t\n# x\n   # y=z\n#\nA=1\n\xc2\xa0\n",
                   Environment{{"A", "1"}}},
        SyntaxCase{"LaterLineWins", "A=1\nA=2\n", Environment{{"A", "2"}}},
        SyntaxCase{"EmptyValue", "A=\n", Environment{{"A", ""}}},
        // Comments and the quote-piece rule.
        SyntaxCase{"CommentAfterValue", "A=abc #note\n", Environment{{"A", "abc"}}},
        SyntaxCase{"HashCutsUnquotedValue", "A=a#b\n", Environment{{"A", "a"}}},
        SyntaxCase{"HashInsideDoubleQuotes", "A=\"abc # def\"\n", Environment{{"A", "abc # def"}}},
        SyntaxCase{"HashInsideSingleQuotes", "A='a#b' # note\n", Environment{{"A", "a#b"}}},
        SyntaxCase{"LoneQuoteOpensStretch", "A=it's # note\n", Environment{{"A", "it's # note"}}},
        SyntaxCase{"PieceBetweenStretchesDropped", "A=\"x#y\" # c # \"d#e\"\n",
                   Environment{{"A", "x#y\" # \"d#e"}}},
        // Separators.
        SyntaxCase{"ColonSeparator", "A: b\n", Environment{{"A", "b"}}},
        SyntaxCase{"ColonBeforeEquals", "A:b=c\n", Environment{{"A", "b=c"}}},
        SyntaxCase{"EqualsBeforeColon", "URL=http://h:1/x\n", Environment{{"URL", "http://h:1/x"}}},
        SyntaxCase{"NoSeparator", "A=1\nJUSTAKEY\n", std::nullopt, "Can't separate key from value"},
        SyntaxCase{"SeparatorOnlyInComment", "A #=1\n", std::nullopt,
                   "Can't separate key from value"},
        // Keys.
        SyntaxCase{"ExportAndSpaces", "export A='x y'\n  export\tB = c \n  C  =d\n",
                   Environment{{"A", "x y"}, {"B", "c"}, {"C", "d"}}},
        SyntaxCase{"ExportWithoutSpaceIsPartOfKey", "exportA=1\n", Environment{{"exportA", "1"}}},
        // Values.
        SyntaxCase{"OnlySpacesTrimmedFromValue", "A=\tb\t\nB=  c  \n",
                   Environment{{"A", "\tb\t"}, {"B", "c"}}},
        SyntaxCase{"SingleQuotesKeepEverything", "B=1\nA='$B \\n \\\\ \"'\n",
                   Environment{{"B", "1"}, {"A", "$B \\n \\\\ \""}}},
        SyntaxCase{"DoubleQuoteEscapes", "B=1\nA=\"a\\nb\\rc\\\\d\\\"e\\$B\\x\"\n",
                   Environment{{"B", "1"}, {"A", "a\nb\rc\\d\"e$Bx"}}},
        SyntaxCase{"BackslashesStayUnquoted", "A=a\\nb\\\\c\n", Environment{{"A", "a\\nb\\\\c"}}},
        SyntaxCase{"ShortValuesUntouched", "A=$\nB='\nC=\"\"\nD=''\n",
                   Environment{{"A", "$"}, {"B", "'"}, {"C", ""}, {"D", ""}}},
        SyntaxCase{"MismatchedQuotesStay", "A='x\"\n", Environment{{"A", "'x\""}}},
        // Expansion.
        SyntaxCase{"ExpandsEarlierLines", "A=1\nB=$A-${A}-\\$A-$-$a\nC=\"x$A\"\nD='$A'\n",
                   Environment{{"A", "1"}, {"B", "1-1-$A-$-$a"}, {"C", "x1"}, {"D", "$A"}}},
        SyntaxCase{"LaterOrUnknownNamesAreEmpty", "B=<$A>\nA=1\nC=<$PATH>\n",
                   Environment{{"B", "<>"}, {"A", "1"}, {"C", "<>"}}},
        // Line length.
        SyntaxCase{"LongestLine", "A=" + kLongValue + "\n", Environment{{"A", kLongValue}}},
        SyntaxCase{"LineTooLong", "B=1\nA=" + kLongValue + "x\n", std::nullopt, "64 KiB"},
        SyntaxCase{"LineTooLongAtEnd", "A=" + kLongValue + "x", std::nullopt, "64 KiB"},
        // A byte-order mark is skipped at the start of the text only.
        SyntaxCase{"ByteOrderMarkSkipped", kBom + "A=1\n", Environment{{"A", "1"}}},
        SyntaxCase{"ByteOrderMarkBeforeComment", kBom + "# note\nA=1\n", Environment{{"A", "1"}}},
        SyntaxCase{"ByteOrderMarkElsewhereStays", "A=1\n" + kBom + "B=2\n",
                   Environment{{"A", "1"}, {kBom + "B", "2"}}},
        // An error names the line, never its content.
        SyntaxCase{"ErrorNamesTheLineNotItsContent", "A=1\n\nsecret-token\n", std::nullopt,
                   "line 3: Can't separate key from value"}),
    [](const auto& p) { return std::string(p.param.name); });

// Covers three ways to fail: no file, a directory in its place, and a file whose content does not
// parse. The path must appear in the message, because the parser's own text knows only line
// numbers.
TEST(EnvFile, ReadErrorsNameTheFile) {
  test::TempDir dir;
  auto missing = ReadEnvFile(dir / "none.env");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("none.env"), std::string::npos);
  auto directory = ReadEnvFile(dir.Path());
  EXPECT_FALSE(directory) << "a directory is not a file";
  dir.WriteFile("bad.env", "A=1\nnothing\n");
  auto bad = ReadEnvFile(dir / "bad.env");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Text().find("bad.env"), std::string::npos);
  EXPECT_NE(bad.error().Text().find("line 2"), std::string::npos);
  // A missing file has its own code, so a caller can tell it from other failures without matching
  // text.
  EXPECT_EQ(missing.error().Code(), ErrorCode::NotFound);
  EXPECT_EQ(bad.error().Text(),
            "read " + (dir / "bad.env").string() + ": line 2: Can't separate key from value");
}

TEST(EnvFile, ParseErrorsNeverHoldTheLine) {
  // Three places where the rejected line could leak: after a good line, as the last line without a
  // line feed, and in a line of 70009 bytes that fails on length.
  const std::string texts[] = {"A=1\ntoken-abc\n", "token-abc",
                               "A=1\ntoken-abc" + std::string(70000, 'x') + "\n"};
  for (const std::string& text : texts) {
    auto parsed = ParseEnvText(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().Text().find("token-abc"), std::string::npos) << parsed.error().Text();
  }
}

}  // namespace
}  // namespace quorvel::config
