/*
 * Runs a pad instrument screen: pads that play the instrument's notes, transport commands, a kit
 * chooser, a track volume fader with two level meters and a bar:beat display, shown in a popover,
 * presented, or as a floating tool window of its own. The track is the session's track whose input
 * is the instrument name; the instrument comes from an injected source or from the model's running
 * pad instrument of that name. Model notifications keep the fader, the beat display and Stop's
 * enabled state current, and each time the meters poll their data source the beat display is
 * updated as well. While the view shows, an application-wide EveryEvent filter sends pad keys to
 * the pads view wherever focus is; eventFilter installs it on Show and removes it on Hide.
 */
#include "DLMIDIConfigurationViewController.h"

#include "KRMeterTable.h"
#include "KRMeterTaps.h"
#include "KRModel.h"
#include "KRPadInstrument.h"
#include "KRSoundKitStorage.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KitsViewController.h"
#include "Localization.h"
#include "SlidingModalViewController.h"
#include "VNAccessibility.h"
#include "VNDisabledReason.h"
#include "VNInputShield.h"
#include "VNPopoverController.h"
#include "VNSlidingButton.h"
#include "VNVolumeLevelIndicator.h"

#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace {

// The fader's change per Up or Down press on its 0 to 1 scale: twenty presses cover the whole
// fader.
constexpr float kFaderKeyStep = 0.05f;

QToolButton* makeButton(
    QWidget* parent, const char* name, const QString& text, const QString& accessible, const QString& tip)
{
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setText(text);
    button->setAccessibleName(accessible);
    button->setToolTip(tip);
    button->setFocusPolicy(Qt::StrongFocus);
    // Keeps each button large enough to hit and to show its symbol.
    button->setMinimumSize(44, 32);
    return button;
}

// Hands every event of the application to a function while installed.
class EveryEvent final : public QObject {
public:
    // take sees every event the filter is installed for; returning true stops that event.
    EveryEvent(QObject* parent, std::function<bool(QObject*, QEvent*)> take)
        : QObject(parent)
        , m_take(std::move(take))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override { return m_take(watched, event); }

private:
    std::function<bool(QObject*, QEvent*)> m_take;
};

// The pads screen that holds w, across screens shown inside it; null when none.
DLMIDIConfigurationViewController* padsHolding(QWidget* w)
{
    while (w) {
        VNViewController* screen = VNViewController::controllerOfView(w);
        if (!screen)
            return nullptr;
        if (auto* pads = qobject_cast<DLMIDIConfigurationViewController*>(screen))
            return pads;
        w = screen->view()->parentWidget();
    }
    return nullptr;
}

// True also when w is ancestor itself.
bool holds(const QWidget* ancestor, const QWidget* w)
{
    for (; w; w = w->parentWidget())
        if (w == ancestor)
            return true;
    return false;
}

} // namespace

DLMIDIConfigurationViewController::DLMIDIConfigurationViewController(
    std::string instrumentName, KRModel& model, QObject* parent)
    : VNViewController(parent)
    , m_instrumentName(std::move(instrumentName))
    , m_model(model)
{
    setTitle(titleForKit());
    setContentSizeForViewInPopover({ 560, 400 });
    // The track is looked up once here, so parameter notifications are observed from the track
    // present now; a track added later is not watched by this observer.
    const auto track = trackWeSatOn();
    m_parametersObserver = m_model.notificationCenter().addObserver(KRSoundTrackParametersDidChangeNotification,
        track ? static_cast<const KRSoundBus*>(track.get()) : nullptr,
        [this](const Notification&) { trackParametersDidChange(); });
    m_tickObserver = m_model.notificationCenter().addObserver(
        KRMetronomeAudioUnitDidTickNotification, nullptr, [this](const Notification& tick) {
            // Beats arrive as a double: zero, negative, NaN and infinite values become 0, and a
            // value such as 9.7 is cut to 9.
            const double beat = tick.userInfo["Beats"].doubleValue();
            setBeats(beat > 0 && std::isfinite(beat) ? static_cast<unsigned long>(beat) : 0);
        });
}

