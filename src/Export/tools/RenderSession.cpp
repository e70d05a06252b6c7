// tessaro2-render: renders a saved session folder to an audio file through the same
// session renderer and built-in effects as the application's export, with no window
// and no sound device. Tests compare what the application exported with it.
//
//     tessaro2-render SESSION.vtpr OUT [--format=wav|aiff|caf|m4a|mp3] [--rate=HZ] [--channels=N]
//
// The session is opened as the application opens it; a session with missing files is
// refused rather than rendered without them. What the application would tell the user
// on opening it (levels brought within range, samples that are not numbers) goes to
// stderr, one line each, prefixed as the errors are. Exit status 0 on success; otherwise
// one line on stderr says why. --help (or -h) prints the usage on stdout and exits 0; an
// argument not understood exits 2 with the usage on stderr.

#include "AudioFileWriter.h"
#include "KRBuiltInComponents.h"
#include "KRExportDelivery.h"
#include "KRModel.h"
#include "KRSessionManager.h"
#include "KRSessionRenderer.h"
#include "KRSoundSession.h"
#include "MainRunLoop.h"
#include "UserInterfaceHooks.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build (the tests compare exports with it): FFmpeg's SRT protocol library,
// loaded with FFmpeg on first use, frees its globals' holders in its own destructors,
// which then run before the leak check.
extern "C" const char* __lsan_default_suppressions() { return "leak:libsrt\n"; }
#endif

namespace {

const char* kUsage
    = "Usage: tessaro2-render SESSION.vtpr OUT [--format=wav|aiff|caf|m4a|mp3] [--rate=HZ] [--channels=N]\n"
      "Renders a saved session folder to an audio file as the application's export does.\n"
      "  --format=TYPE  the file's type: wav (the default), aiff, caf, m4a or mp3\n"
      "  --rate=HZ      its sample rate (the session's by default)\n"
      "  --channels=N   1 or 2 (2 by default)\n"
      "  -h, --help     this text\n";

bool number(const std::string& text, uint32_t& value)
{
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(text.c_str(), &end, 10);
    if (text.empty() || *end || parsed == 0 || parsed > 384000)
        return false;
    value = uint32_t(parsed);
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> paths;
    uint32_t format = kAudioFileWAVEType, rate = 0, channels = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        bool understood = true;
        if (argument == "--help" || argument == "-h") {
            std::fputs(kUsage, stdout);
            return std::fflush(stdout) == 0 ? 0 : 1;
        }
        if (argument.rfind("--format=", 0) == 0)
            understood = (format = KRExportDelivery::audioTypeForPathExtension(argument.substr(9))) != 0;
        else if (argument.rfind("--rate=", 0) == 0)
            understood = number(argument.substr(7), rate);
        else if (argument.rfind("--channels=", 0) == 0)
            understood = number(argument.substr(11), channels) && channels <= 2;
        else if (argument.rfind("-", 0) == 0)
            understood = false;
        else
            paths.push_back(argument);
        if (!understood) {
            std::fprintf(stderr, "tessaro2-render: %s is not understood\n%s", argument.c_str(), kUsage);
            return 2;
        }
    }
    if (paths.size() != 2) {
        std::fputs(kUsage, stderr);
        return 2;
    }

    UserInterfaceHooks::installed().messageShown
        = [](const std::string&, const std::string& message, const std::string&) {
              std::fprintf(stderr, "tessaro2-render: %s\n", message.c_str());
          };
    KRModel& model = KRModel::sharedModel();
    KRRegisterBuiltInComponents(model.unitRegistry());
    Error error;
    KRUnavailableFiles unavailable;
    auto session = model.sessionManager().openSessionAtURL(paths[0], &error, &unavailable);
    if (!session) {
        std::fprintf(stderr, "tessaro2-render: %s cannot be opened: %s\n", paths[0].c_str(), error.description.c_str());
        return 1;
    }
    if (!unavailable.empty()) {
        std::fprintf(stderr, "tessaro2-render: %s\n", unavailable.message(paths[0]).c_str());
        return 1;
    }

    auto renderer = KRSessionRenderer::create();
    renderer->setGraphSource(std::make_shared<KRFactoryRenderGraphSource>(model));
    renderer->setSession(session);
    renderer->setUrl(std::filesystem::absolute(paths[1]));
    renderer->setFormat(format);
    renderer->setSampleRate(rate);
    renderer->setChannels(channels);
    bool done = false, success = false;
    renderer->render([&](bool ok, std::optional<Error> failure) {
        success = ok;
        if (failure)
            error = *failure;
        done = true;
    });
    // A render of an hour-long session takes minutes on a slow machine.
    if (!MainRunLoop::main().runUntil([&] { return done; }, 3600)) {
        std::fputs("tessaro2-render: the render did not end\n", stderr);
        return 1;
    }
    if (!success) {
        std::fprintf(stderr, "tessaro2-render: the render failed: %s\n", error.description.c_str());
        return 1;
    }
    return 0;
}
