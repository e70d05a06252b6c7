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

#include "FileURL.h"
#include "KRAudioSegment.h"
#include "KRModel.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTrackFactory.h"
#include "UserDefaults.h"
#include "VNMemoryMappedFile.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kTracks = 32;
constexpr double kLimitSeconds = 1.5;
constexpr auto kReadEvery = std::chrono::milliseconds(20);
constexpr double kSettledSeconds = 3.0; // unchanged this long: the screen has settled
constexpr double kGiveUpSeconds = 60.0;

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

std::string scratch()
{
    static const std::string folder = [] {
        const auto path = fs::temp_directory_path() / ("t2-bench-appstart-" + std::to_string(getpid()));
        fs::create_directories(path);
        return path.string();
    }();
    return folder;
}

// The session the application reopens: 32 mono tracks of a minute's slow staircase.
bool makeSession()
{
    setenv("TESSARO2_HOME", scratch().c_str(), 1);
    const auto list = fs::path(scratch()) / "KRModel.plist";
    std::ofstream(list) << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict></dict></plist>\n";
    KRModel model(list);
    KRSessionManager manager(model);
    auto session = manager.createSessionWithSampleRate(48000, 16);
    if (!session)
        return false;
    model.setCurrentSession(session);
    StreamDescription mono = KRTrackFactory::streamFormatForSampleRate(48000, 16, 1);
    const uint64_t frames = 48000 * 60;
    for (int t = 0; t < kTracks; ++t) {
        const auto file = session->url() / ("track" + std::to_string(t) + ".wav");
        auto mapped = VNMemoryMappedFile::create(kKRWaveHeaderSize + frames * 2, file);
        if (!mapped)
            return false;
        mapped->setOwner(false);
        KRInitWaveHeader(mapped->mutableBytes(), &mono);
        auto* samples = reinterpret_cast<int16_t*>(mapped->mutableBytes() + kKRWaveHeaderSize);
        for (uint64_t i = 0; i < frames; ++i)
            samples[i] = int16_t(((i >> 6) + uint64_t(t) * 997) % 16000) - 8000;
        mapped->flush();
        mapped.reset();
        auto segment = std::make_shared<KRAudioSegment>();
        segment->addChannelMapFile(VNMemoryMappedFile::map(file, true), { kKRWaveHeaderSize, frames * 2 });
        segment->setRange({ 0, 60.0 });
        auto track = KRTrackFactory::trackOfType(KRTrackTypeMono, 16, 48000);
        model.addTrack(track);
        model.setTrackRecordable(track, false);
        track->addSegment(segment);
    }
    Error error;
    if (!manager.flushSession(*session, &error)) {
        std::fprintf(stderr, "the session could not be written: %s\n", error.description.c_str());
        return false;
    }
    UserDefaults& defaults = UserDefaults::standard();
    defaults.setBool("HasLaunchedOnce", true);
    defaults.setString(KRLastSessionURLDefault, FileURL::absoluteString(session->url()));
    return defaults.synchronize();
}

// In a child about to exec: its output goes nowhere (by descriptor, so nothing the parent
// had buffered is written twice).
void quiet()
{
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
}

pid_t startXvfb(std::string& display)
{
    int pipe[2];
    if (::pipe(pipe) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(pipe[0]);
        const std::string fd = std::to_string(pipe[1]);
        quiet();
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(pipe[1]);
    char number[32] = {};
    const ssize_t got = read(pipe[0], number, sizeof number - 1);
    close(pipe[0]);
    if (got <= 0)
        return -1;
    display = ":" + std::string(number, strcspn(number, "\n"));
    return pid;
}

// Reads the whole screen through shared memory: the reads cost the X server and this
// process little beside the application they time.
class ScreenReader {
public:
    explicit ScreenReader(Display* display)
        : m_display(display)
        , m_root(DefaultRootWindow(display))
    {
        const int screen = DefaultScreen(display);
        m_image = XShmCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)),
                                  ZPixmap, nullptr, &m_shm, unsigned(DisplayWidth(display, screen)),
                                  unsigned(DisplayHeight(display, screen)));
        m_shm.shmid = shmget(IPC_PRIVATE, size_t(m_image->bytes_per_line) * size_t(m_image->height), IPC_CREAT | 0600);
        m_shm.shmaddr = m_image->data = static_cast<char*>(shmat(m_shm.shmid, nullptr, 0));
        m_shm.readOnly = False;
        XShmAttach(display, &m_shm);
        XSync(display, False);
        shmctl(m_shm.shmid, IPC_RMID, nullptr);
    }
    ~ScreenReader()
    {
        XShmDetach(m_display, &m_shm);
        XDestroyImage(m_image);
        shmdt(m_shm.shmaddr);
    }

    size_t width() const { return size_t(m_image->width); }

    // The screen now, as 32-bit pixels (the buffer is reused by the next read).
    const std::vector<uint32_t>& read()
    {
        XShmGetImage(m_display, m_root, m_image, 0, 0, AllPlanes);
        const size_t width = size_t(m_image->width), height = size_t(m_image->height);
        m_pixels.resize(width * height);
        for (size_t y = 0; y < height; ++y)
            std::memcpy(&m_pixels[y * width], m_image->data + y * size_t(m_image->bytes_per_line), width * 4);
        return m_pixels;
    }

