#pragma once

#include "KRMusicSegmentDrawer.h"

// The note editor's piano roll: every note in the colour the editor sets for the segment (its
// track's, grey in a muted segment) with a dark outline, the selected note outlined grey and
// half transparent, black keys' rows shaded and the rows named.
class KRNoteMusicSegmentDrawer : public KRMusicSegmentDrawer {
public:
    KRNoteMusicSegmentDrawer(
        std::weak_ptr<KRMusicSegment> segment, double tempo, uint32_t quantization, KRTimeSignature timeSignature);
};
