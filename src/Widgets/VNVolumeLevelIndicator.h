#pragma once

#include "VNImageView.h"

#include <functional>
#include <memory>

class VNDisplayLink;
class VNVolumeLevelIndicatorDataSource;

// The level meter: a bar rising from the bottom edge shows a level 0..1. While
// updating, it asks its data source once per display frame, but only while the model
// plays and the meter can be seen. Its image is the background; a main-volume meter's
// bar is its highlighted image, any other meter's a translucent green.
class VNVolumeLevelIndicator : public VNImageView {
    Q_OBJECT
public:
    // What the meter needs of the model, read on every frame in this order.
    struct ModelState {
        bool hasCurrentSession = false;
        bool isSavingSession = false;
        bool playing = false;
    };
    // The interface installs the model's state at start; without it no meter polls.
    static void setModelStateProvider(std::function<ModelState()> provider);

    // Stops every meter from polling, and lets them again.
    static void disableUpdating();
    static void enableUpdating();

    explicit VNVolumeLevelIndicator(QWidget* parent = nullptr);
    ~VNVolumeLevelIndicator() override;

    // Makes the display link and the background and bar views; nothing when updating.
    void startUpdating();
    // Drops the link and both views; value keeps the last level shown.
    void stopUpdating();
    bool isUpdating() const { return m_displayLink != nullptr; }

    double value() const { return m_value; }
    // Plain storage, no redraw.
    void setValue(double value) { m_value = value; }
    // Stores and, when visible, redraws; the flag changes nothing.
    void setValue(double value, bool animated);

    // The look is chosen at startUpdating, so set it before.
    bool isMainVolume() const { return m_isMainVolume; }
    void setIsMainVolume(bool isMainVolume) { m_isMainVolume = isMainVolume; }

    // Not owned; cleared when the meter goes.
    VNVolumeLevelIndicatorDataSource* dataSource() const { return m_dataSource; }
    void setDataSource(VNVolumeLevelIndicatorDataSource* dataSource) { m_dataSource = dataSource; }

    // Shown, in a parent, and some of it inside its window.
    bool isVisibleInWindow() const;

    // One frame: polls the data source when everything allows it.
    void displayLinkDidFire();

    QWidget* barView() const { return m_barView; }
    QWidget* backgroundView() const { return m_backgroundView; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void redraw();

    double m_value = 0;
    bool m_isMainVolume = false;
    VNVolumeLevelIndicatorDataSource* m_dataSource = nullptr;
    VNImageView* m_backgroundView = nullptr;
    VNImageView* m_barView = nullptr;
    std::unique_ptr<VNDisplayLink> m_displayLink;
};
