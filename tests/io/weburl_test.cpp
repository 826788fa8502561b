// The web-address rule and the naming rules of index references.
#include "io/weburl.h"

#include <gtest/gtest.h>

namespace {

TEST(WebUrl, TheSchemeDecidesWhatIsAWebAddress)
{
    struct Case
    {
        const char* name;
        bool web;
    } cases[] = {
        {"http://h/x.vsx", true},   {"https://h/x.vsx", true}, {"HTTP://h/x.vsx", true},
        {"Https://h/x.jpg", true},  {"hTtPs://h/x.jpg", true}, {"/data/http://x.jpg", false},
        {"./http://x.jpg", false},  {"ftp://h/x.jpg", false},  {"http:/h/x.jpg", false},
        {"httpx://h/x.jpg", false}, {"file:///x.jpg", false},  {"", false},
        {"C:/http://x.jpg", false}, {"http", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.web, isHttpUrl(QString::fromUtf8(c.name))) << c.name;
}

// What goes on the wire: UTF-8 escapes for what a URL cannot hold, escapes
// already written kept once, a lone "%" sent as a "%" of the name.
TEST(WebUrl, AddressesAreEncodedOnce)
{
    struct Case
    {
        const char* address;
        const char* sent;
    } cases[] = {
        {"http://h/H\u00f6he/photo 1.jpg", "http://h/H%C3%B6he/photo%201.jpg"},
        {"http://h/H%C3%B6he/photo%201.jpg", "http://h/H%C3%B6he/photo%201.jpg"},
        {"http://h/H%c3%b6he/x.vtn", "http://h/H%C3%B6he/x.vtn"},
        {"http://h/a%25C3.jpg", "http://h/a%25C3.jpg"},
        {"http://h/100%.jpg", "http://h/100%25.jpg"},
        {"HTTP://h/d/./mod\u00e8le.vtn", "http://h/d/./mod%C3%A8le.vtn"},
        {"Https://h:8443/x", "https://h:8443/x"},
    };
    // Traced through the cases: lowercase escapes such as "%c3" come back uppercase, "%25C3" is
    // sent unchanged rather than escaped again, the lone "%" of "100%.jpg" becomes "%25", and the
    // scheme is lowercased while "./" is kept.
    for (const Case& c : cases)
        EXPECT_EQ(QString::fromUtf8(c.sent),
                  webUrl(QString::fromUtf8(c.address)).toString(QUrl::FullyEncoded))
            << c.address;
}

// Only the path is resolved. ".." above the root is dropped, the query and fragment are left as
// written, names that merely begin or end with dots stay, and escaped "%2E%2E" is no dot segment.
// The scheme keeps its case, and a local path is returned unchanged.
TEST(WebUrl, DotSegmentsAreResolvedAndTheRestKept)
{
    const struct
    {
        const char* address;
        const char* resolved;
    } cases[] = {
        {"http://h/d/./a.jpg", "http://h/d/a.jpg"},
        {"http://h/d/x/../a.jpg", "http://h/d/a.jpg"},
        {"HTTPS://h:8443/d/./x/./../y/a%2E%2E.jpg", "HTTPS://h:8443/d/y/a%2E%2E.jpg"},
        {"http://h/../../a.jpg", "http://h/a.jpg"},
        {"http://h/d/x/..", "http://h/d/"},
        {"http://h/d/.", "http://h/d/"},
        {"http://h/d/a.jpg?x=./y/../z#./f", "http://h/d/a.jpg?x=./y/../z#./f"},
        {"http://h/d/..a/.b/a..jpg", "http://h/d/..a/.b/a..jpg"},
        {"http://h", "http://h"},
        {"http://h/H\u00f6he/./mod\u00e8le.vtn", "http://h/H\u00f6he/mod\u00e8le.vtn"},
        {"/data/./set/a.jpg", "/data/./set/a.jpg"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(QString::fromUtf8(c.resolved), withoutDotSegments(QString::fromUtf8(c.address)))
            << c.address;
}

TEST(WebUrl, LocalReferencesAreDecodedOnce)
{
    struct Case
    {
        const char* written;
        const char* path;
    } cases[] = {
        {"mod\u00e8le.vtn", "mod\u00e8le.vtn"},
        {"mod%C3%A8le.vtn", "mod\u00e8le.vtn"},
        {"H%C3%B6he/photo%201.jpg", "H\u00f6he/photo 1.jpg"},
        {"%F0%9F%98%80 and \U0001F600", "\U0001F600 and \U0001F600"},
        {"a%25C3.jpg", "a%C3.jpg"},
        {"100%.jpg", "100%.jpg"},
        {"50%off%", "50%off%"},
        {"%4", "%4"},
        {"a%E8.jpg", "a%E8.jpg"}, // Latin-1, not UTF-8: kept as written
        {"", ""},
    };
    for (const Case& c : cases) {
        // Only complete UTF-8 escapes are decoded, and only once: "%25C3" gives "%C3", while "%4",
        // the lone "%" and the Latin-1 "%E8" stay as written.
        EXPECT_EQ(QString::fromUtf8(c.path), decodeLocalReference(QString::fromUtf8(c.written)))
            << c.written;
        // Writing a path and reading it back gives the path.
        const QString path = QString::fromUtf8(c.path);
        // For the path "a%C3.jpg", encoding must escape its literal "%", or reading it back would
        // yield an accented letter instead.
        EXPECT_EQ(path, decodeLocalReference(encodeLocalReference(path))) << c.path;
    }
}

} // namespace
