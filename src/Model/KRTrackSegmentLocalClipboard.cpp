/*
 * Holds the shared list of segments and posts the change notification after every write or clear,
 * each time with the clipboard as the object.
 */
#include "KRTrackSegmentLocalClipboard.h"

#include "NotificationCenter.h"

KRTrackSegmentLocalClipboard& KRTrackSegmentLocalClipboard::sharedClipboard()
{
    // Created once and never deleted, so the reference stays valid even during static teardown.
    static KRTrackSegmentLocalClipboard* clipboard = new KRTrackSegmentLocalClipboard;
    return *clipboard;
}

bool KRTrackSegmentLocalClipboard::writeSegments(std::vector<std::shared_ptr<KRTrackSegment>> segments)
{
    m_segments = std::move(segments);
    NotificationCenter::defaultCenter().post(kKRTrackSegmentLocalClipboardContentDidChange, this);
    // Writing cannot fail here; the result is always true.
    return true;
}

void KRTrackSegmentLocalClipboard::clearContents()
{
    m_segments.clear();
    NotificationCenter::defaultCenter().post(kKRTrackSegmentLocalClipboardContentDidChange, this);
}
