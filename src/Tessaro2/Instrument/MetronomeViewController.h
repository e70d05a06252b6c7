#pragma once

// The metronome screen: the session tempo (10 to 600 BPM) typed, stepped with minus and
// plus (repeating every 0.15 s while held) or tapped, the metronome switch, and a bar
// sweeping with the beat while the transport plays. The tempo and the switch are the
// model's; the delegate (the root screen) hears the tempo the user chose, once per
// gesture. Main thread only.

#include "KRSoundSession.h"
#include "NotificationCenter.h"
#include "VNViewController.h"

#include <QString>

#include <memory>
#include <vector>

class KRModel;
class MetronomeBarView;
class MetronomeViewController;
class QAbstractButton;
class QCheckBox;
class QLabel;
class QLineEdit;
class QToolButton;
class Timer;

class MetronomeViewControllerDelegate {
public:
    virtual ~MetronomeViewControllerDelegate() = default;
    // The screen's metronome button: the root toggles the model's metronome.
    virtual void metronomeDidTap(MetronomeViewController* screen) = 0;
    // A tempo the user chose (BPM, already clamped).
    virtual void metronomeDidChangeTempo(MetronomeViewController* screen, double tempo) = 0;
};

class MetronomeViewController : public VNViewController {
    Q_OBJECT
public:
    static constexpr double kMinimumTempo = kKRMinimumTempo;
    static constexpr double kMaximumTempo = kKRMaximumTempo;
    static constexpr double kRepeatInterval = 0.15;
    static constexpr double kTapSeriesTimeout = 6.0;

    explicit MetronomeViewController(KRModel& model, QObject* parent = nullptr);
    ~MetronomeViewController() override;

    // Not owned.
    void setDelegate(MetronomeViewControllerDelegate* delegate) { m_delegate = delegate; }
    MetronomeViewControllerDelegate* delegate() const { return m_delegate; }

    // The model's tempo. Setting clamps to 10..600, shows it and gives it to the model;
    // the delegate is not told.
    double tempo() const;
    void setTempo(double tempo);

    // Actions.
    void minus() { step(-1); }
    void plus() { step(+1); }
    void stopIncrementing();
    void tap();
    void startStopMetronome();
    // The screen's metronome button: the delegate switches the click.
    void play();
    void closeView();
    // The tempo field's clear button: closes the screen; the tempo stays, whatever was typed.
    void textFieldShouldClear();

    // What the tempo field accepts of an edit that replaces `length` characters at
    // `start` of `text` with `replacement`. `text` may be changed first (a fourth integer
    // digit turns into the first decimal: "120" + "5" -> "120." + "5").
    static bool shouldChangeCharacters(QString& text, int start, int length, const QString& replacement);
    // Return in the field: the text's value, clamped, goes to the model and the delegate.
    void textFieldShouldReturn();
    // The field lost the keyboard or the screen goes: a number typed and not yet set is
    // set as Return sets it; a field left empty shows the tempo again.
    void commitTypedTempo();

    bool isRepeating() const { return m_incrementTimer != nullptr; }
    size_t pendingTaps() const { return m_tapIntervals.size(); }

    // Outlets, once the view is loaded.
    QLineEdit* txtFieldBpm() const { return m_txtFieldBpm; }
    QCheckBox* switchMetronome() const { return m_switchMetronome; }
    MetronomeBarView* metronomeView() const { return m_metronomeView; }
    QToolButton* minusButton() const { return m_minusButton; }
    QToolButton* plusButton() const { return m_plusButton; }
    QAbstractButton* tapButton() const { return m_tapButton; }
    QAbstractButton* playButton() const { return m_playButton; }

    void viewWillAppear(bool animated) override;
    // A button held as the screen goes stops repeating; a typed tempo is set.
    void viewWillDisappear(bool animated) override;

protected:
    QWidget* loadView() override;
    void viewDidLoad() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void step(int amount);
    void showTempo(double tempo);
    void modelStateDidChange();
    // Runs the field's filter over a typed or pasted text; true when it was taken.
    bool filterFieldEdit(const QString& replacement);

    KRModel& m_model;
    MetronomeViewControllerDelegate* m_delegate = nullptr;
    std::shared_ptr<Timer> m_incrementTimer;
    std::vector<double> m_tapIntervals; // times of the taps of the current series
    NotificationCenter::Token m_stateObserver;

    QLabel* m_bpmLabel = nullptr;
    QLineEdit* m_txtFieldBpm = nullptr;
    QToolButton* m_minusButton = nullptr;
    QToolButton* m_plusButton = nullptr;
    QAbstractButton* m_tapButton = nullptr;
    QAbstractButton* m_playButton = nullptr;
    QCheckBox* m_switchMetronome = nullptr;
    MetronomeBarView* m_metronomeView = nullptr;
    QObject* m_escapeDropsTyped = nullptr;
};
