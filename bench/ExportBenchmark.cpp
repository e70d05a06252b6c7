// Export side by side with the command-line peers, on the same inputs in one run:
// - bounce: 16 mono tracks of 180 s at 44.1 kHz, each with its own gain and pan, into
//   a stereo 16-bit WAV, by the session renderer, by sox (the 16 files merged, then
//   remixed to two channels with the same coefficients) and by ffmpeg (pan + amix);
// - threads: the same bounce in-process on one thread and on 2, 8 and every processor
//   (the argument; 0: every one), against a plain single-thread C++ loop that mixes the
//   same files with the same gains and pans into the same WAV, and against that loop
//   on as many threads as the render, each mixing its own stretch of the timeline and
//   writing it in place (the same file: checked), the four alternated round by round
//   (the render on several threads writes the file the render on one thread writes:
//   checked);
//   the counters are speed ratios (n_vs_loop: how many times faster than the loop the
//   render on that many threads is; limit: at least 3 on 8 idle processors;
//   loop_n_vs_loop: how much faster the loop itself gets on that many threads, what
//   the machine's memory and page mapping allow at that moment, the ceiling the render's
//   n_vs_loop is read against);
// - bus effect: the same 16 tracks each sending to a bus with the built-in reverb, the
//   render that cannot be split along the timeline (the reverb carries its state from
//   cycle to cycle): on one thread and on the benchmark's count, beside the plain loop,
//   alternated round by round; wall time and the process's CPU time (every thread's)
//   of each (limits on 8 processors: n_vs_one at least 1, cpu_n_vs_one at most 1.5;
//   the _min and _max counters are the spread over the rounds, load the load average
//   when it began);
// - MP3: a 180 s stereo 16-bit WAV at 192 kbit/s by the MP3 encoder and by lame;
// - cancel: the bounce cancelled a third of the way in, from cancel() to the completion
//   on the main queue (the render stopped and its partial file removed by then);
// - the command-line render's fixed start: tessaro2-render of a saved 1-second session
//   of two tracks into a WAV file, as a whole process, against /bin/true alternated with
//   it (limit: start_seconds, the difference, under 0.15; start_cpu_seconds is the same
//   difference of the two processes' CPU).
// Wall-clock time (the peers run as child processes). The fixtures are made once, at
// start, with ffmpeg; the import of the 16 files into the session is not timed.
// Run: build/bench/bench/benchExportBenchmark [--benchmark_filter=NAME]

#include "AudioFileWriter.h"
#include "KRAudioSegment.h"
#include "KRBuiltInComponents.h"
#include "KRModel.h"
#include "KRSessionManager.h"
#include "KRSessionRenderer.h"
#include "KRSoundSession.h"
#include "KRTrackFactory.h"
#include "MP3Encoder.h"
#include "MainRunLoop.h"
#include "VNRenderPool.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kTracks = 16;
constexpr int kSeconds = 180;
constexpr uint32_t kRate = 44100;

fs::path g_folder;
std::shared_ptr<KRSoundSession> g_session;
std::shared_ptr<KRSoundSession> g_busSession; // the tracks also sending to a reverb bus

float gain(int track) { return 0.3f + 0.04f * float(track); }
float pan(int track) { return -1.0f + 2.0f * float(track) / float(kTracks - 1); }
// Constant power: unity at the hard side, -3 dB per side at the centre.
double leftShare(int track) { return std::cos((pan(track) + 1.0) * M_PI / 4.0); }
double rightShare(int track) { return std::sin((pan(track) + 1.0) * M_PI / 4.0); }

fs::path source(int track) { return g_folder / ("track" + std::to_string(track) + ".wav"); }
fs::path bounce() { return g_folder / "bounce.wav"; }
fs::path stereoSource() { return g_folder / "stereo.wav"; }

int shell(const std::string& command) { return std::system(command.c_str()); }

StreamDescription monoTrackFormat() { return KRTrackFactory::streamFormatForSampleRate(kRate, 16, 1); }