DLMIDIConfigurationViewController::~DLMIDIConfigurationViewController()
{
    // The pad keys' filter sits on the application while the view shows, and would
    // otherwise outlive this body until QObject deletes its children: a key or a hide
    // in between would reach a screen half taken down.
    delete m_padKeys;
    m_padKeys = nullptr;
    // m_stateObserver is set only in viewDidLoad, so all three observers are removed here whether
    // or not the view was loaded.
    m_model.notificationCenter().removeObserver(m_parametersObserver);
    m_model.notificationCenter().removeObserver(m_stateObserver);
    m_model.notificationCenter().removeObserver(m_tickObserver);
}

std::shared_ptr<KRSoundTrack> DLMIDIConfigurationViewController::trackWeSatOn() const
{
    // Null without a session or without an effect of that name; otherwise the first track whose
    // input is the name.
    const auto& session = m_model.currentSession();
    if (!session || !m_model.effectForName(m_instrumentName))
        return nullptr;
    for (const auto& track : session->tracks())
        if (track->input() == m_instrumentName)
            return track;
    return nullptr;
}

std::shared_ptr<KRPadInstrument> DLMIDIConfigurationViewController::playingInstrument() const
{
    // An injected source wins over the model's lookup; makeFloating passes the same source on to
    // its copy.
    if (m_instrumentSource)
        return m_instrumentSource();
    return m_model.runningPadInstrumentNamed(m_instrumentName);
}

void DLMIDIConfigurationViewController::setInstrumentSource(std::function<std::shared_ptr<KRPadInstrument>()> source)
{
    m_instrumentSource = std::move(source);
}

void DLMIDIConfigurationViewController::padsViewDidPressPad(DLPadsView*, unsigned pad)
{
    // The pad number indexes the instrument's pad map; pads past its end and a missing instrument
    // do nothing, and each press starts its note at velocity 127.
    if (const auto unit = playingInstrument(); unit && pad < unit->padMap().size())
        unit->startNote(unit->padMap()[pad], 127);
}

void DLMIDIConfigurationViewController::padsViewDidReleasePad(DLPadsView*, unsigned pad)
{
    if (const auto unit = playingInstrument(); unit && pad < unit->padMap().size())
        unit->stopNote(unit->padMap()[pad]);
}

void DLMIDIConfigurationViewController::play() { m_model.play(); }

void DLMIDIConfigurationViewController::stop() { m_model.stop(); }

void DLMIDIConfigurationViewController::record()
{
    // The pads' Record records the pads: their track is armed, never disarmed. A toggle
    // here would disarm a track the user (or the last take) armed, and the take would hold
    // nothing of what was played.
    if (!m_model.playing())
        if (const auto track = trackWeSatOn(); track && !m_model.isTrackRecordable(*track))
            m_model.setTrackRecordable(track, true);
    m_model.record();
}

void DLMIDIConfigurationViewController::volumeDidChange()
{
    // The fader's value runs the other way from the volume: a value of 0.25 sets a volume of 0.75.
    if (const auto track = trackWeSatOn())
        m_model.setVolume(std::clamp(1.0f - m_volumeButton->value(), 0.0f, 1.0f), track);
}

void DLMIDIConfigurationViewController::trackParametersDidChange()
{
    if (!m_volumeButton)
        return;
    const auto track = trackWeSatOn();
    // Without a track the fader sits at value 1, the place of zero volume.
    m_volumeButton->setValue(1.0f - (track ? m_model.volumeOfTrack(*track) : 0.0f));
}

unsigned long DLMIDIConfigurationViewController::beatAtCurrentPosition() const
{
    // Position times tempo over 60: a position of 3 at tempo 120 gives beat 6; non-positive and
    // non-finite results give 0.
    const double beat = m_model.currentPosition() * m_model.tempo() / 60.0;
    return beat > 0 && std::isfinite(beat) ? static_cast<unsigned long>(beat) : 0;
}

