// What pressing play and playing long sessions cost, for a person to read (nothing here
// is asserted):
//  - starts: from KRModel::play() to the first cycle whose output carries the session's
//    sound, on a JACK server of the benchmark's own (dummy driver, 48 kHz, 256-frame
//    periods), 32 tracks, median and maximum of 50 starts, beside what play() itself
//    took (building the graph and handing it to the device); the first start on its own,
//    0.1 s after the session began monitoring, which may wait for what monitoring began
//    readying for it (the metronome's kit, opened and, in the benchmark's fresh home,
//    decoded into its cache; the tracks' read-ahead blocks, mapped in; the playback
//    rate and pitch units' warm-up), and whose graph's memory is new to the process
//    (later starts reuse all of it); from stop() to the first cycle that plays the
//    monitoring graph; and the clients the server saw registered during the starts and
//    stops (the device stays open: none). Limit: the first sound within 50 ms of the
//    press.
//  - memory: resident memory while 32 mono tracks of 5 minutes play twice through (a
//    seek back to the start between the passes) on the free-running null device, with the
//    CPU (the scheduler's count) that the render thread and the prefetch helper spent
//    over the passes, the helper's loop passes, the frames the players missed (played as
//    silence) for want of their audio read ahead in time (only a paced device's thread plays through
//    the read cache) and the helper's reads that bypassed the page cache; then 30 s
//    played in real time, counted from the first second on: the two threads' CPU, the
//    helper's share of the render thread's, and per second the helper's loop passes, the
//    times it blocked (gave up the processor: its sleeps and its reads from the disk)
//    and its reads. Every count is taken over the span it names, thread by thread (the
//    device's thread lives across plays). Against: the render thread's own CPU, of which
//    the helper's is a share, and the same counts of another build's benchPlaybackStart
//    run alternately with this one (docs/performance.md names the build compared with).
//  - recording: resident memory while one mono track records 10 minutes from the null
//    device's input, every 30 s of the take. Meaningful in real time only: the take's
//    pages are written back and let go once a second, and free-running records whole
//    300 s chunks within that second.
// Run: build/bench/bench/benchPlaybackStart [starts|memory|recording]; T2_REALTIME=1
// plays the memory passes and records in real time (10 minutes each), T2_CPU_ONLY=1
// runs only the 30 s in real time of the memory mode.

#include "AudioSession.h"
#include "KRAudioGraphFactory.h"
#include "KRAudioSegment.h"
#include "KRAudioTrackAudioUnit.h"
#include "KRModel.h"
#include "KRSegmentPrefetcher.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTrackFactory.h"
#include "KRTransport.h"
#include "MainRunLoop.h"
#include "VNInputOutputAudioUnit.h"
#include "VNMemoryMappedFile.h"

#include <jack/jack.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

uint64_t now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

std::filesystem::path scratch()
{
    static const auto folder = [] {
        auto path = std::filesystem::temp_directory_path() / ("t2-bench-start-" + std::to_string(getpid()));
        std::filesystem::create_directories(path);
        setenv("TESSARO2_HOME", path.c_str(), 1);
        return path;
    }();
    return folder;
}

// With the device's input as "mic" where a track records.
std::unique_ptr<KRModel> makeModel(bool microphone = false)
{
    VNInputOutputAudioUnit::registerUnitClasses();
    const auto list = scratch() / "KRModel.plist";
    std::ofstream(list) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                        << (microphone ? "<key>Inputs</key><array><dict><key>Name</key><string>mic</string>"
                                         "<key>AudioUnitClass</key><string>VNInputAudioUnit</string></dict></array>"
                                       : "")
                        << "</dict></plist>\n";
    auto model = std::make_unique<KRModel>(list);
    model->setTransport(std::make_unique<KRTransport>(*model));
    return model;
}

// A mono 16-bit segment file holding `frames` of `value`, or of a slow staircase.
std::shared_ptr<KRAudioSegment> segmentOf(
    const StreamDescription& format, uint64_t frames, int16_t value, const std::filesystem::path& file)
{
    auto mapped = VNMemoryMappedFile::create(kKRWaveHeaderSize + frames * 2, file);
    if (!mapped)
        return nullptr;
    mapped->setOwner(false);
    StreamDescription mono = format;
    mono.channelsPerFrame = 1;
    KRInitWaveHeader(mapped->mutableBytes(), &mono);
    auto* samples = reinterpret_cast<int16_t*>(mapped->mutableBytes() + kKRWaveHeaderSize);
    for (uint64_t i = 0; i < frames; ++i)
        samples[i] = value ? value : int16_t(i >> 4);
    mapped->flush();
    mapped.reset(); // lets go of its exclusive lock
    auto segment = std::make_shared<KRAudioSegment>();
    segment->addChannelMapFile(VNMemoryMappedFile::map(file, true), { kKRWaveHeaderSize, frames * 2 });
    segment->setRange({ 0, double(frames) / format.sampleRate });
    return segment;
}

