// The takes a recording left behind when its process died, as the next open of the
// session finds them in "<session>/.recording": one chunk "c" whose journal "c.take" and
// channel files "c.0.wav", "c.1.wav", ... come from the input. The input's first byte
// says whether the first save of the recovered session fails (bit 0) and how many channel
// files there are (bits 1-2); then come the journal's record bytes (cut short when the
// input ends), then the channel files, the rest of the input split evenly between them.
// The session (44.1 kHz, 16-bit) has a mono track "T1" and a stereo track "T2".
//
// Whatever the files say: nothing is written outside the session folder; a recovered
// take holds exactly the samples its files' headers count, bounded by what they hold,
// and lies where the user can find it, near the start of the timeline at worst; a
// save that fails leaves the session as it was and the chunk where it was, so that the
// next recovery gives the same take; and the session saves and opens again.

#include "FuzzSupport.h"
#include "KRAudioSegment.h"
#include "KRModel.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTakeJournal.h"
#include "KRTrackFactory.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kRate = 44100;

std::shared_ptr<KRSoundTrack> track(int32_t type, const char* name)
{
    auto made = KRTrackFactory::trackOfType(type, 16, kRate);
    made->setName(name);
    return made;
}

std::set<const KRTrackSegment*> segmentsOf(const KRSoundSession& session)
{
    std::set<const KRTrackSegment*> all;
    for (const auto& each : session.tracks())
        for (const auto& segment : each->segments())
            all.insert(segment.get());
    return all;
}

uint32_t readLE32(std::string_view bytes, size_t at)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value |= uint32_t(uint8_t(bytes[at + i])) << (8 * i);
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static NotificationCenter& center = *new NotificationCenter;
    static KRModel& model = *new KRModel(FuzzSupport::scratch() / "no-list.plist", center, MainRunLoop::main());
    if (size == 0)
        return 0;
    KRSessionManager manager(model);
    const bool firstSaveFails = data[0] & 1;
    const size_t fileCount = (data[0] >> 1) & 3;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::string_view journal = input.substr(0, sizeof(KRTakeJournalRecord));
    const std::string_view samples = input.substr(journal.size());

    const fs::path box = FuzzSupport::freshFolder("box");
    const fs::path folder = box / "Fuzz.vtpr";
    fs::create_directory(folder);
    auto session = std::make_shared<KRSoundSession>(kRate, 16, "1B4E28BA-2FA1-41D2-883F-0016D3CCA427");
    session->setUrl(folder);
    session->addTrack(track(KRTrackTypeMono, "T1"));
    session->addTrack(track(KRTrackTypeStereo, "T2"));
    if (!manager.flushSession(*session))
        FuzzSupport::broken("the empty session does not save");

    const fs::path chunks = KRTakeJournal::folderOfSession(folder);
    ::mkdir(chunks.c_str(), 0700);
    FuzzSupport::writeInput("c.take", reinterpret_cast<const uint8_t*>(journal.data()), journal.size());
    fs::rename(FuzzSupport::scratch() / "c.take", chunks / "c.take");
    std::vector<std::string_view> files;
    for (size_t j = 0; j < fileCount; ++j) {
        const size_t share = samples.size() / fileCount;
        files.push_back(samples.substr(j * share, j + 1 == fileCount ? std::string_view::npos : share));
        const std::string name = "c." + std::to_string(j) + ".wav";
        FuzzSupport::writeInput(
            name.c_str(), reinterpret_cast<const uint8_t*>(files.back().data()), files.back().size());
        fs::rename(FuzzSupport::scratch() / name, chunks / name);
    }

    const auto before = segmentsOf(*session);
    const size_t trackCount = session->tracks().size();
    if (firstSaveFails) {
        const KRTakeRecovery refused = KRRecoverInterruptedTakes(*session,
            [](KRSoundSession&, Error* error) { return fail(error, Error::posix(ENOSPC, "No space left on device")); });
        if (refused.takesRecovered != 0 || refused.tracksAdded != 0 || session->tracks().size() != trackCount
            || segmentsOf(*session) != before)
            FuzzSupport::broken("a recovery whose save failed changed the session");
    }
    const KRTakeRecovery recovery = KRRecoverInterruptedTakes(
        *session, [&](KRSoundSession& recovered, Error* error) { return manager.flushSession(recovered, error); });
    MainRunLoop::main().runPending();
    FuzzSupport::checkNothingBeside(box, folder, "a recovery made something outside the session folder");

    std::vector<const KRTrackSegment*> added;
    for (const auto& each : session->tracks())
        for (const auto& segment : each->segments())
            if (!before.count(segment.get()))
                added.push_back(segment.get());
    if (added.size() != recovery.takesRecovered)
        FuzzSupport::broken("the recovery's count is not the segments it added");
    if (recovery.takesRecovered) {
        if (fs::exists(chunks / "c.take"))
            FuzzSupport::broken("a recovered chunk's journal is still there");
        // What the headers count, bounded by what every file holds, in whole samples.
        const auto* segment = dynamic_cast<const KRAudioSegment*>(added.front());
        if (!segment)
            FuzzSupport::broken("a recovered take is not an audio segment");
        // Within a week of the start, less a latency allowance of at most a second.
        if (!(segment->range().location >= -1.0 && segment->range().location <= 7 * 24 * 3600.0))
            FuzzSupport::broken("a recovered take lies far off the timeline");
        const AudioBufferList list = segment->audioBufferList();
        if (list.numberBuffers == 0 || list.numberBuffers > files.size())
            FuzzSupport::broken("a recovered take has channels its chunk had no file for");
        uint64_t held = UINT64_MAX;
        for (uint32_t j = 0; j < list.numberBuffers; ++j)
            held = std::min<uint64_t>(
                held, std::min<uint64_t>(readLE32(files[j], 42), files[j].size() - kKRWaveHeaderSize));
        held -= held % 2;
        for (uint32_t j = 0; j < list.numberBuffers; ++j)
            if (list.buffers[j].dataByteSize != held
                || std::memcmp(list.buffers[j].data, files[j].data() + kKRWaveHeaderSize, held) != 0)
                FuzzSupport::broken("a recovered take's samples are not what its files held");
    }

    Error error;
    if (!manager.flushSession(*session, &error))
        FuzzSupport::broken("a session with a recovered take does not save");
    session.reset();
    if (!manager.openSessionAtURL(folder, &error))
        FuzzSupport::broken("a session with a recovered take does not open again");
    MainRunLoop::main().runPending();
    FuzzSupport::checkNothingBeside(box, folder, "a recovery made something outside the session folder");
    return 0;
}
