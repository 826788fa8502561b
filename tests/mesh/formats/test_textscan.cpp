// Number scanning and line reading shared by the text importers.
#include "mesh/linereader.h"
#include "meshtestutil.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <vector>

namespace {

TEST(TextScan, FloatPrefix)
{
    // used is how many leading characters parseFloatPrefix consumed.
    struct Case
    {
        const char* text;
        size_t used;
        double value;
    };
    const double inf = INFINITY;
    // Only a well-formed prefix is taken. "1e" consumes just "1" because the exponent has no
    // digits, and "+-5" consumes nothing. Out-of-range exponents still consume every character:
    // overflow gives ±infinity and underflow gives 0.
    const std::vector<Case> cases = {
        {"1.5", 3, 1.5},     {"-2e3", 4, -2000}, {"+5", 2, 5},    {".5", 2, 0.5}, {"5.", 2, 5},
        {"1.5abc", 3, 1.5},  {"abc", 0, 0},      {"+-5", 0, 0},   {"", 0, 0},     {"1e400", 5, inf},
        {"-1e400", 6, -inf}, {"1e-400", 6, 0},   {"inf", 3, inf}, {"1e", 1, 1},   {"-", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        double v = 0;
        EXPECT_EQ(c.used, textscan::parseFloatPrefix(c.text, v));
        EXPECT_EQ(c.value, v);
    }
    // NaN never compares equal, so it is checked with isnan instead of through the table.
    double nan = 0;
    EXPECT_EQ(3u, textscan::parseFloatPrefix("nan", nan));
    EXPECT_TRUE(std::isnan(nan));
}

TEST(TextScan, Integers)
{
    EXPECT_EQ(12, textscan::toIntPrefix("12abc"));
    EXPECT_EQ(-7, textscan::toIntPrefix("-7/3"));
    EXPECT_EQ(0, textscan::toIntPrefix("x1"));
    // toIntPrefix saturates at INT_MAX or INT_MIN on overflow and returns 0 when no digits lead.
    EXPECT_EQ(INT_MAX, textscan::toIntPrefix("99999999999999999999999"));
    EXPECT_EQ(INT_MIN, textscan::toIntPrefix("-99999999999999999999999"));
    EXPECT_EQ(INT_MIN, textscan::toIntPrefix("-2147483648"));
    int v = 5;
    EXPECT_TRUE(textscan::parseInt("+42", v));
    EXPECT_EQ(42, v);
    // parseInt needs the whole string to be an in-range integer. "2147483648" is INT_MAX + 1 and
    // "1.0" has trailing text, so both are rejected.
    for (const char* bad : {"", "+", "-", "12a", "1.0", "2147483648", "+-1"})
        EXPECT_FALSE(textscan::parseInt(bad, v)) << bad;
}

TEST(LineReader, LongLinesAndChunkBoundaries)
{
    // Lines around the initial buffer size, one far longer than a read
    // chunk, CRLF kept for the caller, and a last line without '\n'.
    std::vector<std::string> lines = {"short",
                                      std::string(4095, 'a'),
                                      std::string(4097, 'b'),
                                      "",
                                      "x\r",
                                      std::string(3 << 20, 'c'),
                                      "last"};
    std::string text;
    for (size_t i = 0; i < lines.size(); ++i)
        text += lines[i] + (i + 1 < lines.size() ? "\n" : "");
    TempDir dir;
    LineReader reader(dir.write("l.txt", text));
    ASSERT_TRUE(reader.isOpen());
    EXPECT_EQ(text.size(), reader.fileSize());
    std::string_view line;
    for (const std::string& expected : lines) {
        ASSERT_TRUE(reader.next(line));
        // The length check comes first, and EXPECT_TRUE compares the content, so a mismatch does
        // not print the 3 MiB line.
        EXPECT_EQ(expected.size(), line.size());
        EXPECT_TRUE(line == expected);
    }
    // After the final unterminated line, next returns false and no bytes remain.
    EXPECT_FALSE(reader.next(line));
    EXPECT_EQ(0u, reader.bytesLeft());
}

} // namespace