float DLMIDIConfigurationViewController::currentValueForVolumeLevelIndicator(VNVolumeLevelIndicator*)
{
    // The meters call this on every update, so it also moves the beat display forward during
    // playback.
    setBeats(beatAtCurrentPosition());
    const auto track = trackWeSatOn();
    if (!track)
        return 0;
    const std::shared_ptr<const KRMeterTaps> taps = m_model.meterTaps();
    if (!taps)
        return 0;
    // Both meters receive the same post-fader level of the track's bus; their channel tag is not
    // read here.
    return KRMeterTable::sharedTable().amplitudeForDecibels(taps->postFaderDecibelsOfBus(*track));
}

void DLMIDIConfigurationViewController::setBeats(unsigned long n)
{
    // An unchanged beat rewrites nothing.
    if (n == m_beats)
        return;
    m_beats = n;
    if (!m_measureLabel)
        return;
    const auto& session = m_model.currentSession();
    // Without a session a bar holds 4 beats; a negative beat count clamps to 0, and then the bar
    // stays 0 and the beat is n itself.
    const unsigned long perBar = session ? static_cast<unsigned long>(std::max(0, session->timeSignature().beats)) : 4;
    const unsigned long bar = perBar ? n / perBar : 0;
    const unsigned long beat = perBar ? n % perBar : n;
    // n is zero-based and the label one-based: n = 9 at 4 beats per bar shows "3:2" and lights the
    // second lamp.
    m_measureLabel->setText(QString::asprintf("%lu:%lu", bar + 1, beat + 1));
    // There are only four lights, so in a bar of more than four beats no light shows from the
    // fifth beat on.
    for (unsigned long light = 0; light < 4; ++light)
        m_beatLights[light]->setVisible(light == beat);
}

QString DLMIDIConfigurationViewController::titleForKit() const
{
    const auto effect = m_model.effectForName(m_instrumentName);
    // The default iterator is used only when there is no effect, and the effect test below keeps
    // it from being read.
    const auto stored = effect ? effect->parameters.find("SoundKit") : Value::Dictionary::const_iterator();
    const std::string identifier
        = effect && stored != effect->parameters.end() ? stored->second.stringValue() : std::string();
    QString kit;
    if (const auto info
        = KRSoundKitStorage::storageForModule(KRSoundKitStorage::kInstrumentModule)->infoForItem(identifier))
        kit = QString::fromStdString((*info)["Title"].stringValue());
    // Kits of imported loops live outside the registry: their folder names them.
    if (kit.isEmpty() && !identifier.empty())
        kit = QString::fromStdString(std::filesystem::path(identifier).stem().string());
    if (kit.isEmpty())
        kit = tr("No Kit");
    // The title is the localized instrument name, an en dash, then the kit's name.
    return QString::fromStdString(localized("Drumlet")) + QStringLiteral(" – ") + kit;
}

void DLMIDIConfigurationViewController::chooseKit(const std::string& identifier)
{
    // The kit identifier is stored as the effect's "SoundKit" parameter, and the title is then
    // rebuilt in the controller, in the label and, when the view is its own window, in the window
    // title.
    m_model.setEffectParameters(m_instrumentName, { { "SoundKit", Value(identifier) } });
    setTitle(titleForKit());
    if (m_titleLabel)
        m_titleLabel->setText(title());
    if (isViewLoaded() && view()->isWindow())
        view()->setWindowTitle(title());
}

void DLMIDIConfigurationViewController::selectKit()
{
    SlidingModalViewController* sliding = SlidingModalViewController::controller();
    sliding->setPresentingViewController(this);
    sliding->setSlidingDirection(SlidingModalViewController::kSlidingDirectionLeft);
    QPointer<SlidingModalViewController> presenter(sliding);
    auto* kits = KitsViewController::controllerWithModule(
        KRSoundKitStorage::kInstrumentModule, [this, presenter](const Value& kit) {
            chooseKit(kit["SoundKitIdentifier"].stringValue());
            if (presenter)
                presenter->dismissModalViewControllerAnimated(true);
        });
    // The list covers the pads whole: nothing of them shows beside or through it.
    kits->view()->resize(view()->size());
    // Escape in the list slides it away, back to the pads (the presenter's own rule).
    sliding->presentModalViewController(kits, true);
}

