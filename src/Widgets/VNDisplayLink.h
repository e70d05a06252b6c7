#pragma once

#include <QObject>

#include <functional>
#include <memory>

class DisplayLink;

// A display link for a widget: calls back once per 60 Hz frame of the main run loop
// (which Qt's event loop drives in the application, VNMainRunLoopDriver) until it is
// invalidated or destroyed. Main thread only.
class VNDisplayLink : public QObject {
    Q_OBJECT
public:
    explicit VNDisplayLink(std::function<void()> callback, QObject* parent = nullptr);
    ~VNDisplayLink() override;

    void invalidate();
    bool isValid() const { return m_link != nullptr; }

    // How many widget links are live.
    static int liveLinks();

private:
    std::shared_ptr<DisplayLink> m_link;
};
