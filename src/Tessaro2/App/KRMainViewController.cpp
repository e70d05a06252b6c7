/*
 * Builds and drives the main window's view. loadView lays out the top bar, a portal that holds
 * either the timeline or the mixer, the master fader with two level meters, the transport row and
 * a message line; viewDidLoad then wires the controls, the commands and two timers. The model
 * notifications and key observers registered in the constructor call updateFromModel and
 * refreshPositionDisplay, which work out each command's enabled state, reason and check mark, and
 * the dials' tips, from the model. The transport methods change the model, and when the portal
 * holds a KRWaveViewController they route positions through it. The message line joins a timed
 * status, a caller's message and the sound device's line.
 */
#include "KRMainViewController.h"

#include "KRCommands.h"
#include "KRDeviceStatus.h"
#include "KRMeterTable.h"
#include "KRModel.h"
#include "KRModelTransport.h"
#include "KROpenGLView.h"
#include "KRScreenRegistry.h"
#include "KRSoundSession.h"
#include "KRWaveViewController.h"
#include "KRWaveViewEditCommands.h"
#include "KRWindowKeys.h"
#include "Localization.h"
#include "VNDisabledReason.h"
#include "VNImage.h"
#include "VNRotatingButton.h"
#include "VNSlidingButton.h"
#include "VNVolumeLevelIndicator.h"

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QStringList>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// 16 ms gives roughly 60 position refreshes a second, and only while playing.
constexpr int kDisplayIntervalMs = 16;
// The device line is polled every 20 ms until the device opens or about 5 s have passed, and every
// 1000 ms after that (see viewDidLoad).
constexpr int kDeviceIntervalMs = 1000;
constexpr int kDeviceFirstIntervalMs = 20;

// Builds one position field. It starts at "0" in a monospace font at 1.4 times the default point
// size, so its digits keep their width as they change.
QLabel* positionLabel(const char* objectName, const QString& accessibleName, int minimumWidth, QWidget* parent)
{
    auto* label = new QLabel(QStringLiteral("0"), parent);
    label->setObjectName(QString::fromLatin1(objectName));
    label->setAccessibleName(accessibleName);
    label->setMinimumWidth(minimumWidth);
    label->setAlignment(Qt::AlignCenter);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 1.4);
    font.setStyleHint(QFont::Monospace);
    font.setFamily(QStringLiteral("monospace"));
    label->setFont(font);
    return label;
}

// The caption under a position field or a knob, at 0.8 times the default point size.
QLabel* caption(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.8);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

} // namespace

KRMainViewController::KRMainViewController(KRModel& model, KRScreenRegistry& registry, QObject* parent)
    : VNViewController(parent)
    , m_model(model)
    , m_registry(registry)
{
    NotificationCenter& center = model.notificationCenter();
    // Each observer captures `this`; the tokens are kept in m_observers so the destructor can
    // remove every one of them.
    m_observers.push_back(center.addObserver(
        KRNewSessionCreatedNotification, nullptr, [this](const Notification&) { newSessionCreated(); }));
    m_observers.push_back(center.addObserver(
        KRModelStateDidChangeNotification, nullptr, [this](const Notification&) { updateFromModel(); }));
    m_observers.push_back(
        center.addObserver(KRModelCurrentSessionDidChangeNotification, nullptr, [this](const Notification&) {
            updateFromModel();
            refreshPositionDisplay();
        }));
    // Metronome ticks and both position notifications refresh only the four position labels, not
    // the commands.
    for (const char* name : { KRMetronomeAudioUnitDidTickNotification, KRModelCurrentPositionDidChangeNotification,
             KRModelSetCurrentPositionNotification })
        m_observers.push_back(
            center.addObserver(name, nullptr, [this](const Notification&) { refreshPositionDisplay(); }));
    // Only the call with `prior` false refreshes the commands, so each transport change updates
    // them once.
    auto onTransport = [this](std::string_view, bool prior) {
        if (!prior)
            updateFromModel();
    };
    m_playingObserver = model.addObserverForKey(KRModelPlayingKey, onTransport);
    m_recordingObserver = model.addObserverForKey(KRModelRecordingKey, onTransport);
}

KRMainViewController::~KRMainViewController()
{
    // The observers capture `this`, so each one is removed here before the object's members go
    // away.
    for (const auto& token : m_observers)
        m_model.notificationCenter().removeObserver(token);
    m_model.removeObserverForKey(m_playingObserver);
    m_model.removeObserverForKey(m_recordingObserver);
    // The window may have taken the view down first (the meters with it).
    if (isViewLoaded())
        for (auto* meter : m_meters)
            meter->setDataSource(nullptr);
}

