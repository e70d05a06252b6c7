/*
 * Plays an internet radio stream as an input of the audio graph. `initialize` opens an
 * `HTTPStream`, starts one reader thread and waits on `m_stateCond` until enough packets have been
 * decoded, the reader ends, or `startTimeout` passes. The reader runs `SCRadioDecoder::decode`,
 * which probes and decodes the bytes with libavformat and libavcodec through a custom read
 * callback, then pushes planar float frames into `m_ring`, sleeping while the ring is full.
 * `render` runs on the audio thread and only copies from the ring into the output buffers, filling
 * the rest with silence when the ring runs short. `uninitialize` must cancel the stream before it
 * joins the reader. The plug-in class creates units and carries their "URL" and "Title" in a
 * parameter dictionary.
 */
#include "SCRadioInput.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "HTTPStream.h"
#include "Log.h"
#include "ThreadName.h"
#include "VNAudioFileDecoder.h"
#include "VNFrameConverter.h"
#include "VNSampleFormat.h"

#include <algorithm>
#include <cstring>

namespace {

// What the format search may read before it gives up: a body that is not audio
// (an error page) is refused after this much, not read for ever.
constexpr int kProbeLimit = 256 * 1024;
// Decoded audio the reader may hold ahead of the render thread.
constexpr size_t kRingFrames = 1 << 15;

// Stream formats of internet radio; whatever else the probe finds is refused.
bool isRadioFormat(const char* name)
{
    // The last entry is the comma-joined name libavformat reports for its MP4-family demuxer;
    // names are compared whole, so any other demuxer name is refused.
    static const char* const kAllowed[]
        = { "mp3", "aac", "ogg", "flac", "wav", "ac3", "eac3", "mov,mp4,m4a,3gp,3g2,mj2" };
    return std::any_of(
        std::begin(kAllowed), std::end(kAllowed), [&](const char* allowed) { return !std::strcmp(name, allowed); });
}

// The buffer starts zeroed, so the returned text is terminated whatever `av_strerror` writes.
std::string avError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

} // namespace

// ---- unit --------------------------------------------------------------------------------

SCRadioInputAudioUnit::SCRadioInputAudioUnit() = default;

// The reader thread must be joined before members go away, because destroying a joinable
// `std::thread` terminates the program; `uninitialize` does that join.
SCRadioInputAudioUnit::~SCRadioInputAudioUnit()
{
    if (initialized())
        uninitialize();
}

void SCRadioInputAudioUnit::setUrl(const std::string& url)
{
    // An unchanged URL sends no message, so the graph is not rebuilt for nothing.
    if (url == m_url)
        return;
    m_url = url;
    // The new URL is used only when `initialize` runs again, since that is where `m_url` is
    // opened.
    messageClients(KRAudioUnitMessageReinitialize, nullptr);
}

void SCRadioInputAudioUnit::setState(State state)
{
    {
        // `m_state` is written under the same lock that the wait predicate in `initialize` reads
        // it under, so a change made just before the wait starts cannot be missed.
        std::lock_guard lock(m_stateLock);
        m_state = state;
    }
    m_stateCond.notify_all();
}

