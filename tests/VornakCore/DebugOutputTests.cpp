/*
 * Checks that sharedDebug returns one instance and that each message reaches stderr after the
 * path's last name and the line in brackets.
 */
#include "DebugOutput.h"

#include <gtest/gtest.h>

TEST(DebugOutput, WritesFileNameLineAndMessage)
{
    DebugOutput& debug = DebugOutput::sharedDebug();
    EXPECT_EQ(&debug, &DebugOutput::sharedDebug());
    testing::internal::CaptureStderr();
    debug.output("/a/b/Engine", 42, "x=%d", 5);
    debug.output("Plain.cpp", 7, "%s", "no folder");
    // A trailing slash leaves "b" as the name, and the 1000-character text comes out whole.
    debug.output("/a/b/", 1, "%s", std::string(1000, 'y').c_str());
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "Engine[42]: x=5\nPlain.cpp[7]: no folder\nb[1]: " + std::string(1000, 'y') + "\n");
}