QToolButton* KRMainViewController::toolButton(QAction* action, const char* objectName, QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setDefaultAction(action);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setAccessibleName(action->text());
    // A command that changes what it does (Mixer, then Timeline) says so to screen readers too.
    connect(action, &QAction::changed, button, [button, action] { button->setAccessibleName(action->text()); });
    // Reached with Tab and pressed by Return (the widget kit's keyboard rules); a click
    // leaves the keyboard where it was.
    button->setFocusPolicy(Qt::TabFocus);
    button->setToolButtonStyle(Qt::ToolButtonTextOnly);
    button->setMinimumSize(64, 36);
    return button;
}

QWidget* KRMainViewController::loadView()
{
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("mainView"));
    root->setAccessibleName(QString::fromUtf8(kProductName));
    // The application's palette (VNPalette), as every other window has it.
    root->setAutoFillBackground(true);
    // The commands are created only here, so connectCommands and updateFromModel need loadView to
    // have run first; root owns them.
    m_commands = new KRCommands(root);
    // Kept only as a child of root, which owns and deletes it.
    new KRWindowKeys(root);
    // The session commands' keys answer from the first moment, before any menu opens.
    m_registry.installCommands(root);
    KRCommands& c = *m_commands;

    // Top bar: the screens, the position display, the metronome and the knobs.
    auto* top = new QWidget(root);
    top->setObjectName(QStringLiteral("topPanel"));
    auto* topLayout = new QHBoxLayout(top);
    topLayout->setContentsMargins(8, 6, 8, 6);
    topLayout->addWidget(toolButton(c.settings(), "settingButton", top));
    topLayout->addWidget(toolButton(c.sessionMenu(), "documentButton", top));
    topLayout->addWidget(toolButton(c.addMenu(), "btnNew", top));
    topLayout->addWidget(toolButton(c.community(), "communityButton", top));
    topLayout->addStretch(1);
    auto* display = new QWidget(top);
    display->setObjectName(QStringLiteral("positionDisplay"));
    auto* grid = new QHBoxLayout(display);
    grid->setContentsMargins(0, 0, 0, 0);
    m_measureLabel = positionLabel("measureLabel", tr("Bar"), 48, display);
    m_beatLabel = positionLabel("beatLabel", tr("Beat"), 32, display);
    m_timeLabel = positionLabel("timeLabel", tr("Time"), 150, display);
    m_frameLabel = positionLabel("frameLabel", tr("Frame"), 110, display);
    // Each field stacks its value label over a caption that uses the same translated name as its
    // accessible name.
    const std::pair<QLabel*, QString> fields[] = { { m_measureLabel, tr("Bar") }, { m_beatLabel, tr("Beat") },
        { m_timeLabel, tr("Time") }, { m_frameLabel, tr("Frame") } };
    for (const auto& [label, name] : fields) {
        auto* column = new QVBoxLayout;
        column->setSpacing(0);
        column->addWidget(label);
        column->addWidget(caption(name, display));
        grid->addLayout(column);
    }
    topLayout->addWidget(display);
    topLayout->addStretch(1);
    topLayout->addWidget(toolButton(c.showMetronome(), "metronomeButton", top));
    m_rateKnob = new VNRotatingButton(top);
    m_centsKnob = new VNRotatingButton(top);
    const std::pair<VNRotatingButton*, std::pair<const char*, QString>> knobs[]
        = { { m_rateKnob, { "rateKnob", tr("Playback Rate") } }, { m_centsKnob, { "centsKnob", tr("Pitch") } } };
    for (const auto& [knob, names] : knobs) {
        knob->setObjectName(QString::fromLatin1(names.first));
        knob->setAccessibleName(names.second);
        knob->setImage(VNImage::named("knob_iPad.png"), VNControl::Normal);
        knob->setFixedSize(48, 48);
        knob->setFocusPolicy(Qt::StrongFocus);
        // Key presses on the knobs pass through eventFilter, which turns Up, Down, PageUp and
        // PageDown into steps.
        knob->installEventFilter(this);
        auto* column = new QVBoxLayout;
        column->setSpacing(0);
        column->addWidget(knob, 0, Qt::AlignHCenter);
        column->addWidget(caption(names.second, top));
        topLayout->addLayout(column);
    }
    topLayout->addWidget(toolButton(c.toggleEditor(), "toggleEditorButton", top));

    // Middle: reverb panel button, the portal, the master section.
    auto* middle = new QHBoxLayout;
    middle->setContentsMargins(8, 0, 8, 0);
    auto* left = new QVBoxLayout;
    left->addWidget(toolButton(c.reverbPanel(), "reverbPanelButton", root));
    left->addStretch(1);
    middle->addLayout(left);
    m_portal = new QWidget(root);
    m_portal->setObjectName(QStringLiteral("portalView"));
    m_portal->setAccessibleName(tr("Timeline"));
    auto* portalLayout = new QVBoxLayout(m_portal);
    portalLayout->setContentsMargins(0, 0, 0, 0);
    m_portal->setMinimumSize(480, 300);
    middle->addWidget(m_portal, 1);
    auto* master = new QVBoxLayout;
    master->addWidget(toolButton(c.delayPanel(), "delayPanelButton", root));
    auto* masterStrip = new QHBoxLayout;
    m_masterVolumeSlider = new VNSlidingButton(root);
    m_masterVolumeSlider->setObjectName(QStringLiteral("masterVolumeSlider"));
    m_masterVolumeSlider->setAccessibleName(tr("Master Volume"));
    m_masterVolumeSlider->setToolTip(tr("Master volume (Up and Down when focused)"));
    // The fader's value grows downward: the top is full volume.
    m_masterVolumeSlider->setMinimumValue(1.0f);
    m_masterVolumeSlider->setMaximumValue(0.0f);
    m_masterVolumeSlider->setThumbImage(VNImage::named("faderThumb.png"));
    m_masterVolumeSlider->setDropsShadow(true);
    m_masterVolumeSlider->setFixedWidth(40);
    m_masterVolumeSlider->setMinimumHeight(200);
    m_masterVolumeSlider->setFocusPolicy(Qt::StrongFocus);
    m_masterVolumeSlider->installEventFilter(this);
    masterStrip->addWidget(m_masterVolumeSlider);
    // Channel 0 is the left meter and channel 1 the right; the tag is what
    // currentValueForVolumeLevelIndicator matches against each level's channel.
    for (int channel = 0; channel < 2; ++channel) {
        auto* meter = new VNVolumeLevelIndicator(root);
        meter->setObjectName(
            channel == 0 ? QStringLiteral("leftVolumeIndicator") : QStringLiteral("rightVolumeIndicator"));
        meter->setAccessibleName(channel == 0 ? tr("Left Level") : tr("Right Level"));
        meter->setImage(VNImage::named("meterBackground.png"));
        meter->setHighlightedImage(VNImage::named("meterBar.png"));
        meter->setTag(channel);
        meter->setFixedWidth(12);
        meter->setMinimumHeight(200);
        m_meters[channel] = meter;
        masterStrip->addWidget(meter);
    }
    master->addLayout(masterStrip, 1);
    middle->addLayout(master);

    // Bottom: the transport.
    auto* bottom = new QWidget(root);
    bottom->setObjectName(QStringLiteral("bottomPanel"));
    auto* bottomLayout = new QHBoxLayout(bottom);
    bottomLayout->setContentsMargins(8, 6, 8, 6);
    bottomLayout->addStretch(1);
    bottomLayout->addWidget(toolButton(c.toStart(), "toStartButton", bottom));
    bottomLayout->addWidget(toolButton(c.barBack(), "backButton", bottom));
    bottomLayout->addWidget(toolButton(c.play(), "playButton", bottom));
    bottomLayout->addWidget(toolButton(c.record(), "recordButton", bottom));
    bottomLayout->addWidget(toolButton(c.stop(), "stopButton", bottom));
    bottomLayout->addWidget(toolButton(c.barForward(), "forwardButton", bottom));
    bottomLayout->addStretch(1);

    m_messageLabel = new QLabel(root);
    m_messageLabel->setObjectName(QStringLiteral("messageLabel"));
    m_messageLabel->setAccessibleName(tr("Message"));
    m_messageLabel->setWordWrap(true);
    m_messageLabel->setContentsMargins(12, 2, 12, 4);
    m_messageLabel->hide();

    // The root's column holds the top bar, the middle row (stretch 1, so it takes any spare
    // height), the transport row and the message line.
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    column->addWidget(top);
    column->addLayout(middle, 1);
    column->addWidget(bottom);
    column->addWidget(m_messageLabel);
    return root;
}

