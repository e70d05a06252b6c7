/*
 * Runs the metronome screen: the tempo field, the step buttons, tap tempo, the switch and the
 * sweeping bar all read and write the model's tempo through setTempo, which clamps, shows and
 * stores it, while the delegate is told by the action that chose the value. Typed text goes
 * through eventFilter and filterFieldEdit, is checked by shouldChangeCharacters, and becomes a
 * tempo only on Return, on losing the keyboard or when the screen goes. A repeating run-loop timer
 * carries a held step button, and tap times gather in m_tapIntervals until a bar's worth has come.
 * The model's state notification keeps the bar and the switch in line with playing and the
 * metronome flag.
 */
#include "MetronomeViewController.h"

#include "KRModel.h"
#include "KRSoundSession.h"
#include "MainRunLoop.h"
#include "MetronomeBarView.h"
#include "VNAccessibility.h"
#include "VNPopoverController.h"
#include "Value.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

// Every path that sets a tempo comes through here. A non-finite value (NaN or either infinity,
// +infinity included) gives kMinimumTempo; any other value is held between kMinimumTempo and
// kMaximumTempo.
double clampTempo(double tempo)
{
    if (!std::isfinite(tempo))
        return MetronomeViewController::kMinimumTempo;
    return std::max(MetronomeViewController::kMinimumTempo, std::min(MetronomeViewController::kMaximumTempo, tempo));
}

// Three decimals, as the field shows a tempo: 120 becomes "120.000". commitTypedTempo compares the
// field's text with this string to tell an untouched field from an edit, so both must format
// alike.
QString tempoText(double tempo) { return QString::asprintf("%.3f", tempo); }

// Escape while the tempo field has the keyboard drops what was typed, before whatever
// Escape closes (the popover) ends the edit, which would set it. Application-wide, put
// in place when the field takes the keyboard so that it sees the key before the
// popover's own filter does.
class EscapeDropsTypedTempo final : public QObject {
public:
    // Parented to the field, so the filter is deleted with it; the controller puts it on the
    // application and takes it off again as the field gains and loses the keyboard.
    EscapeDropsTypedTempo(QLineEdit* field, std::function<void()> drop)
        : QObject(field)
        , m_field(field)
        , m_drop(std::move(drop))
    {
    }

protected:
    // Returns false in every case, so Escape still goes on to the popover and closes it; by then
    // the typed text has been replaced with the tempo, and the commit the closing brings finds the
    // field showing exactly tempoText(tempo()).
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_field && event->type() == QEvent::KeyPress
            && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
            m_drop();
        return false;
    }

private:
    QLineEdit* m_field;
    std::function<void()> m_drop;
};

} // namespace

MetronomeViewController::MetronomeViewController(KRModel& model, QObject* parent)
    : VNViewController(parent)
    , m_model(model)
{
    setTitle(tr("Metronome"));
    setContentSizeForViewInPopover({ 360, 230 });
}

// The observer's block and the repeating timer both capture this, so both are let go before the
// controller is.
MetronomeViewController::~MetronomeViewController()
{
    m_model.notificationCenter().removeObserver(m_stateObserver);
    stopIncrementing();
}

double MetronomeViewController::tempo() const { return m_model.tempo(); }

void MetronomeViewController::setTempo(double tempo)
{
    // The model gets the same clamped value the field shows.
    const double clamped = clampTempo(tempo);
    showTempo(clamped);
    m_model.setTempo(clamped);
}

void MetronomeViewController::showTempo(double tempo)
{
    if (m_txtFieldBpm)
        m_txtFieldBpm->setText(tempoText(tempo));
}

// Steps once at once, then repeats every kRepeatInterval until stopIncrementing: at 120 with +1
// the press gives 121, then 0.15 s later 122, 123 and so on while held; clamping holds the tempo
// at the end of the range. The delegate hears the first stepped value here; the timer's repeats
// reach the model through setTempo alone.
void MetronomeViewController::step(int amount)
{
    const double stepped = clampTempo(tempo() + amount);
    setTempo(stepped);
    // A timer left from an earlier press is stopped first; otherwise two timers would step the
    // tempo together.
    if (m_incrementTimer)
        m_incrementTimer->invalidate();
    m_incrementTimer = m_model.runLoop().scheduleTimer(
        kRepeatInterval, true, [this, amount](Timer&) { setTempo(tempo() + amount); });
    if (m_delegate)
        m_delegate->metronomeDidChangeTempo(this, stepped);
}

