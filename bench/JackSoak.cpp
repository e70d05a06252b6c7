// What the application costs a JACK server over a long play, for a person to read (nothing
// here is asserted). One server of the benchmark's own on the dummy driver (48 kHz,
// 256-frame periods, real time where the system allows it) serves, in turn:
//  - the application, under an X server of its own on --audio=jack, playing a session of
//    32 mono tracks of 5 minutes for the span (Home at half way, so the tracks sound
//    throughout), then quitting as on closing its window;
//  - the control: a single client alone, as the application's device is one (two output
//    ports connected to the server's playback ports, a quiet tone), for the same span,
//    then closed;
//  - with T2_BASELINE=<another build's Tessaro2>, that build as the application is run.
// Counted from the server's own log, so no client of the benchmark's is in the graph while
// the others play: the late cycles it logged over the span ("XRun" lines: the driver
// woke late, or a client had not finished its cycle) and the late clients by name; the
// same while the application quits or the control closes (from the request until 2 s
// after the process ended or the client closed); the clients the server listed during
// the span; and the application's CPU over the span as a share of one core. The rounds
// alternate the arms, so a comparison holds while the machine's load drifts; the load
// average is printed with each arm.
// Against: the control. Limit: the application's late cycles within the control's
// run-to-run spread, and no client of its found late while it quits.
// Run: build/bench/bench/benchJackSoak [rounds] [seconds]   (2 rounds of 600 s by default;
// T2_BASELINE optional)

#include "AppUnderX.h"
#include "AudioDevice.h"

#include <cmath>
#include <map>

using namespace appbench;

namespace {

constexpr double kTrackSeconds = 300;
constexpr double kQuitTail = 2;
constexpr double kSettledSeconds = 2;
constexpr double kGiveUpSeconds = 120;

std::string fixture() { return std::string(TESSARO2_SOURCE_DIR) + "/scripts/jack-fixture"; }

// Reads what the server logged since the last call.
class ServerLog {
public:
    explicit ServerLog(std::string path)
        : m_path(std::move(path))
    {
        skip();
    }
    struct Since {
        int lateCycles = 0;
        std::map<std::string, int> lateClients;
    };
    void skip() { read(); }
    Since read()
    {
        Since since;
        std::ifstream log(m_path);
        log.seekg(std::streamoff(m_offset));
        std::string line;
        while (std::getline(log, line)) {
            if (log.eof())
                break; // a line still being written: read it next time
            m_offset += line.size() + 1;
            if (line.find("XRun") == std::string::npos)
                continue;
            ++since.lateCycles;
            const auto client = line.find("client = ");
            if (client != std::string::npos) {
                const auto name = client + std::strlen("client = ");
                ++since.lateClients[line.substr(name, line.find(' ', name) - name)];
            }
        }
        return since;
    }

private:
    std::string m_path;
    size_t m_offset = 0;
};

std::string describe(const std::map<std::string, int>& clients)
{
    std::string text;
    for (const auto& [name, count] : clients)
        text += (text.empty() ? "" : ", ") + name + " " + std::to_string(count);
    return text.empty() ? "none" : text;
}

std::string loadAverage()
{
    std::string first;
    std::ifstream("/proc/loadavg") >> first;
    return first;
}

// The clients that have ports on the server, as another program lists them.
std::string clients()
{
    FILE* list = popen("jack_lsp 2>/dev/null", "r");
    if (!list)
        return "?";
    std::vector<std::string> names;
    char line[512];
    while (std::fgets(line, sizeof line, list)) {
        std::string port(line, strcspn(line, "\n"));
        const std::string name = port.substr(0, port.find(':'));
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    }
    pclose(list);
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : " ") + name;
    return text;
}