void KRMainViewController::viewDidLoad()
{
    // The fader and the knobs take the model's values before their targets are attached, so
    // setting them here sends nothing to the model.
    m_masterVolumeSlider->setValue(m_model.masterVolume());
    knobsFromModel();
    m_masterVolumeSlider->addTarget(
        [this](VNControl*, unsigned) { masterVolumeDidChange(m_masterVolumeSlider->value()); },
        VNControl::ValueChanged);
    // The touch-up events give a last call when a drag ends, and the snap in playbackRateDidChange
    // applies only once the knob no longer reports tracking.
    m_rateKnob->addTarget([this](VNControl*, unsigned) { playbackRateDidChange(m_rateKnob->pan()); },
        VNControl::ValueChanged | VNControl::TouchUpInside | VNControl::TouchUpOutside);
    m_centsKnob->addTarget([this](VNControl*, unsigned) { playbackCentsDidChange(m_centsKnob->pan()); },
        VNControl::ValueChanged | VNControl::TouchUpInside | VNControl::TouchUpOutside);
    // Each meter asks this controller for its level through currentValueForVolumeLevelIndicator.
    for (auto* meter : m_meters) {
        meter->setIsMainVolume(true);
        meter->setDataSource(this);
        meter->startUpdating();
    }
    connectCommands();

    // The position display follows the transport once per display frame while playing.
    m_displayTimer = new QTimer(this);
    m_displayTimer->setInterval(kDisplayIntervalMs);
    connect(m_displayTimer, &QTimer::timeout, this, [this] {
        // It refreshes only while playing with a session open and no save running; while stopped,
        // the notifications keep the labels current.
        if (m_model.playing() && m_model.currentSession() && !m_model.isSessionSavingState())
            refreshPositionDisplay();
    });
    m_displayTimer->start();
    // Which sound device the graph opened is known once the first graph runs, a moment
    // after launch: asked often until then, since its line changes the window's layout
    // and the window has not settled before it shows.
    m_deviceTimer = new QTimer(this);
    m_deviceTimer->setInterval(kDeviceFirstIntervalMs);
    connect(m_deviceTimer, &QTimer::timeout, this, [this, asked = 0]() mutable {
        updateDeviceMessage();
        refreshDocumentState();
        // Once the device opens, or after 250 ticks (250 × 20 ms = 5000 ms), the interval becomes
        // 1000 ms and this test is false from then on.
        if (m_deviceTimer->interval() != kDeviceIntervalMs
            && (KRDeviceStatus::isDeviceOpen() || ++asked * kDeviceFirstIntervalMs >= kDeviceIntervalMs * 5))
            m_deviceTimer->setInterval(kDeviceIntervalMs);
    });
    m_deviceTimer->start();
    // Fills the labels and the commands now instead of waiting for the first notification.
    refreshPositionDisplay();
    updateFromModel();
}