StreamDescription monoFormat(double rate) { return KRTrackFactory::streamFormatForSampleRate(uint32_t(rate), 16, 1); }

// ---- starts ----------------------------------------------------------------------

struct Heard {
    std::atomic<bool> listening { false };
    std::atomic<uint64_t> at { 0 };
    static void after(void* self, const float* const* output, uint32_t channels, uint32_t frames, uint64_t)
    {
        auto* heard = static_cast<Heard*>(self);
        if (!heard->listening.load(std::memory_order_acquire) || heard->at.load(std::memory_order_relaxed))
            return;
        for (uint32_t c = 0; c < channels; ++c)
            for (uint32_t i = 0; i < frames; ++i)
                if (output[c][i] != 0.0f) {
                    heard->at.store(now(), std::memory_order_release);
                    return;
                }
    }
};

std::mutex g_clientsMutex;
std::vector<std::string> g_clients;
void clientRegistered(const char* name, int registering, void*)
{
    if (registering) {
        std::lock_guard lock(g_clientsMutex);
        g_clients.push_back(name);
    }
}

// Monitoring begins readying what the first playback graph needs; a start this soon
// after may still wait for it (the first start's own line).
constexpr double kFirstStartAfter = 0.1;

int starts()
{
    const std::string server = "t2bench-start-" + std::to_string(getpid());
    const std::string fixture = std::string(TESSARO2_SOURCE_DIR) + "/scripts/jack-fixture";
    if (std::system((fixture + " start " + server).c_str()) != 0) {
        std::fprintf(stderr, "jackd did not start\n");
        return 1;
    }
    setenv("JACK_DEFAULT_SERVER", server.c_str(), 1);
    jack_status_t status;
    jack_client_t* watcher = jack_client_open("T2BenchWatcher", JackNoStartServer, &status);
    if (watcher) {
        jack_set_client_registration_callback(watcher, &clientRegistered, nullptr);
        jack_activate(watcher);
    }

    Heard heard;
    AudioDeviceOptions options;
    options.testHooks.context = &heard;
    options.testHooks.afterCycle = &Heard::after;
    AudioSession::shared().setDeviceOptions(options);
    MainRunLoop& loop = MainRunLoop::main();
    auto model = makeModel();
    auto session = std::make_shared<KRSoundSession>(48000, 16, "");
    session->setUrl(scratch() / "Start.vtpr");
    std::filesystem::create_directories(session->url());
    model->setCurrentSession(session);
    for (int t = 0; t < 32; ++t) {
        auto track = KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 48000);
        model->addTrack(track);
        track->addSegment(segmentOf(
            monoFormat(48000), 48000 * 10, int16_t(8000 + t), session->url() / ("dc" + std::to_string(t) + ".wav")));
        model->setTrackRecordable(track, false);
    }
    loop.advance(kFirstStartAfter); // monitoring opens the device, once
    const VNInputOutputAudioUnit& io = *VNInputOutputAudioUnit::sharedInstance();
    const size_t clientsBefore = [] {
        std::lock_guard lock(g_clientsMutex);
        return g_clients.size();
    }();

    std::vector<double> milliseconds, building, monitoring;
    double firstHeard = -1, laterMaximum = 0;
    for (int start = 0; start < 50; ++start) {
        model->setCurrentPosition(0);
        heard.at.store(0);
        heard.listening.store(true, std::memory_order_release);
        const uint64_t pressed = now();
        model->play();
        building.push_back(double(now() - pressed) / 1e6);
        const bool sounded = loop.runUntil([&] { return heard.at.load(std::memory_order_acquire) != 0; }, 10);
        heard.listening.store(false);
        if (sounded)
            milliseconds.push_back(double(heard.at.load() - pressed) / 1e6);
        if (sounded && start == 0)
            firstHeard = milliseconds.back();
        else if (sounded)
            laterMaximum = std::max(laterMaximum, milliseconds.back());
        const uint64_t playing = io.renderedHandOver();
        const uint64_t stopped = now();
        model->stop();
        while (io.renderedHandOver() == playing && now() - stopped < 1000000000ull)
            std::this_thread::yield();
        monitoring.push_back(double(now() - stopped) / 1e6);
        loop.runUntil([&] { return !model->isSavingTakes(); }, 10);
        loop.drain();
    }
    std::sort(building.begin(), building.end());
    std::sort(monitoring.begin(), monitoring.end());
    std::printf("starts: play() itself (building the graph, handing it over): median %.1f ms, max %.1f ms\n",
        building[building.size() / 2], building.back());
    std::printf("stops: stop() to the first cycle of the monitoring graph: median %.1f ms, max %.1f ms\n",
        monitoring[monitoring.size() / 2], monitoring.back());
    std::printf("starts: the device was opened %llu times in all\n", (unsigned long long)io.deviceOpenings());
    model->stopLiveMonitoring();
    model.reset();
    if (watcher)
        jack_client_close(watcher);
    [[maybe_unused]] int stopped = std::system((fixture + " stop " + server).c_str());

    std::sort(milliseconds.begin(), milliseconds.end());
    std::printf("starts: %zu of 50 sounded; press to first sound: median %.1f ms, max %.1f ms (one period: %.1f ms)\n",
        milliseconds.size(), milliseconds.empty() ? 0 : milliseconds[milliseconds.size() / 2],
        milliseconds.empty() ? 0 : milliseconds.back(), 256.0 / 48.0);
    std::printf("starts: press to first sound of the first, %.1f s after monitoring began, %.1f ms; of the later "
                "ones at most %.1f ms\n",
        kFirstStartAfter, firstHeard, laterMaximum);
    std::lock_guard lock(g_clientsMutex);
    std::printf("starts: %zu clients registered before the first start (the device's), %zu during the starts and "
                "stops\n",
        clientsBefore, g_clients.size() - clientsBefore);
    return 0;
}