// With no timer running this only resets the empty pointer; isRepeating is false afterwards either
// way.
void MetronomeViewController::stopIncrementing()
{
    if (m_incrementTimer)
        m_incrementTimer->invalidate();
    m_incrementTimer.reset();
}

void MetronomeViewController::tap()
{
    // A tap while the transport is stopped halts a sweep started by an earlier tapped series; the
    // bar finishes its sweep and returns to the centre.
    if (!m_model.playing() && m_metronomeView && m_metronomeView->isAnimating())
        m_metronomeView->stopAnimating();
    const double now = m_model.runLoop().now();
    // A gap of kTapSeriesTimeout (6 s) or more since the last tap starts a new series, dropping
    // the earlier taps.
    if (m_tapIntervals.empty() || now - m_tapIntervals.back() >= kTapSeriesTimeout)
        m_tapIntervals.clear();
    m_tapIntervals.push_back(now);

    const auto& session = m_model.currentSession();
    // A series needs as many taps as the session's time signature has beats, at least 2, or 4 with
    // no session: in 3/4, three taps set the tempo.
    const size_t needed = size_t(std::max<int32_t>(2, session ? session->timeSignature().beats : 4));
    if (m_tapIntervals.size() < needed)
        return;
    // The intervals between consecutive taps add up to the last tap minus the first.
    const double mean = (m_tapIntervals.back() - m_tapIntervals.front()) / double(m_tapIntervals.size() - 1);
    // Taps with no time between them give a mean of 0, taken as the maximum tempo rather than
    // divided by.
    const double tapped = clampTempo(mean > 0 ? 60.0 / mean : kMaximumTempo);
    setTempo(tapped);
    if (m_delegate)
        m_delegate->metronomeDidChangeTempo(this, tapped);
    // The series is used up: the next tap begins a new one.
    m_tapIntervals.clear();
    // The bar sweeps at the tapped tempo even while the transport is stopped, until a later tap
    // while stopped or a state change without playing halts it.
    if (m_metronomeView)
        m_metronomeView->startAnimating();
}

// Only the model's flag is changed here; the switch is set from the model in modelStateDidChange.
void MetronomeViewController::startStopMetronome() { m_model.setMetronomeEnabled(!m_model.metronomeEnabled()); }

// With no delegate the button does nothing: switching the click is the delegate's work.
void MetronomeViewController::play()
{
    if (m_delegate)
        m_delegate->metronomeDidTap(this);
}

void MetronomeViewController::textFieldShouldClear()
{
    // The button's promise is that the tempo stays: what was typed is put back before
    // the screen's going would set it.
    showTempo(tempo());
    // closeView also stops a step button still repeating.
    closeView();
}

void MetronomeViewController::closeView()
{
    // Stopping the repeat first keeps a button held as the screen closes from changing the tempo
    // afterwards. The popover the screen sits in is preferred; a screen presented otherwise is
    // dismissed; with neither, only the repeat stops.
    stopIncrementing();
    if (VNPopoverController* popover = VNPopoverController::popoverControllerOf(this))
        popover->dismissPopoverAnimated(true);
    else if (presentingViewController())
        dismissViewController(true);
}

bool MetronomeViewController::shouldChangeCharacters(QString& text, int start, int length, const QString& replacement)
{
    static const QString allowed = QStringLiteral("0123456789.");
    // Any character other than a digit or a dot refuses the whole edit, so a pasted "120 bpm" is
    // dropped; an empty replacement, a deletion, passes this test.
    for (QChar c : replacement)
        if (!allowed.contains(c))
            return false;
    QString changed = text;
    changed.replace(start, length, replacement);
    const QStringList parts = changed.split('.');
    // An insertion into text longer than six characters is refused: "120.000" takes nothing more,
    // though a selection in it can still be replaced.
    if (length == 0 && text.size() > 6)
        return false;
    // A dot cannot start an empty field.
    if (text.isEmpty() && replacement == ".")
        return false;
    // Judged on the text as it would be: at most one dot and three decimals, so "120.12" takes a
    // "5" but "120.125" refuses a "6", and a second dot is refused.
    if (parts.size() > 2 || (parts.size() == 2 && parts[1].size() > 3))
        return false;
    // A fourth whole digit is read as the first decimal: "120" with "5" comes back as "120." and
    // true, and the caller puts the "5" after the dot; start and length still refer to the text as
    // it was.
    if (text.size() == 3 && !text.contains('.') && !replacement.isEmpty() && replacement != ".")
        text += '.';
    return true;
}