void KRMainViewController::connectCommands()
{
    KRCommands& c = *m_commands;
    connect(c.play(), &QAction::triggered, this, [this] { play(); });
    connect(c.stop(), &QAction::triggered, this, [this] { stop(); });
    connect(c.playStop(), &QAction::triggered, this, [this] { playStop(); });
    connect(c.record(), &QAction::triggered, this, [this] { record(); });
    connect(c.toStart(), &QAction::triggered, this, [this] { toStart(); });
    connect(c.barBack(), &QAction::triggered, this, [this] { back(); });
    connect(c.barForward(), &QAction::triggered, this, [this] { forward(); });
    connect(c.metronome(), &QAction::triggered, this, [this] { startStopMetronome(); });
    connect(c.showMetronome(), &QAction::triggered, this, [this] {
        // Its check mark shows the click, which opening the screen leaves as it is.
        m_commands->showMetronome()->setChecked(m_model.metronomeEnabled());
        presentScreen(KRScreenName::Metronome, m_commands->showMetronome());
    });
    connect(c.toggleEditor(), &QAction::triggered, this, [this] { toggleWaveView(); });
    connect(c.settings(), &QAction::triggered, this,
        [this] { presentScreen(KRScreenName::SessionSettings, m_commands->settings()); });
    connect(c.sessionMenu(), &QAction::triggered, this,
        [this] { presentScreen(KRScreenName::SessionMenu, m_commands->sessionMenu()); });
    connect(c.addMenu(), &QAction::triggered, this,
        [this] { presentScreen(KRScreenName::AddMenu, m_commands->addMenu()); });
    connect(c.community(), &QAction::triggered, this,
        [this] { presentScreen(KRScreenName::Community, m_commands->community()); });
    connect(c.reverbPanel(), &QAction::triggered, this,
        [this] { presentScreen(KRScreenName::EffectPanel, m_commands->reverbPanel(), "vornak_reverb"); });
    connect(c.delayPanel(), &QAction::triggered, this,
        [this] { presentScreen(KRScreenName::EffectPanel, m_commands->delayPanel(), "vornak_delay"); });
}

// `context` becomes the screen's name, which tells the shared EffectPanel screen whether it shows
// reverb or delay.
void KRMainViewController::presentScreen(const char* name, QAction* action, const std::string& context)
{
    KRScreenContext screen;
    screen.name = context;
    // Popovers point at the button the action was given from.
    for (QObject* associated : action->associatedObjects())
        if (auto* widget = qobject_cast<QWidget*>(associated); widget && widget->isVisible()) {
            screen.anchor = widget;
            break;
        }
    m_registry.present(name, screen);
}

