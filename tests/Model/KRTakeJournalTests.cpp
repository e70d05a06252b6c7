/*
 * Recovers one journaled take per case and checks where its segment lands on the timeline. Each
 * case writes a journal record into the session's takes folder, then writes a 16-bit mono wave of
 * 4410 samples beside it. It then gives a session pointed at that folder to the recovery call,
 * with a callback that answers true. The record says recording had begun, so the take is treated
 * as interrupted. Its segment must sit at the journaled location less 0.25 s, or at 0 when that
 * location is out of range.
 */
#include "KRTakeJournal.h"

#include "KRAudioSegment.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRStoredValues.h"
#include "KRTrackFactory.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

// A take left by a recording that never stopped lies, once recovered, where its journal
// says it began less the latency allowance it journaled. A place no recording has
// (before the start, past the day a session holds) is a damaged journal's: the take goes
// to the start, its audio whole.
TEST(KRTakeJournal, ARecoveredTakeLiesWhereItWasRecordedOrAtTheStart)
{
    constexpr double kDay = KRStoredValues::kTimelineSeconds;
    struct Case {
        double location;
        double placed;
    };
    // For 3600 the take lands at 3600 - 0.25 = 3599.75, and kDay - 1 lands at kDay - 1.25. The
    // places -5 and kDay + 100 are out of range, so both give 0.
    const Case cases[] = { { 3600, 3599.75 }, { kDay - 1, kDay - 1.25 }, { -5, 0 }, { kDay + 100, 0 } };
    const StreamDescription mono = KRTrackFactory::streamFormatForSampleRate(44100, 16, 1);
    const std::vector<int16_t> samples(4410, 1000);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.location);
        // Each case gets its own session folder, so one case's journal and wave never reach
        // another case's recovery.
        const fs::path folder = TestSupport::home() / ("Take" + std::to_string(i) + ".vtpr");
        const fs::path takes = KRTakeJournal::folderOfSession(folder);
        fs::create_directories(takes);
        KRTakeJournalRecord record;
        // The record is written out as raw bytes, so the magic must be copied in for the journal
        // to be recognised.
        std::memcpy(record.magic, KRTakeJournalRecord::kMagic, sizeof record.magic);
        record.channels = 1;
        record.sampleRate = mono.sampleRate;
        record.bitsPerChannel = 16;
        record.bytesPerSample = mono.bytesPerFrame;
        record.trackType = KRTrackTypeMono;
        std::strcpy(record.trackName, "Voice");
        record.location = c.location;
        record.latencyAllowance = 0.25;
        record.begun = 1;
        std::ofstream(takes / "chunk.take", std::ios::binary)
            .write(reinterpret_cast<const char*>(&record), sizeof record);
        uint8_t header[kKRWaveHeaderSize];
        KRInitWaveHeader(header, &mono);
        // The header's size fields must count the 4410 samples × 2 bytes = 8820 data bytes, or the
        // audio would not be read whole.
        KRPatchWaveHeaderSizes(header, uint32_t(samples.size() * sizeof(int16_t)));
        std::ofstream wave(takes / "chunk.0.wav", std::ios::binary);
        wave.write(reinterpret_cast<const char*>(header), sizeof header);
        wave.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(int16_t)));
        // The file is closed before recovery so that its data is flushed to disk.
        wave.close();

        KRSoundSession session(44100, 16, "");
        session.setUrl(folder);
        const KRTakeRecovery recovery
            = KRRecoverInterruptedTakes(session, [](KRSoundSession&, Error*) { return true; });
        EXPECT_TRUE(recovery.errors.empty());
        ASSERT_EQ(recovery.takesRecovered, 1u);
        ASSERT_EQ(session.tracks().size(), 1u);
        ASSERT_EQ(session.tracks()[0]->segments().size(), 1u);
        const VNTimeRange range = session.tracks()[0]->segments()[0]->range();
        EXPECT_DOUBLE_EQ(range.location, c.placed);
        // 4410 frames at 44100 Hz is 0.1 s in every case, so wherever the take is placed its audio
        // is not trimmed.
        EXPECT_DOUBLE_EQ(range.duration, 0.1);
    }
}
