#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The base of every unit of the audio engine: a pull model in which a chain of
// units ends at a sink and each unit renders by pulling its provider first.
//
// Contract, binding on every subclass:
// - Ownership: a unit owns its provider (shared) and points to its client (raw,
//   not owned); whoever holds the sink holds the chain. Units live in shared_ptrs.
// - Control thread (main thread for live graphs, the renderer's thread offline):
//   attach/detach, setOutputStreamFormat, initialize, start, stop, uninitialize,
//   and only while nothing renders. `initialize` and `start` reach the provider
//   first; `stop` too; `uninitialize` the unit first, then the provider.
// - Everything a render needs is allocated in `initialize`. `render` is noexcept,
//   never allocates, frees, logs, touches files or waits on a lock, and copes with
//   any frame count from 0 to kVNMaximumFramesPerSlice.
// - Render fills the caller's buffers with exactly `frames` frames, either by
//   writing into them or by pointing their data at memory of its own that stays
//   valid until it renders again; callers read the data pointers back. A unit may
//   set kAudioUnitRenderAction_OutputIsSilence instead of writing anything. The
//   caller clears that bit before every pull (use `pull`), and a unit that pulls
//   with the caller's flags and then returns audio of its own sets or clears the
//   bit to describe its own output.
// - Unit messages travel downstream along client links, synchronously on the
//   sending thread, and reach each unit once per walk. A walk allocates nothing:
//   its visited set comes from a pool sized by `initialize` for every unit alive.

#include "AudioTypes.h"

#include <cstdint>
#include <memory>
#include <string>

// Render and message results: 0 is success.
using VNStatus = int32_t;

inline constexpr VNStatus kVNAudioUnitErr_TooManyFramesToProcess = -10874;
inline constexpr VNStatus kVNAudioUnitErr_FormatNotSupported = -10868;
inline constexpr VNStatus kVNAudioUnitErr_Uninitialized = -10867;
inline constexpr VNStatus kVNAudioUnitErr_CannotDoInCurrentContext = -10863;

// The largest cycle any unit of the engine renders.
inline constexpr uint64_t kVNMaximumFramesPerSlice = 4096;

// The argument of KRAudioUnitMessageMIDI: a note and the frame it belongs to.
struct VNMIDIEvent {
    uint8_t bytes[3] = { 0, 0, 0 }; // {0x90, note, velocity} or {0x80, note, 0}
    // Frames into the cycle the receiver renders next. A sender pulled while the cycle
    // renders (a music track below its instrument) gives its note's own frame; one
    // outside the render thread (a pad) gives 0, the next cycle's first frame.
    uint32_t offset = 0;
};

// The unit messages of the system.
enum : uint32_t {
    // argument: float*, the sending track's linear gain for this cycle
    KRAudioUnitMessageGain = 0x5C14BDA5,
    // argument: const VNMIDIEvent*
    KRAudioUnitMessageMIDI = 0xF9060C4A,
    // argument: none
    KRAudioUnitMessageReinitialize = 0x3A9B7B13,
};

class VNAudioUnit : public std::enable_shared_from_this<VNAudioUnit> {
public:
    VNAudioUnit();
    // Detaches the provider, which releases it.
    virtual ~VNAudioUnit();
    VNAudioUnit(const VNAudioUnit&) = delete;
    VNAudioUnit& operator=(const VNAudioUnit&) = delete;

    // Control thread. Prepares for rendering, the provider first.
    virtual bool initialize();
    // Control thread. The unit first, then the provider.
    virtual void uninitialize();
    // Control thread. Makes `unit` this unit's provider (or what its handleAttach hands out).
    virtual bool attach(const std::shared_ptr<VNAudioUnit>& unit);
    // Control thread. Removes `unit` if it is this unit's provider.
    virtual void detach(VNAudioUnit* unit);
    // Render thread. The base renders silence.
    virtual VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept;
    // Control thread, before initialize. Null clears the description to zeros.
    virtual void setOutputStreamFormat(const StreamDescription* format);
    virtual const StreamDescription* outputStreamFormat() const;
    // Control thread. The provider first.
    virtual bool start();
    virtual void stop();
    virtual const std::shared_ptr<VNAudioUnit>& provider() const;
    virtual VNAudioUnit* client() const;
    virtual void setClient(VNAudioUnit* client);
    virtual bool initialized() const;
    virtual bool running() const;
    // Control thread, once initialised: what the unit was given to play and cannot read
    // (an instrument's sound kit), which it renders as silence; empty when it plays all it
    // was given. A live graph plays on without it; a render must not pass silence for it.
    virtual std::string unplayableContent() const { return {}; }

    // Delivers a message to this unit inside a walk; the base forwards it to the client.
    virtual VNStatus processMessage(uint32_t message, void* argument, VNAudioUnit* sender, VNAudioUnit* lastUnit);
    // Starts a walk from this unit towards its clients, on the calling thread.
    VNStatus messageClients(uint32_t message, void* argument);

    // "<ClassName: 0x...>", what the log lines name a unit by.
    std::string description() const;

    // Pulls `source` for the caller: clears the silence bit first, as every caller must.
    static VNStatus pull(VNAudioUnit& source, AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp,
        uint32_t* flags) noexcept
    {
        *flags &= ~uint32_t(kAudioUnitRenderAction_OutputIsSilence);
        return source.render(ioData, frames, timestamp, flags);
    }

    // Message walks whose visited set overflowed its capacity since start (those
    // deliveries were dropped, never grown into). Any thread.
    static uint64_t droppedMessageDeliveries();

    // One walk in progress on a thread (opaque outside the engine).
    struct MessageWalk;

protected:
    // `attacher` is attaching this unit as its provider: return what it really gets
    // (the base: this unit), or null to refuse.
    virtual std::shared_ptr<VNAudioUnit> handleAttach(VNAudioUnit* attacher);
    // `detacher` is detaching this unit. The base does nothing.
    virtual void handleDetach(VNAudioUnit* detacher);
    // For units that keep their own provider lists (mixers): the hooks of another unit.
    static std::shared_ptr<VNAudioUnit> handleAttachOf(VNAudioUnit& provider, VNAudioUnit* attacher)
    {
        return provider.handleAttach(attacher);
    }
    static void handleDetachOf(VNAudioUnit& provider, VNAudioUnit* detacher) { provider.handleDetach(detacher); }

    // For fan-out units: the walk's visited set of (sender, message) on this thread,
    // null outside a walk (the caller asserts). `markVisited` answers false when the
    // unit was reached already, or when the set is full (the delivery is dropped).
    static MessageWalk* currentWalk(VNAudioUnit* sender, uint32_t message);
    static bool markVisited(MessageWalk* walk, VNAudioUnit* unit);

    StreamDescription m_outputStreamFormat {};
    std::shared_ptr<VNAudioUnit> m_provider;
    VNAudioUnit* m_client = nullptr;
    bool m_initialized = false;
    bool m_started = false;
};

// Stops the process with function, file, line and expression; on in every build.
[[noreturn]] void vnAssertionFailure(const char* function, const char* file, int line, const char* expression);

#define VN_ASSERT(expression) ((expression) ? (void)0 : vnAssertionFailure(__func__, __FILE__, __LINE__, #expression))