// ---- memory ----------------------------------------------------------------------

size_t residentKilobytes()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtoul(line.c_str() + 6, nullptr, 10);
    return 0;
}

// One thread's counts so far: its CPU in seconds, and how often it gave up the processor
// of its own accord (a sleep, a read from the disk, a lock it waited for).
struct ThreadCount {
    double seconds = 0;
    unsigned long long blocks = 0;
    ThreadCount& operator+=(const ThreadCount& other)
    {
        seconds += other.seconds;
        blocks += other.blocks;
        return *this;
    }
};

// This process's threads named `name` as they stand now, by thread id.
using ThreadCounts = std::map<std::string, ThreadCount>;

ThreadCounts threadCounts(const char* name)
{
    ThreadCounts counts;
    DIR* tasks = opendir("/proc/self/task");
    while (dirent* entry = tasks ? readdir(tasks) : nullptr) {
        if (entry->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        std::string comm;
        std::getline(std::ifstream(base + "/comm"), comm);
        if (comm != name)
            continue;
        ThreadCount& count = counts[entry->d_name];
        // The scheduler's own count, in nanoseconds, where the kernel keeps it: the clock
        // ticks of /stat are too coarse for the helper's few milliseconds a second.
        unsigned long long ran = 0;
        if (std::ifstream(base + "/schedstat") >> ran) {
            count.seconds = double(ran) / 1e9;
        } else {
            std::string stat;
            std::getline(std::ifstream(base + "/stat"), stat);
            const char* fields = std::strrchr(stat.c_str(), ')');
            unsigned long user = 0, system = 0;
            if (fields
                && std::sscanf(fields + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &user, &system) == 2)
                count.seconds = double(user + system) / double(sysconf(_SC_CLK_TCK));
        }
        std::ifstream status(base + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                count.blocks = std::strtoull(line.c_str() + std::strlen("voluntary_ctxt_switches:"), nullptr, 10);
    }
    if (tasks)
        closedir(tasks);
    return counts;
}

// What the threads named `name` did since `from` was read. The device's thread lives
// across plays and the helper's may or may not, so each thread counts from where it
// stood then, or from its start when it began since; one that ended since counts
// nothing, so a span ends before its threads are stopped.
ThreadCount countSince(const ThreadCounts& from, const char* name)
{
    ThreadCount spent;
    for (const auto& [id, now] : threadCounts(name)) {
        const auto before = from.find(id);
        // A thread id used again by a newer thread (its count below the old one's).
        const bool same
            = before != from.end() && before->second.seconds <= now.seconds && before->second.blocks <= now.blocks;
        spent += same ? ThreadCount { now.seconds - before->second.seconds, now.blocks - before->second.blocks } : now;
    }
    return spent;
}

constexpr const char* kRenderThread = "T2NullDevice";
constexpr const char* kHelperThread = "T2Prefetch";

// Frames the players of the model's graph missed (played as silence), their audio not read ahead
// in time, and the helper's reads that bypassed the page cache.
struct CacheCounts {
    unsigned long long missed = 0;
    unsigned long long uncached = 0;
};
CacheCounts cacheCounts(const KRModel& model)
{
    CacheCounts counts;
    if (const KRGraphPlan* plan = KRAudioGraphFactory::planOfGraph(model.activeAudioGraph().get()))
        for (const KRAudioTrackAudioUnit* player : plan->audioTracks)
            if (const KRSegmentReadCache* cache = player->readCache()) {
                counts.missed += cache->missedFrames();
                counts.uncached += cache->uncachedReads();
            }
    return counts;
}

// Plays on the null device, free-running or paced as a card.
AudioDeviceOptions nullDevice(bool realTime)
{
    AudioDeviceOptions options;
    options.backend = AudioBackend::Null;
    options.nullPacing = realTime ? NullDevicePacing::RealTime : NullDevicePacing::FreeRunning;
    AudioSession::shared().setDeviceOptions(options);
    return options;
}

// A new 48 kHz 16-bit session in a folder of its own, made current.
std::shared_ptr<KRSoundSession> currentSession(KRModel& model, const char* folder)
{
    auto session = std::make_shared<KRSoundSession>(48000, 16, "");
    session->setUrl(scratch() / folder);
    std::filesystem::create_directories(session->url());
    model.setCurrentSession(session);
    return session;
}

int memory()
{
    // Free-running plays the 10 minutes in seconds, but faster than the helper can
    // serve; T2_REALTIME=1 plays them as a card would.
    const bool realTime = std::getenv("T2_REALTIME") != nullptr;
    AudioDeviceOptions options = nullDevice(realTime);
    MainRunLoop& loop = MainRunLoop::main();
    auto model = makeModel();
    auto session = currentSession(*model, "Memory.vtpr");
    constexpr uint64_t kFrames = 48000 * 300;
    for (int t = 0; t < 32; ++t) {
        auto track = KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 48000);
        model->addTrack(track);
        track->addSegment(
            segmentOf(monoFormat(48000), kFrames, 0, session->url() / ("t" + std::to_string(t) + ".wav")));
        model->setTrackRecordable(track, false);
    }
    const bool cpuOnly = std::getenv("T2_CPU_ONLY") != nullptr;
    const size_t before = residentKilobytes();
    size_t peak = before;
    ThreadCount render, helper;
    const uint64_t passWakeUps = KRSegmentPrefetcher::wakeUps();
    for (int pass = 0; pass < (cpuOnly ? 0 : 2); ++pass) {
        model->setCurrentPosition(0);
        const uint64_t served = KRSegmentPrefetcher::handledRequests();
        model->play();
        const ThreadCounts renderFrom = threadCounts(kRenderThread), helperFrom = threadCounts(kHelperThread);
        loop.runUntil(
            [&] {
                peak = std::max(peak, residentKilobytes());
                return model->currentPosition() >= 299.0;
            },
            900);
        peak = std::max(peak, residentKilobytes());
        render += countSince(renderFrom, kRenderThread);
        helper += countSince(helperFrom, kHelperThread);
        const CacheCounts counts = cacheCounts(*model);
        std::printf("memory: pass %d ended at %.0f s, resident %zu MB, %llu prefetch requests served, %llu frames "
                    "missed (played as silence), %llu uncached reads\n",
            pass + 1, model->currentPosition(), residentKilobytes() / 1024,
            (unsigned long long)(KRSegmentPrefetcher::handledRequests() - served), counts.missed, counts.uncached);
        model->stop();
        loop.drain();
    }
    if (!cpuOnly) {
        std::printf("memory: 32 tracks x 5 min played twice: resident %zu MB before, peak %zu MB (+%zu MB)\n",
            before / 1024, peak / 1024, (peak - before) / 1024);
        std::printf(
            "memory: (%s) CPU over the two passes: render thread %.2f s, prefetch helper %.2f s, together %.2f s; "
            "the helper's loop ran %llu times\n",
            realTime ? "real time" : "free-running", render.seconds, helper.seconds, render.seconds + helper.seconds,
            (unsigned long long)(KRSegmentPrefetcher::wakeUps() - passWakeUps));
    }

    // The helper's cost beside the render thread's, as played: 30 s in real time, counted
    // from the first second on, past the start's reads.
    options.nullPacing = NullDevicePacing::RealTime;
    AudioSession::shared().setDeviceOptions(options);
    model->setCurrentPosition(0);
    model->play();
    loop.runUntil([&] { return model->currentPosition() >= 1.0; }, 120);
    const ThreadCounts renderFrom = threadCounts(kRenderThread), helperFrom = threadCounts(kHelperThread);
    const uint64_t wakeUps = KRSegmentPrefetcher::wakeUps();
    const CacheCounts cacheFrom = cacheCounts(*model);
    const double from = model->currentPosition();
    std::printf("cpu: counting from %.2f s\n", from);
    std::fflush(stdout);
    loop.runUntil([&] { return model->currentPosition() >= 30.0; }, 120);
    render = countSince(renderFrom, kRenderThread);
    helper = countSince(helperFrom, kHelperThread);
    const double span = model->currentPosition() - from;
    const uint64_t passes = KRSegmentPrefetcher::wakeUps() - wakeUps;
    const CacheCounts cacheTo = cacheCounts(*model);
    // Printed before the stop ends the helper, so an outside count can be read beside it.
    const auto perSecond = [&](double count) { return span > 0 ? count / span : 0.0; };
    std::printf(
        "cpu: %.2f s of 32 tracks in real time: render thread %.3f s, prefetch helper %.3f s (%.1f%% of it), "
        "together %.3f s, %llu frames missed (played as silence); a second, the helper's loop ran %.2f times and the "
        "helper blocked %.1f times, reading %.1f times past the page cache\n",
        span, render.seconds, helper.seconds, render.seconds > 0 ? 100.0 * helper.seconds / render.seconds : 0.0,
        render.seconds + helper.seconds, cacheTo.missed - cacheFrom.missed, perSecond(double(passes)),
        perSecond(double(helper.blocks)), perSecond(double(cacheTo.uncached - cacheFrom.uncached)));
    std::fflush(stdout);
    model->stop();
    loop.drain();
    model->stopLiveMonitoring();
    model.reset();
    std::filesystem::remove_all(scratch());
    return 0;
}

// ---- recording -------------------------------------------------------------------

int recording()
{
    const bool realTime = std::getenv("T2_REALTIME") != nullptr;
    nullDevice(realTime);
    MainRunLoop& loop = MainRunLoop::main();
    auto model = makeModel(true);
    currentSession(*model, "Recording.vtpr");
    auto track = KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 48000);
    model->addTrack(track);
    model->setTrackInput(track, std::string("mic"));
    const size_t before = residentKilobytes();
    model->record();
    if (!model->playing())
        model->play(); // arming starts the transport only where the user asked for that
    if (!model->recording() || !model->playing()) {
        std::printf("recording: the model did not arm\n");
        return 1;
    }
    double next = 30;
    size_t atFirstMark = 0;
    loop.runUntil(
        [&] {
            const double position = model->currentPosition();
            if (position >= next) {
                const size_t resident = residentKilobytes();
                atFirstMark = atFirstMark ? atFirstMark : resident;
                std::printf("recording: at %3.0f s resident %zu MB\n", position, resident / 1024);
                next += 30;
            }
            return position >= 600.0;
        },
        1200);
    const size_t after = residentKilobytes();
    std::printf("recording: 10 min of mono 48 kHz 16-bit (%s): resident %zu MB before, %zu MB at 30 s, %zu MB at "
                "the end (%+.2f MB per 30 s after the first mark)\n",
        realTime ? "real time" : "free-running", before / 1024, atFirstMark / 1024, after / 1024,
        (double(after) - double(atFirstMark)) / 1024.0 / 19.0);
    model->stop();
    loop.drain();
    model->stopLiveMonitoring();
    model.reset();
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    MainRunLoop::main();
    const std::string which = argc > 1 ? argv[1] : "";
    int result = 0;
    if (which.empty() || which == "starts")
        result |= starts();
    if (which.empty() || which == "memory")
        result |= memory();
    if (which.empty() || which == "recording")
        result |= recording();
    std::filesystem::remove_all(scratch());
    return result;
}