bool MetronomeViewController::filterFieldEdit(const QString& replacement)
{
    const QString before = m_txtFieldBpm->text();
    // With nothing selected the edit is an insertion at the caret.
    int start = m_txtFieldBpm->cursorPosition();
    int length = 0;
    if (m_txtFieldBpm->hasSelectedText()) {
        start = m_txtFieldBpm->selectionStart();
        // A selection is what gets replaced: its start and length become the edit's.
        length = int(m_txtFieldBpm->selectedText().size());
    }
    QString text = before;
    if (!shouldChangeCharacters(text, start, length, replacement))
        return false;
    // A dot added at the end goes before what is typed there.
    const int at = (text.size() != before.size() && start >= int(before.size())) ? start + 1 : start;
    text.replace(at, length, replacement);
    m_txtFieldBpm->setText(text);
    m_txtFieldBpm->setCursorPosition(at + int(replacement.size()));
    return true;
}

void MetronomeViewController::textFieldShouldReturn()
{
    // The text is read by Value::parseDouble and clamped before it reaches the model and the
    // delegate.
    const double typed = clampTempo(Value::parseDouble(m_txtFieldBpm->text().toStdString()));
    setTempo(typed);
    if (m_delegate)
        m_delegate->metronomeDidChangeTempo(this, typed);
    // Losing the keyboard runs the FocusOut branch of eventFilter, which commits only if the text
    // then differs from the tempo shown.
    m_txtFieldBpm->clearFocus();
}

void MetronomeViewController::commitTypedTempo()
{
    // An untouched field, showing the tempo as tempoText formats it, sets nothing and tells no
    // one.
    if (!m_txtFieldBpm || m_txtFieldBpm->text() == tempoText(tempo()))
        return;
    bool isNumber = false;
    m_txtFieldBpm->text().toDouble(&isNumber);
    if (!isNumber) {
        showTempo(tempo());
        return;
    }
    const double typed = clampTempo(Value::parseDouble(m_txtFieldBpm->text().toStdString()));
    setTempo(typed);
    if (m_delegate)
        m_delegate->metronomeDidChangeTempo(this, typed);
}

bool MetronomeViewController::eventFilter(QObject* watched, QEvent* event)
{
    // Installed application-wide on taking the keyboard, so EscapeDropsTypedTempo sees Escape
    // before the popover's own filter does; removed on losing it, so Escape elsewhere keeps its
    // usual effect.
    if (watched == m_txtFieldBpm && event->type() == QEvent::FocusIn)
        QCoreApplication::instance()->installEventFilter(m_escapeDropsTyped);
    if (watched == m_txtFieldBpm && event->type() == QEvent::FocusOut) {
        QCoreApplication::instance()->removeEventFilter(m_escapeDropsTyped);
        // The window going behind another, or a menu, leaves the edit as it is, caret and all.
        const Qt::FocusReason reason = static_cast<QFocusEvent*>(event)->reason();
        // Any other reason, such as a click elsewhere, Tab or clearFocus, sets what was typed.
        if (reason != Qt::ActiveWindowFocusReason && reason != Qt::PopupFocusReason)
            commitTypedTempo();
    }
    // Focus events, handled above, still go on to the base class; only key presses in the field
    // are handled below.
    if (watched != m_txtFieldBpm || event->type() != QEvent::KeyPress)
        return VNViewController::eventFilter(watched, event);
    auto* key = static_cast<QKeyEvent*>(event);
    // Return and Enter are taken here and never reach the field.
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
        textFieldShouldReturn();
        return true;
    }
    // Pasting goes through the same filter as typing, the clipboard's whole text as one
    // replacement; accepted or refused, it never reaches the field itself.
    if (key->matches(QKeySequence::Paste)) {
        filterFieldEdit(QApplication::clipboard()->text());
        return true;
    }
    const QString typed = key->text();
    const bool printable = !typed.isEmpty() && typed.at(0).isPrint()
        && !(key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier));
    if (!printable)
        return false; // deletions, moves and shortcuts as the field does them
    // A refused character is still consumed, so the field never inserts it.
    filterFieldEdit(typed);
    return true;
}