void makeFixtures()
{
    char pattern[] = "/tmp/tessaro2-bench-XXXXXX";
    g_folder = mkdtemp(pattern);
    setenv("TESSARO2_HOME", g_folder.c_str(), 1);
    for (int t = 0; t < kTracks; ++t) {
        const std::string expression
            = "0.05*sin(2*PI*" + std::to_string(110 * (t + 1)) + "*t)+0.01*random(" + std::to_string(t) + ")";
        if (shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i 'aevalsrc=" + expression
                + ":s=44100:d=" + std::to_string(kSeconds) + "' -c:a pcm_s16le '" + source(t).string() + "'")) {
            std::fprintf(stderr, "could not make the fixtures with ffmpeg\n");
            std::exit(1);
        }
    }
    if (shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i "
              "'aevalsrc=0.3*sin(2*PI*440*t)+0.1*sin(2*PI*3001*t)|0.3*sin(2*PI*660*t)+0.05*random(0):s=44100:d="
            + std::to_string(kSeconds) + "' -c:a pcm_s16le '" + stereoSource().string() + "'")) {
        std::fprintf(stderr, "could not make the fixtures with ffmpeg\n");
        std::exit(1);
    }
    g_session = std::make_shared<KRSoundSession>(kRate, 16, "");
    fs::create_directories(g_folder / "session");
    g_session->setUrl(g_folder / "session");
    const StreamDescription format = monoTrackFormat();
    for (int t = 0; t < kTracks; ++t) {
        Error error;
        auto segment = KRAudioSegment::segmentWithContentsOfURL(source(t), format, g_folder / "session", &error);
        if (!segment) {
            std::fprintf(stderr, "import failed: %s\n", error.description.c_str());
            std::exit(1);
        }
        auto track = KRSoundTrack::create(&format, 1);
        track->addSegment(segment);
        track->setVolume(gain(t));
        track->setLeftPan(pan(t));
        track->setOutput("output");
        g_session->addTrack(track);
    }
    KRRegisterBuiltInComponents(KRModel::sharedModel().unitRegistry());
    g_busSession = std::make_shared<KRSoundSession>(kRate, 16, "");
    g_busSession->setUrl(g_folder / "session");
    auto room = g_busSession->createBusWithTitle("Room");
    room->setInserts({ "vornak_reverb" });
    room->setOutput("output");
    for (const auto& track : g_session->tracks()) {
        auto sending = track->copy();
        sending->setSends({ room->name() });
        sending->setVolumeForSend(0.4f, room->name());
        g_busSession->addTrack(sending);
    }
}

bool renderBounce(const fs::path& url, std::string* failure, unsigned threads = 0,
    const std::shared_ptr<KRSoundSession>& session = g_session)
{
    auto renderer = KRSessionRenderer::create();
    renderer->setGraphSource(std::make_shared<KRFactoryRenderGraphSource>(KRModel::sharedModel()));
    renderer->setRenderThreads(threads);
    renderer->setSession(session);
    renderer->setUrl(url);
    renderer->setFormat(kAudioFileWAVEType);
    bool done = false, success = false;
    renderer->render([&](bool ok, std::optional<Error> error) {
        done = true;
        success = ok;
        if (error)
            *failure = error->description;
    });
    MainRunLoop::main().runUntil([&] { return done; }, 600);
    return success;
}

void BounceRenderer(benchmark::State& state)
{
    for (auto _ : state) {
        std::string failure;
        if (!renderBounce(bounce(), &failure)) {
            state.SkipWithError(failure.c_str());
            return;
        }
    }
}

// The 16-bit samples of a WAV file's data chunk, mapped.
struct MappedWave {
    explicit MappedWave(const fs::path& path)
    {
        const int fd = open(path.c_str(), O_RDONLY);
        struct stat info { };
        if (fd < 0 || fstat(fd, &info) != 0)
            return;
        length = size_t(info.st_size);
        base = static_cast<const uint8_t*>(mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0));
        close(fd);
        for (size_t at = 12; base != MAP_FAILED && at + 8 <= length;) {
            uint32_t size;
            std::memcpy(&size, base + at + 4, 4);
            if (std::memcmp(base + at, "data", 4) == 0) {
                samples = reinterpret_cast<const int16_t*>(base + at + 8);
                frames = std::min<size_t>(size, length - at - 8) / 2;
                return;
            }
            at += 8 + size + (size & 1);
        }
    }
    ~MappedWave()
    {
        if (base && base != MAP_FAILED)
            munmap(const_cast<uint8_t*>(base), length);
    }
    const uint8_t* base = nullptr;
    size_t length = 0;
    const int16_t* samples = nullptr;
    size_t frames = 0;
};