void KRMainViewController::updateFromModel()
{
    // The commands exist only after loadView, so notifications that arrive before the view is
    // built change nothing.
    if (!m_commands)
        return;
    KRCommands& c = *m_commands;
    const bool session = m_model.currentSession() != nullptr;
    const bool playing = m_model.playing();
    const bool recording = m_model.recording();
    // A command that cannot be given now says why (VNDisabledReason), never only what it does.
    const QString noSession = tr("No session is open: create or open one first");
    const QString whilePlaying
        = recording ? tr("Not while recording: stop first") : tr("Not while playing: stop first");
    // For example, with a session open and playing, a stopped-only command gets whilePlaying; a
    // command that needs a session, with none open, gets noSession first; an empty reason enables
    // it.
    const auto why = [&](bool needsSession, bool stoppedOnly) {
        return needsSession && !session ? noSession : stoppedOnly && playing ? whilePlaying : QString();
    };
    // Play is enabled only with a session open and nothing playing, and its check mark follows
    // playing.
    VNDisabledReason::setEnabled(
        c.play(), session && !playing, session ? tr("Playing already: Stop (or Space) stops") : noSession);
    c.play()->setCheckable(true);
    c.play()->setChecked(playing);
    VNDisabledReason::setEnabled(
        c.record(), session && !recording, session ? tr("Recording already: Stop (or Space) stops") : noSession);
    c.record()->setCheckable(true);
    c.record()->setChecked(recording);
    // Stop is enabled exactly while the model reports playing.
    VNDisabledReason::setEnabled(c.stop(), playing, tr("Nothing is playing or recording"));
    for (QAction* move : { c.playStop(), c.toStart(), c.barBack(), c.barForward() })
        VNDisabledReason::setEnabled(move, session, noSession);
    VNDisabledReason::setEnabled(c.metronome(), !playing, whilePlaying);
    c.metronome()->setChecked(m_model.metronomeEnabled());
    c.showMetronome()->setChecked(m_model.metronomeEnabled());

    const QString later = tr("Not available in this version yet");
    // A screen missing from the registry always says "later", whatever the session and transport;
    // reverb and delay both depend on the one EffectPanel registration.
    auto byScreen = [&](QAction* action, const char* name, bool needsSession, bool stoppedOnly) {
        const bool registered = m_registry.has(name);
        const QString reason = !registered ? later : why(needsSession, stoppedOnly);
        VNDisabledReason::setEnabled(action, reason.isEmpty(), reason);
    };
    // During play and record the screens that change the session's shape stay shut.
    byScreen(c.settings(), KRScreenName::SessionSettings, true, true);
    byScreen(c.sessionMenu(), KRScreenName::SessionMenu, false, true);
    byScreen(c.addMenu(), KRScreenName::AddMenu, true, true);
    byScreen(c.community(), KRScreenName::Community, false, true);
    byScreen(c.reverbPanel(), KRScreenName::EffectPanel, false, false);
    byScreen(c.delayPanel(), KRScreenName::EffectPanel, false, false);
    byScreen(c.showMetronome(), KRScreenName::Metronome, false, true);
    byScreen(c.toggleEditor(), KRScreenName::Mixer, true, false);
    // The text names the screen the toggle switches to, not the one shown now.
    c.toggleEditor()->setText(m_showsMixer ? tr("Timeline") : tr("Mixer"));
    // Takes are recorded at the session's own speed and pitch, so that they land where
    // they were played: while recording, a dial's setting waits for the next playback.
    const bool takes = recording || m_model.willRecord();
    const std::pair<VNRotatingButton*, QString> dials[]
        = { { m_rateKnob, tr("Playback Rate: what you hear, faster or slower; exports keep the session's speed") },
              { m_centsKnob, tr("Pitch: what you hear, higher or lower; exports keep the session's pitch") } };
    for (const auto& [knob, tip] : dials) {
        if (!knob)
            continue;
        knob->setToolTip(takes ? tr("Takes are recorded at the session's own speed and pitch: the dial's setting "
                                    "plays from the next playback on")
                               : tip + tr(" (Up and Down when focused)"));
    }
    refreshDocumentState();
    // Stopped meters drop to zero at once instead of holding their last level.
    if (!playing)
        for (auto* meter : m_meters)
            if (meter)
                meter->setValue(0, true);
}

void KRMainViewController::refreshDocumentState()
{
    // No session gives an empty title, and a session with an empty or missing title shows
    // "Untitled".
    const std::shared_ptr<KRSoundSession> session = m_model.currentSession();
    const std::string title = session ? session->title().value_or(std::string()) : std::string();
    const QString shown = !session ? QString() : title.empty() ? tr("Untitled") : QString::fromStdString(title);
    // A save in flight writes what is there; its end tells.
    const bool unsaved = session && !m_model.isSessionSavingState() && session->hasUnsavedChanges();
    // The device timer calls this once a second, so the signal fires only when the title or the
    // unsaved flag actually changes.
    if (shown == m_documentTitle && unsaved == m_unsavedChanges)
        return;
    m_documentTitle = shown;
    m_unsavedChanges = unsaved;
    emit documentStateChanged();
}

void KRMainViewController::play()
{
    // Without a session, or while playing already, play does nothing, not even the refresh.
    if (!m_model.currentSession() || m_model.playing())
        return;
    m_paused = false;
    m_model.play();
    updateFromModel();
}

