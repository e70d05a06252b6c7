// How long a user waits from starting the application to its first screen, for a person
// to read (nothing here is asserted). The application starts under an X server of the
// benchmark's own (Xvfb, 1280x800) with the null audio device and reopens a session of
// 32 mono tracks, each holding a minute of audio; the page cache is warm (a first start
// is not counted). The screen is read every 20 ms from outside, so any build of the
// application can be timed the same way:
//  - window: from the start of the process to the first read showing anything;
//  - first frame: to the first read that already shows the screen as it settles (the
//    timeline with the session's lanes drawn), within a few pixels (a caret may blink);
//  - limit: 1.5 s for the first frame.
// With T2_BASELINE=<another build's Tessaro2> the two binaries start in turn and the
// ratios of their figures are printed pair by pair, so a comparison holds while the
// machine's speed drifts.
// Run: build/bench/bench/benchAppStart [runs]   (7 by default; T2_BASELINE optional;
// T2_KEEP=1 keeps the session's home for a start by hand; T2_SCREENS=<folder> writes
// each distinct screen read there)

#include "AppUnderX.h"

using namespace appbench;

namespace {

constexpr double kLimitSeconds = 1.5;
constexpr auto kReadEvery = std::chrono::milliseconds(20);
constexpr double kSettledSeconds = 3.0; // unchanged this long: the screen has settled
constexpr double kGiveUpSeconds = 60.0;

struct Start {
    double window = -1, firstFrame = -1;
};

Start timeStart(const std::string& binary, const std::string& display, ScreenReader& screen)
{
    const std::vector<uint32_t> empty = screen.read();
    const double started = now();
    const pid_t pid = startApplication(binary, display);
    // The distinct screens read, with when each was first seen.
    std::vector<std::pair<double, std::vector<uint32_t>>> seen;
    Start start;
    double lastChange = now();
    while (now() - started < kGiveUpSeconds) {
        std::this_thread::sleep_for(kReadEvery);
        const std::vector<uint32_t>& pixels = screen.read();
        const double at = now() - started;
        if (start.window < 0 && pixels != empty)
            start.window = at;
        if (start.window < 0)
            continue;
        if (seen.empty() || (pixels != seen.back().second && !alike(seen.back().second, pixels))) {
            seen.emplace_back(at, pixels);
            lastChange = now();
        } else if (now() - lastChange > kSettledSeconds)
            break;
    }
    if (const char* folder = std::getenv("T2_SCREENS"))
        for (const auto& [at, pixels] : seen)
            writeScreen(fs::path(folder) / (std::to_string(int(at * 1000)) + "ms.ppm"), pixels, screen.width());
    if (!seen.empty()) {
        const auto& settled = seen.back().second;
        for (const auto& [at, pixels] : seen)
            if (alike(pixels, settled)) {
                start.firstFrame = at;
                break;
            }
    }
    stopApplication(pid);
    return start;
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::string binary = thisBuild(), baseline = baselineBuild();
    const auto server = prepare();
    if (!server)
        return 1;
    XServer& x = *server;
    const std::string& displayName = x.name();
    ScreenReader& screen = x.screen();
    std::printf("%d tracks, %d runs each after a start not counted; limit %.1f s for the first frame\n", kTracks, runs,
        kLimitSeconds);
    timeStart(binary, displayName, screen);
    if (!baseline.empty())
        timeStart(baseline, displayName, screen);
    std::vector<double> windows, frames, baseWindows, baseFrames, windowRatios, frameRatios;
    for (int i = 0; i < runs; ++i) {
        const Start ours = timeStart(binary, displayName, screen);
        windows.push_back(ours.window);
        frames.push_back(ours.firstFrame);
        std::printf("  this build: window %.3f s, first frame %.3f s", ours.window, ours.firstFrame);
        if (!baseline.empty()) {
            const Start theirs = timeStart(baseline, displayName, screen);
            baseWindows.push_back(theirs.window);
            baseFrames.push_back(theirs.firstFrame);
            windowRatios.push_back(ours.window / theirs.window);
            frameRatios.push_back(ours.firstFrame / theirs.firstFrame);
            std::printf("; baseline: window %.3f s, first frame %.3f s", theirs.window, theirs.firstFrame);
        }
        std::printf("\n");
        std::fflush(stdout);
    }
    std::printf(
        "median: window %.3f s, first frame %.3f s (limit %.1f s)\n", median(windows), median(frames), kLimitSeconds);
    if (!baseline.empty())
        std::printf("baseline median: window %.3f s, first frame %.3f s; ratios this/baseline, median (min-max): "
                    "window %s, first frame %s\n",
            median(baseWindows), median(baseFrames), spread(windowRatios).c_str(), spread(frameRatios).c_str());
    dropScratch();
    return 0;
}