bool SCRadioInputAudioUnit::initialize()
{
    // The checks below accept mono in either layout, and stereo only non-interleaved. For example,
    // stereo interleaved float is refused, 48000 Hz passes, and 500 Hz is refused.
    if (!VNAudioUnit::initialize())
        return false;
    const StreamDescription& format = m_outputStreamFormat;
    // One channel lies the same in memory whether or not its format says non-interleaved
    // (a mono track's does not); two must come as one buffer each.
    if (format.formatID != kAudioFormatLinearPCM || (format.channelsPerFrame > 1 && !format.isNonInterleaved())
        || format.channelsPerFrame < 1 || format.channelsPerFrame > 2
        || VNSampleFormat::kindOf(format) == VNSampleKind::Unsupported
        || !(format.sampleRate >= 1000 && format.sampleRate <= 384000)) {
        logLine("Can't create format converter for radio stream");
        // Only the base class holds anything yet, so only the base is undone.
        VNAudioUnit::uninitialize();
        return false;
    }
    // The ring always has two channels, even for a mono output; `render` averages them.
    m_ring.allocate(2, kRingFrames);
    // Left takes the first `kVNMaximumFramesPerSlice` floats and right the next, which is why
    // `render` refuses larger requests.
    m_scratch.assign(2 * kVNMaximumFramesPerSlice, 0.0f);
    // No station chosen yet: nothing to read, and nothing wrong. The input plays silence
    // and the graph runs; choosing a station makes a graph of its own.
    if (m_url.empty())
        return true;
    m_audioStream = std::make_unique<HTTPStream>(m_url);
    // The timeout must be copied before `open`, so that the stream uses it from its first read.
    m_audioStream->noDataTimeout = noDataTimeout;
    std::string error;
    if (!m_audioStream->open(&error)) {
        logLine("Error while reading packet from %s. %s", m_url.c_str(), error.c_str());
        // No thread exists yet, so `uninitialize` only drops the stream and the ring.
        uninitialize();
        return false;
    }
    // No lock is needed yet: the reader thread has not started, and starting it orders this write
    // before anything the thread does.
    m_state = Starting;
    m_reading.store(true);
    m_readThread = std::thread([this] { readThread(); });
    bool ready;
    {
        std::unique_lock lock(m_stateLock);
        // The wait returns false only when `startTimeout` passes while the state is still
        // `Starting`. If the stream ends after four packets, the reader sets `Idle`, the wait
        // settles, `ready` is false, and only the reader logs why.
        const bool settled = m_stateCond.wait_for(lock, startTimeout, [this] { return m_state != Starting; });
        ready = m_state == Ready;
        if (!settled)
            logLine("Error while reading packet from %s. Too little audio arrived in time", m_url.c_str());
    }
    if (!ready) {
        // On a timeout the reader may still be decoding; `uninitialize` cancels it and joins it.
        uninitialize();
        return false;
    }
    return true;
}

void SCRadioInputAudioUnit::uninitialize()
{
    // Cancelling first makes blocked reads, interrupt checks and ring waits return, so the join
    // below can finish.
    if (m_audioStream)
        m_audioStream->cancel();
    if (m_readThread.joinable())
        m_readThread.join();
    // The stream is destroyed only after the join, because the reader holds a reference to it.
    m_audioStream.reset();
    m_state = Idle;
    m_ring.reset();
    // The failure paths in `initialize` also come here, sometimes after the base class has already
    // been undone.
    if (initialized())
        VNAudioUnit::uninitialize();
}

