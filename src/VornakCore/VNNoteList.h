#pragma once

#include "VNNoteInfo.h"

// What readers of notes use (the music-segment file writer, the note drawers): a
// count and indexed access, on the thread that owns the notes.
class VNNoteList {
public:
    virtual size_t noteCount() const = 0;
    // index below noteCount().
    virtual const VNNoteInfo* noteAtIndex(size_t index) const = 0;

protected:
    ~VNNoteList() = default;
};
