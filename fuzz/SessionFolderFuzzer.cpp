// Session folders, as shared packages and other copies bring them: the four JSON files
// are the input split at NUL bytes (Session, Tracks, Buses, Automation; a part that is
// missing is a missing file), beside one segment file "a.wav" (16-bit mono, 32 frames).
// Whatever the files say, the open either fails, with an error, and leaves the folder
// exactly as it was, or gives a session that saves and opens again; and nothing is ever
// written outside the folder.

#include "AtomicFile.h"
#include "FuzzSupport.h"
#include "KRAudioSegment.h"
#include "KRModel.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "KRTrackFactory.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::map<std::string, std::string> contentsOf(const fs::path& folder)
{
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::string bytes;
        readWholeFile(entry.path(), bytes);
        files[entry.path().filename().string()] = bytes;
    }
    return files;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Made once and never destroyed: the session they hold must not outlive, at exit,
    // the registries its objects leave when they go.
    static NotificationCenter& center = *new NotificationCenter;
    static KRModel& model = *new KRModel(FuzzSupport::scratch() / "no-list.plist", center, MainRunLoop::main());
    KRSessionManager manager(model);

    const fs::path box = FuzzSupport::freshFolder("box");
    const fs::path folder = box / "Fuzz.vtpr";
    fs::create_directory(folder);
    const StreamDescription format = KRTrackFactory::streamFormatForSampleRate(44100, 16, 1);
    uint8_t header[kKRWaveHeaderSize];
    KRInitWaveHeader(header, &format);
    KRPatchWaveHeaderSizes(header, 64);
    std::string wave(reinterpret_cast<const char*>(header), sizeof header);
    for (int i = 0; i < 64; ++i)
        wave.push_back(char(i));
    writeFileAtomically(folder / "a.wav", wave);

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const char* names[] = { "Session.json", "Tracks.json", "Buses.json", "Automation.json" };
    size_t start = 0;
    for (const char* name : names) {
        if (start > input.size())
            break;
        const size_t end = std::min(input.find('\0', start), input.size());
        writeFileAtomically(folder / name, input.substr(start, end - start));
        start = end + 1;
    }
    const auto before = contentsOf(folder);

    Error error;
    std::shared_ptr<KRSoundSession> session = manager.openSessionAtURL(folder, &error);
    FuzzSupport::checkNothingBeside(box, folder, "a session folder made something outside itself");
    if (!session) {
        if (error.description.empty())
            FuzzSupport::broken("a failed open gave no error");
        if (contentsOf(folder) != before)
            FuzzSupport::broken("a failed open changed the folder");
        return 0;
    }
    if (!manager.flushSession(*session, &error))
        FuzzSupport::broken("a session that opened does not save");
    session.reset();
    if (!manager.openSessionAtURL(folder, &error))
        FuzzSupport::broken("a saved session does not open again");
    FuzzSupport::checkNothingBeside(box, folder, "a session folder made something outside itself");
    return 0;
}
