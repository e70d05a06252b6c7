#pragma once

// What the benchmarks starting the application share: a session of 32 mono tracks (of a
// minute each unless a benchmark asks for longer) in a home of the benchmark's own, an X
// server of its own (Xvfb, 1280x800), the screen read from outside, and starting and
// stopping the application there. Any build of the application is handled the same way,
// so a benchmark can alternate two of them.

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
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <signal.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace appbench {

namespace fs = std::filesystem;

constexpr int kTracks = 32;

inline double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The benchmark's folder (the application's home), made on first use.
inline std::string scratch()
{
    static const std::string folder = [] {
        const auto path = fs::temp_directory_path() / ("t2-bench-app-" + std::to_string(getpid()));
        fs::create_directories(path);
        return path.string();
    }();
    return folder;
}

// This build's application, and the one to compare it with (T2_BASELINE; empty without).
inline std::string thisBuild() { return (fs::path(TESSARO2_BINARY_DIR) / "src/Tessaro2/Tessaro2").string(); }

inline std::string baselineBuild()
{
    const char* baseline = std::getenv("T2_BASELINE");
    return baseline ? baseline : "";
}

// Removes the scratch folder unless T2_KEEP is set (then says where it is).
inline void dropScratch()
{
    if (std::getenv("T2_KEEP")) {
        std::printf("the session's home is kept: TESSARO2_HOME=%s\n", scratch().c_str());
        return;
    }
    std::error_code ignored;
    fs::remove_all(scratch(), ignored);
}

// The session the application reopens: 32 mono tracks of `seconds` of a slow staircase.
inline bool makeSession(double seconds = 60)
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
    const uint64_t frames = uint64_t(48000 * seconds);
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
        segment->setRange({ 0, double(frames) / 48000 });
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
inline void quiet()
{
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
}

inline pid_t startXvfb(std::string& display)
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
    if (got <= 0) {
        waitpid(pid, nullptr, 0);
        return -1;
    }
    display.assign(1, ':');
    display.append(number, strcspn(number, "\n"));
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
        m_image
            = XShmCreateImage(display, DefaultVisual(display, screen), unsigned(DefaultDepth(display, screen)), ZPixmap,
                nullptr, &m_shm, unsigned(DisplayWidth(display, screen)), unsigned(DisplayHeight(display, screen)));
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
inline bool alike(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b)
{
    size_t differ = 0;
    for (size_t i = 0; i < a.size(); ++i)
        differ += a[i] != b[i];
    return differ <= a.size() / 500;
}

// T2_SCREENS=<folder>: each distinct screen read, named by when it was first seen.
inline void writeScreen(const fs::path& file, const std::vector<uint32_t>& pixels, size_t width)
{
    std::ofstream out(file, std::ios::binary);
    out << "P6\n" << width << " " << pixels.size() / width << "\n255\n";
    for (uint32_t pixel : pixels) {
        const char rgb[3] = { char(pixel >> 16), char(pixel >> 8), char(pixel) };
        out.write(rgb, 3);
    }
}

// An X server of the benchmark's own with a connection to read its screen.
class XServer {
public:
    XServer()
    {
        // Another X server starting beside it may take the display number it was offered.
        for (int attempt = 0; attempt < 10 && !m_display; ++attempt) {
            if (attempt > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            m_pid = startXvfb(m_name);
            m_display = m_pid > 0 ? XOpenDisplay(m_name.c_str()) : nullptr;
            if (m_pid > 0 && !m_display) {
                kill(m_pid, SIGTERM);
                waitpid(m_pid, nullptr, 0);
                m_pid = -1;
            }
        }
        if (m_display)
            m_screen = std::make_unique<ScreenReader>(m_display);
        else
            std::fprintf(stderr, "Xvfb did not start\n");
    }
    ~XServer()
    {
        m_screen.reset();
        if (m_display)
            XCloseDisplay(m_display);
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            waitpid(m_pid, nullptr, 0);
        }
    }
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;

    explicit operator bool() const { return m_screen != nullptr; }
    const std::string& name() const { return m_name; }
    ScreenReader& screen() { return *m_screen; }

private:
    pid_t m_pid = -1;
    std::string m_name;
    Display* m_display = nullptr;
    std::unique_ptr<ScreenReader> m_screen;
};

// The session made and the X server started; null (having said why) when either failed.
inline std::unique_ptr<XServer> prepare(double seconds = 60)
{
    if (!makeSession(seconds))
        return nullptr;
    auto x = std::make_unique<XServer>();
    return *x ? std::move(x) : nullptr;
}

// Starts the application on the null audio device in the benchmark's home, with the
// given variables set besides; its output goes nowhere.
inline pid_t startApplication(const std::string& binary, const std::string& display,
    const std::vector<std::pair<std::string, std::string>>& environment = {})
{
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("DISPLAY", display.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("TESSARO2_AUDIO", "null", 1);
        for (const auto& [name, value] : environment)
            setenv(name.c_str(), value.c_str(), 1);
        quiet();
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// The application saves and quits on SIGTERM as on closing its window; one that does not
// within 10 s is killed.
inline void stopApplication(pid_t pid)
{
    kill(pid, SIGTERM);
    for (int i = 0; i < 200 && waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (waitpid(pid, nullptr, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

// Waits until the screen has shown something and then stayed alike for `settled` seconds;
// false after `giveUp` seconds.
inline bool waitSettled(ScreenReader& screen, double settled, double giveUp)
{
    const double started = now();
    std::vector<uint32_t> last = screen.read();
    const std::vector<uint32_t> empty = last;
    double lastChange = now();
    while (now() - started < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::vector<uint32_t>& pixels = screen.read();
        if (pixels == empty) {
            lastChange = now();
            continue;
        }
        if (!alike(pixels, last)) {
            last = pixels;
            lastChange = now();
        } else if (now() - lastChange > settled)
            return true;
    }
    return false;
}

// Runs a program to its end; false when it could not run or failed.
inline bool run(const std::vector<std::string>& arguments)
{
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The process's user and system time so far, seconds; negative once it is gone.
inline double cpuSeconds(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text))
        return -1;
    // Fields after the command's closing parenthesis: state is field 3, utime 14, stime 15.
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::atof(field.c_str());
        else if (i == 15)
            stime = std::atof(field.c_str());
    }
    return (utime + stime) / double(sysconf(_SC_CLK_TCK));
}

inline bool xdo(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), "xdotool");
    return run(arguments);
}

inline double median(std::vector<double> values)
{
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// "median (min-max)" of ratios.
inline std::string spread(const std::vector<double>& values)
{
    if (values.empty())
        return "-";
    char text[64];
    std::snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", median(values),
        *std::min_element(values.begin(), values.end()), *std::max_element(values.begin(), values.end()));
    return text;
}

} // namespace appbench
