#pragma once

class VNVolumeLevelIndicator;

// Where a level meter's levels come from. Called on the main thread once per display
// frame while the model plays; answers 0..1 (0 when the running graph has no such
// meter). Sources tell their meters apart by the indicator or its tag.
class VNVolumeLevelIndicatorDataSource {
public:
    virtual ~VNVolumeLevelIndicatorDataSource() = default;
    virtual float currentValueForVolumeLevelIndicator(VNVolumeLevelIndicator* indicator) = 0;
};
