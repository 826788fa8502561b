// Runs every file of a fuzz target's corpus through it once: the regression
// half of fuzzing, run by ctest in the normal and sanitizer builds.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(FuzzCorpus, EveryFileRunsClean)
{
    namespace fs = std::filesystem;
    const fs::path dir(VISTREL_CORPUS_DIR);
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    int count = 0;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file())
            continue;
        std::ifstream in(e.path(), std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in),
                                      std::istreambuf_iterator<char>()};
        // A separate allocation of exactly the file's size, so that the address
        // sanitizer sees any read past its end.
        std::vector<uint8_t> copy(bytes.begin(), bytes.end());
        SCOPED_TRACE(e.path().string());
        EXPECT_EQ(0, LLVMFuzzerTestOneInput(copy.data(), copy.size()));
        ++count;
    }
    EXPECT_GT(count, 0) << "empty corpus " << dir;
}