void sleepFor(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

struct Arm {
    int lateCycles = -1; // over the span; negative when the arm did not run
    int lateClientsOnQuit = 0; // clients found late while quitting
    double cpu = -1; // the application's share of one core
};

int total(const std::map<std::string, int>& clients)
{
    int sum = 0;
    for (const auto& [name, count] : clients)
        sum += count;
    return sum;
}

void report(const char* what, const Arm& arm, const ServerLog::Since& span, const ServerLog::Since& quit,
    double quitSeconds, const std::string& listed, const std::string& loadBefore)
{
    std::printf("  %s: %d late cycles (late clients: %s); quitting, %.1f s: %d late cycles (late clients: %s); "
                "clients: %s; load %s to %s",
        what, arm.lateCycles, describe(span.lateClients).c_str(), quitSeconds, quit.lateCycles,
        describe(quit.lateClients).c_str(), listed.c_str(), loadBefore.c_str(), loadAverage().c_str());
    if (arm.cpu >= 0)
        std::printf("; CPU %.3f of a core", arm.cpu);
    std::printf("\n");
    std::fflush(stdout);
}

Arm application(const std::string& binary, XServer& x, ServerLog& log, double seconds)
{
    Arm arm;
    const std::string loadBefore = loadAverage();
    const pid_t pid = startApplication(binary, x.name(), { { "TESSARO2_AUDIO", "jack" } });
    if (pid <= 0 || !waitSettled(x.screen(), kSettledSeconds, kGiveUpSeconds)
        || !xdo({ "search", "--onlyvisible", "--name", "(^| )Tessaro2$", "windowfocus", "--sync" })) {
        std::fprintf(stderr, "%s: the first screen did not settle\n", binary.c_str());
        if (pid > 0)
            stopApplication(pid);
        return arm;
    }
    log.skip();
    xdo({ "key", "space" });
    const double cpu0 = cpuSeconds(pid), t0 = now();
    sleepFor(seconds / 2);
    xdo({ "key", "Home" });
    const std::string listed = clients();
    sleepFor(seconds / 2);
    const double cpu1 = cpuSeconds(pid), t1 = now();
    const ServerLog::Since span = log.read();
    const double quitting = now();
    stopApplication(pid);
    sleepFor(kQuitTail);
    const ServerLog::Since quit = log.read();
    arm.lateCycles = span.lateCycles;
    arm.lateClientsOnQuit = total(quit.lateClients);
    if (cpu0 >= 0 && cpu1 >= 0)
        arm.cpu = (cpu1 - cpu0) / (t1 - t0);
    report(binary == thisBuild() ? "this build" : "baseline", arm, span, quit, now() - quitting, listed, loadBefore);
    return arm;
}

// A quiet tone on every output: the device's callback, as small as one can be.
void tone(void* context, const AudioDeviceCycle& cycle)
{
    auto& phase = *static_cast<double*>(context);
    for (uint32_t i = 0; i < cycle.frames; ++i) {
        const float sample = 0.05f * float(std::sin(phase));
        phase += 2 * M_PI * 440 / 48000;
        for (uint32_t c = 0; c < cycle.outputChannels; ++c)
            cycle.output[c][i] = sample;
    }
    phase = std::fmod(phase, 2 * M_PI);
}

Arm control(ServerLog& log, double seconds)
{
    Arm arm;
    const std::string loadBefore = loadAverage();
    AudioDeviceOptions options;
    options.backend = AudioBackend::Jack;
    options.clientName = "T2SoakControl";
    AudioDevice device;
    double phase = 0;
    Error error;
    if (!device.open(options, { 48000, 256, 2, 0 }, &tone, &phase, &error) || !device.start(&error)) {
        std::fprintf(stderr, "the control client did not open: %s\n", error.description.c_str());
        return arm;
    }
    log.skip();
    sleepFor(seconds / 2);
    const std::string listed = clients();
    sleepFor(seconds / 2);
    const ServerLog::Since span = log.read();
    const double quitting = now();
    device.close();
    sleepFor(kQuitTail);
    const ServerLog::Since quit = log.read();
    arm.lateCycles = span.lateCycles;
    arm.lateClientsOnQuit = total(quit.lateClients);
    report("control", arm, span, quit, now() - quitting, listed, loadBefore);
    return arm;
}

} // namespace

int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
    const double seconds = argc > 2 ? std::max(10.0, std::atof(argv[2])) : 600;
    const std::string binary = thisBuild(), baseline = baselineBuild();
    const auto x = prepare(kTrackSeconds);
    if (!x)
        return 1;
    setenv("DISPLAY", x->name().c_str(), 1);
    const std::string server = "t2bench-soak-" + std::to_string(getpid());
    if (std::system((fixture() + " start " + server).c_str()) != 0) {
        std::fprintf(stderr, "jackd did not start\n");
        return 1;
    }
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
    ServerLog log("/tmp/" + server + ".jackd.log");
    std::printf("%d rounds of %.0f s each: the application playing %d tracks, a control client alone%s, on one "
                "server (dummy driver, 48 kHz, 256 frames)\n",
        rounds, seconds, kTracks, baseline.empty() ? "" : ", the baseline");
    std::vector<double> ours, theirs, controls, ratios, baseRatios;
    int oursOnQuit = 0, theirsOnQuit = 0, controlsOnQuit = 0;
    for (int round = 0; round < rounds; ++round) {
        std::printf("round %d\n", round + 1);
        const Arm a = application(binary, *x, log, seconds);
        const Arm c = control(log, seconds);
        Arm b;
        if (!baseline.empty())
            b = application(baseline, *x, log, seconds);
        if (a.lateCycles < 0 || c.lateCycles < 0)
            continue;
        ours.push_back(a.lateCycles);
        controls.push_back(c.lateCycles);
        oursOnQuit += a.lateClientsOnQuit;
        controlsOnQuit += c.lateClientsOnQuit;
        // One more than counted on each side: a quiet round is a ratio too.
        ratios.push_back((a.lateCycles + 1.0) / (c.lateCycles + 1.0));
        if (b.lateCycles >= 0) {
            theirs.push_back(b.lateCycles);
            theirsOnQuit += b.lateClientsOnQuit;
            baseRatios.push_back((b.lateCycles + 1.0) / (c.lateCycles + 1.0));
        }
    }
    [[maybe_unused]] const int stopped = std::system((fixture() + " stop " + server).c_str());
    std::printf("late cycles, median: this build %.0f, control %.0f", median(ours), median(controls));
    if (!theirs.empty())
        std::printf(", baseline %.0f", median(theirs));
    std::printf("; ratio to the control's (each plus one), median (min-max): this build %s", spread(ratios).c_str());
    if (!baseRatios.empty())
        std::printf(", baseline %s", spread(baseRatios).c_str());
    std::printf("\nclients late while quitting, in all: this build %d, control %d", oursOnQuit, controlsOnQuit);
    if (!theirs.empty())
        std::printf(", baseline %d", theirsOnQuit);
    std::printf("\n");
    dropScratch();
    return 0;
}
