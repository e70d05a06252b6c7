#include "TestSupport.h"

#include <QColor>
#include <QImage>
#include <QSet>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The application built beside this test: <build>/tests/<test> -> <build>/src/Tessaro2/Tessaro2.
fs::path applicationBinary()
{
    return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "src" / "Tessaro2" / "Tessaro2";
}

// How many distinct colours, and how many light pixels, a rectangle of the image holds.
struct Region {
    int colours = 0;
    int light = 0;
};

Region measure(const QImage& image, QRect rect)
{
    Region region;
    QSet<QRgb> colours;
    rect = rect.intersected(image.rect());
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            colours.insert(pixel);
            if (qGray(pixel) > 150)
                ++region.light;
        }
    region.colours = int(colours.size());
    return region;
}

} // namespace

// The real binary on the null device draws its regions: the top bar's buttons and
// position display, the timeline's rulers in the portal, the master fader and meters,
// the transport and the line that says there is no sound device.
TEST(MainWindowDisplay, RealApplicationDrawsItsRegions)
{
    const fs::path binary = applicationBinary();
    ASSERT_TRUE(fs::exists(binary)) << binary;
    // A user who launched before: a plain new session opens rather than the first
    // launch's new-session form.
    fs::create_directories(TestSupport::home() / "Library" / "Preferences");
    std::ofstream(TestSupport::home() / "Library" / "Preferences" / "Defaults.json") << "{\"HasLaunchedOnce\": true}\n";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        setenv("TESSARO2_AUDIO", "null", 1);
        setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        const fs::path log = TestSupport::home() / "app.log";
        freopen(log.c_str(), "w", stderr);
        execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }

    const fs::path shot = TestSupport::home() / "shot.png";
    QImage image;
    Region top, ruler, transport, message;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    bool drawn = false;
    while (!drawn && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        std::string window;
        if (TestSupport::run("xdotool search --onlyvisible --name '(^| )Tessaro2$' 2>/dev/null | head -1", &window) != 0
            || window.empty())
            continue;
        window.erase(window.find_last_not_of("\n") + 1);
        if (TestSupport::run("import -window " + window + " '" + shot.string() + "' 2>/dev/null") != 0)
            continue;
        image = QImage(QString::fromStdString(shot.string()));
        if (image.isNull())
            continue;
        const int w = image.width(), h = image.height();
        top = measure(image, { 0, 0, w, 60 });
        ruler = measure(image, { 80, 70, w - 200, 55 });
        transport = measure(image, { 0, h - 120, w, 80 });
        message = measure(image, { 0, h - 30, w / 2, 30 });
        // The message line appears once the first graph has opened the null device.
        drawn = top.light > 200 && ruler.colours > 4 && transport.light > 100 && message.light > 50;
    }
    kill(child, SIGTERM);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(drawn) << "top " << top.light << " light, ruler " << ruler.colours << " colours, transport "
                       << transport.light << " light, message " << message.light << " light\n"
                       << TestSupport::readFile(TestSupport::home() / "app.log");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}
