#pragma once

// A plain in-process clipboard of segment objects (not copies). Every change posts
// "KRTrackSegmentLocalClipboardContentDidChange" synchronously, object the clipboard.
// Main thread only.

#include "KRTrackSegment.h"

#include <memory>
#include <vector>

inline constexpr const char* kKRTrackSegmentLocalClipboardContentDidChange
    = "KRTrackSegmentLocalClipboardContentDidChange";

class KRTrackSegmentLocalClipboard {
public:
    static KRTrackSegmentLocalClipboard& sharedClipboard();

    std::vector<std::shared_ptr<KRTrackSegment>> segments() const { return m_segments; }
    bool writeSegments(std::vector<std::shared_ptr<KRTrackSegment>> segments);
    void clearContents();

private:
    KRTrackSegmentLocalClipboard() = default;
    std::vector<std::shared_ptr<KRTrackSegment>> m_segments;
};
