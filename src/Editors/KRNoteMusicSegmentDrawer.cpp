#include "KRNoteMusicSegmentDrawer.h"

#include "KRMusicSegment.h"
#include "KRSoundTrack.h"

KRNoteMusicSegmentDrawer::KRNoteMusicSegmentDrawer(std::weak_ptr<KRMusicSegment> segment, double tempo,
    uint32_t quantization, KRTimeSignature timeSignature)
    : KRMusicSegmentDrawer(std::move(segment), tempo, quantization, timeSignature)
{
    setNoteColor(KRGLColor::grey(0.7f));
}

void KRNoteMusicSegmentDrawer::followSession(const KRSoundSession& session)
{
    KRMusicSegmentDrawer::followSession(session);
    const auto s = segment();
    const auto track = session.selectedTrack();
    const KRColor c = track ? track->color().value_or(KRColor { 0.7, 0.7, 0.7, 1 }) : KRColor { 0.7, 0.7, 0.7, 1 };
    setNoteColor(s && s->muted() ? KRGLColor::grey(0.333f) : KRGLColor::rgba(float(c.red), float(c.green), float(c.blue)));
}
