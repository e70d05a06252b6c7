/*
 * Checks how XdgDesktopServices and RecordingDesktopServices hand things to the desktop. Programs
 * start from an argument vector and are either waited on with their output captured or left
 * running detached. A detached start can report its outcome later, through a callback delivered on
 * the main run loop. openURL takes only web links, and the recording variant keeps each call it
 * accepts, in order, with flags that make calls fail. The last part swaps the shared service for a
 * recording one, routes shown errors into a list through UserInterfaceHooks, and puts both globals
 * back at the end.
 */
#include "DesktopServices.h"
#include "MainRunLoop.h"
#include "TestSupport.h"
#include "UserInterfaceHooks.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;

TEST(DesktopServices, HandsTheTargetAsOneArgumentWithoutAShell)
{
    // What a shell would expand or split stays one literal argument.
    const std::string hostile = "$(touch injected); `touch injected2` 'a b' > out";
    // runCapturing puts the program's standard output in output and returns true only for a run
    // that ends well; printf with "[%s]" wraps a single argument, so the exact match below holds
    // only if the whole string arrived as that one argument.
    std::string output;
    ASSERT_TRUE(XdgDesktopServices::runCapturing({ "printf", "[%s]", hostile }, output));
    EXPECT_EQ(output, "[" + hostile + "]");
    // Had a shell run the string, its command substitution would have created this file in the
    // working directory.
    EXPECT_FALSE(fs::exists("injected"));
    // A program that ends with a failing status and one that cannot be found both give false, not
    // an exception.
    EXPECT_FALSE(XdgDesktopServices::runCapturing({ "false" }, output));
    EXPECT_FALSE(XdgDesktopServices::runCapturing({ "no-such-program-tessaro2" }, output));

    // The name holds "$(x)", so touch creating a file by exactly this name shows the argument
    // reached it unexpanded.
    const fs::path marker = TestSupport::home() / "spawned $(x)";
    ASSERT_TRUE(XdgDesktopServices::spawnDetached({ "touch", marker.string() }));
    // spawnDetached returns without waiting for the child, so the file is polled for: up to 500
    // tries of 10 ms, five seconds in all.
    for (int i = 0; i < 500 && !fs::exists(marker); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(fs::exists(marker));
    Error error;
    // A program that cannot be started fails the call itself, with an error in the POSIX domain,
    // rather than only through a later report.
    EXPECT_FALSE(XdgDesktopServices::spawnDetached({ "no-such-program-tessaro2" }, &error));
    EXPECT_EQ(error.domain, kPOSIXErrorDomain);
}

TEST(DesktopServices, OpensOnlyWebLinksAndRecordsWhatItIsHanded)
{
    XdgDesktopServices real;
    Error error;
    // The real service refuses each of these: a local file, a script link, a string starting with
    // a dash as a command option would, and a network share.
    for (const char* url : { "file:///etc/passwd", "javascript:alert(1)", "-e foo", "smb://host/share" })
        EXPECT_FALSE(real.openURL(url, &error, {})) << url;

    RecordingDesktopServices recording;
    std::vector<std::string> browsed;
    // The handler sees each web link the recording service opens, in order.
    recording.setURLHandler([&](const std::string& url) { browsed.push_back(url); });
    // The recording service refuses a file link as well, and a refused call is not recorded, so
    // the four accepted calls below give exactly four entries.
    EXPECT_FALSE(recording.openURL("file:///etc/passwd", nullptr, {}));
    EXPECT_TRUE(recording.openURL("https://example.org/share?u=1", nullptr, {}));
    EXPECT_TRUE(recording.openFile("relative.mp3"));
    EXPECT_TRUE(recording.composeMail(TestSupport::home() / "mail.eml"));
    EXPECT_TRUE(recording.revealFile(TestSupport::home() / "Demo.vtq"));
    const auto calls = recording.calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].kind, RecordingDesktopServices::Kind::OpenURL);
    EXPECT_EQ(calls[0].target, "https://example.org/share?u=1");
    EXPECT_EQ(browsed, std::vector<std::string> { "https://example.org/share?u=1" });
    // "relative.mp3" is recorded as an absolute path, so openFile resolves a relative name before
    // handing it on.
    EXPECT_TRUE(fs::path(calls[1].target).is_absolute());
    EXPECT_EQ(calls[2].kind, RecordingDesktopServices::Kind::ComposeMail);
    EXPECT_EQ(calls[3].target, (TestSupport::home() / "Demo.vtq").string());

    // With succeeds cleared, a call returns false and fills the error's description.
    recording.succeeds = false;
    EXPECT_FALSE(recording.openFile("x", &error));
    EXPECT_FALSE(error.description.empty());
}

