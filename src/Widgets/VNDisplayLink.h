#pragma once

#include <QObject>

#include <functional>
#include <map>

class QTimer;

// The per-frame clock: one shared 60 Hz timer on the main loop that calls every live
// link. A link fires until it is invalidated or destroyed; the timer runs only while
// some link exists. Main thread only.
class VNDisplayLink : public QObject {
    Q_OBJECT
public:
    explicit VNDisplayLink(std::function<void()> callback, QObject* parent = nullptr);
    ~VNDisplayLink() override;

    void invalidate();
    bool isValid() const { return m_id != 0; }

    // How many links are live; the frames they have been given.
    static int liveLinks();
    static unsigned long long framesFired();
    // Fires every live link once, as a frame would (tests drive meters with it).
    static void fireAll();

    static constexpr int kFramesPerSecond = 60;

private:
    unsigned m_id = 0;
};
