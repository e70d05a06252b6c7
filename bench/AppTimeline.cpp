// What the timeline costs in the application while a user plays or zooms a session of 32
// tracks, for a person to read (nothing here is asserted). The application runs under an X
// server of the benchmark's own (Xvfb, 1280x800) on the null audio device, with the same
// session of 32 mono tracks of a minute each as benchAppStart; input is real X input
// (xdotool), once the first screen has settled.
//  - playback: the process's CPU (user and system, /proc/<pid>/stat) over 20 s of playing,
//    as a share of one core; limit: half of what the baseline costs.
//  - zoom: Ctrl+wheel over the timeline, notches in and out in turn, faster than the display
//    refreshes; the frames drawn per second from the gesture's first frame to its last (from
//    the application's frame log, TESSARO2_FRAME_LOG) against the display's 60 Hz, and the
//    process's CPU per second of the gesture. A build without the frame log (an older
//    baseline) shows its CPU alone.
// With T2_BASELINE=<another build's Tessaro2> the two binaries run in turn and the ratios of
// their figures are printed pair by pair, so a comparison holds while the machine's speed
// drifts.
// Run: build/bench/bench/benchAppTimeline playback|zoom [pairs]   (5 by default; T2_BASELINE
// optional; T2_KEEP=1 keeps the session's home)

#include "AppUnderX.h"

using namespace appbench;

