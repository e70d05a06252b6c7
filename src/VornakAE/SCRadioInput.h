#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The internet-radio input: a track takes its input from a stream over http or https.
//
// The platform's `HTTPStream` reads the stream's bytes (http and https only,
// certificates checked, redirects followed within those schemes, connect and
// no-data timeouts) as a pull source that can be cancelled from another thread at
// any point. `SCRadioInputAudioUnit` runs one reader thread per initialisation: it
// finds the stream's format with libavformat (the probe is bounded and only audio
// stream formats are accepted), decodes, converts to the unit's rate and pushes
// float PCM into a ring. The render thread only copies out of the ring and plays
// silence when it runs dry. `initialize` returns once nine packets have been
// decoded, or fails when the stream fails or ends before, or after an overall limit.
// `uninitialize` cancels the reader and joins it: every wait of the reader checks
// the cancel flag within a few milliseconds, so it never hangs on a full ring or
// a silent server.

#include "AudioRing.h"
#include "KRPlugin.h"
#include "VNAudioUnit.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class HTTPStream;

// The radio's decoding, apart from the network: finds the format of the bytes `read`
// hands out (as HTTPStream::read answers), decodes them and hands float PCM at
// `rate` to `deliver` (left and right; a mono stream twice), calling `packetDecoded`
// with the count after each packet. Ends at the end of the bytes, an error, a
// `deliver` answering false or `cancelled`; answers why it ended.
struct SCRadioDecoder {
    using Read = std::function<long(uint8_t* buffer, size_t size)>;
    using Cancelled = std::function<bool()>;
    using Deliver = std::function<bool(const float* left, const float* right, size_t frames)>;
    static std::string decode(const std::string& url, double rate, const Read& read, const Cancelled& cancelled,
        const Deliver& deliver, const std::function<void(int)>& packetDecoded);
};

class SCRadioInputAudioUnit : public VNAudioUnit {
public:
    enum State { Idle = 0, Starting = 1, Ready = 2 };
    // Packets decoded before `initialize` answers YES.
    static constexpr int kPacketsBeforeReady = 9;

    SCRadioInputAudioUnit();
    ~SCRadioInputAudioUnit() override;

    // Control thread. A different URL asks the graph to initialise again (the
    // re-initialisation message); the same one does nothing.
    void setUrl(const std::string& url);
    const std::string& url() const { return m_url; }
    const std::string& title() const { return m_title; }
    void setTitle(const std::string& title) { m_title = title; }

    bool initialize() override;
    void uninitialize() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

    // Whether the reader thread is still reading. Any thread.
    bool reading() const { return m_reading.load(); }
    // Frames decoded and waiting for the render thread. Any thread.
    size_t bufferedFrames() const { return m_ring.readable(); }
    // The longest `initialize` waits for the first packets.
    std::chrono::milliseconds startTimeout { 10000 };
    std::chrono::milliseconds noDataTimeout { 2000 };

private:
    void readThread();
    void setState(State state);

    std::string m_url;
    std::string m_title;
    std::thread m_readThread;
    State m_state = Idle;
    std::mutex m_stateLock;
    std::condition_variable m_stateCond;
    std::unique_ptr<HTTPStream> m_audioStream;
    AudioRing m_ring;
    std::vector<float> m_scratch; // the render thread's, sized in initialize
    std::atomic<bool> m_reading { false };
};

class SCRadioInputPlugin : public KRPlugin {
public:
    static std::shared_ptr<KRPlugin> plugin();

    std::shared_ptr<VNAudioUnit> newInstance() override;
    // "URL" and "Title".
    std::shared_ptr<VNAudioUnit> newInstanceWithParameters(const Value::Dictionary& parameters) override;
    Value::Dictionary parametersOfInstance(VNAudioUnit* instance) override;
    std::string name() const override { return "org.tessaro2.radio-input"; }
    std::string titleKey() const override { return "Online Radio"; }
    KRPluginType type() const override { return KRPluginTypeInput; }
};
