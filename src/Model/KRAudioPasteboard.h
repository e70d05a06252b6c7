#pragma once

// The in-process pasteboard of the timeline editors: copies of audio or music segments
// with the stream description of the track they came from, placed relative to the first
// stored segment so a paste can put the group anywhere. Main thread only.

#include "AudioTypes.h"
#include "KRTrackSegment.h"

#include <memory>
#include <vector>

class KRAudioPasteboard {
public:
    // Created on first use, never released.
    static KRAudioPasteboard& sharedPasteboard();

    bool empty() const { return m_soundSegments.empty(); }
    // Drops the segments; the format stays.
    void reset() { m_soundSegments.clear(); }
    // Stores copies, the first array element at 0 and the others at their distance to it
    // (possibly negative). An empty array or no format keeps what was stored.
    void setSoundSegments(
        const std::vector<std::shared_ptr<KRTrackSegment>>& segments, const StreamDescription* format);
    // Fresh copies each call, in stored order.
    std::vector<std::shared_ptr<KRTrackSegment>> soundSegments() const;
    // All zero until the first store; valid as long as the pasteboard.
    const StreamDescription* format() const { return &m_format; }

    // Whether stored audio can be pasted raw onto a track of trackFormat: same sample
    // rate, bits and sample kind. Channel layout does not count (segment files are mono;
    // the paste picks or repeats channels). A mismatch is refused with an alert.
    bool formatMatchesTrackFormat(const StreamDescription& trackFormat) const;

private:
    KRAudioPasteboard() = default;
    std::vector<std::shared_ptr<KRTrackSegment>> m_soundSegments;
    StreamDescription m_format;
};
