#include "DesktopServices.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;

TEST(DesktopServices, HandsTheTargetAsOneArgumentWithoutAShell)
{
    // What a shell would expand or split stays one literal argument.
    const std::string hostile = "$(touch injected); `touch injected2` 'a b' > out";
    std::string output;
    ASSERT_TRUE(XdgDesktopServices::runCapturing({ "printf", "[%s]", hostile }, output));
    EXPECT_EQ(output, "[" + hostile + "]");
    EXPECT_FALSE(fs::exists("injected"));
    EXPECT_FALSE(XdgDesktopServices::runCapturing({ "false" }, output));
    EXPECT_FALSE(XdgDesktopServices::runCapturing({ "no-such-program-tessaro2" }, output));

    const fs::path marker = TestSupport::home() / "spawned $(x)";
    ASSERT_TRUE(XdgDesktopServices::spawnDetached({ "touch", marker.string() }));
    for (int i = 0; i < 500 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(marker));
    Error error;
    EXPECT_FALSE(XdgDesktopServices::spawnDetached({ "no-such-program-tessaro2" }, &error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
}

TEST(DesktopServices, OpensOnlyWebLinksAndRecordsWhatItIsHanded)
{
    XdgDesktopServices real;
    Error error;
    for (const char* url : { "file:///etc/passwd", "javascript:alert(1)", "-e foo", "smb://host/share" })
        EXPECT_FALSE(real.openURL(url, &error)) << url;

    RecordingDesktopServices recording;
    std::vector<std::string> browsed;
    recording.setURLHandler([&](const std::string& url) { browsed.push_back(url); });
    EXPECT_FALSE(recording.openURL("file:///etc/passwd"));
    EXPECT_TRUE(recording.openURL("https://example.org/share?u=1"));
    EXPECT_TRUE(recording.openFile("relative.mp3"));
    EXPECT_TRUE(recording.composeMail(TestSupport::home() / "mail.eml"));
    EXPECT_TRUE(recording.revealFile(TestSupport::home() / "Demo.vtq"));
    const auto calls = recording.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].kind, RecordingDesktopServices::Kind::OpenURL);
    EXPECT_EQ(calls[0].target, "https://example.org/share?u=1");
    EXPECT_EQ(browsed, std::vector<std::string> { "https://example.org/share?u=1" });
    EXPECT_TRUE(fs::path(calls[1].target).is_absolute());
    EXPECT_EQ(calls[2].kind, RecordingDesktopServices::Kind::ComposeMail);
    EXPECT_EQ(calls[3].target, (TestSupport::home() / "Demo.vtq").string());

    recording.succeeds = false;
    EXPECT_FALSE(recording.openFile("x", &error));
    EXPECT_FALSE(error.description.empty());
}
