// A frame of the editors, once warm, allocates nothing on the heap: its vertices, runs, texts
// and gap search reuse what earlier frames grew.

#include "NoteEditorFixture.h"
#include "RealtimeGuard.h"
#include "RecordingGL.h"

#include <gtest/gtest.h>

namespace {

// Draws `frame` a few times to warm it, then once under the guard; the fake GL records nothing.
template <typename Frame> uint64_t allocationsOfAWarmFrame(RecordingGL& gl, Frame frame)
{
    for (int i = 0; i < 3; ++i)
        frame();
    gl.quiet = true;
    gl.quietDraws = 0;
    RealtimeGuard guard;
    frame();
    const uint64_t allocations = guard.allocations();
    gl.quiet = false;
    return allocations;
}

} // namespace

TEST(FrameAllocation, AWarmWaveViewFrameAllocatesNothing)
{
    if (!RealtimeGuard::seesAllocations())
        GTEST_SKIP() << "allocations are seen in the sanitized build only";
    WaveViewFixture f(6);
    KRWaveViewController& c = *f.controller;
    for (int lane = 0; lane < 6; ++lane)
        for (int k = 0; k < 12; ++k)
            f.addSegment(lane, k * 0.8, 0.7);
    c.setSelectedTrack(f.tracks[2]);
    c.setSelectedRange({ 1, 2 });
    f.position = 3;
    c.setCurrentPosition(3);
    RecordingGL gl;
    c.openGLViewRenderContent(c.glView(), QRectF());
    f.loop.drain(); // the waveforms arrive
    const uint64_t allocations = allocationsOfAWarmFrame(gl, [&] { c.openGLViewRenderContent(c.glView(), QRectF()); });
    EXPECT_EQ(allocations, 0u);
    EXPECT_GE(gl.quietDraws, 1);
    f.controller.reset();
}

TEST(FrameAllocation, AWarmNoteEditorFrameAllocatesNothing)
{
    if (!RealtimeGuard::seesAllocations())
        GTEST_SKIP() << "allocations are seen in the sanitized build only";
    std::vector<VNNoteInfo> notes;
    for (int i = 0; i < 200; ++i)
        notes.push_back(note(i / 8, (i % 8) * 480, uint8_t(48 + i % 24), 480));
    NoteEditorFixture f(notes, 16);
    RecordingGL gl;
    KROpenGLView* view = f.editor->waveView();
    const uint64_t allocations
        = allocationsOfAWarmFrame(gl, [&] { f.editor->openGLViewRenderContent(view, QRectF()); });
    EXPECT_EQ(allocations, 0u);
    EXPECT_GE(gl.quietDraws, 1);
}