void KRMainViewController::record()
{
    if (!m_model.currentSession() || m_model.recording())
        return;
    m_paused = false;
    m_model.record();
    // While recording, the timeline's view ignores the mouse; stop and pause give it back.
    if (auto* wave = qobject_cast<KRWaveViewController*>(m_childController.data()); wave && m_childView)
        m_childView->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    updateFromModel();
}

void KRMainViewController::stop()
{
    m_paused = false;
    // Only the model's stop depends on the transport moving; the rest runs anyway, so Stop also
    // clears a pause and puts the timeline at the model's position.
    if (m_model.playing() || m_model.recording())
        m_model.stop();
    if (auto* wave = qobject_cast<KRWaveViewController*>(m_childController.data())) {
        if (m_childView)
            m_childView->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        wave->setCurrentPosition(m_model.currentPosition());
    }
    updateFromModel();
    refreshPositionDisplay();
}

void KRMainViewController::pause()
{
    if (!m_model.playing() && !m_model.recording())
        return;
    // The position is read before the stop and written back after it, so the playhead stays where
    // the pause happened.
    const double at = m_model.currentPosition();
    // Set first: whoever hears of the stop already reads it as a pause.
    m_paused = true;
    m_model.stop();
    if (auto* wave = qobject_cast<KRWaveViewController*>(m_childController.data())) {
        if (m_childView)
            m_childView->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        wave->setCurrentPosition(at); // passed on to the model
    } else {
        m_model.setCurrentPosition(at);
    }
    updateFromModel();
    refreshPositionDisplay();
}

void KRMainViewController::playStop()
{
    // The choice goes by playing alone.
    if (m_model.playing())
        stop();
    else
        play();
}

void KRMainViewController::remoteControlReceived(RemoteEvent event)
{
    switch (event) {
    case RemoteEvent::Play:
        play();
        break;
    case RemoteEvent::Pause:
        pause();
        break;
    case RemoteEvent::Stop:
        // A player's Stop: the Play after it starts from the beginning, and the position the
        // desktop reads agrees with the playhead. Stopped already, it leaves the playhead be.
        if (m_model.playing() || m_model.recording() || m_paused) {
            stop();
            toStart();
        }
        break;
    case RemoteEvent::TogglePlayPause:
        playStop();
        break;
    }
}

void KRMainViewController::back()
{
    if (!m_model.currentSession())
        return;
    // Both the model and an open timeline get the target.
    const double target = KRTransportMath::barBack(m_model.currentPosition(), m_model.tempo(), beatsPerBar());
    m_model.setCurrentPosition(target);
    if (auto* wave = qobject_cast<KRWaveViewController*>(m_childController.data()))
        wave->setCurrentPosition(target);
    refreshPositionDisplay();
}

void KRMainViewController::forward()
{
    if (!m_model.currentSession())
        return;
    const double target = KRTransportMath::barForward(m_model.currentPosition(), m_model.tempo(), beatsPerBar());
    // The timeline editor passes the position on to the model; the mixer does not
    // exist here as a position holder, so the model gets it directly.
    if (auto* wave = qobject_cast<KRWaveViewController*>(m_childController.data()))
        wave->setCurrentPosition(target);
    else
        m_model.setCurrentPosition(target);
    refreshPositionDisplay();
}

void KRMainViewController::toStart()
{
    if (!m_model.currentSession())
        return;
    if (auto* wave = qobject_cast<KRWaveViewController*>(m_childController.data()))
        wave->setCurrentPosition(0);
    else
        m_model.setCurrentPosition(0);
    refreshPositionDisplay();
}

void KRMainViewController::startStopMetronome()
{
    // Flips the click and refreshes the commands so both metronome check marks follow it.
    m_model.setMetronomeEnabled(!m_model.metronomeEnabled());
    updateFromModel();
}

void KRMainViewController::masterVolumeDidChange(float volume)
{
    // The fader is kept to 0 to 1 before it reaches the model.
    m_model.setMasterVolume(std::clamp(volume, 0.0f, 1.0f));
}

void KRMainViewController::playbackRateDidChange(float pan)
{
    // Outside a drag the knob is moved to its snapped pan, and the model's rate comes from the pan
    // as given.
    const float snapped = KRTransportMath::snappedKnob(pan);
    if (snapped != pan && m_rateKnob && !m_rateKnob->isTracking())
        m_rateKnob->setPan(snapped);
    m_model.setPlaybackRate(KRTransportMath::rateForKnob(pan));
}

void KRMainViewController::playbackCentsDidChange(float pan)
{
    const float snapped = KRTransportMath::snappedKnob(pan);
    if (snapped != pan && m_centsKnob && !m_centsKnob->isTracking())
        m_centsKnob->setPan(snapped);
    m_model.setPlaybackCents(KRTransportMath::centsForKnob(pan));
}

