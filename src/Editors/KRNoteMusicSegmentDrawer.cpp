/*
 * Sets up the shared segment drawer for the note editor, with the selected-note outline and key
 * rows turned on.
 */
#include "KRNoteMusicSegmentDrawer.h"

KRNoteMusicSegmentDrawer::KRNoteMusicSegmentDrawer(
    std::weak_ptr<KRMusicSegment> segment, double tempo, uint32_t quantization, KRTimeSignature timeSignature)
    : KRMusicSegmentDrawer(std::move(segment), tempo, quantization, timeSignature)
{
    setShowsSelectedNote(true);
    setDrawsKeys(true);
}
