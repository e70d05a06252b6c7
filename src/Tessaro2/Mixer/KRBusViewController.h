#pragma once

// The channel strip of one bus: its name and colour, input and output, two pan knobs,
// a fader with its level in dB, mute and solo, and two level meters; it opens the
// output-and-sends and the automation screens. The track strip builds on it.
//
// Every control acts through the model, and the strip redraws itself from the model's
// "SoundTrack.parameters.didChange" for its bus, never from what it just sent. Meters
// read the model's meter taps (post-fader levels the render thread publishes); the
// strip never walks the running graph.
//
// In the mixer the mixer is the strip's delegate: a held (or right-clicked) header asks
// it to start editing, and dragging the header then moves the strip. Beside the
// timeline editor a strip has no delegate and never edits.
//
// Main thread only. Destroying the strip takes its view off the screen.

#include "VNViewController.h"
#include "VNVolumeLevelIndicatorDataSource.h"

#include "NotificationCenter.h"

#include <QPoint>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class KRDragButton;
class KRModel;
class KRSoundBus;
class QLabel;
class VNButton;
class VNControl;
class VNRotatingButton;
class VNPopoverController;
class VNSlidingButton;
class VNVolumeLevelIndicator;
class KRBusViewController;

// What the mixer answers its strips while the user edits and drags them.
class KRBusViewControllerControllerDelegate {
public:
    virtual ~KRBusViewControllerControllerDelegate() = default;
    virtual bool trackViewControllerShouldStartEditing(KRBusViewController* strip) = 0;
    virtual bool trackViewControllerShouldStartDragAt(KRBusViewController* strip, QPoint origin) = 0;
    // May change the proposed origin.
    virtual void trackViewControllerWillDragFrom(KRBusViewController* strip, QPoint origin, QPoint* newOrigin) = 0;
    virtual void trackViewControllerDidEndDrag(KRBusViewController* strip) = 0;
};

class KRBusViewController : public VNViewController, public VNVolumeLevelIndicatorDataSource {
    Q_OBJECT
public:
    // Every strip layout shares this size, so the mixer lays strips out by one width.
    static constexpr int kWidth = 140;
    static constexpr int kHeight = 600;
    // The least travel of the fader's thumb. The fader is linear in amplitude, so a whole dB
    // takes least room at the low end of where a mix is set: -12.5 to -11.5 dB is 2.9 % of
    // the travel. At 104 each whole dB from -12 dB up to 0 dB takes 3 pixels or more (the
    // -12 dB and 0 dB places lie 78 apart), so the mouse lands on the dB it aims at and a
    // slip of a pixel either way keeps it.
    static constexpr int kMinimumFaderTravel = 104;
    // The least height a strip is laid out at: below 450, or where the regular rows would
    // leave the fader less than kMinimumFaderTravel, the rows above the fader close up
    // (smaller knobs, lower buttons), down to what keeps the fader kMinimumFaderTravel. What
    // holds a strip scrolls rather than make it shorter.
    static int minimumHeight();

    static KRBusViewController* controllerWithBus(KRModel& model, std::shared_ptr<KRSoundBus> bus);
    KRBusViewController(KRModel& model, std::shared_ptr<KRSoundBus> bus, QObject* parent = nullptr);
    ~KRBusViewController() override;

    // Null for the mixer's NEW TRACK strip.
    const std::shared_ptr<KRSoundBus>& bus() const { return m_bus; }
    KRBusViewControllerControllerDelegate* delegate() const { return m_delegate; }
    void setDelegate(KRBusViewControllerControllerDelegate* delegate) { m_delegate = delegate; }
    KRModel& model() const { return m_model; }

    // Lays the strip out at the height it is given (at least minimumHeight()): the fader and
    // the meters take what is more or less than kHeight, what lies under them follows the
    // strip's bottom; lower down the rows above the fader close up.
    void setStripHeight(int height);

    // The strip's name, shown in its header (and naming its controls for screen readers).
    QString stripTitle() const { return m_stripTitle; }
    void setStripTitle(const QString& title);

    // Showing values (no model call).
    void setLeftPan(float pan);
    void setRightPan(float pan);
    void setVolume(float volume);
    void setOutputBus(const std::optional<std::string>& outputName);

    // Control actions: each calls the model.
    void leftPanDidChange();
    void rightPanDidChange();
    void volumeDidChange();
    void mute();
    void solo();
    // Routing screens, in a popover from the anchor.
    void selectOutputBus(QWidget* anchor);
    void configureAutomation(QWidget* anchor);
    virtual void selectInputBus(QWidget* anchor);
    // Whether the output-and-sends or the automation screen this strip opened still shows.
    bool showsRoutingPopover() const;
    virtual void showAlert() { }
    void colorViewTapped();

