// User text as every message quotes it: escaped so that the line stays one readable line, and cut
// to a readable length with its size said, however long the text.

#include <gtest/gtest.h>

#include <string>

#include "client/text_detail.h"

namespace {

using corvane::dio::detail::QUOTED_TEXT_LIMIT;
using corvane::dio::detail::quotedText;

struct QuotedRow {
  std::string name;
  std::string text;
  std::size_t limit;
  std::string shown;
};

void PrintTo(const QuotedRow& row, std::ostream* os) {
  *os << row.name;
}

class QuotedText : public ::testing::TestWithParam<QuotedRow> {};

TEST_P(QuotedText, EscapesAndCutsToTheLimit) {
  const QuotedRow& row = GetParam();
  EXPECT_EQ(quotedText(row.text, row.limit), row.shown);
}

std::string times(std::size_t count, const std::string& piece) {
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += piece;
  return text;
}

const std::size_t LIMIT = QUOTED_TEXT_LIMIT;
const std::string AT_LIMIT(LIMIT, 'a');

INSTANTIATE_TEST_SUITE_P(
    Messages, QuotedText,
    ::testing::Values(
        QuotedRow{"Empty", "", LIMIT, R"("")"},
        QuotedRow{"Plain", "10.0.0.1:5001", LIMIT, R"("10.0.0.1:5001")"},
        // Nothing that would end the quote, break the line or reach the terminal raw.
        QuotedRow{"Escapes", std::string("a\"b\\c\td\ne\rf\0\x1b[2J\x7f\xc3\xa4", 19), LIMIT,
                  R"("a\"b\\c\td\ne\rf\x00\x1b[2J\x7f\xc3\xa4")"},
        QuotedRow{"AtTheLimitWhole", AT_LIMIT, LIMIT, '"' + AT_LIMIT + '"'},
        QuotedRow{"OneBytePast", AT_LIMIT + "b", LIMIT, '"' + AT_LIMIT + "\"... (81 bytes)"},
        // The limit counts what is shown: escapes fill it sooner, and none is cut in half.
        QuotedRow{"EscapesCountAsShown", times(30, std::string(1, '\0')), LIMIT,
                  '"' + times(20, "\\x00") + "\"... (30 bytes)"},
        QuotedRow{"EscapeThatWouldCrossTheLimit", std::string(LIMIT - 1, 'a') + "\x01", LIMIT,
                  '"' + std::string(LIMIT - 1, 'a') + "\"... (80 bytes)"},
        QuotedRow{"EscapeEndingAtTheLimit", std::string(LIMIT - 2, 'a') + "\\", LIMIT,
                  '"' + std::string(LIMIT - 2, 'a') + "\\\\\""},
        QuotedRow{"OwnLimit", "abcdef", 4, "\"abcd\"... (6 bytes)"},
        QuotedRow{"NoLimit", times(100, "\x1b"), std::string::npos,
                  '"' + times(100, "\\x1b") + '"'}),
    [](const auto& rowInfo) { return rowInfo.param.name; });

// Built in the test, not as a row: the table is built each time the test program starts, once for
// every test in it.
TEST(QuotedTextOfAnySize, TenMegabyteLineIsCutWithItsSize) {
  EXPECT_EQ(quotedText(std::string(10'000'140, 'a'), LIMIT),
            '"' + AT_LIMIT + "\"... (10000140 bytes)");
}

}  // namespace
