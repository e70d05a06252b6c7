#include "ThreadName.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

// The name the system shows for the calling thread.
std::string shownName()
{
    std::string name;
    std::getline(std::ifstream("/proc/self/task/" + std::to_string(gettid()) + "/comm"), name);
    return name;
}

} // namespace

// What the system shows of a name: all of it up to 15 bytes; of a longer one made at run
// time, the first 15 bytes less a character the cut would split.
TEST(ThreadName, TheSystemShowsTheNameCutAtACharactersStart)
{
    const struct {
        const char* what;
        std::string name;
        std::string shown;
    } cases[] = {
        { "short ASCII", "T2Short", "T2Short" },
        { "exactly 15 bytes", "T2FifteenBytes!", "T2FifteenBytes!" },
        // "é" takes bytes 15 and 16: the cut after 15 would leave half of it.
        { "longer, cut inside a character", "T2Queue-Label-\xc3\xa9tage", "T2Queue-Label-" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string shown;
        std::thread([&] {
            nameCurrentThread(std::string_view(c.name));
            shown = shownName();
        }).join();
        EXPECT_EQ(shown, c.shown);
    }
}
