// The command-line renderer run as a user runs it, on float session folders written by
// hand (a package or a copied folder brings such files past the import's check): every
// export format it writes holds numbers only, read back by ffmpeg, and what the
// application tells the user on opening such a folder it says once. Its command line:
// the usage when asked for, a refusal of what it does not understand.

#include "../Model/SegmentFixtures.h"
#include "ExportTestSupport.h"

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

// A float session whose file holds NaNs and infinities (which play as silence) and 1e30
// (a number, played as it is), and one of numbers only, 1e30 among them: each renders in
// every export format, holding numbers only. Float PCM keeps 1e30 (times the centre pan's
// -3 dB); the other formats hold what lies within full scale, and a lossy one a little
// beyond. The file that holds samples that are not numbers is named once, with their
// count; the other folder is told nothing.
TEST(RenderTool, EveryFormatOfAFloatSessionHoldsNumbersOnly)
{
    struct Folder {
        const char* name;
        std::vector<float> samples;
        const char* told; // empty: nothing
    };
    const Folder folders[] = {
        // Well into the segment, where a player hands over its samples as they lie.
        { "Damaged.vtpr", SegmentFixtures::floatSamples(44100, 1000, 1000, 1000, 20000), "a.wav (2000 samples)" },
        { "Loud.vtpr", SegmentFixtures::floatSamples(44100, 0, 0, 1000, 20000), "" },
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
            if (format == "wav" || format == "aiff") {
                EXPECT_FLOAT_EQ(found.peak, 1e30f * float(M_SQRT1_2));
            } else {
                EXPECT_LT(found.peak, 1.5f);
            }
            if (format != "wav")
                continue;
            // Sample for sample: silence where the file says nothing a number holds.
            size_t wrong = 0;
            for (size_t frame = 0; frame < folder.samples.size(); ++frame) {
                const float source = folder.samples[frame];
                const float heard = std::isfinite(source) ? source * float(M_SQRT1_2) : 0.0f;
                for (size_t channel = 0; channel < 2; ++channel)
                    wrong += std::fabs(samples[2 * frame + channel] - heard) > std::fabs(heard) * 1e-6f;
            }
            EXPECT_EQ(wrong, 0u);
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
