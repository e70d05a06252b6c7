#pragma once

// The timeline's segments as screen readers and AT-SPI tests read them: the wave view's
// drawing surface reports one child per segment of the current session, named
// "<lane title> segment <n>" (n counts from 1 in the track's order) with the rectangle the
// segment is drawn in, so a segment is found and clicked by name, never by a guessed
// pixel; its description gives its times and ", muted" while it or its track is muted. Main
// thread only.

#include <QString>

class QWidget;

class KRWaveViewAccessibility {
public:
    // Installs the factory once; it answers for the editors' drawing surfaces, which must
    // not exist yet (Qt keeps the first interface it made for a widget).
    static void install();
    // Brings the surface's children up to date and announces their changes to screen
    // readers, which keep what they read; the wave view calls it after each frame.
    static void synchronize(QWidget* surface);
    // The name a segment's child reads; `laneTitle` as the lane draws it.
    static QString segmentName(const QString& laneTitle, int number);
};