// The plain loop: the 16 files mapped, each 1024-frame block converted to float, scaled
// by each track's left and right gains, summed into two channels, then written as 16-bit
// samples of a WAV file.
class PlainLoop {
public:
    static constexpr size_t kBlock = 1024;

    PlainLoop()
    {
        for (int t = 0; t < kTracks; ++t) {
            m_waves.push_back(std::make_unique<MappedWave>(source(t)));
            m_valid = m_valid && m_waves.back()->samples;
            m_frames = std::max(m_frames, m_waves.back()->frames);
            m_gainLeft[t] = gain(t) * float(leftShare(t));
            m_gainRight[t] = gain(t) * float(rightShare(t));
        }
    }
    bool valid() const { return m_valid; }
    size_t frames() const { return m_frames; }
    // The canonical 44-byte header of the stereo 16-bit WAV file.
    std::vector<uint8_t> header() const
    {
        std::vector<uint8_t> bytes;
        auto put = [&](const void* data, size_t size) {
            bytes.insert(bytes.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + size);
        };
        auto put32 = [&](uint32_t value) { put(&value, 4); };
        auto put16 = [&](uint16_t value) { put(&value, 2); };
        const uint32_t size = uint32_t(m_frames * 4);
        put("RIFF", 4), put32(36 + size), put("WAVEfmt ", 8);
        put32(16), put16(1), put16(2), put32(kRate), put32(kRate * 4), put16(4), put16(16);
        put("data", 4), put32(size);
        return bytes;
    }
    // Mixes the block of `count` frames at `at` into `out` (interleaved 16-bit samples);
    // the scratch memory is the caller's.
    struct Scratch {
        std::vector<float> left = std::vector<float>(kBlock), right = std::vector<float>(kBlock),
                           samples = std::vector<float>(kBlock);
    };
    void mixBlock(size_t at, size_t count, Scratch& scratch, int16_t* out) const
    {
        std::fill(scratch.left.begin(), scratch.left.end(), 0.0f);
        std::fill(scratch.right.begin(), scratch.right.end(), 0.0f);
        for (int t = 0; t < kTracks; ++t) {
            const MappedWave& wave = *m_waves[size_t(t)];
            const size_t available = at < wave.frames ? std::min(count, wave.frames - at) : 0;
            for (size_t i = 0; i < available; ++i)
                scratch.samples[i] = float(wave.samples[at + i]) * (1.0f / 32768.0f);
            for (size_t i = 0; i < available; ++i) {
                scratch.left[i] += scratch.samples[i] * m_gainLeft[t];
                scratch.right[i] += scratch.samples[i] * m_gainRight[t];
            }
        }
        for (size_t i = 0; i < count; ++i) {
            out[i * 2] = int16_t(std::lrint(std::clamp(scratch.left[i] * 32768.0f, -32768.0f, 32767.0f)));
            out[i * 2 + 1] = int16_t(std::lrint(std::clamp(scratch.right[i] * 32768.0f, -32768.0f, 32767.0f)));
        }
    }

private:
    std::vector<std::unique_ptr<MappedWave>> m_waves;
    bool m_valid = true;
    size_t m_frames = 0;
    float m_gainLeft[kTracks], m_gainRight[kTracks];
};

std::vector<char> fileBytes(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
}

bool plainLoopBounce(const fs::path& url)
{
    const PlainLoop loop;
    std::FILE* file = loop.valid() ? std::fopen(url.c_str(), "wb") : nullptr;
    if (!file)
        return false;
    const std::vector<uint8_t> header = loop.header();
    std::fwrite(header.data(), 1, header.size(), file);
    PlainLoop::Scratch scratch;
    std::vector<int16_t> out(PlainLoop::kBlock * 2);
    for (size_t at = 0; at < loop.frames(); at += PlainLoop::kBlock) {
        const size_t count = std::min(PlainLoop::kBlock, loop.frames() - at);
        loop.mixBlock(at, count, scratch, out.data());
        std::fwrite(out.data(), 4, count, file);
    }
    return std::fclose(file) == 0;
}