QWidget* MetronomeViewController::loadView()
{
    VNAccessibility::install();
    auto* root = new QWidget;
    root->setObjectName("metronomeScreen");
    root->setAccessibleName(tr("Metronome"));
    // Shown, the screen has the keyboard for its keys; a click into the field types.
    root->setFocusPolicy(Qt::ClickFocus);
    auto* grid = new QGridLayout(root);

    m_bpmLabel = new QLabel(tr("BPM"), root);
    m_bpmLabel->setObjectName("bpmLabel");

    m_txtFieldBpm = new QLineEdit(root);
    m_txtFieldBpm->setObjectName("txtFieldBpm");
    m_txtFieldBpm->setAccessibleName(tr("Tempo"));
    m_txtFieldBpm->setToolTip(tr("Tempo in beats per minute, 10 to 600; Return or leaving the field sets it"));
    m_txtFieldBpm->setContextMenuPolicy(Qt::NoContextMenu); // pasting goes through the filter
    // Dragging and dropping text is off for the same reason as the context menu: a drop would
    // change the field without passing the filter.
    m_txtFieldBpm->setDragEnabled(false);
    m_txtFieldBpm->setAcceptDrops(false);
    m_txtFieldBpm->installEventFilter(this);
    // Dropping the typed text means showing the model's tempo again.
    m_escapeDropsTyped = new EscapeDropsTypedTempo(m_txtFieldBpm, [this] { showTempo(tempo()); });
    // The field's clear button closes the screen and leaves the tempo as it is.
    auto* clear = m_txtFieldBpm->addAction(
        root->style()->standardIcon(QStyle::SP_LineEditClearButton), QLineEdit::TrailingPosition);
    clear->setObjectName("clearAction");
    clear->setText(tr("Close"));
    clear->setToolTip(tr("Close the metronome; the tempo stays"));
    connect(clear, &QAction::triggered, this, [this] { textFieldShouldClear(); });
    m_bpmLabel->setBuddy(m_txtFieldBpm);

    // Each step button steps on press and stops repeating on release, so holding it repeats; root
    // is captured by reference and the lambda is used only inside loadView.
    auto makeStepButton
        = [&](const char* name, const QString& text, const QString& accessible, const QString& tip, int amount) {
              auto* button = new QToolButton(root);
              button->setObjectName(name);
              button->setText(text);
              button->setAccessibleName(accessible);
              button->setToolTip(tip);
              button->setFocusPolicy(Qt::StrongFocus);
              button->setMinimumSize(44, 36);
              connect(button, &QToolButton::pressed, this, [this, amount] { step(amount); });
              connect(button, &QToolButton::released, this, [this] { stopIncrementing(); });
              return button;
          };
    m_minusButton = makeStepButton("minusButton", QStringLiteral("−"), tr("Slower"),
        tr("One beat per minute slower; repeats while held (Down)"), -1);
    m_plusButton = makeStepButton(
        "plusButton", QStringLiteral("+"), tr("Faster"), tr("One beat per minute faster; repeats while held (Up)"), +1);

    auto* tapButton = new QPushButton(tr("Tap"), root);
    tapButton->setObjectName("tapButton");
    tapButton->setAccessibleName(tr("Tap tempo"));
    tapButton->setToolTip(tr("Tap the beat to set the tempo (T)"));
    tapButton->setMinimumHeight(36);
    // The tap counts when the button goes down, as a drummer's stick would.
    connect(tapButton, &QPushButton::pressed, this, [this] { tap(); });
    m_tapButton = tapButton;

    m_switchMetronome = new QCheckBox(tr("Metronome"), root);
    m_switchMetronome->setObjectName("switchMetronome");
    m_switchMetronome->setAccessibleName(tr("Metronome"));
    m_switchMetronome->setToolTip(tr("Click the beats while playing"));
    // clicked comes only from the user, not from setChecked, so setting the switch from the model
    // in viewDidLoad and modelStateDidChange does not toggle the model again.
    connect(m_switchMetronome, &QCheckBox::clicked, this, [this] { startStopMetronome(); });

    m_metronomeView = new MetronomeBarView(root);
    // A tempo of zero or below gives an interval of 0 instead of being divided by.
    m_metronomeView->setIntervalSource([this] {
        const double bpm = m_model.tempo();
        return bpm > 0 ? 60.0 / bpm : 0.0;
    });

    m_playButton = new QPushButton(tr("Click On/Off"), root);
    m_playButton->setObjectName("metronomeButton");
    m_playButton->setAccessibleName(tr("Click on or off"));
    m_playButton->setToolTip(tr("Switch the click on or off (M)"));
    m_playButton->setMinimumHeight(36);
    connect(m_playButton, &QPushButton::clicked, this, [this] { play(); });

    auto* done = new QPushButton(tr("Done"), root);
    done->setObjectName("closeButton");
    done->setAccessibleName(tr("Close metronome"));
    done->setToolTip(tr("Close the metronome"));
    connect(done, &QPushButton::clicked, this, [this] { closeView(); });

    // Four columns: label, minus, field and plus on top; tap and the switch below; the bar across
    // all four; the click button and Done at the bottom.
    grid->addWidget(m_bpmLabel, 0, 0);
    grid->addWidget(m_minusButton, 0, 1);
    grid->addWidget(m_txtFieldBpm, 0, 2);
    grid->addWidget(m_plusButton, 0, 3);
    grid->addWidget(m_tapButton, 1, 0, 1, 2);
    grid->addWidget(m_switchMetronome, 1, 2, 1, 2);
    grid->addWidget(m_metronomeView, 2, 0, 1, 4);
    grid->addWidget(m_playButton, 3, 0, 1, 2);
    grid->addWidget(done, 3, 3);

    // The keys of the screen's commands, while the screen has the keyboard.
    auto addAction = [&](const QString& text, const QKeySequence& key, std::function<void()> run) {
        auto* action = new QAction(text, root);
        action->setShortcut(key);
        // The keys act only while the root or a widget inside it has the keyboard.
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        action->setToolTip(text + " (" + key.toString(QKeySequence::NativeText) + ")");
        connect(action, &QAction::triggered, this, std::move(run));
        root->addAction(action);
    };
    addAction(tr("Faster"), QKeySequence(Qt::Key_Up), [this] {
        // stopIncrementing right after step leaves no timer running: one key press gives one step,
        // and a held key repeats through the keyboard's own auto-repeat.
        step(+1);
        stopIncrementing();
    });
    addAction(tr("Slower"), QKeySequence(Qt::Key_Down), [this] {
        step(-1);
        stopIncrementing();
    });
    addAction(tr("Tap Tempo"), QKeySequence(Qt::Key_T), [this] { tap(); });
    addAction(tr("Metronome"), QKeySequence(Qt::Key_M), [this] { play(); });
    return root;
}

