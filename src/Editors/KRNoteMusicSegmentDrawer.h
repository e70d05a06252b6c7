#pragma once

#include "KRMusicSegmentDrawer.h"

// The note editor's piano roll: every note in the colour of the session's selected track
// (grey in a muted segment), the selected note outlined and half transparent.
class KRNoteMusicSegmentDrawer : public KRMusicSegmentDrawer {
public:
    KRNoteMusicSegmentDrawer(std::weak_ptr<KRMusicSegment> segment, double tempo, uint32_t quantization,
        KRTimeSignature timeSignature);
    void followSession(const KRSoundSession& session) override;
};