private:
    Display* m_display;
    Window m_root;
    XShmSegmentInfo m_shm {};
    XImage* m_image = nullptr;
    std::vector<uint32_t> m_pixels;
};

// Within a few pixels: a blinking caret or a hover highlight is not a new screen.
bool alike(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b)
{
    size_t differ = 0;
    for (size_t i = 0; i < a.size(); ++i)
        differ += a[i] != b[i];
    return differ <= a.size() / 500;
}

// T2_SCREENS=<folder>: each distinct screen read, named by when it was first seen.
void writeScreen(const fs::path& file, const std::vector<uint32_t>& pixels, size_t width)
{
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << width << " " << pixels.size() / width << "\n255\n";
    for (uint32_t pixel : pixels) {
        const char rgb[3] = { char(pixel >> 16), char(pixel >> 8), char(pixel) };
        out.write(rgb, 3);
    }
}

struct Start {
    double window = -1, firstFrame = -1;
};

Start timeStart(const std::string& binary, const std::string& display, ScreenReader& screen)
{
    const std::vector<uint32_t> empty = screen.read();
    const double started = now();
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("DISPLAY", display.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("TESSARO2_AUDIO", "null", 1);
        quiet();
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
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
    // The application saves and quits on SIGTERM as on closing its window.
    kill(pid, SIGTERM);
    for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    return start;
}

double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
    const std::string binary = fs::path(TESSARO2_BINARY_DIR) / "src/Tessaro2/Tessaro2";
    const char* baselineEnv = std::getenv("T2_BASELINE");
    const std::string baseline = baselineEnv ? baselineEnv : "";
    if (!makeSession())
        return 1;
    std::string displayName;
    // Another X server starting beside it may take the display number it was offered.
    pid_t xvfb = -1;
    for (int attempt = 0; attempt < 3 && xvfb <= 0; ++attempt)
        xvfb = startXvfb(displayName);
    Display* display = xvfb > 0 ? XOpenDisplay(displayName.c_str()) : nullptr;
    if (!display) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    auto reader = std::make_unique<ScreenReader>(display);
    ScreenReader& screen = *reader;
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
    std::printf("median: window %.3f s, first frame %.3f s (limit %.1f s)\n", median(windows), median(frames),
                kLimitSeconds);
    if (!baseline.empty())
        std::printf("baseline median: window %.3f s, first frame %.3f s; ratios this/baseline, median (min-max): "
                    "window %.2f (%.2f-%.2f), first frame %.2f (%.2f-%.2f)\n",
                    median(baseWindows), median(baseFrames), median(windowRatios),
                    *std::min_element(windowRatios.begin(), windowRatios.end()),
                    *std::max_element(windowRatios.begin(), windowRatios.end()), median(frameRatios),
                    *std::min_element(frameRatios.begin(), frameRatios.end()),
                    *std::max_element(frameRatios.begin(), frameRatios.end()));
    reader.reset();
    XCloseDisplay(display);
    kill(xvfb, SIGTERM);
    waitpid(xvfb, nullptr, 0);
    if (std::getenv("T2_KEEP")) {
        std::printf("the session's home is kept: TESSARO2_HOME=%s\n", scratch().c_str());
    } else {
        std::error_code ignored;
        fs::remove_all(scratch(), ignored);
    }
    return 0;
}