    // Editing in the mixer.
    void edit();
    bool endEditing(bool animated);
    bool isEditingStarted() const { return m_editingStarted; }
    bool isDraggingStarted() const { return m_draggingStarted; }
    // One drag step of the header: `travel` is how far the mouse moved since the last one.
    void trackWasDragged(QPointF travel);
    void trackDidEndDrag();

    // Redraws every control from the model.
    virtual void trackParametersDidChange();

    float currentValueForVolumeLevelIndicator(VNVolumeLevelIndicator* indicator) override;
    void startUpdating();
    void stopUpdating();

    // Outlets (valid once the view is loaded).
    KRDragButton* trackHeader() const { return m_trackHeader; }
    QLabel* titleLabel() const { return m_titleLabel; }
    QWidget* colorView() const { return m_colorView; }
    VNButton* inputButton() const { return m_inputButton; }
    QLabel* inputBusLabel() const { return m_inputBusLabel; }
    VNButton* outputButton() const { return m_outputButton; }
    QLabel* outputBusLabel() const { return m_outputBusLabel; }
    VNButton* automationButton() const { return m_automationButton; }
    VNRotatingButton* leftPanKnob() const { return m_leftPanKnob; }
    VNRotatingButton* rightPanKnob() const { return m_rightPanKnob; }
    QLabel* leftPanLabel() const { return m_leftPanLabel; }
    QLabel* rightPanLabel() const { return m_rightPanLabel; }
    VNSlidingButton* volumeButton() const { return m_volumeButton; }
    QLabel* volumeLabel() const { return m_volumeLabel; }
    VNButton* muteButton() const { return m_muteButton; }
    VNButton* soloButton() const { return m_soloButton; }
    VNVolumeLevelIndicator* leftVolumeIndicator() const { return m_leftVolumeIndicator; }
    VNVolumeLevelIndicator* rightVolumeIndicator() const { return m_rightVolumeIndicator; }

    // A small lit button of the strips' look (mute, solo, arm, routing).
    static VNButton* makeStripButton(QWidget* parent, const QRect& frame, const QString& title, const QColor& lit);

protected:
    QWidget* loadView() override;
    void viewDidLoad() override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Names the controls after the strip for screen readers.
    virtual void updateAccessibleNames();
    // The input control's enabling and tooltip, and what its press does.
    virtual void updateInputControl();
    // Why the controls of a strip without a bus (the mixer's NEW TRACK) do nothing.
    static QString noTrackReason();
    virtual void inputControlPressed(QWidget* anchor) { selectInputBus(anchor); }

    KRModel& m_model;
    std::shared_ptr<KRSoundBus> m_bus;
    NotificationCenter::Token m_parametersObserver;

private:
    void buildControls(QWidget* view);
    void playingDidChange();

    void presentInPopover(VNViewController* screen, const QString& title, QWidget* anchor);

    KRBusViewControllerControllerDelegate* m_delegate = nullptr;
    std::weak_ptr<VNPopoverController> m_routingPopover;
    QString m_stripTitle;
    bool m_editingStarted = false;
    bool m_draggingStarted = false;
    std::optional<QPointF> m_lastDragPoint; // global, of the drag under way
    uint64_t m_playingObserver = 0;

    KRDragButton* m_trackHeader = nullptr;
    QLabel* m_titleLabel = nullptr;
    QWidget* m_colorView = nullptr;
    VNButton* m_inputButton = nullptr;
    QLabel* m_inputBusLabel = nullptr;
    VNButton* m_outputButton = nullptr;
    QLabel* m_outputBusLabel = nullptr;
    VNButton* m_automationButton = nullptr;
    VNRotatingButton* m_leftPanKnob = nullptr;
    VNRotatingButton* m_rightPanKnob = nullptr;
    QLabel* m_leftPanLabel = nullptr;
    QLabel* m_rightPanLabel = nullptr;
    VNSlidingButton* m_volumeButton = nullptr;
    QLabel* m_volumeLabel = nullptr;
    VNButton* m_muteButton = nullptr;
    VNButton* m_soloButton = nullptr;
    VNVolumeLevelIndicator* m_leftVolumeIndicator = nullptr;
    VNVolumeLevelIndicator* m_rightVolumeIndicator = nullptr;
    // Each control's frame at kHeight, kept from the first layout at another height.
    std::vector<std::pair<QPointer<QWidget>, QRect>> m_regularFrames;
};
