#pragma once

// The display suites run their own tests again in a child process at scale factor 2.

#include "TestSupport.h"

#include <string>
#include <unistd.h>

// Runs this test binary's tests matching `filter` with QT_SCALE_FACTOR=2; its exit
// status, with what it printed in `output`. Leaks are the unscaled run's to find: the
// leak checker's thread tracer has crashed at a scaled run's exit, after every test
// had passed.
inline int runAtScaleFactorTwo(const std::string& filter, std::string* output)
{
    return TestSupport::run("QT_SCALE_FACTOR=2 ASAN_OPTIONS=\"$ASAN_OPTIONS:detect_leaks=0\" /proc/"
            + std::to_string(getpid()) + "/exe --gtest_filter='" + filter + "' 2>&1",
        output);
}
