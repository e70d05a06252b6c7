#pragma once

// What the user is told of file imports: one alert for every import that ran together.
// Files opened at once (dropped on the window, given on the command line, handed over by
// another launch) each import on their own; the alert waits until the last of them has
// ended, then says how many were imported and gives each failure's description as it
// came. An import that ended on its own is told as before: "Import Complete", or the
// failure under "Processing Error".
//
// Made with std::make_shared (a tell waiting for the next turn goes with it). Main
// thread only.

#include "Error.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

class KRImportReport : public std::enable_shared_from_this<KRImportReport> {
public:
    // An import started; its end is awaited before anything is told.
    void begin();
    // Its tracks were added; `leftOut` more were beyond the session's track limit, and
    // `failure`, when it has a description, says which files gave none and why.
    void imported(size_t leftOut, const Error& failure = {});
    // It ended without a track; the error's description says why.
    void failed(const Error& error);
    // It ended with nothing to tell (the user cancelled it).
    void ended();

private:
    void endOne();
    // On the next turn of the main loop, so that imports started in the same turn (a
    // drop of several files) are told with this one.
    void tellSoon();
    void tell();

    size_t m_running = 0;
    size_t m_imported = 0;
    size_t m_leftOut = 0;
    std::vector<Error> m_failures;
    bool m_tellPending = false;
};