DLMIDIConfigurationViewController* DLMIDIConfigurationViewController::makeFloating()
{
    // Null when the instrument no longer exists; nothing is opened then.
    if (!m_model.effectForName(m_instrumentName))
        return nullptr;
    // The new window is owned by the window this screen shows in, when its view is loaded.
    QWidget* owner = isViewLoaded() ? view()->window() : nullptr;
    // A separate controller on the same instrument and model, so this one can go away with its
    // popover.
    auto* floating = new DLMIDIConfigurationViewController(m_instrumentName, m_model);
    floating->setInstrumentSource(m_instrumentSource);
    // Floating already: its own bar has no Float.
    floating->m_floats = true;
    QWidget* window = floating->view();
    window->setWindowTitle(floating->title());
    const QSizeF size = floating->contentSizeForViewInPopover();
    window->resize(int(size.width()), int(size.height()));
    // The appearance calls are made by hand around showAsWindow.
    floating->viewWillAppear(false);
    floating->showAsWindow(owner, Qt::Tool);
    floating->viewDidAppear(false);
    // The popover that held these pads closes at once, without animation.
    if (VNPopoverController* popover = VNPopoverController::popoverControllerOf(this))
        popover->dismissPopoverAnimated(false);
    // The pads keep the keyboard in their window (showAsWindow gives it to them), as they had
    // it in the popover.
    window->raise();
    window->activateWindow();
    return floating;
}

void DLMIDIConfigurationViewController::dismiss()
{
    // A floating copy closes its own window; a docked one leaves its popover, or else its
    // presenter.
    if (isViewLoaded() && view()->isWindow()) {
        view()->close();
        return;
    }
    if (VNPopoverController* popover = VNPopoverController::popoverControllerOf(this))
        popover->dismissPopoverAnimated(true);
    else if (presentingViewController())
        dismissViewController(true);
}