// The same loop on `threads` threads, each mixing a stretch of whole blocks of the
// timeline (every track's frames of it, in the same order, so the same samples) and
// writing it at its place in the file: what the memory and the files of this machine
// allow a render on that many threads, beside the render.
bool plainLoopBounceOnThreads(const fs::path& url, unsigned threads)
{
    const PlainLoop loop;
    const int fd = loop.valid() ? open(url.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644) : -1;
    if (fd < 0)
        return false;
    const std::vector<uint8_t> header = loop.header();
    std::atomic<bool> ok { pwrite(fd, header.data(), header.size(), 0) == ssize_t(header.size()) };
    const size_t blocks = (loop.frames() + PlainLoop::kBlock - 1) / PlainLoop::kBlock;
    std::vector<std::thread> workers;
    for (unsigned i = 0; i < threads; ++i)
        workers.emplace_back([&, i] {
            PlainLoop::Scratch scratch;
            std::vector<int16_t> out(PlainLoop::kBlock * 2);
            for (size_t block = blocks * i / threads; block < blocks * (i + 1) / threads; ++block) {
                const size_t at = block * PlainLoop::kBlock;
                const size_t count = std::min(PlainLoop::kBlock, loop.frames() - at);
                loop.mixBlock(at, count, scratch, out.data());
                if (pwrite(fd, out.data(), count * 4, off_t(header.size() + at * 4)) != ssize_t(count * 4))
                    ok = false;
            }
        });
    for (auto& worker : workers)
        worker.join();
    return close(fd) == 0 && ok;
}

// The bounce on one thread, on the benchmark's count of threads (0: every processor) and
// by the plain loop, alternated round by round so that a machine busy with other work
// slows the three alike.
void BounceThreadsAgainstThePlainLoop(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const unsigned threads = unsigned(state.range(0));
    const unsigned used = threads ? threads : VNRenderPool::defaultThreads();
    double loop = 0, one = 0, many = 0, loopMany = 0;
    auto timed = [](double& total, auto&& work) {
        const auto begin = Clock::now();
        const bool ok = work();
        total += std::chrono::duration<double>(Clock::now() - begin).count();
        return ok;
    };
    for (auto _ : state) {
        std::string failure;
        if (!timed(loop, [&] { return plainLoopBounce(g_folder / "loop.wav"); })
            || !timed(one, [&] { return renderBounce(g_folder / "one.wav", &failure, 1); })
            || !timed(many, [&] { return renderBounce(g_folder / "many.wav", &failure, threads); })
            || !timed(loopMany, [&] { return plainLoopBounceOnThreads(g_folder / "loop-many.wav", used); })) {
            state.SkipWithError(failure.empty() ? "the plain loop failed" : failure.c_str());
            return;
        }
    }
    if (fileBytes(g_folder / "loop.wav") != fileBytes(g_folder / "loop-many.wav")) {
        state.SkipWithError("the plain loop on several threads wrote another file");
        return;
    }
    if (fileBytes(g_folder / "one.wav") != fileBytes(g_folder / "many.wav")) {
        state.SkipWithError("the render on several threads wrote another file");
        return;
    }
    state.counters["threads"] = double(used);
    state.counters["n_vs_loop"] = loop / many;
    state.counters["one_vs_loop"] = loop / one;
    state.counters["n_vs_one"] = one / many;
    state.counters["loop_n_vs_loop"] = loop / loopMany;
}