namespace {

constexpr double kPlaySeconds = 20;
constexpr double kDisplayRate = 60;
constexpr double kSettledSeconds = 2;
constexpr double kGiveUpSeconds = 90;
// Where the timeline is in the window at its first size: anywhere over its lanes.
constexpr const char* kTimelineX = "640";
constexpr const char* kTimelineY = "450";

// Starts the application and waits for its first screen to settle, the window holding the
// keyboard (there is no window manager to give it) and the pointer over the timeline; -1
// when it did not come.
pid_t startSettled(
    const std::string& binary, XServer& x, const std::vector<std::pair<std::string, std::string>>& environment = {})
{
    const pid_t pid = startApplication(binary, x.name(), environment);
    if (pid > 0 && waitSettled(x.screen(), kSettledSeconds, kGiveUpSeconds)
        && xdo({ "search", "--onlyvisible", "--name", "(^| )Tessaro2$", "windowfocus", "--sync" })
        && xdo({ "mousemove", kTimelineX, kTimelineY }))
        return pid;
    std::fprintf(stderr, "%s: the first screen did not settle\n", binary.c_str());
    if (pid > 0)
        stopApplication(pid);
    return -1;
}

// Share of one core used while playing kPlaySeconds; negative when it could not be measured.
double playingCost(const std::string& binary, XServer& x)
{
    const pid_t pid = startSettled(binary, x);
    if (pid < 0)
        return -1;
    xdo({ "key", "space" });
    // Past the start of playback (the players' first reads).
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::vector<uint32_t> before = x.screen().read();
    const double cpu0 = cpuSeconds(pid), t0 = now();
    std::this_thread::sleep_for(std::chrono::duration<double>(kPlaySeconds));
    const double cpu1 = cpuSeconds(pid), t1 = now();
    const bool moved = !alike(before, x.screen().read());
    // Stopped and back at the start, so the next start plays the same part of the session.
    xdo({ "key", "space" });
    xdo({ "key", "Home" });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    stopApplication(pid);
    if (!moved) {
        std::fprintf(stderr, "%s: the timeline did not move: not playing?\n", binary.c_str());
        return -1;
    }
    return cpu0 < 0 || cpu1 < 0 ? -1 : (cpu1 - cpu0) / (t1 - t0);
}

struct Zoom {
    double framesPerSecond = -1; // negative without a frame log
    double notchesPerSecond = -1;
    double cpu = -1; // share of one core while the gesture lasts
};

Zoom zoom(const std::string& binary, XServer& x)
{
    const std::string log = (fs::path(scratch()) / "frames.log").string();
    fs::remove(log);
    const pid_t pid = startSettled(binary, x, { { "TESSARO2_FRAME_LOG", log } });
    Zoom result;
    if (pid < 0)
        return result;
    // In and out by turns, so the zoom stays far from its limits and every notch changes it.
    constexpr int kRounds = 30, kNotches = 6;
    std::vector<std::string> gesture { "keydown", "ctrl" };
    for (int round = 0; round < kRounds; ++round)
        for (const char* button : { "5", "4" })
            gesture.insert(gesture.end(), { "click", "--repeat", std::to_string(kNotches), "--delay", "8", button });
    gesture.insert(gesture.end(), { "keyup", "ctrl" });
    const double cpu0 = cpuSeconds(pid), t0 = now();
    xdo(gesture);
    const double cpu1 = cpuSeconds(pid), t1 = now();
    stopApplication(pid);
    result.notchesPerSecond = 2 * kRounds * kNotches / (t1 - t0);
    if (cpu0 >= 0 && cpu1 >= 0)
        result.cpu = (cpu1 - cpu0) / (t1 - t0);
    // From the first frame of the gesture to its last: xdotool takes its time to end.
    std::ifstream frames(log);
    if (frames) {
        int count = 0;
        double first = 0, last = 0;
        for (double at; frames >> at;)
            if (at >= t0 && at <= t1) {
                first = count++ == 0 ? at : first;
                last = at;
            }
        result.framesPerSecond = count > 1 ? (count - 1) / (last - first) : 0;
    }
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode != "playback" && mode != "zoom") {
        std::fprintf(stderr, "usage: benchAppTimeline playback|zoom [pairs]\n");
        return 2;
    }
    const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const std::string binary = thisBuild(), baseline = baselineBuild();
    const auto server = prepare();
    if (!server)
        return 1;
    XServer& x = *server;
    // xdotool talks to the benchmark's server.
    setenv("DISPLAY", x.name().c_str(), 1);
    std::printf("%d tracks, %d runs each", kTracks, pairs);
    if (mode == "playback") {
        std::printf("; CPU of the whole process over %.0f s of playing, share of one core; limit 0.50 of the "
                    "baseline's\n",
            kPlaySeconds);
        std::vector<double> ours, theirs, ratios;
        for (int i = 0; i < pairs; ++i) {
            ours.push_back(playingCost(binary, x));
            std::printf("  this build: %.3f", ours.back());
            if (!baseline.empty()) {
                theirs.push_back(playingCost(baseline, x));
                if (ours.back() > 0 && theirs.back() > 0)
                    ratios.push_back(ours.back() / theirs.back());
                std::printf("; baseline: %.3f", theirs.back());
            }
            std::printf("\n");
            std::fflush(stdout);
        }
        std::printf("median: %.3f", median(ours));
        if (!baseline.empty())
            std::printf("; baseline %.3f; ratio this/baseline, median (min-max): %s (limit 0.50)", median(theirs),
                spread(ratios).c_str());
        std::printf("\n");
    } else {
        std::printf("; Ctrl+wheel over the timeline; limit %.0f frames per second\n", kDisplayRate);
        std::vector<double> rates, cpus, baseCpus, cpuRatios;
        for (int i = 0; i < pairs; ++i) {
            const Zoom ours = zoom(binary, x);
            rates.push_back(ours.framesPerSecond);
            cpus.push_back(ours.cpu);
            std::printf("  this build: %.1f frames/s (%.0f notches/s), CPU %.3f", ours.framesPerSecond,
                ours.notchesPerSecond, ours.cpu);
            if (!baseline.empty()) {
                const Zoom theirs = zoom(baseline, x);
                baseCpus.push_back(theirs.cpu);
                if (ours.cpu > 0 && theirs.cpu > 0)
                    cpuRatios.push_back(ours.cpu / theirs.cpu);
                std::printf("; baseline: ");
                if (theirs.framesPerSecond >= 0)
                    std::printf("%.1f frames/s, ", theirs.framesPerSecond);
                std::printf("CPU %.3f (%.0f notches/s)", theirs.cpu, theirs.notchesPerSecond);
            }
            std::printf("\n");
            std::fflush(stdout);
        }
        std::printf("median: %.1f frames/s (%.2f of %.0f), CPU %.3f", median(rates), median(rates) / kDisplayRate,
            kDisplayRate, median(cpus));
        if (!baseline.empty())
            std::printf("; baseline CPU %.3f; CPU ratio this/baseline, median (min-max): %s", median(baseCpus),
                spread(cpuRatios).c_str());
        std::printf("\n");
    }
    dropScratch();
    return 0;
}