QWidget* DLMIDIConfigurationViewController::loadView()
{
    VNAccessibility::install();
    auto* root = new QWidget;
    root->setObjectName("instrumentScreen");
    root->setAccessibleName(tr("Instrument"));
    root->setAutoFillBackground(true);
    QPalette palette = root->palette();
    palette.setColor(QPalette::Window, QColor(0x1c, 0x1e, 0x22));
    palette.setColor(QPalette::WindowText, QColor(0xc8, 0xcc, 0xd2));
    root->setPalette(palette);

    auto* top = new QHBoxLayout;
    m_titleLabel = new QLabel(title(), root);
    m_titleLabel->setObjectName("titleLabel");
    // The screen's commands, one action each; the buttons show them. They take no keys of
    // their own: the root window's transport keys work here too, and the pads take theirs.
    auto command = [&](const char* name, const QString& text, const QString& accessible, const QString& tip,
                       std::function<void()> run) {
        auto* action = new QAction(text, root);
        // The action is named after its button: "playButton" becomes "playAction".
        action->setObjectName(QString(name).replace("Button", "Action"));
        action->setToolTip(tip);
        connect(action, &QAction::triggered, this, std::move(run));
        QToolButton* button = makeButton(root, name, text, accessible, tip);
        button->setDefaultAction(action);
        button->setAccessibleName(accessible);
        return action;
    };
    command("playButton", QStringLiteral("▶"), tr("Play"), tr("Play"), [this] { play(); });
    m_stopAction = command("stopButton", QStringLiteral("■"), tr("Stop"), tr("Stop"), [this] { stop(); });
    command("recordButton", QStringLiteral("●"), tr("Record"), tr("Record the pads (arms the track when stopped)"),
        [this] { record(); });
    command("kitsButton", tr("Kits"), tr("Sound kits"), tr("Load another sound kit"), [this] { selectKit(); });
    // The floating copy sets m_floats before its view is loaded, so its bar gets no Float button.
    if (!m_floats)
        command("floatButton", tr("Float"), tr("Float the pads"),
            tr("Keep the pads in a window of their own while working elsewhere"), [this] { makeFloating(); });
    command("closeButton", tr("Close"), tr("Close instrument"), tr("Close the pads"), [this] { dismiss(); });
    m_kitsButton = root->findChild<QToolButton*>("kitsButton");
    top->addWidget(m_titleLabel, 1);
    // findChild returns null for the button the floating copy lacks, so that name is skipped.
    for (const char* name : { "playButton", "stopButton", "recordButton", "kitsButton", "floatButton", "closeButton" })
        if (auto* button = root->findChild<QToolButton*>(name))
            top->addWidget(button);

    auto* display = new QHBoxLayout;
    m_tempoLabel = new QLabel(root);
    m_tempoLabel->setObjectName("tempoLabel");
    m_tempoLabel->setAccessibleName(tr("Tempo"));
    m_measureLabel = new QLabel(root);
    m_measureLabel->setObjectName("measureLabel");
    m_measureLabel->setAccessibleName(tr("Bar and beat"));
    m_measureLabel->setMinimumWidth(60);
    display->addWidget(m_tempoLabel);
    display->addSpacing(16);
    display->addWidget(m_measureLabel);
    for (int light = 0; light < 4; ++light) {
        auto* lamp = new QLabel(root);
        lamp->setObjectName(QStringLiteral("beat%1").arg(light + 1));
        lamp->setAccessibleName(tr("Beat %1").arg(light + 1));
        lamp->setFixedSize(14, 14);
        lamp->setStyleSheet("background: #f0a030; border-radius: 7px;");
        QSizePolicy policy = lamp->sizePolicy();
        // Hidden lights keep their room, so the row does not shift as the beat moves.
        policy.setRetainSizeWhenHidden(true);
        lamp->setSizePolicy(policy);
        display->addWidget(lamp);
        m_beatLights[light] = lamp;
    }
    display->addStretch(1);

    m_padsView = new DLPadsView(root);
    m_padsView->setDelegate(this);
    // While the screen shows, docked or floating, the pad keys play them wherever the
    // keyboard is (a transport button, a disabled one, the popover around the pads, the main
    // window) and never reach the window's commands (R would record there).
    root->installEventFilter(this);
    // Parented to this but installed on the application only when the view shows.
    m_padKeys = new EveryEvent(this, [this](QObject* watched, QEvent* event) { return padKey(watched, event); });

    m_volumeButton = new VNSlidingButton(root);
    m_volumeButton->setObjectName("volumeButton");
    m_volumeButton->setAccessibleName(tr("Track volume"));
    VNAccessibility::setReadsLevelReversed(m_volumeButton);
    m_volumeButton->setToolTip(tr("The track's volume (Up and Down while focused)"));
    m_volumeButton->setFocusPolicy(Qt::StrongFocus);
    m_volumeButton->setMinimumWidth(36);
    // Lets eventFilter take Up and Down while the fader has focus.
    m_volumeButton->installEventFilter(this);
    m_volumeButton->addTarget([this](VNControl*, unsigned) { volumeDidChange(); }, VNControl::ValueChanged);

    auto makeMeter = [&](const char* name, const QString& accessible, int channel) {
        auto* meter = new VNVolumeLevelIndicator(root);
        meter->setObjectName(name);
        meter->setAccessibleName(accessible);
        // The tag names the channel: 0 for the left meter, 1 for the right.
        meter->setTag(channel);
        meter->setImage(VNImage::named("meterBackground.png"));
        meter->setHighlightedImage(VNImage::named("meterBar.png"));
        meter->setIsMainVolume(true);
        meter->setFixedWidth(12);
        meter->setDataSource(this);
        return meter;
    };
    m_leftVolumeIndicator = makeMeter("leftVolumeIndicator", tr("Track level, left"), 0);
    m_rightVolumeIndicator = makeMeter("rightVolumeIndicator", tr("Track level, right"), 1);

    auto* middle = new QHBoxLayout;
    middle->addWidget(m_padsView, 1);
    middle->addSpacing(12);
    middle->addWidget(m_volumeButton);
    middle->addWidget(m_leftVolumeIndicator);
    middle->addWidget(m_rightVolumeIndicator);

    auto* column = new QVBoxLayout(root);
    column->addLayout(top);
    column->addLayout(display);
    column->addLayout(middle, 1);
    return root;
}

