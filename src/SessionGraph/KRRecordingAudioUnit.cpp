/*
 * Routes control-thread changes to a recorder's switch and position. submit first lets the
 * subclass prepare. While the unit is stopped it applies the command at once; otherwise it pushes
 * it onto a queue that the render thread drains with applyPendingCommands. Two counters, queued
 * and applied, let pendingCommands report what is still waiting. start and stop also drain the
 * queue, so no command carries over from one run to the next.
 */
#include "KRRecordingAudioUnit.h"

#include "KRSoundTrack.h"
#include "Log.h"

KRRecordingAudioUnit::KRRecordingAudioUnit(std::shared_ptr<KRSoundTrack> track)
    : m_track(std::move(track))
{
    if (m_track)
        setOutputStreamFormat(m_track->format());
}

KRRecordingAudioUnit::~KRRecordingAudioUnit() = default;

void KRRecordingAudioUnit::setRecordEnabled(bool enabled)
{
    m_recordEnabled = enabled;
    submit({ enabled ? CommandKind::Enable : CommandKind::Disable, 0 });
}

void KRRecordingAudioUnit::setCurrentPosition(double seconds) { submit({ CommandKind::Seek, seconds }); }

void KRRecordingAudioUnit::applySeekOnRenderThread(double seconds) noexcept { applySeek(seconds); }

bool KRRecordingAudioUnit::start()
{
    // Whatever was queued against the previous run is applied before this one.
    applyPendingCommands();
    return VNAudioUnit::start();
}

void KRRecordingAudioUnit::stop()
{
    // The device stops before the graph: what the render thread did not take, we apply.
    applyPendingCommands();
    VNAudioUnit::stop();
}

void KRRecordingAudioUnit::submit(const Command& command)
{
    prepareForCommand(command);
    if (!running()) {
        apply(command);
        return;
    }
    // The queued count rises before the push so the applied count can never pass it. A push that
    // fails takes the count back down.
    m_commandsQueued.fetch_add(1, std::memory_order_release);
    if (!m_commands.push(command)) {
        m_commandsQueued.fetch_sub(1, std::memory_order_release);
        logLine("%s: the render thread takes no commands; %s dropped", description().c_str(),
            command.kind == CommandKind::Seek ? "a seek" : "a record switch");
    }
}

void KRRecordingAudioUnit::apply(const Command& command) noexcept
{
    switch (command.kind) {
    case CommandKind::Enable:
        applyEnable(true);
        break;
    case CommandKind::Disable:
        applyEnable(false);
        break;
    case CommandKind::Seek:
        applySeek(command.position);
        break;
    }
}

void KRRecordingAudioUnit::applyPendingCommands() noexcept
{
    Command command;
    while (m_commands.pop(command)) {
        apply(command);
        m_commandsApplied.fetch_add(1, std::memory_order_release);
    }
}

void KRRecordingAudioUnit::advancePosition(uint64_t frames, double rate) noexcept
{
    // A zero or negative rate leaves the position unchanged. For example, 512 frames at 48000 move
    // it by about 0.0107 seconds.
    if (rate > 0)
        storePosition(m_position.load(std::memory_order_relaxed) + double(frames) / rate);
}
