// The command-line renderer run as a user runs it, on float session folders written by
// hand (a package or a copied folder brings such files past the import's check): every
// export format it writes holds no corrupt sample, read back by ffmpeg, and what the
// application tells the user on opening such a folder it says once. Its command line:
// the usage when asked for, a refusal of what it does not understand.

#include "../Model/SegmentFixtures.h"
#include "ExportTestSupport.h"
#include "KRTrackFactory.h"

#include <gtest/gtest.h>

#include <cmath>

namespace fs = std::filesystem;
using namespace ExportTest;

namespace {

size_t occurrences(const std::string& text, const std::string& what)
{
    size_t count = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++count;
    return count;
}

} // namespace

// A float session whose file holds NaNs, infinities and 1e30 (all corrupt, VNSampleRule:
// they play as silence), and samples at the bound, and one holding only the samples at
// the bound: each renders in every export format with no sample beyond the bound. Float
// PCM (WAV, AIFF) keeps every other sample bit for bit (times the centre pan's -3 dB),
// the bound's included; the other formats hold what lies within full scale, and a lossy
// one a little beyond. The file holding corrupt samples is named once, with their count;
// the other folder is told nothing. What a float WAV export holds imports again whole.
TEST(RenderTool, EveryFormatOfAFloatSessionHoldsNoCorruptSample)
{
    const float bound = VNSampleRule::kLoudestSample;
    struct Folder {
        const char* name;
        std::vector<float> samples;
        const char* told; // empty: nothing
    };
    const Folder folders[] = {
        // Well into the segment, where a player hands over its samples as they lie.
        { "Damaged.vtpr", SegmentFixtures::floatSamples(44100, 1000, 1000, 1000, 20000, 1000), "a.wav (3000 samples)" },
        { "Loud.vtpr", SegmentFixtures::floatSamples(44100, 0, 0, 0, 20000, 1000), "" },
    };
    for (const Folder& folder : folders) {
        const fs::path path = TestSupport::home() / folder.name;
        SegmentFixtures::writeFloatSessionFolder(path, { { "a.wav", folder.samples } });
        for (const std::string format : { "wav", "aiff", "caf", "m4a", "mp3" }) {
            SCOPED_TRACE(std::string(folder.name) + " to " + format);
            const fs::path out = TestSupport::home() / (std::string(folder.name) + "." + format);
            const RenderToolRun rendered
                = runRenderTool({ path.string(), out.string(), "--format=" + format }, TestSupport::home());
            ASSERT_EQ(rendered.status, 0) << rendered.said;
            const std::string told = folder.told;
            EXPECT_EQ(occurrences(rendered.said, "tessaro2-render: "), told.empty() ? 0u : 1u) << rendered.said;
            if (!told.empty()) {
                EXPECT_EQ(occurrences(rendered.said, told), 1u) << rendered.said;
            }

            const std::vector<float> samples = decodeSamples(out);
            ASSERT_GE(samples.size(), 2 * folder.samples.size());
            const SampleCensus found = census(samples);
            EXPECT_EQ(found.notNumbers, 0u);
            const bool floatPCM = format == "wav" || format == "aiff";
            if (floatPCM) {
                EXPECT_EQ(found.peak, bound * float(M_SQRT1_2));
            } else {
                EXPECT_LT(found.peak, 1.5f);
            }
            if (!floatPCM)
                continue;
            // Sample for sample: silence where the file holds no sound, the rest as it is.
            size_t wrong = 0;
            for (size_t frame = 0; frame < folder.samples.size(); ++frame) {
                const float source = folder.samples[frame];
                const float heard = VNSampleRule::isCorrupt(source) ? 0.0f : source * float(M_SQRT1_2);
                for (size_t channel = 0; channel < 2; ++channel)
                    wrong += samples[2 * frame + channel] != heard;
            }
            EXPECT_EQ(wrong, 0u);
            if (format != "wav")
                continue;
            Error error;
            const auto imported = KRAudioSegment::segmentWithContentsOfURL(
                out, KRTrackFactory::streamFormatForSampleRate(44100, 32, 2), TestSupport::home(), &error);
            ASSERT_TRUE(imported) << error.description;
            std::vector<float> left;
            for (size_t at = 0; at < samples.size(); at += 2)
                left.push_back(samples[at]);
            EXPECT_EQ(SegmentFixtures::channelSamples<float>(*imported, 0), left);
        }
    }
}

// Asked for its usage, the renderer prints it and succeeds, rendering nothing; an
// argument it does not understand, or a wrong count of paths, fails with status 2 and the
// usage on stderr, never on stdout.
TEST(RenderTool, PrintsItsUsageWhenAskedAndRefusesWhatItDoesNotUnderstand)
{
    const fs::path session = TestSupport::home() / "Loud.vtpr";
    SegmentFixtures::writeFloatSessionFolder(
        session, { { "a.wav", SegmentFixtures::floatSamples(44100, 0, 0, 0, 100) } });
    const fs::path out = TestSupport::home() / "out.wav";
    const struct {
        std::vector<std::string> arguments;
        int status;
        const char* refused; // the argument named as not understood; empty: none
    } cases[] = {
        { { "--help" }, 0, "" },
        { { "-h" }, 0, "" },
        { { session.string(), out.string(), "--help" }, 0, "" },
        { { "--helpme" }, 2, "--helpme" },
        { { "-x", session.string(), out.string() }, 2, "-x" },
        { { session.string(), out.string(), "--rate=fast" }, 2, "--rate=fast" },
        { { session.string(), out.string(), "--channels=3" }, 2, "--channels=3" },
        { { session.string(), out.string(), "--format=ogg" }, 2, "--format=ogg" },
        { { session.string() }, 2, "" },
        { {}, 2, "" },
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const std::string& argument : c.arguments)
            shown += " " + argument;
        SCOPED_TRACE("tessaro2-render" + shown);
        const RenderToolRun ran = runRenderTool(c.arguments, TestSupport::home());
        EXPECT_EQ(ran.status, c.status) << ran.said;
        // The usage where it belongs, after the line naming what was not understood.
        const std::string& usage = c.status == 0 ? ran.printed : ran.said;
        const std::string opening
            = (c.refused[0] ? "tessaro2-render: " + std::string(c.refused) + " is not understood\n" : std::string())
            + "Usage: tessaro2-render SESSION.vtpr OUT";
        EXPECT_EQ(usage.rfind(opening, 0), 0u) << usage;
        EXPECT_NE(usage.find("  -h, --help     this text\n"), std::string::npos) << usage;
        EXPECT_EQ(c.status == 0 ? ran.said : ran.printed, "");
        EXPECT_FALSE(fs::exists(out)) << "nothing is rendered";
    }
}
