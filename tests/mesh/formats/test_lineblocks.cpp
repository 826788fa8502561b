// Cutting buffered text into two halves of whole lines for the two-thread
// parsers: where the cut falls, what a block leaves for later, and the line
// counts the halves' output positions are computed from.
#include "mesh/lineblocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(LineBlocks, Split)
{
    const std::string longLine(100, 'x');
    struct Case
    {
        const char* name;
        std::string text;
        size_t maxLines;
        bool ok;
        std::string first, second; // the halves' text
    };
    const Case cases[] = {
        {"two lines", "a\nb\n", 100, true, "a\n", "b\n"},
        {"an unfinished last line stays out", "a\nb\nc", 100, true, "a\n", "b\n"},
        {"cut at the line end after the middle", "aa\nbb\ncc\ndd\nee\n", 100, true, "aa\nbb\ncc\n",
         "dd\nee\n"},
        {"one long line before short ones", longLine + "\nb\nc\n", 100, true, longLine + "\n",
         "b\nc\n"},
        {"one long last line", "a\nb\n" + longLine + "\n", 100, true, "a\n",
         "b\n" + longLine + "\n"},
        {"no more lines than asked for", "1\n2\n3\n4\n5\n6\n", 4, true, "1\n2\n3\n", "4\n"},
        {"line ends counted in long runs",
         std::string(37, 'q') + "\n\n" + std::string(21, 'r') + "\n\n\n", 100, true,
         std::string(37, 'q') + "\n", "\n" + std::string(21, 'r') + "\n\n\n"},
        {"one line", "a\n", 100, false, "", ""},
        {"no whole line", "abc", 100, false, "", ""},
        {"empty", "", 100, false, "", ""},
        {"one line asked for", "a\nb\n", 1, false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Its own allocation, so that the address sanitizer sees any read
        // past the text.
        std::unique_ptr<char[]> text(new char[c.text.size()]);
        std::copy(c.text.begin(), c.text.end(), text.get());
        lineblocks::Block b;
        ASSERT_EQ(c.ok, lineblocks::split(text.get(), c.text.size(), c.maxLines, b));
        if (!c.ok)
            continue;
        EXPECT_EQ(text.get(), b.begin);
        EXPECT_EQ(c.first, std::string(b.begin, b.cut));
        EXPECT_EQ(c.second, std::string(b.cut, b.end));
        const auto lines = [](const std::string& s) {
            return size_t(std::count(s.begin(), s.end(), '\n'));
        };
        EXPECT_EQ(lines(c.first), b.firstLines);
        EXPECT_EQ(lines(c.second), b.secondLines);
        EXPECT_EQ(c.first.size() + c.second.size(), b.bytes());
    }
}

// Both tasks of every pair run once and have returned when run() returns,
// whether the worker takes the second or the caller takes it back.
TEST(LineBlocks, PairRunnerRunsBothOfEveryPair)
{
    lineblocks::PairRunner runner;
    std::vector<int> first(2000), second(2000);
    for (size_t k = 0; k < first.size(); ++k) {
        runner.run([&] { ++first[k]; },
                   [&] {
                       if (k % 3 == 0)
                           std::this_thread::sleep_for(std::chrono::microseconds(50));
                       ++second[k];
                   });
        ASSERT_EQ(1, first[k]) << k;
        ASSERT_EQ(1, second[k]) << k;
    }
}

} // namespace
