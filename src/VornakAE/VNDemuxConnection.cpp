/*
 * Routes a connection's render and format to its demux, passing itself so the demux serves this
 * bus's position. Detaching from the client also detaches this connection from the demux, after
 * which it renders silence.
 */
#include "VNDemuxConnection.h"

#include "VNDemuxAudioUnit.h"

VNStatus VNDemuxConnection::render(
    AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept
{
    if (!m_demux) {
        *flags |= kAudioUnitRenderAction_OutputIsSilence;
        return 0;
    }
    return m_demux->render(ioData, frames, timestamp, flags, this);
}

const StreamDescription* VNDemuxConnection::outputStreamFormat() const
{
    return m_demux ? m_demux->outputStreamFormat() : VNAudioUnit::outputStreamFormat();
}

std::shared_ptr<VNAudioUnit> VNDemuxConnection::handleAttach(VNAudioUnit* attacher)
{
    return VNAudioUnit::handleAttach(attacher);
}

void VNDemuxConnection::handleDetach(VNAudioUnit* detacher)
{
    // The provider is the demux; detaching from it removes this connection from the demux's list.
    if (m_provider)
        detach(m_provider.get());
    m_demux = nullptr;
    VNAudioUnit::handleDetach(detacher);
}