// The process's CPU time so far, every thread's, in seconds.
double processCPUSeconds()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& time) { return double(time.tv_sec) + double(time.tv_usec) * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double loadAverage()
{
    double load = 0;
    std::ifstream("/proc/loadavg") >> load;
    return load;
}

// The render of the tracks sending to the reverb bus on one thread and on the
// benchmark's count (0: every processor), beside the plain loop of the tracks alone,
// alternated round by round; wall and CPU time of each.
void BusEffectThreadsAgainstThePlainLoop(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const unsigned threads = unsigned(state.range(0));
    struct Cost {
        double wall = 0, cpu = 0;
    };
    auto timed = [](Cost& cost, auto&& work) {
        const auto begin = Clock::now();
        const double cpu = processCPUSeconds();
        const bool ok = work();
        cost = { std::chrono::duration<double>(Clock::now() - begin).count(), processCPUSeconds() - cpu };
        return ok;
    };
    state.counters["load"] = loadAverage();
    Cost loop, one, many, loopTotal, oneTotal, manyTotal;
    double speedMin = INFINITY, speedMax = 0, cpuMin = INFINITY, cpuMax = 0;
    for (auto _ : state) {
        std::string failure;
        if (!timed(loop, [&] { return plainLoopBounce(g_folder / "loop.wav"); })
            || !timed(one, [&] { return renderBounce(g_folder / "bus-one.wav", &failure, 1, g_busSession); })
            || !timed(many, [&] { return renderBounce(g_folder / "bus-many.wav", &failure, threads, g_busSession); })) {
            state.SkipWithError(failure.empty() ? "the plain loop failed" : failure.c_str());
            return;
        }
        auto add = [](Cost& total, const Cost& round) { total = { total.wall + round.wall, total.cpu + round.cpu }; };
        add(loopTotal, loop), add(oneTotal, one), add(manyTotal, many);
        speedMin = std::min(speedMin, one.wall / many.wall), speedMax = std::max(speedMax, one.wall / many.wall);
        cpuMin = std::min(cpuMin, many.cpu / one.cpu), cpuMax = std::max(cpuMax, many.cpu / one.cpu);
    }
    if (fileBytes(g_folder / "bus-one.wav") != fileBytes(g_folder / "bus-many.wav")) {
        state.SkipWithError("the render on several threads wrote another file");
        return;
    }
    state.counters["threads"] = double(threads ? threads : VNRenderPool::defaultThreads());
    state.counters["n_vs_one"] = oneTotal.wall / manyTotal.wall;
    state.counters["n_vs_one_min"] = speedMin;
    state.counters["n_vs_one_max"] = speedMax;
    state.counters["cpu_n_vs_one"] = manyTotal.cpu / oneTotal.cpu;
    state.counters["cpu_n_vs_one_min"] = cpuMin;
    state.counters["cpu_n_vs_one_max"] = cpuMax;
    state.counters["one_vs_loop"] = loopTotal.wall / oneTotal.wall;
    state.counters["n_vs_loop"] = loopTotal.wall / manyTotal.wall;
}

void CancelBounce(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        auto renderer = KRSessionRenderer::create();
        renderer->setGraphSource(std::make_shared<KRFactoryRenderGraphSource>(KRModel::sharedModel()));
        renderer->setSession(g_session);
        renderer->setUrl(g_folder / "cancelled.wav");
        renderer->setFormat(kAudioFileWAVEType);
        bool done = false, cancelled = false;
        renderer->render([&](bool, std::optional<Error> error) {
            done = true;
            cancelled = error && error->code == kRenderCancelledError;
        });
        MainRunLoop::main().runUntil([&] { return renderer->progress() > 0.3 || done; }, 600);
        state.ResumeTiming();
        renderer->cancel();
        MainRunLoop::main().runUntil([&] { return done; }, 600);
        if (!cancelled || fs::exists(g_folder / "cancelled.wav")) {
            state.SkipWithError("the render was not cancelled");
            return;
        }
    }
}

// A saved session of two 1-second tracks of the bounce's files, for the command line.
fs::path shortSession()
{
    static fs::path folder;
    if (!folder.empty())
        return folder;
    folder = g_folder / "Short.vtpr";
    fs::create_directories(folder);
    auto session = std::make_shared<KRSoundSession>(kRate, 16, "");
    session->setUrl(folder);
    const StreamDescription format = monoTrackFormat();
    for (int t = 0; t < 2; ++t) {
        Error error;
        auto segment = KRAudioSegment::segmentWithContentsOfURL(source(t), format, folder, &error);
        if (!segment) {
            std::fprintf(stderr, "import failed: %s\n", error.description.c_str());
            std::exit(1);
        }
        segment->setRange({ 0, 1.0 });
        auto track = KRSoundTrack::create(&format, 1);
        track->addSegment(segment);
        track->setOutput("output");
        session->addTrack(track);
    }
    Error error;
    if (!KRSessionManager(KRModel::sharedModel()).flushSession(*session, &error)) {
        std::fprintf(stderr, "the short session could not be saved: %s\n", error.description.c_str());
        std::exit(1);
    }
    return folder;
}