void MetronomeViewController::viewDidLoad()
{
    answerKeysOfViewActions();
    // The field starts out showing the model's tempo.
    showTempo(tempo());
    m_switchMetronome->setChecked(m_model.metronomeEnabled());
    // The token is kept so the destructor can remove this observer.
    m_stateObserver = m_model.notificationCenter().addObserver(
        KRModelStateDidChangeNotification, nullptr, [this](const Notification&) { modelStateDidChange(); });
}

void MetronomeViewController::viewWillAppear(bool animated)
{
    VNViewController::viewWillAppear(animated);
    // A screen opened while the transport is stopped leaves the bar at rest until a tap or a state
    // change.
    if (m_model.playing())
        m_metronomeView->startAnimating();
}

void MetronomeViewController::viewWillDisappear(bool animated)
{
    // Repeating stops before the typed tempo is set, and both happen before the base class's
    // handling.
    stopIncrementing();
    commitTypedTempo();
    VNViewController::viewWillDisappear(animated);
}

void MetronomeViewController::modelStateDidChange()
{
    // Any state change without playing stops the bar, one started by a tap included.
    if (m_model.playing())
        m_metronomeView->startAnimating();
    else
        m_metronomeView->stopAnimating();
    // The switch follows the model, whoever toggled it (the root's button, a key).
    m_switchMetronome->setChecked(m_model.metronomeEnabled());
}
