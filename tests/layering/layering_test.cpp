// The architecture, checked: every include line of every library source names
// a library that the including library may depend on. The table below is the
// one place the allowed dependencies are written (the README's layout table
// says the same in words); a new dependency is a change to this table, made
// on purpose and reviewed, never a side effect of an include.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Library folder -> the libraries it may include directly. A library may also
// include whatever those may, so only the nearest layers are listed.
using Table = std::map<std::string, std::vector<std::string>>;

const Table& architecture()
{
    static const Table table{
        {"core", {}},
        {"io", {"core"}},
        {"dataset", {"core", "io"}},
        {"cache", {"core"}},
        {"gl", {"core"}},
        {"mesh", {"core"}},
        {"photos", {"cache", "io", "gl"}},
        {"multires", {"cache", "io", "gl"}},
        {"multires/builder", {"multires", "mesh"}},
        {"models", {"mesh", "multires"}},
        {"sfm", {"dataset"}},
        {"scene", {"dataset", "photos", "models"}},
        {"app", {"scene"}},
        {"tool", {"scene", "sfm", "multires/builder"}},
        {"dev", {"tool", "dataset"}},
    };
    return table;
}

// Every library lib may include, itself among them.
std::set<std::string> reachable(const Table& table, const std::string& lib)
{
    std::set<std::string> seen{lib};
    std::vector<std::string> todo{lib};
    while (!todo.empty()) {
        const std::string at = todo.back();
        todo.pop_back();
        const auto it = table.find(at);
        if (it == table.end())
            continue;
        for (const std::string& next : it->second)
            if (seen.insert(next).second)
                todo.push_back(next);
    }
    return seen;
}

// The library a path relative to the root belongs to: the longest table key
// that is a folder prefix of it; empty when none is.
std::string libraryOf(const Table& table, const std::string& path)
{
    std::string best;
    for (const auto& [lib, deps] : table)
        if (path.compare(0, lib.size() + 1, lib + "/") == 0 && lib.size() > best.size())
            best = lib;
    return best;
}

std::string join(const std::set<std::string>& names)
{
    std::string out;
    for (const std::string& n : names)
        out += (out.empty() ? "" : ", ") + n;
    return out.empty() ? "nothing" : out;
}

// One line per include that breaks the table, "path:line: message", for every
// .cpp and .h file under the library folders of root. A quoted include either
// names a library folder ("multires/vortan.h") or is a header of the file's
// own folder or below it (or a file the build generates there, ui_*.h or *.moc).
std::vector<std::string> layeringFaults(const fs::path& root, const Table& table)
{
    static const std::regex includeLine(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::vector<std::string> faults;
    for (const auto& [lib, deps] : table) {
        const fs::path folder = root / lib;
        if (!fs::is_directory(folder))
            continue;
        const std::set<std::string> allowed = reachable(table, lib);
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            const fs::path& file = entry.path();
            if (!entry.is_regular_file() ||
                (file.extension() != ".cpp" && file.extension() != ".h"))
                continue;
            const std::string rel = fs::relative(file, root).generic_string();
            if (libraryOf(table, rel) != lib)
                continue; // a sub-library's file is checked against its own row
            std::ifstream in(file);
            std::string text;
            for (int number = 1; std::getline(in, text); ++number) {
                std::smatch m;
                if (!std::regex_search(text, m, includeLine))
                    continue;
                const std::string name = m[1];
                const std::string where = rel + ":" + std::to_string(number) + ": ";
                const fs::path local = file.parent_path() / name;
                std::string target = fs::path(name).lexically_normal().generic_string();
                if (target.rfind("../", 0) == 0) {
                    faults.push_back(where + "\"" + name +
                                     "\" climbs out of its folder: name its library");
                    continue;
                }
                if (fs::exists(local))
                    target = fs::relative(local, root).lexically_normal().generic_string();
                else if (name.find('/') == std::string::npos) {
                    const bool generated =
                        name.rfind("ui_", 0) == 0 || fs::path(name).extension() == ".moc";
                    if (!generated)
                        faults.push_back(where + "\"" + name +
                                         "\" is not in this folder: name its library");
                    continue;
                }
                const std::string other = libraryOf(table, target);
                if (other.empty())
                    faults.push_back(where + "\"" + name + "\" names no library");
                else if (!allowed.count(other))
                    faults.push_back(where + lib + " includes \"" + name + "\" of " + other +
                                     ", but " + lib + " may use only " + join(allowed));
            }
        }
    }
    std::sort(faults.begin(), faults.end());
    return faults;
}

std::string lines(const std::vector<std::string>& faults)
{
    std::string out;
    for (const std::string& f : faults)
        out += f + "\n";
    return out;
}

TEST(Layering, EveryIncludeFollowsTheTable)
{
    const std::vector<std::string> faults = layeringFaults(VISTREL_SOURCE_DIR, architecture());
    EXPECT_TRUE(faults.empty()) << lines(faults);
}

TEST(Layering, TheTableHasNoCycle)
{
    for (const auto& [lib, deps] : architecture())
        for (const std::string& dep : deps) {
            EXPECT_TRUE(architecture().count(dep)) << lib << " names an unknown library " << dep;
            EXPECT_FALSE(reachable(architecture(), dep).count(lib))
                << lib << " and " << dep << " depend on each other";
        }
}

// The checker on a tree of its own, so that it is seen to fail.
class LayeringFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        root = fs::temp_directory_path() /
               ("vistrel-layering-" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root);
        write("low/low.h", "#pragma once\n");
        write("high/high.h", "#pragma once\n#include \"low/low.h\"\n");
        write("high/sub/deep.h", "#pragma once\n");
    }
    void TearDown() override { fs::remove_all(root); }
    void write(const std::string& rel, const std::string& text)
    {
        fs::create_directories((root / rel).parent_path());
        std::ofstream(root / rel) << text;
    }
    const Table table{{"low", {}}, {"high", {"low"}}};
    fs::path root;
};

TEST_F(LayeringFixture, AllowedIncludesPass)
{
    write("high/high.cpp", "#include \"high.h\"\n#include \"sub/deep.h\"\n#include <vector>\n");
    write("low/ui_form.h", "");
    write("low/low.cpp", "#include \"low.h\"\n#include \"ui_generated.h\"\n#include \"low.moc\"\n");
    EXPECT_EQ("", lines(layeringFaults(root, table)));
}

TEST_F(LayeringFixture, EachKindOfFaultIsNamedWithItsLine)
{
    struct Case
    {
        const char* file;
        const char* text;
        const char* fault;
    } cases[] = {
        {"low/upward.cpp", "// a comment\n#include \"high/high.h\"\n",
         "low/upward.cpp:2: low includes \"high/high.h\" of high, but low may use only low"},
        {"low/bare.cpp", "#include \"high.h\"\n",
         "low/bare.cpp:1: \"high.h\" is not in this folder: name its library"},
        {"high/nowhere.cpp", "  #  include \"elsewhere/thing.h\"\n",
         "high/nowhere.cpp:1: \"elsewhere/thing.h\" names no library"},
        {"low/escape.cpp", "#include \"../high/high.h\"\n",
         "low/escape.cpp:1: \"../high/high.h\" climbs out of its folder: name its library"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        write(c.file, c.text);
        EXPECT_EQ(std::string(c.fault) + "\n", lines(layeringFaults(root, table)));
        fs::remove(root / c.file);
    }
}

} // namespace