QWidget* DLMIDIConfigurationViewController::keyboardTarget()
{
    // Loads the view so the pads exist before focus is handed to them.
    view();
    return m_padsView;
}

void DLMIDIConfigurationViewController::viewDidLoad()
{
    trackParametersDidChange();
    m_tempoLabel->setText(QString::asprintf("%.3f", m_model.tempo()));
    setBeats(beatAtCurrentPosition());
    m_leftVolumeIndicator->startUpdating();
    m_rightVolumeIndicator->startUpdating();
    // Stop's state is set once before observing, since the notification arrives only on the next
    // change of the model's state.
    modelStateDidChange();
    m_stateObserver = m_model.notificationCenter().addObserver(
        KRModelStateDidChangeNotification, nullptr, [this](const Notification&) { modelStateDidChange(); });
}

void DLMIDIConfigurationViewController::modelStateDidChange()
{
    VNDisabledReason::setEnabled(m_stopAction, m_model.playing(), tr("Nothing is playing or recording"));
}

bool DLMIDIConfigurationViewController::padKey(QObject* watched, QEvent* event)
{
    const QEvent::Type type = event->type();
    // ShortcutOverride is handled too: accepting it keeps the window's shortcuts from taking a pad
    // key.
    if (type != QEvent::ShortcutOverride && type != QEvent::KeyPress && type != QEvent::KeyRelease)
        return false;
    auto* widget = qobject_cast<QWidget*>(watched);
    // Pads on their way out (their popover fading) are gone for the user: R records at once.
    if (!widget || widget == m_padsView || !m_padsView || !isViewLoaded() || !view()->isVisible()
        || VNInputShield::isLeaving(view()))
        return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // Keys that are not pad keys, or that carry any modifier other than the keypad one, pass on.
    if (DLPadsView::padForKey(key->key()) < 0 || (key->modifiers() & ~Qt::KeypadModifier))
        return false;
    // Typed text stays text (a name, a search), wherever it is typed.
    if (widget->testAttribute(Qt::WA_InputMethodEnabled))
        return false;
    DLMIDIConfigurationViewController* holder = padsHolding(widget);
    // Other pads shown at the same time play their own keys.
    if (holder && holder != this)
        return false;
    // A dialog over the window answers the keys of its own controls.
    if (!holder)
        if (QWidget* modal = QApplication::activeModalWidget();
            modal && modal->isVisible() && holds(modal, widget) && !holds(modal, view()))
            return false;
    // Accepted here so the key reaches neither the widget it was aimed at nor any shortcut.
    event->accept();
    // In the kit list over the pads the keys are not the window's, and play nothing either.
    const bool kitList = holder && controllerOfView(widget) != this;
    // A ShortcutOverride is only accepted, which makes the following KeyPress come through this
    // filter again; that press and its release are then sent to the pads view.
    if (type != QEvent::ShortcutOverride && !kitList)
        QCoreApplication::sendEvent(m_padsView, event);
    return true;
}

bool DLMIDIConfigurationViewController::eventFilter(QObject* watched, QEvent* event)
{
    // The pad keys are the pads' while the screen shows.
    if (m_padKeys && isViewLoaded() && watched == view()) {
        // Installed on Show and removed on Hide, so the pads take their keys only while the view
        // shows, docked or floating.
        if (event->type() == QEvent::Show)
            QCoreApplication::instance()->installEventFilter(m_padKeys);
        else if (event->type() == QEvent::Hide)
            QCoreApplication::instance()->removeEventFilter(m_padKeys);
    }
    if (watched == m_volumeButton && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Up || key == Qt::Key_Down) {
            // The fader grows downward: up is louder.
            const float step = key == Qt::Key_Up ? -kFaderKeyStep : kFaderKeyStep;
            // From a value of 0.50, Up gives 0.45, and the result stays clamped to 0 through 1.
            m_volumeButton->setValue(std::clamp(m_volumeButton->value() + step, 0.0f, 1.0f));
            // Sends the change as if the user had slid the fader, so volumeDidChange applies it to
            // the track.
            m_volumeButton->sendActions(VNControl::ValueChanged);
            return true;
        }
    }
    return VNViewController::eventFilter(watched, event);
}
