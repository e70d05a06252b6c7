/*
 * Keeps one process-wide store of segment copies and the stream description they came with.
 * setSoundSegments rebases the copies so the first given segment sits at 0. soundSegments hands
 * out new copies, so a paste never changes what is stored. formatMatchesTrackFormat compares the
 * stored description with a track's and ignores interleaving.
 */
#include "KRAudioPasteboard.h"

KRAudioPasteboard& KRAudioPasteboard::sharedPasteboard()
{
    static KRAudioPasteboard* pasteboard = new KRAudioPasteboard;
    return *pasteboard;
}

void KRAudioPasteboard::setSoundSegments(
    const std::vector<std::shared_ptr<KRTrackSegment>>& segments, const StreamDescription* format)
{
    if (!format || segments.empty())
        return;
    m_soundSegments.clear();
    // The base is the first element's location, not the smallest: segments at 5 and 3 become 0 and
    // -2.
    const double base = segments.front()->range().location;
    for (const auto& segment : segments) {
        auto copy = segment->copy();
        copy->setRange({ segment->range().location - base, segment->range().duration });
        m_soundSegments.push_back(std::move(copy));
    }
    m_format = *format;
}

std::vector<std::shared_ptr<KRTrackSegment>> KRAudioPasteboard::soundSegments() const
{
    std::vector<std::shared_ptr<KRTrackSegment>> copies;
    copies.reserve(m_soundSegments.size());
    for (const auto& segment : m_soundSegments)
        copies.push_back(segment->copy());
    return copies;
}

bool KRAudioPasteboard::formatMatchesTrackFormat(const StreamDescription& trackFormat) const
{
    constexpr uint32_t kLayoutFlags = kAudioFormatFlagIsNonInterleaved;
    return m_format.sampleRate == trackFormat.sampleRate && m_format.bitsPerChannel == trackFormat.bitsPerChannel
        && m_format.bytesPerFrame == trackFormat.bytesPerFrame
        && (m_format.formatFlags & ~kLayoutFlags) == (trackFormat.formatFlags & ~kLayoutFlags);
}