void KRMainViewController::knobsFromModel()
{
    // Maps the model's pitch and rate back to knob pans; it runs at load and for each new session.
    m_centsKnob->setPan(KRTransportMath::knobForCents(m_model.playbackCents()));
    m_rateKnob->setPan(KRTransportMath::knobForRate(m_model.playbackRate()));
}

bool KRMainViewController::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() != QEvent::KeyPress)
        return VNViewController::eventFilter(watched, event);
    const int key = static_cast<QKeyEvent*>(event)->key();
    // For example, a focused fader at 0.98 goes to 1.0 on Up (clamped), and to 0.73 on PageDown.
    const float step = key == Qt::Key_PageUp || key == Qt::Key_PageDown ? 0.25f : 0.05f;
    const float sign = key == Qt::Key_Up || key == Qt::Key_PageUp ? 1.0f
        : key == Qt::Key_Down || key == Qt::Key_PageDown          ? -1.0f
                                                                  : 0.0f;
    if (sign == 0)
        return VNViewController::eventFilter(watched, event);
    // sendActions runs the same handler as a drag, so the model follows the key.
    if (auto* knob = qobject_cast<VNRotatingButton*>(watched)) {
        knob->setPan(std::clamp(knob->pan() + sign * step, -1.0f, 1.0f));
        knob->sendActions(VNControl::ValueChanged);
        return true;
    }
    if (watched == m_masterVolumeSlider) {
        m_masterVolumeSlider->setValue(std::clamp(m_masterVolumeSlider->value() + sign * step, 0.0f, 1.0f));
        m_masterVolumeSlider->sendActions(VNControl::ValueChanged);
        return true;
    }
    return VNViewController::eventFilter(watched, event);
}

void KRMainViewController::newSessionCreated()
{
    // A new session gets its dials from the model and a fresh timeline, and the device line is
    // refreshed before the commands are.
    knobsFromModel();
    updateDeviceMessage();
    showTimeline();
    updateFromModel();
}

QWidget* KRMainViewController::keyboardTarget()
{
    // Null while the portal holds no child or the child has no view.
    return m_childController && m_childView ? m_childController->keyboardTarget() : nullptr;
}

void KRMainViewController::showTimeline()
{
    // Each call builds a new timeline; showChild deletes the one it replaces.
    auto* wave = new KRWaveViewController(m_model, this);
    showChild(wave, false);
    // The window's undo and redo (session commands) answer Ctrl+Z and Ctrl+Shift+Z wherever
    // the focus is; the timeline's own pair would make those keys ambiguous, and Qt fires
    // neither then. The timeline redraws after the window's.
    KRWaveViewEditCommands& edits = wave->editCommands();
    for (QAction* own : { edits.undoAction(), edits.redoAction() })
        wave->glView()->removeAction(own);
    // With the timeline as the context object, these connections end when that timeline is
    // deleted.
    for (QAction* action : view()->actions())
        if (action->objectName() == QLatin1String("undoAction") || action->objectName() == QLatin1String("redoAction"))
            connect(action, &QAction::triggered, wave, [wave] {
                wave->redrawView();
                wave->editCommands().updateActions();
            });
}

void KRMainViewController::toggleWaveView()
{
    // When the mixer is shown, the registry is not asked and the timeline returns. When no mixer
    // can be made, a fresh timeline replaces the current one.
    VNViewController* mixer = m_showsMixer ? nullptr : m_registry.makeController(KRScreenName::Mixer, m_model);
    if (mixer) {
        mixer->setParent(this);
        showChild(mixer, true);
    } else {
        showTimeline();
    }
    updateFromModel();
}

void KRMainViewController::showChild(VNViewController* child, bool mixer)
{
    // Without a portal there is nowhere to show the child, so it is deleted here.
    if (!m_portal) {
        delete child;
        return;
    }
    // The old child goes with its view, a turn of the event loop later: it may be what
    // asked for the switch.
    QPointer<VNViewController> old = m_childController;
    QWidget* view = child->view();
    m_portal->layout()->addWidget(view);
    view->show();
    m_childController = child;
    m_childView = view;
    m_showsMixer = mixer;
    m_portal->setAccessibleName(mixer ? tr("Mixer") : tr("Timeline"));
    // Showing the same child again leaves it in place, and it is not deleted.
    if (old && old != child) {
        if (old->isViewLoaded()) {
            old->view()->hide();
            m_portal->layout()->removeWidget(old->view());
        }
        old->deleteLater();
    }
}

KRPositionDisplay KRMainViewController::positionDisplay() const
{
    return KRTransportMath::positionDisplay(m_model.currentPosition(), m_model.tempo(), beatsPerBar(), sampleRate());
}

