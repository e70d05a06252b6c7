#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace fs = std::filesystem;

extern "C" const char* __asan_default_options() { return "detect_leaks=1:abort_on_error=0"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }
// Libraries we do not own keep some allocations for the life of the process. FFmpeg's
// SRT protocol library, loaded with FFmpeg on first use, frees its globals' holders in its
// own destructors, which then run before the leak check.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig\nleak:libQt6\nleak:libEGL\nleak:libGLX\nleak:libdbus\nleak:libglib\n"
           "leak:libjack\nleak:libdb\nleak:libasound\nleak:libpulse\nleak:swrast_dri\nleak:libLLVM\nleak:libsrt\n";
}

// The tsan tree: libraries that are not instrumented synchronise through shared
// memory and semaphores ThreadSanitizer cannot see (JACK's port buffers, RtAudio's
// copies of them, the loopback test servers' own threads in cpp-httplib); their races
// are theirs, and so is the thread RtAudio starts to
// close a stream whose server went away and never joins. Likewise an exception
// handed to another thread through a future: libstdc++ counts its references in
// code that is not instrumented, so freeing it looks unordered. Never a frame of
// our own.
extern "C" const char* __tsan_default_suppressions()
{
    return "race:libjack.so\nrace:librtaudio.so\nrace:libQt6Core.so\nrace:libcpp-httplib.so\nthread:librtaudio.so\n"
           "race:std::__exception_ptr::exception_ptr::_M_release\nrace:std::__future_base::_Result\n";
}
extern "C" const char* __tsan_default_options() { return "halt_on_error=0:second_deadlock_stack=1:history_size=4"; }

namespace {

fs::path g_home;

class FreshHome : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override
    {
        std::string pattern = (fs::temp_directory_path() / "tessaro2-test-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            std::abort();
        g_home = pattern;
        setenv("TESSARO2_HOME", g_home.c_str(), 1);
    }
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        std::error_code ec;
        fs::remove_all(g_home, ec);
    }
};

} // namespace

namespace TestSupport {

fs::path home() { return g_home; }

fs::path sourceDir() { return TESSARO2_SOURCE_DIR; }

int run(const std::string& commandLine, std::string* output)
{
    FILE* pipe = popen(commandLine.c_str(), "r");
    if (!pipe)
        return -1;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        if (output)
            output->append(buffer.data(), n);
    int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> listing(const fs::path& folder)
{
    // The folder may change while it is walked (a package's work folder removed once its
    // session is in place): a walk that loses its way is begun again.
    for (int attempt = 0;; ++attempt) {
        std::vector<std::string> names;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec))
            names.push_back(it->path().lexically_relative(folder).string());
        if (!ec || attempt == 20 || !fs::exists(folder)) {
            std::sort(names.begin(), names.end());
            return ec ? std::vector<std::string>() : names;
        }
    }
}

size_t residentBytesOf(const void* address)
{
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const auto at = reinterpret_cast<uintptr_t>(address);
    while (std::getline(smaps, line)) {
        unsigned long low = 0, high = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &low, &high) == 2) {
            inside = at >= low && at < high;
            continue;
        }
        unsigned long kilobytes = 0;
        if (inside && std::sscanf(line.c_str(), "Rss: %lu kB", &kilobytes) == 1)
            return kilobytes * 1024;
    }
    return 0;
}

fs::path makeZip(const fs::path& path, const std::string& members, const std::string& compression)
{
    const fs::path script = path.string() + ".py";
    std::ofstream(script) << "import zipfile\n"
                             "with zipfile.ZipFile('"
                          << path.string() << "', 'w', zipfile." << compression
                          << ") as z:\n"
                             "    for name, data, mode in ["
                          << members
                          << "]:\n"
                             "        info = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))\n"
                             "        info.compress_type = zipfile."
                          << compression
                          << "\n"
                             "        if mode is not None:\n"
                             "            info.create_system = 3\n"
                             "            info.external_attr = mode << 16\n"
                             "        z.writestr(info, data)\n";
    const int status = run("/usr/bin/python3 '" + script.string() + "'");
    fs::remove(script);
    return status == 0 ? path : fs::path();
}

AudioDeviceOptions listeningNullDevice(void* context, decltype(AudioDeviceTestHooks::afterCycle) afterCycle)
{
    AudioDeviceOptions options;
    options.backend = AudioBackend::Null;
    options.nullPacing = NullDevicePacing::RealTime;
    options.testHooks.context = context;
    options.testHooks.afterCycle = afterCycle;
    return options;
}

SelfSignedCertificate selfSignedCertificate(const std::string& name)
{
    SelfSignedCertificate made { home() / (name + "-key.pem"), home() / (name + "-cert.pem") };
    EXPECT_EQ(run("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                  "-addext subjectAltName=IP:127.0.0.1 -keyout '"
                  + made.key.string() + "' -out '" + made.certificate.string() + "' 2>&1"),
        0);
    return made;
}

} // namespace TestSupport

// The widget kit's keyboard rule (VNKeyboard) broken while a test ran fails that test.
extern "C" void tessaro2KeyboardBreach(const char* what) { ADD_FAILURE() << "keyboard rule broken: " << what; }

// Defined by the JACK tests' executables alone (JackFixtureTests.cpp).
extern "C" __attribute__((weak)) const int tessaro2UsesTheJackFixture;

int main(int argc, char** argv)
{
    // The fixture's server is the JACK tests', which run alone on it and count its clients.
    // Any other test runs beside them, and a client it opened there (an inter-app input's)
    // would be counted as theirs, or as the application's by a scenario: it is pointed at a
    // name no server carries.
    setenv("JACK_DEFAULT_SERVER",
        &tessaro2UsesTheJackFixture != nullptr ? TESSARO2_JACK_SERVER : TESSARO2_JACK_SERVER "-not-for-this-test", 1);
    setenv("JACK_NO_START_SERVER", "1", 1);
#ifndef TESSARO2_DISPLAY_TESTS
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
#endif
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshHome);
    return RUN_ALL_TESTS();
}