std::string SCRadioDecoder::decode(const std::string& url, double rate, const Read& read, const Cancelled& cancelled,
    const Deliver& deliver, const std::function<void(int)>& packetDecoded)
{
    // One `Source` is passed as the opaque pointer to both the AVIO read callback and the
    // interrupt callback.
    struct Source {
        const Read& read;
        const Cancelled& cancelled;
    } source { read, cancelled };
    AVFormatContext* input = nullptr;
    AVCodecContext* decoder = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::string failure;
    uint8_t* ioBuffer = static_cast<uint8_t*>(av_malloc(4096));
    AVIOContext* io = ioBuffer ? avio_alloc_context(
                          ioBuffer, 4096, 0, &source,
                          [](void* opaque, uint8_t* buffer, int size) -> int {
                              const long n = static_cast<Source*>(opaque)->read(buffer, size_t(size));
                              // A positive count passes through, zero becomes end of file and a
                              // negative answer becomes an I/O error. For example, a read
                              // answering -1 gives `AVERROR(EIO)`.
                              return n > 0 ? int(n) : n == 0 ? AVERROR_EOF : AVERROR(EIO);
                          },
                          nullptr, nullptr)
                               : nullptr;
    // Only the first reason is kept, so errors that follow from an earlier one do not hide it.
    auto fail = [&](std::string text) {
        if (failure.empty())
            failure = std::move(text);
    };
    // A station may switch between stereo and mono (or change its rate) between two
    // frames: the converter follows. A mono stream plays on both channels.
    VNFrameConverter converter({ AV_SAMPLE_FMT_FLTP, int(rate), VNFrameConverter::Channels::AtMost, 2,
        VNFrameConverter::OnChange::Follow, false });
    // A mono frame hands its single plane as both left and right. `deliver` answering false makes
    // the conversion stop.
    const VNFrameConverter::Sink sink = [&](uint8_t* const* planes, int channels, int frames) {
        const float* left = reinterpret_cast<const float*>(planes[0]);
        return deliver(left, channels == 1 ? left : reinterpret_cast<const float*>(planes[1]), size_t(frames));
    };
    auto convert = [&](const AVFrame* decoded) -> bool {
        if (converter.convert(*decoded, decoded->nb_samples, sink))
            return true;
        // A refusal by the sink (the ring write was cancelled) records no message here; the decode
        // loop records why it stopped.
        if (converter.failure() == VNFrameConverter::Failure::Convert)
            fail(avError(converter.status()));
        else if (converter.failure() != VNFrameConverter::Failure::Sink)
            fail("Can't create format converter for radio stream");
        return false;
    };

    if (!packet || !frame || !io || !(input = avformat_alloc_context())) {
        fail("Out of memory");
    } else {
        input->pb = io;
        // This flag marks `pb` as the caller's, so closing the input leaves `io` to the cleanup
        // below.
        input->flags |= AVFMT_FLAG_CUSTOM_IO;
        // Blocking libav calls poll this callback and give up once `cancelled` answers true.
        input->interrupt_callback
            = { [](void* opaque) { return int(static_cast<Source*>(opaque)->cancelled()); }, &source };
        const AVInputFormat* format = nullptr;
        // At most `kProbeLimit` bytes are read to pick a format, and the URL serves only as a name
        // hint. A 300 KiB HTML error page therefore fails here.
        const int probed = av_probe_input_buffer2(io, &format, url.c_str(), nullptr, 0, kProbeLimit);
        if (probed < 0 || !format || !isRadioFormat(format->name)) {
            fail("No audio stream format recognised in the first " + std::to_string(kProbeLimit / 1024) + " KiB");
        } else {
            logLine("File format '%s' recognized for radio %s", format->name, url.c_str());
            AVDictionary* options = nullptr;
            // The same bound is applied when libavformat reads stream information.
            av_dict_set_int(&options, "probesize", kProbeLimit, 0);
            const int opened = avformat_open_input(&input, nullptr, format, &options);
            av_dict_free(&options);
            const AVCodec* codec = nullptr;
            if (opened < 0)
                input = nullptr; // freed by a failed open
            // Each step runs only if the one before it succeeded, so a negative code flows through
            // to `index`. For example, a failing `avformat_find_stream_info` leaves its code in
            // `index`, and that code becomes the message.
            const int found = opened < 0 ? opened : avformat_find_stream_info(input, nullptr);
            const int index = found < 0 ? found : av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
            if (index < 0 || !codec || !(decoder = avcodec_alloc_context3(codec))
                || avcodec_parameters_to_context(decoder, input->streams[index]->codecpar) < 0
                || avcodec_open2(decoder, codec, nullptr) < 0) {
                fail(index < 0 ? avError(index) : "Can't create format converter for radio stream");
            } else {
                // A damaged packet of a live stream is passed over: the station plays on.
                VNPacketDecoder packets(*input, *input->streams[index], *decoder, *packet, *frame, nullptr,
                    VNPacketDecoder::Undecodable::Skip);
                // `counted` holds the last count reported, so `packetDecoded` is called only when
                // the packet count grows.
                for (int64_t counted = 0;;) {
                    const std::optional<VNDecodeStop> stop
                        = packets.step([&](const AVFrame& decoded, int) { return convert(&decoded); });
                    if (stop) {
                        // A read error carries its libav code; any stop that is neither the end
                        // nor a read error is reported as cancelled.
                        fail(stop->where == VNDecodeStop::End       ? "End of stream"
                                : stop->where == VNDecodeStop::Read ? avError(stop->status)
                                                                    : "Cancelled");
                        break;
                    }
                    if (packets.packets() > counted && packetDecoded)
                        packetDecoded(int(counted = packets.packets()));
                }
            }
        }
    }
    avcodec_free_context(&decoder);
    if (input)
        avformat_close_input(&input);
    // The AVIO buffer is freed through `io->buffer` because libavformat may have replaced the
    // original allocation. Without a context, the raw buffer is still ours to free.
    if (io) {
        av_freep(&io->buffer);
        avio_context_free(&io);
    } else {
        av_free(ioBuffer);
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    return failure;
}

void SCRadioInputAudioUnit::readThread()
{
    // The reference stays valid because `uninitialize` joins this thread before it resets
    // `m_audioStream`.
    HTTPStream& stream = *m_audioStream;
    nameCurrentThread("SCRadioInput");

    // Decoded audio waits here for room in the ring, never on the render thread.
    const auto deliver = [&](const float* left, const float* right, size_t frames) {
        size_t written = 0;
        // Writes continue in partial chunks until the whole block is in. For example, with 1152
        // frames and room for 700, the first pass writes 700, then the loop sleeps 5 ms and
        // retries the remaining 452. Each pass first checks for cancellation.
        while (written < frames) {
            if (stream.cancelled())
                return false;
            // Both channels advance by the same number of frames, keeping them aligned in the
            // ring.
            const float* at[2] = { left + written, right + written };
            const size_t count = m_ring.write(at, frames - written);
            written += count;
            if (count == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    };
    std::string failure = SCRadioDecoder::decode(
        m_url, m_outputStreamFormat.sampleRate, [&](uint8_t* buffer, size_t size) { return stream.read(buffer, size); },
        [&] { return stream.cancelled(); }, deliver,
        [&](int packets) {
            // `Ready` is set when the reported count equals `kPacketsBeforeReady`, which releases
            // the wait in `initialize`.
            if (packets == kPacketsBeforeReady)
                setState(Ready);
        });
    // The stream's own error text takes precedence over the decoder's reason.
    if (!stream.error().empty())
        failure = stream.error();
    // A stop caused by `uninitialize` cancelling the stream is not logged.
    if (!stream.cancelled())
        logLine("Error while reading packet from %s. %s", m_url.c_str(), failure.c_str());
    // `reading()` turns false before the state change, which also wakes `initialize` if it is
    // still waiting.
    m_reading.store(false);
    setState(Idle);
}

VNStatus SCRadioInputAudioUnit::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp*, uint32_t* flags) noexcept
{
    // The scratch halves hold exactly `kVNMaximumFramesPerSlice` frames each.
    if (frames > kVNMaximumFramesPerSlice)
        return kVNAudioUnitErr_TooManyFramesToProcess;
    // Before the first `initialize` the scratch is empty, so the output is silence.
    if (!initialized() || m_scratch.empty()) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    float* left = m_scratch.data();
    float* right = m_scratch.data() + kVNMaximumFramesPerSlice;
    float* channels[2] = { left, right };
    // `delivered` can be less than `frames` when the reader has fallen behind.
    const size_t delivered = m_ring.read(channels, frames);
    if (delivered == 0) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    const StreamDescription& format = m_outputStreamFormat;
    const VNSampleKind kind = VNSampleFormat::kindOf(format);
    // At most as many buffers are written as both the caller's list and the output format have.
    const uint32_t outputs = std::min(ioData->numberBuffers, format.channelsPerFrame);
    // A mono output gets the average of the two ring channels: 0.4 and 0.2 become 0.3.
    if (format.channelsPerFrame == 1)
        for (size_t i = 0; i < delivered; ++i)
            left[i] = 0.5f * (left[i] + right[i]);
    for (uint32_t c = 0; c < outputs; ++c) {
        auto* out = static_cast<uint8_t*>(ioData->buffers[c].data);
        VNSampleFormat::fromFloat(kind, channels[c], out, 1, delivered);
        // An underrun inside the cycle: the rest is silence.
        std::memset(out + delivered * format.bytesPerFrame, 0, size_t(frames - delivered) * format.bytesPerFrame);
    }
    return 0;
}

// ---- plug-in -----------------------------------------------------------------------------

std::shared_ptr<KRPlugin> SCRadioInputPlugin::plugin() { return std::make_shared<SCRadioInputPlugin>(); }

// A unit made here has no URL; it initialises and plays silence.
std::shared_ptr<VNAudioUnit> SCRadioInputPlugin::newInstance() { return std::make_shared<SCRadioInputAudioUnit>(); }

std::shared_ptr<VNAudioUnit> SCRadioInputPlugin::newInstanceWithParameters(const Value::Dictionary& parameters)
{
    auto unit = std::make_shared<SCRadioInputAudioUnit>();
    // A value that is not a string is ignored, and the setting stays empty.
    if (const auto url = parameters.find("URL"); url != parameters.end() && url->second.isString())
        unit->setUrl(url->second.stringValue());
    if (const auto title = parameters.find("Title"); title != parameters.end() && title->second.isString())
        unit->setTitle(title->second.stringValue());
    return unit;
}

Value::Dictionary SCRadioInputPlugin::parametersOfInstance(VNAudioUnit* instance)
{
    Value::Dictionary parameters;
    // A unit of another type gives an empty dictionary. Empty fields are left out, so reading them
    // back with `newInstanceWithParameters` restores the same state.
    if (auto* radio = dynamic_cast<SCRadioInputAudioUnit*>(instance)) {
        if (!radio->url().empty())
            parameters["URL"] = radio->url();
        if (!radio->title().empty())
            parameters["Title"] = radio->title();
    }
    return parameters;
}
