/*
 * Runs VNGenericOutputAudioUnit on the null back end, free-running, with a hook that checks every
 * cycle the device plays, once with a staircase provider and once with a silent one. The hook runs
 * on the device's thread and reports through the atomics of a Heard that the test thread reads, in
 * order: attach, initialize, start, wait, stop, uninitialize. A unit with no provider or device
 * must refuse to be pulled.
 */
#include "EngineTestSupport.h"
#include "VNGenericOutputAudioUnit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace EngineTest;

namespace {

// The hook on the device thread writes these and the test thread reads them, hence the atomics;
// each check starts true and is cleared at its first mismatch.
struct Heard {
    std::atomic<uint64_t> cycles { 0 };
    std::atomic<bool> staircase { true };
    std::atomic<bool> silentWhenSilent { true };
    std::atomic<bool> expectSilence { false };
};

AudioDeviceOptions nullDevice(Heard* heard)
{
    AudioDeviceOptions options;
    options.backend = AudioBackend::Null;
    options.nullPacing = NullDevicePacing::FreeRunning;
    options.testHooks.context = heard;
    options.testHooks.afterCycle
        = [](void* context, const float* const* output, uint32_t channels, uint32_t frames, uint64_t cycle) {
              auto& self = *static_cast<Heard*>(context);
              for (uint32_t c = 0; c < channels; ++c)
                  for (uint32_t i = 0; i < frames; ++i) {
                      if (self.expectSilence) {
                          if (output[c][i] != 0.0f)
                              self.silentWhenSilent = false;
                      } else if (output[c][i]
                          != float((cycle * frames + i) % SignalSource::kStaircaseSpan)
                              + float(SignalSource::kStaircaseSpan) * float(c)) {
                          self.staircase = false;
                      }
                  }
              ++self.cycles;
          };
    return options;
}

void waitFor(const Heard& heard, uint64_t cycles)
{
    // Polls every millisecond for up to 20 s without failing by itself; the EXPECT_GE on the cycle
    // count after it catches a timeout.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (heard.cycles < cycles && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST(VNGenericOutputAudioUnit, DrivesTheDeviceFromItsProviderAndCannotBePulled)
{
    for (bool silent : { false, true }) {
        Heard heard;
        heard.expectSilence = silent;
        auto source = std::make_shared<SignalSource>(2, 48000);
        source->silent = silent;
        auto output = std::make_shared<VNGenericOutputAudioUnit>();
        output->setDeviceOptions(nullDevice(&heard));
        output->setBufferFrames(256);
        ASSERT_TRUE(output->attach(source));
        ASSERT_TRUE(output->initialize());
        ASSERT_TRUE(output->start());
        waitFor(heard, 50);
        output->stop();
        output->uninitialize();
        EXPECT_GE(heard.cycles, 50u);
        EXPECT_TRUE(heard.staircase);
        EXPECT_TRUE(heard.silentWhenSilent); // the device's stale memory never reaches the speakers
    }

    VNGenericOutputAudioUnit sink;
    Buffers out(2, 64);
    uint32_t flags = 0;
    // Pulled like a provider, an output unit answers -1.
    EXPECT_EQ(sink.render(&out.list, 64, nullptr, &flags), -1);
}

} // namespace
