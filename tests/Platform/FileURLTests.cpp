/*
 * Checks FileURL's two directions between filesystem paths and file URLs. absoluteString escapes
 * characters that carry meaning in a URL and ends folders with a slash; pathFromString turns such
 * a URL back into the path or refuses anything that is not a local file URL.
 */
#include "FileURL.h"

#include "TestSupport.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;

TEST(FileURL, FoldersRoundTripWithEscapes)
{
    const fs::path folder = TestSupport::home() / "My Song #1 100%?.vtpr";
    // The folder is created so absoluteString sees a directory and adds the closing slash.
    fs::create_directories(folder);
    const std::string url = FileURL::absoluteString(folder);
    EXPECT_TRUE(url.starts_with("file:///"));
    // A space becomes %20, "#" %23, "%" %25 and "?" %3F.
    EXPECT_TRUE(url.ends_with("/My%20Song%20%231%20100%25%3F.vtpr/")) << url;
    EXPECT_EQ(FileURL::pathFromString(url), folder);

    const fs::path file = TestSupport::home() / "Ünïcode take.wav";
    EXPECT_EQ(FileURL::absoluteString(file).back(), 'v') << "no slash for what is not a folder";
    EXPECT_EQ(FileURL::pathFromString(FileURL::absoluteString(file)), file);
}

TEST(FileURL, RefusesWhatIsNotALocalFileURL)
{
    // "localhost" counts as local, the scheme's case does not matter, and an escaped slash decodes
    // into a path separator.
    EXPECT_EQ(FileURL::pathFromString("file://localhost/tmp/a"), fs::path("/tmp/a"));
    EXPECT_EQ(FileURL::pathFromString("FILE:///tmp/a%2Fb"), fs::path("/tmp/a/b"));
    // Refused: another host, no slashes, a cut-off escape, bad hex, an escaped NUL, a bare path
    // and the empty string.
    for (const char* bad : { "http://example.org/a", "file://server/share", "file:relative", "file:///a%2",
             "file:///a%zz", "file:///a%00b", "/tmp/a", "" })
        EXPECT_FALSE(FileURL::pathFromString(bad)) << bad;
}
