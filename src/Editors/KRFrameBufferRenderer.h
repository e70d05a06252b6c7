#pragma once

// A target that can be drawn into: beginDraw binds it and sets up its projection,
// endDraw finishes the frame. Brackets nest; only the outermost pair acts. Main thread only.
class KRFrameBufferRenderer {
public:
    virtual ~KRFrameBufferRenderer() = default;
    virtual void beginDraw() = 0;
    virtual void endDraw() = 0;
};