// What the desktop made of a hand-over is told later: an opener that ends with a
// failing status is a failure (xdg-open's 3: no application), one that ends well or still
// runs the application it started once the decision time is over is a success. Told to
// wait for the end, a slow failure is a failure.
TEST(DesktopServices, TheOutcomeFollowsTheOpenersStatus)
{
    // Each case gives the opener, whether its outcome counts as a failure, and how long a
    // still-running opener is waited on before it counts as a success.
    struct Case {
        std::vector<std::string> argv;
        bool fails;
        std::chrono::milliseconds decisionTime = std::chrono::milliseconds(300);
    };
    // Worked cases: "sleep 5" is still running when its 300 ms are over, so it succeeds; "sleep 1;
    // exit 3" told to wait until exit fails about a second later, and plain "sleep 1" waited on
    // the same way succeeds.
    const Case cases[] = {
        { { "true" }, false },
        { { "sh", "-c", "exit 3" }, true },
        { { "sleep", "5" }, false }, // a browser that stays
        { { "sh", "-c", "sleep 1; exit 3" }, true, DesktopServices::kUntilExit },
        { { "sh", "-c", "sleep 1" }, false, DesktopServices::kUntilExit },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argv.back());
        // The outer optional stays empty until the callback runs; an empty inner one means the
        // opener was judged a success.
        std::optional<std::optional<Error>> told;
        ASSERT_TRUE(XdgDesktopServices::spawnDetached(
            c.argv, nullptr, [&](std::optional<Error> failure) { told = std::move(failure); }, c.decisionTime));
        // The outcome arrives through the main run loop, so the test runs that loop until it is
        // told, with 30 as the limit.
        ASSERT_TRUE(MainRunLoop::main().runUntil([&] { return told.has_value(); }, 30));
        EXPECT_EQ(told->has_value(), c.fails);
        if (c.fails) {
            // A status of 3 is reported with "no application" in its description.
            EXPECT_NE((*told)->description.find("no application"), std::string::npos) << (*told)->description;
        }
    }

    // A web page that cannot be shown is told to the user, at once or later.
    std::vector<std::string> shown;
    UserInterfaceHooks::installed().errorShown = [&](const Error& error) { shown.push_back(error.description); };
    auto recording = std::make_shared<RecordingDesktopServices>();
    // openWebPage goes through the shared service, so every following call lands in this
    // recording.
    DesktopServices::setShared(recording);
    DesktopServices::openWebPage("https://example.org/");
    // The first page is taken and shows nothing. With desktopTakesIt cleared the second is not
    // taken, and with succeeds cleared too the third fails outright. So two errors are shown while
    // all three calls are recorded.
    recording->desktopTakesIt = false;
    DesktopServices::openWebPage("https://example.org/");
    recording->succeeds = false;
    DesktopServices::openWebPage("https://example.org/");
    MainRunLoop::main().runUntil([&] { return shown.size() >= 2; }, 10);
    // Draining runs whatever is still queued, so a late third error would be counted and fail the
    // check.
    MainRunLoop::main().drain();
    EXPECT_EQ(shown.size(), 2u);
    EXPECT_EQ(recording->calls().size(), 3u);
    // Both globals go back to empty so later tests neither record into this object nor collect its
    // errors.
    DesktopServices::setShared(nullptr);
    UserInterfaceHooks::installed().errorShown = nullptr;
}