void KRMainViewController::refreshPositionDisplay()
{
    // The labels exist only after loadView.
    if (!m_measureLabel)
        return;
    const KRPositionDisplay display = positionDisplay();
    const std::pair<QLabel*, const std::string*> fields[] = { { m_measureLabel, &display.measure },
        { m_beatLabel, &display.beat }, { m_timeLabel, &display.time }, { m_frameLabel, &display.frame } };
    for (const auto& [label, text] : fields) {
        const QString value = QString::fromStdString(*text);
        // Unchanged labels are skipped, so the 16 ms timer does not set the same text again and
        // again.
        if (label->text() == value)
            continue;
        label->setText(value);
        // A label named for its field reads its value out as its description.
        label->setAccessibleDescription(value);
    }
}

unsigned KRMainViewController::beatsPerBar() const
{
    const auto& session = m_model.currentSession();
    // No session, or a time signature with no positive beat count, gives 0.
    return session && session->timeSignature().beats > 0 ? unsigned(session->timeSignature().beats) : 0;
}

uint32_t KRMainViewController::sampleRate() const
{
    const auto& session = m_model.currentSession();
    // 0 when no session is open.
    return session ? session->sampleRate() : 0;
}

float KRMainViewController::currentValueForVolumeLevelIndicator(VNVolumeLevelIndicator* indicator)
{
    // It uses the first level whose bus is unset and whose channel equals the meter's tag,
    // converted from decibels; no transport or no match gives 0.
    if (!m_model.transport() || !indicator)
        return 0;
    for (const KRMeterLevel& level : m_model.transport()->meterLevels())
        if (!level.bus && int(level.channel) == indicator->tag())
            return KRMeterTable::sharedTable().amplitudeForDecibels(level.decibels);
    return 0;
}

void KRMainViewController::setMessage(const QString& message)
{
    m_userMessage = message;
    QStringList lines;
    // The lines are shown in this order: status, the caller's message, then the device line. Empty
    // ones are dropped, and the label hides when all three are empty.
    for (const QString& line : { m_status, m_userMessage, m_deviceMessage })
        if (!line.isEmpty())
            lines << line;
    const QString shown = lines.join(QLatin1Char('\n'));
    // The caller's message is kept even without a label, and message() returns it in that case.
    if (!m_messageLabel)
        return;
    m_messageLabel->setText(shown);
    // A label's text is not read out under a name of its own: screen readers read it here.
    m_messageLabel->setAccessibleDescription(shown);
    m_messageLabel->setVisible(!shown.isEmpty());
}

QString KRMainViewController::message() const { return m_messageLabel ? m_messageLabel->text() : m_userMessage; }

void KRMainViewController::showStatus(const QString& status, double seconds)
{
    m_status = status;
    setMessage(m_userMessage);
    // For example, status A for 2 s and then status B for 5 s one second later: A's timer fires at
    // 2 s, finds a newer generation and leaves B shown until 6 s.
    const int generation = ++m_statusGeneration;
    QTimer::singleShot(int(seconds * 1000), this, [this, generation] {
        if (generation != m_statusGeneration)
            return;
        m_status.clear();
        setMessage(m_userMessage);
    });
}

void KRMainViewController::updateDeviceMessage()
{
    // Asked for by name, the stand-in is known before it opens (it always does): its
    // line is laid out with the first timeline rather than moving it a moment later.
    const bool open = KRDeviceStatus::isDeviceOpen();
    if (!open && !KRDeviceStatus::standInAsked())
        return;
    QString text;
    // A refusal is read only once a device is open; otherwise it stays empty.
    const KRDeviceStatus::Refusal refused = open ? KRDeviceStatus::refusal() : KRDeviceStatus::Refusal {};
    if (!refused.backend.empty())
        // The user asked for this device by name: they are told it is not the one playing.
        text = (KRDeviceStatus::standInRecordsTestTone()
                ? tr("The sound device asked for, %1, could not be opened (%2): %3 plays into silence and "
                     "records a 440 Hz test tone instead.")
                : tr("The sound device asked for, %1, could not be opened (%2): %3 plays into silence and "
                     "records silence instead."))
                   .arg(QString::fromStdString(refused.backend), QString::fromStdString(refused.reason),
                       QString::fromUtf8(kProductName));
    else if (!open || KRDeviceStatus::device().isStandIn)
        text = KRDeviceStatus::standInRecordsTestTone()
            ? tr("No sound device was found: %1 plays into silence and records a 440 Hz test tone.").arg(kProductName)
            : tr("No sound device was found: %1 plays into silence and records silence.").arg(kProductName);
    else if (KRDeviceStatus::inputUnavailable())
        text = tr("The sound device has no usable input: recordings will be silent. %1")
                   .arg(QString::fromStdString(KRDeviceStatus::inputError().description));
    // The message line is rebuilt only when the device line changes, since the timer calls this
    // every second.
    if (text != m_deviceMessage) {
        m_deviceMessage = text;
        setMessage(m_userMessage);
    }
}
