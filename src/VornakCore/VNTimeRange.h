#pragma once

// A span of time in seconds: where a segment lies on the timeline, or what a render covers.
struct VNTimeRange {
    double location = 0; // start, seconds
    double duration = 0; // length, seconds

    double end() const { return location + duration; }
    bool contains(double time) const { return time >= location && time < location + duration; }
    bool operator==(const VNTimeRange&) const = default;
};

inline VNTimeRange VNMakeTimeRange(double location, double duration) { return { location, duration }; }