void RenderCommandStart(benchmark::State& state)
{
    using Clock = std::chrono::steady_clock;
    const std::string render = std::string(TESSARO2_BINARY_DIR) + "/src/Export/tessaro2-render '"
        + shortSession().string() + "' '" + (g_folder / "short.wav").string() + "'";
    double rendered = 0, bare = 0, renderedCpu = 0, bareCpu = 0;
    // The CPU of the commands waited for (the shell and what it ran): this process's
    // own, which the framework counts, is only the waiting.
    auto childrenCpu = [] {
        rusage usage {};
        getrusage(RUSAGE_CHILDREN, &usage);
        return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
            + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    };
    auto timed = [&](double& total, double& cpu, const std::string& command) {
        const auto begin = Clock::now();
        const double cpuBegin = childrenCpu();
        const int status = shell(command);
        total += std::chrono::duration<double>(Clock::now() - begin).count();
        cpu += childrenCpu() - cpuBegin;
        return status == 0;
    };
    for (auto _ : state)
        if (!timed(rendered, renderedCpu, render) || !timed(bare, bareCpu, "/bin/true")) {
            state.SkipWithError("tessaro2-render failed");
            return;
        }
    state.counters["start_seconds"] = (rendered - bare) / double(state.iterations());
    state.counters["start_cpu_seconds"] = (renderedCpu - bareCpu) / double(state.iterations());
}

void runCommand(benchmark::State& state, const std::string& command, const char* peer)
{
    for (auto _ : state)
        if (shell(command) != 0) {
            state.SkipWithError(peer);
            return;
        }
}

void BounceSox(benchmark::State& state)
{
    // The 16 files merged into 16 channels, remixed to two with each track's shares.
    std::ostringstream command;
    command << "sox -V1 -M";
    for (int t = 0; t < kTracks; ++t)
        command << " '" << source(t).string() << "'";
    command << " -b 16 '" << (g_folder / "sox.wav").string() << "' remix";
    for (int side = 0; side < 2; ++side) {
        command << ' ';
        for (int t = 0; t < kTracks; ++t)
            command << (t ? "," : "") << t + 1 << 'v' << gain(t) * (side == 0 ? leftShare(t) : rightShare(t));
    }
    runCommand(state, command.str(), "sox failed");
}

void BounceFFmpegAmix(benchmark::State& state)
{
    std::ostringstream command;
    command << "ffmpeg -nostdin -loglevel error -y";
    for (int t = 0; t < kTracks; ++t)
        command << " -i '" << source(t).string() << "'";
    command << " -filter_complex '";
    for (int t = 0; t < kTracks; ++t)
        command << '[' << t << "]pan=stereo|c0=" << gain(t) * leftShare(t) << "*c0|c1=" << gain(t) * rightShare(t)
                << "*c0[p" << t << "];";
    for (int t = 0; t < kTracks; ++t)
        command << "[p" << t << ']';
    command << "amix=inputs=" << kTracks << ":normalize=0' -c:a pcm_s16le '" << (g_folder / "amix.wav").string() << "'";
    runCommand(state, command.str(), "ffmpeg failed");
}

void MP3Export(benchmark::State& state)
{
    for (auto _ : state) {
        auto encoder = MP3Encoder::encoder();
        encoder->setSourceURL(stereoSource());
        encoder->setDestinationURL(g_folder / "ours.mp3");
        encoder->setTitle("Bench");
        bool done = false;
        std::optional<Error> result;
        encoder->encodeWithProgress(nullptr, [&](std::optional<Error> error) {
            result = error;
            done = true;
        });
        MainRunLoop::main().runUntil([&] { return done; }, 600);
        if (result) {
            state.SkipWithError(result->description.c_str());
            return;
        }
    }
}

void MP3Lame(benchmark::State& state)
{
    runCommand(state,
        "lame --quiet -b 192 --tt Bench '" + stereoSource().string() + "' '" + (g_folder / "lame.mp3").string() + "'",
        "lame failed");
}

} // namespace

BENCHMARK(BounceRenderer)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
// The limit on 8 processors: n_vs_loop at least 3 with all 8 threads.
BENCHMARK(BounceThreadsAgainstThePlainLoop)
    ->Arg(2)
    ->Arg(8)
    ->Arg(0)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
// The limits on 8 processors: n_vs_one at least 1 and cpu_n_vs_one at most 1.5 with 8.
BENCHMARK(BusEffectThreadsAgainstThePlainLoop)
    ->Arg(8)
    ->Arg(0)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(RenderCommandStart)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(CancelBounce)->Iterations(5)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BounceSox)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BounceFFmpegAmix)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(MP3Export)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(MP3Lame)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv)
{
    makeFixtures();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ignored;
    fs::remove_all(g_folder, ignored);
    return 0;
}
