/*
 * Runs the mixer screen: a sideways-scrolling row of strips, bus strips first and then track
 * strips in session order, followed by a NEW TRACK strip while there is room. reinitializeTracks
 * rebuilds m_tracks from the current session at start and on model notifications, keeping strips
 * whose bus is still there and fading out the rest. Holding NEW TRACK raises its opacity step by
 * step until a track is added. Holding or dragging a track strip enters editing, which dims the
 * others and shows the Delete and Done buttons; a drop reorders the session's tracks.
 */
#include "KRMixerViewController.h"

#include "KRMixerFormat.h"
#include "KRTrackViewController.h"

#include "KRModel.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTrackFactory.h"
#include "VNAnimation.h"
#include "VNBlockAlertView.h"
#include "VNButton.h"
#include "VNKeyboard.h"

#include <QAction>
#include <QFontMetrics>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsOpacityEffect>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QWheelEvent>

#include <algorithm>

namespace {

// NEW TRACK rests nearly transparent. From 0.1, five steps of 0.18 (0.28, 0.46, 0.64, 0.82, 1.0),
// each lasting 0.1 s, bring it to full opacity, and a track is added.
constexpr double kNewTrackRestingAlpha = 0.1;
constexpr double kNewTrackStep = 0.18;
constexpr double kDimmedAlpha = 0.3;
constexpr int kDeleteButtonSize = 48;
constexpr const char* kMicInput = "mic";

// Sort key of a strip: buses by their index, tracks after every bus by theirs.
size_t sortKey(const KRBusViewController* strip, const KRSoundSession& session)
{
    const auto& buses = session.buses();
    const auto bus = std::find(buses.begin(), buses.end(), strip->bus());
    if (bus != buses.end())
        return size_t(bus - buses.begin());
    const auto& tracks = session.tracks();
    const auto track = std::find(tracks.begin(), tracks.end(), strip->bus());
    // A strip whose bus is in neither list gets buses plus tracks as its key, so it sorts after
    // every other strip.
    return buses.size() + size_t(track - tracks.begin());
}

bool isTrackStrip(const KRBusViewController* strip) { return qobject_cast<const KRTrackViewController*>(strip); }

void setAlpha(QWidget* view, double alpha, double seconds, std::function<void()> completion = {})
{
    VNAnimation::fade(view, alpha, seconds, std::move(completion));
}

// The delete button's image: a dark disc with a white ring and cross, drawn at 48×48 to match
// kDeleteButtonSize.
VNImage closeImage()
{
    QImage image(48, 48, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(Qt::white, 2));
    painter.setBrush(QColor(0x20, 0x20, 0x20));
    painter.drawEllipse(QRectF(6, 6, 36, 36));
    painter.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
    painter.drawLine(QPointF(17, 17), QPointF(31, 31));
    painter.drawLine(QPointF(31, 17), QPointF(17, 31));
    painter.end();
    return VNImage(image);
}

} // namespace

KRMixerViewController* KRMixerViewController::controller(KRModel& model) { return new KRMixerViewController(model); }

KRMixerViewController::KRMixerViewController(KRModel& model, QObject* parent)
    : VNViewController(parent)
    , m_model(model)
{
    setAutoresizingMask(FlexibleWidth | FlexibleHeight);
    // Loads the view now, so reinitializeTracks has m_content and the scroll bar to place strips
    // in.
    view();
    // The first build places the strips without animation.
    reinitializeTracks(false);
    NotificationCenter& center = m_model.notificationCenter();
    m_observers.push_back(
        center.addObserver(KRSoundTrackDidAppearNotification, nullptr, [this](const Notification& note) {
            // Our own announcement of a reorder changes nothing here.
            if (note.object == this)
                return;
            reinitializeTracks(true);
            // Any other change in the tracks rebuilds the strips and ends editing, which also
            // slides every strip to its index.
            cancel();
        }));
    m_observers.push_back(
        center.addObserver(KRModelCurrentSessionDidChangeNotification, nullptr, [this](const Notification&) {
            // Another session: the strip in editing goes with the old one.
            if (m_model.currentSession() != m_builtSession)
                cancel();
            reinitializeTracks(true);
        }));
}

KRMixerViewController::~KRMixerViewController()
{
    // The observers go first, so no notification reaches a mixer being destroyed.
    for (NotificationCenter::Token token : m_observers)
        m_model.notificationCenter().removeObserver(token);
    // The strips are child controllers: the base destroys them, then the view.
    m_draggingTrackViewController = nullptr;
    m_tracks.clear();
    m_dummyTrack = nullptr;
}

// Builds one loaded, titled and updating strip for a bus, outside this mixer's list; a null bus
// gives null.
KRBusViewController* KRMixerViewController::stripForBus(KRModel& model, const std::shared_ptr<KRSoundBus>& bus)
{
    if (!bus)
        return nullptr;
    KRBusViewController* strip;
    // A track gets a track strip with its title label filled in; any other bus gets a plain bus
    // strip.
    if (auto track = std::dynamic_pointer_cast<KRSoundTrack>(bus)) {
        auto* trackStrip = KRTrackViewController::controllerWithTrack(model, track);
        trackStrip->view();
        trackStrip->lblTrackTitle()->setText(QString::fromStdString(track->titleTrack()));
        strip = trackStrip;
    } else {
        strip = KRBusViewController::controllerWithBus(model, bus);
    }
    strip->view();
    strip->setStripTitle(KRMixerFormat::stripName(model.currentSession().get(), *bus));
    strip->startUpdating();
    return strip;
}

QWidget* KRMixerViewController::loadView()
{
    auto* scroll = new QScrollArea;
    scroll->setObjectName("mixer");
    scroll->setAccessibleName(tr("Mixer"));
    // The content widget is not resized by the scroll area; reinitializeTracks and
    // fitStripsToHeight size it to the strips.
    scroll->setWidgetResizable(false);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QPalette palette = scroll->palette();
    palette.setColor(QPalette::Window, QColor(0x18, 0x1a, 0x1e));
    scroll->setPalette(palette);
    scroll->setAutoFillBackground(true);
    m_content = new QWidget;
    m_content->setObjectName("mixerContent");
    m_content->setAutoFillBackground(true);
    m_content->setPalette(palette);
    scroll->setWidget(m_content);
    m_viewport = scroll->viewport();
    // The viewport's filter fits the strips' height on resize and turns the wheel into sideways
    // scrolling.
    m_viewport->installEventFilter(this);

    m_snapTimer = new QTimer(this);
    m_snapTimer->setSingleShot(true);
    // Each wheel event restarts this 200 ms timer, so the offset snaps to a strip boundary only
    // once scrolling pauses; releasing the scroll bar's slider snaps at once.
    m_snapTimer->setInterval(200);
    connect(m_snapTimer, &QTimer::timeout, this, &KRMixerViewController::snapScroll);
    connect(scroll->horizontalScrollBar(), &QScrollBar::sliderReleased, this, &KRMixerViewController::snapScroll);

    auto makeAction = [&](const QString& text, const QKeySequence& key, const QString& tip, const char* name,
                          std::function<void()> run) {
        auto* action = new QAction(text, this);
        action->setObjectName(name);
        action->setShortcut(key);
        // The shortcuts work only while focus is inside the mixer, so Delete or Insert pressed
        // elsewhere in the window does not reach them.
        action->setShortcutContext(Qt::WidgetWithChildrenShortcut);
        action->setToolTip(tip);
        connect(action, &QAction::triggered, this, [run = std::move(run)] { run(); });
        scroll->addAction(action);
        return action;
    };
    m_newTrackAction = makeAction(tr("New Track"), QKeySequence(Qt::Key_Insert), tr("Add a mono track"),
        "newTrackAction", [this] { addDefaultTrack(); });
    m_deleteTrackAction = makeAction(tr("Delete Track"), QKeySequence::Delete, tr("Delete the track being rearranged"),
        "deleteTrackAction", [this] { deleteEditedTrack(); });
    m_cancelEditingAction = makeAction(
        tr("Done"), QKeySequence(Qt::Key_Escape), tr("Stop rearranging"), "cancelEditingAction", [this] { cancel(); });
    m_renameAction = makeAction(
        tr("Rename Track"), QKeySequence(Qt::Key_F2), tr("Rename the track being rearranged"), "renameAction", [this] {
            if (m_draggingTrackViewController)
                m_draggingTrackViewController->showAlert();
        });
    m_moveLeftAction = makeAction(tr("Move Left"), QKeySequence(Qt::CTRL | Qt::Key_Left),
        tr("Move the track one place to the left"), "moveLeftAction", [this] { moveEditedStrip(-1); });
    m_moveRightAction = makeAction(tr("Move Right"), QKeySequence(Qt::CTRL | Qt::Key_Right),
        tr("Move the track one place to the right"), "moveRightAction", [this] { moveEditedStrip(1); });
    // A first pass; reinitializeTracks sets the actions again once the strips exist.
    updateActions();
    return scroll;
}

QScrollArea* KRMixerViewController::scrollView() { return static_cast<QScrollArea*>(view()); }

int KRMixerViewController::stripWidth() const
{
    // The width comes from the last strip's view, so it follows the strips' real size; with no
    // strips the class constant is used.
    return m_tracks.empty() ? KRBusViewController::kWidth : m_tracks.back()->view()->width();
}

size_t KRMixerViewController::busStripCount() const
{
    const auto& session = m_model.currentSession();
    // Without a session, or with buses hidden, no slots are kept for bus strips.
    return session && m_model.showsBuses() ? session->buses().size() : 0;
}

void KRMixerViewController::reinitializeTracks(bool animated)
{
    const std::shared_ptr<KRSoundSession> session = m_model.currentSession();
    const bool showsBuses = m_model.showsBuses();
    const double duration = animated ? 0.2 : 0.0;
    QScrollBar* scrollBar = scrollView()->horizontalScrollBar();

    // The strip whose routing screen is open stays where the user sees it: a send or an
    // output that brings the bus strips in (they go first) would otherwise push it out of
    // view, and its popover, which follows it, against the window's edge.
    KRBusViewController* held = nullptr;
    int heldInView = 0;
    for (KRBusViewController* strip : m_tracks)
        if (strip->showsRoutingPopover()) {
            held = strip;
            // The held strip's distance from the visible left edge, restored once the strips have
            // moved.
            heldInView = strip->view()->x() - scrollBar->value();
            break;
        }

    // 1. Stale strips leave the list.
    std::vector<KRBusViewController*> dropped;
    for (auto it = m_tracks.begin(); it != m_tracks.end();) {
        KRBusViewController* strip = *it;
        // With no session, every strip is stale.
        bool stale = !session;
        if (session) {
            if (isTrackStrip(strip)) {
                const auto& tracks = session->tracks();
                stale = std::find(tracks.begin(), tracks.end(), strip->bus()) == tracks.end();
            } else {
                const auto& buses = session->buses();
                // Bus strips are also stale whenever buses are hidden.
                stale = !showsBuses || std::find(buses.begin(), buses.end(), strip->bus()) == buses.end();
            }
        }
        if (!stale) {
            ++it;
            continue;
        }
        // Editing never outlives its strip.
        if (strip == m_draggingTrackViewController)
            cancel();
        if (strip == held)
            held = nullptr;
        // Set aside rather than deleted here, so they can fade out after the others have moved.
        dropped.push_back(strip);
        it = m_tracks.erase(it);
    }

    auto hasStrip = [this](const std::shared_ptr<KRSoundBus>& bus) {
        return std::any_of(m_tracks.begin(), m_tracks.end(), [&](KRBusViewController* s) { return s->bus() == bus; });
    };
    // Each new strip reports to this mixer as its delegate and sits in the scroll content. Bus
    // strips start at x 0 and track strips at their final slot; all of them slide into place in
    // step 6.
    auto adopt = [this](KRBusViewController* strip, int x) {
        strip->setDelegate(this);
        strip->view()->setParent(m_content);
        strip->view()->move(x, 0);
        strip->view()->show();
        m_tracks.push_back(strip);
        strip->startUpdating();
    };
    const int width = KRBusViewController::kWidth;
    if (session) {
        // 2. Missing track strips, 3. missing bus strips.
        const size_t buses = showsBuses ? session->buses().size() : 0;
        // Counts session tracks, so a new track strip starts after the bus strips: with 3 buses
        // shown, the second track starts at 4 widths.
        size_t t = 0;
        for (const auto& track : session->tracks()) {
            if (!hasStrip(track))
                adopt(new KRTrackViewController(m_model, track, this), int(t + buses) * width);
            ++t;
        }
        if (showsBuses)
            for (const auto& bus : session->buses())
                if (!hasStrip(bus))
                    adopt(new KRBusViewController(m_model, bus, this), 0);
        // 4. Buses first, tracks in session order.
        std::stable_sort(m_tracks.begin(), m_tracks.end(), [&](KRBusViewController* a, KRBusViewController* b) {
            return sortKey(a, *session) < sortKey(b, *session);
        });
    }
    // Kept so that a session change can tell whether the strip in editing belongs to the old
    // session.
    m_builtSession = session;

    // 6. Names and places.
    nameStrips();
    for (size_t i = 0; i < m_tracks.size(); ++i) {
        QWidget* v = m_tracks[i]->view();
        // The held strip goes to its place at once, as the view scrolls along with it.
        VNAnimation::setGeometry(
            v, QRect(int(i) * v->width(), 0, v->width(), v->height()), m_tracks[i] == held ? 0.0 : duration);
    }
    // 7. Dropped strips fade away.
    for (KRBusViewController* strip : dropped)
        dropStrip(strip, animated);

    // 8. The NEW TRACK strip, while there is room.
    if (m_tracks.size() < KRModel::maxTracksNumber()) {
        if (!m_dummyTrack) {
            // A track strip with no track stands as NEW TRACK; its children ignore the mouse and
            // focus, so the covering button gets every press.
            m_dummyTrack = new KRTrackViewController(m_model, nullptr, this);
            QWidget* v = m_dummyTrack->view();
            v->setObjectName("newTrackStrip");
            m_dummyTrack->setStripTitle(tr("NEW TRACK"));
            m_dummyTrack->startUpdating();
            for (QWidget* child : v->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
                child->setAttribute(Qt::WA_TransparentForMouseEvents);
                child->setFocusPolicy(Qt::NoFocus);
            }
            m_newTrackButton = new VNButton(v);
            m_newTrackButton->setObjectName("newTrackButton");
            m_newTrackButton->setAccessibleName(tr("New Track"));
            m_newTrackButton->setToolTip(tr("Hold to add a track (Insert)"));
            m_newTrackButton->setFocusPolicy(Qt::StrongFocus);
            m_newTrackButton->setGeometry(v->rect());
            // The filter turns Space, Return and Enter on this button into the New Track action.
            m_newTrackButton->installEventFilter(this);
            // A press starts the fade-in steps; a release, a drag out or a cancel stops them.
            m_newTrackButton->addTarget([this](VNControl*, unsigned) { startAddingProcess(); }, VNControl::TouchDown);
            m_newTrackButton->addTarget([this](VNControl*, unsigned) { cancelAddingProcess(); },
                VNControl::TouchDragOutside | VNControl::TouchDragExit | VNControl::TouchUpInside
                    | VNControl::TouchUpOutside | VNControl::TouchCancel);
            v->setParent(m_content);
            v->show();
        }
    } else if (m_dummyTrack) {
        // Bumping the generation makes any pending fade step do nothing once the strip is gone.
        ++m_addingGeneration;
        delete m_dummyTrack;
        m_dummyTrack = nullptr;
        m_newTrackButton = nullptr;
    }
    // 10. Outside the animation.
    placeNewTrackStrip();
    // 11. Horizontal content: every strip and the NEW TRACK strip.
    const int contentWidth = int(m_tracks.size()) * stripWidth() + (m_dummyTrack ? m_dummyTrack->view()->width() : 0);
    m_content->resize(contentWidth, m_content->height());
    fitStripsToHeight();
    // Scrolls so that the held strip is again heldInView pixels from the left edge.
    if (held)
        scrollBar->setValue(held->view()->x() - heldInView);
    updateActions();
}

void KRMixerViewController::fitStripsToHeight()
{
    // Strips fill the viewport's height but never shrink below minimumHeight; taller strips scroll
    // vertically.
    const int height = std::max(m_viewport ? m_viewport->height() : 0, KRBusViewController::minimumHeight());
    for (KRBusViewController* strip : m_tracks)
        strip->setStripHeight(height);
    if (m_dummyTrack) {
        m_dummyTrack->setStripHeight(height);
        if (m_newTrackButton)
            m_newTrackButton->setGeometry(m_dummyTrack->view()->rect());
    }
    m_content->resize(m_content->width(), height);
}

void KRMixerViewController::dropStrip(KRBusViewController* strip, bool animated)
{
    // Stopped first, so a fading strip no longer refreshes.
    strip->stopUpdating();
    if (!animated) {
        delete strip;
        return;
    }
    // If the strip is already gone when the fade ends, the completion deletes nothing.
    QPointer<KRBusViewController> kept(strip);
    // A fading strip ignores the mouse.
    strip->view()->setAttribute(Qt::WA_TransparentForMouseEvents);
    setAlpha(strip->view(), 0, 0.2, [kept] {
        if (kept)
            delete kept.data();
    });
}

void KRMixerViewController::placeNewTrackStrip()
{
    if (!m_dummyTrack)
        return;
    QWidget* v = m_dummyTrack->view();
    // Placed after the last strip and raised above strips sliding beneath it.
    v->move(int(m_tracks.size()) * v->width(), 0);
    v->raise();
    // The bump stops a press in progress; the alpha goes back to rest at once.
    ++m_addingGeneration;
    setNewTrackAlpha(kNewTrackRestingAlpha, 0);
}

void KRMixerViewController::setNewTrackAlpha(double alpha, double seconds, std::function<void()> completion)
{
    if (!m_dummyTrack)
        return;
    setAlpha(m_dummyTrack->view(), alpha, seconds, [this, alpha, completion = std::move(completion)] {
        // m_newTrackAlpha changes only when a fade completes, so startAddingProcess builds on the
        // last finished step.
        m_newTrackAlpha = alpha;
        if (completion)
            completion();
    });
}

void KRMixerViewController::nameStrips()
{
    const auto& session = m_model.currentSession();
    if (!session)
        return;
    for (KRBusViewController* strip : m_tracks) {
        strip->setStripTitle(KRMixerFormat::stripName(session.get(), *strip->bus()));
        auto* trackStrip = qobject_cast<KRTrackViewController*>(strip);
        // Titled buses and bus strips keep the title from setStripTitle; only untitled track
        // strips also get their track title, shortened to the label's width, in the title label.
        if (!strip->bus()->title().empty() || !trackStrip)
            continue;
        const auto track = trackStrip->track();
        QLabel* label = trackStrip->lblTrackTitle();
        const QFontMetrics metrics(label->font());
        label->setText(KRMixerFormat::shortenedName(QString::fromStdString(track->titleTrack()),
            [&](const QString& text) { return metrics.horizontalAdvance(text) <= label->width(); }));
    }
}

void KRMixerViewController::updateActions()
{
    const bool editing = m_draggingTrackViewController != nullptr;
    m_newTrackAction->setEnabled(m_model.currentSession() && m_dummyTrack && !editing);
    for (QAction* action :
        { m_deleteTrackAction, m_cancelEditingAction, m_renameAction, m_moveLeftAction, m_moveRightAction })
        action->setEnabled(editing);
}

// Adding ---------------------------------------------------------------------------------

bool KRMixerViewController::addDefaultTrack()
{
    const auto& session = m_model.currentSession();
    if (!session)
        return false;
    // A new mono track in the session's storage, with the session's sample format and rate.
    auto track = KRTrackFactory::factoryWithStorageURL(session->url())
                     .trackOfType(KRTrackTypeMono, session->sampleFormat(), session->sampleRate());
    if (!track)
        return false;
    const auto& tracks = session->tracks();
    // Only when no track takes "mic" does the new one take it and get armed; any later track keeps
    // the factory's input.
    const bool takesMic
        = std::none_of(tracks.begin(), tracks.end(), [](const auto& t) { return t->input() == kMicInput; });
    if (takesMic)
        track->setInput(std::string(kMicInput));
    if (!m_model.addTrack(track))
        return false;
    // Armed only once addTrack has succeeded.
    if (takesMic)
        m_model.setTrackRecordable(track, true);
    return true;
}

void KRMixerViewController::startAddingProcess()
{
    if (!m_dummyTrack)
        return;
    // Each step captures the generation it began under; a release, a cancel or a relayout bumps
    // m_addingGeneration, and the step's completion then does nothing.
    const uint64_t generation = ++m_addingGeneration;
    const double target = std::min(1.0, m_newTrackAlpha + kNewTrackStep);
    setNewTrackAlpha(target, 0.1, [this, generation, target] {
        if (generation != m_addingGeneration)
            return; // released before this step ended
        // The tolerance counts a sum of 0.18 steps that lands a hair below 1.0 as full opacity.
        if (target < 1.0 - 1e-6)
            startAddingProcess();
        else
            addDefaultTrack();
    });
}

void KRMixerViewController::cancelAddingProcess()
{
    if (!m_dummyTrack)
        return;
    ++m_addingGeneration;
    setNewTrackAlpha(kNewTrackRestingAlpha, 0.2);
}

// Editing --------------------------------------------------------------------------------

bool KRMixerViewController::trackViewControllerShouldStartEditing(KRBusViewController* strip)
{
    // Another strip in editing keeps it; the strip in editing held again stays in it.
    auto* trackStrip = qobject_cast<KRTrackViewController*>(strip);
    // Only strips with a real track can be edited, not NEW TRACK and not a bus.
    if (!trackStrip || !trackStrip->track()
        || (m_draggingTrackViewController && m_draggingTrackViewController != trackStrip))
        return false;
    edit(trackStrip);
    return true;
}

void KRMixerViewController::edit(KRTrackViewController* strip)
{
    if (!strip || std::find(m_tracks.begin(), m_tracks.end(), strip) == m_tracks.end())
        return;
    // Disabling the scroll bar also stops wheel scrolling, since eventFilter checks isEnabled.
    scrollView()->horizontalScrollBar()->setEnabled(false);
    const int width = stripWidth();
    for (KRBusViewController* other : m_tracks) {
        if (other == strip)
            continue;
        other->view()->setAttribute(Qt::WA_TransparentForMouseEvents);
        setAlpha(other->view(), kDimmedAlpha, 0.2);
    }
    if (m_dummyTrack) {
        ++m_addingGeneration;
        // NEW TRACK fades out and any press in progress stops.
        setNewTrackAlpha(0, 0.2);
        m_dummyTrack->view()->setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    // Buttons from an earlier edit are removed; a QPointer to a widget already gone yields null,
    // and deleting null does nothing.
    delete m_deleteButton.data();
    delete m_cancelButton.data();
    QWidget* v = strip->view();
    auto* shadow = new QGraphicsDropShadowEffect(v);
    shadow->setBlurRadius(10);
    shadow->setOffset(0, 2);
    shadow->setColor(Qt::black);
    v->setGraphicsEffect(shadow);

    // A button the size of the whole content, stacked just under the edited strip: a click
    // anywhere else ends editing.
    auto* cancelButton = new VNButton(m_content);
    cancelButton->setObjectName("cancelEditingButton");
    cancelButton->setAccessibleName(tr("Done"));
    cancelButton->setGeometry(0, 0, m_content->width(), m_content->height());
    cancelButton->addTarget([this](VNControl*, unsigned) { cancel(); }, VNControl::TouchUpInside);
    cancelButton->show();
    cancelButton->stackUnder(v);
    m_cancelButton = cancelButton;
    v->raise();

    m_deleteButton = new VNButton(m_content);
    m_deleteButton->setObjectName("deleteTrackButton");
    m_deleteButton->setAccessibleName(tr("Delete Track"));
    m_deleteButton->setToolTip(tr("Delete this track (Delete)"));
    VNKeyboard::setDestructive(m_deleteButton);
    m_deleteButton->setImage(closeImage(), VNControl::Normal);
    // The delete button sits just to the right of the edited strip.
    m_deleteButton->setGeometry(v->x() + width, 0, kDeleteButtonSize, kDeleteButtonSize);
    m_deleteButton->addTarget([this](VNControl*, unsigned) { deleteEditedTrack(); }, VNControl::TouchUpInside);
    m_deleteButton->show();
    m_deleteButton->raise();
    m_draggingTrackViewController = strip;
    updateActions();
}

void KRMixerViewController::cancel()
{
    if (isViewLoaded())
        scrollView()->horizontalScrollBar()->setEnabled(true);
    delete m_deleteButton.data();
    delete m_cancelButton.data();
    if (m_draggingTrackViewController) {
        m_draggingTrackViewController->endEditing(false);
        m_draggingTrackViewController = nullptr;
    }
    for (size_t i = 0; i < m_tracks.size(); ++i) {
        QWidget* v = m_tracks[i]->view();
        v->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        setAlpha(v, 1.0, 0.2); // also takes the shadow off
        VNAnimation::setGeometry(v, QRect(int(i) * v->width(), 0, v->width(), v->height()), 0.2);
    }
    if (m_dummyTrack) {
        m_dummyTrack->view()->setAttribute(Qt::WA_TransparentForMouseEvents, false);
        QPointer<KRMixerViewController> self(this);
        // NEW TRACK returns after the strips settle, unless editing has started again by then.
        VNAnimation::after(this, 0.2, [self] {
            if (self && !self->m_draggingTrackViewController)
                self->placeNewTrackStrip();
        });
    }
    updateActions();
}

void KRMixerViewController::deleteEditedTrack()
{
    KRTrackViewController* strip = m_draggingTrackViewController;
    if (!strip || !strip->track())
        return;
    auto* alert
        = new VNBlockAlertView(tr("Delete Track"), tr("Do you want to proceed? Undo (Ctrl+Z) brings the track back."),
            nullptr, tr("Cancel"), { tr("Delete Track") });
    // Index 1 is the delete button; 0 is Cancel.
    alert->setDestructiveButtonIndex(1, tr("Deletes the track; Undo (Ctrl+Z) brings it back with its segments"));
    QPointer<KRMixerViewController> self(this);
    // A weak pointer: if the track is gone before the answer, nothing is deleted.
    std::weak_ptr<KRSoundTrack> track = strip->track();
    alert->show([self, track](int button) {
        if (button == 0 || !self)
            return;
        if (auto deleted = track.lock())
            self->m_model.deleteTrack(deleted);
    });
}

bool KRMixerViewController::trackViewControllerShouldStartDragAt(KRBusViewController* strip, QPoint)
{
    if (!m_draggingTrackViewController) {
        auto* trackStrip = qobject_cast<KRTrackViewController*>(strip);
        if (!trackStrip || !trackStrip->track())
            return false;
        edit(trackStrip);
        return true;
    }
    // While editing, only the edited strip may be dragged.
    return strip == m_draggingTrackViewController;
}

void KRMixerViewController::trackViewControllerWillDragFrom(KRBusViewController* strip, QPoint, QPoint* newOrigin)
{
    const int width = stripWidth();
    if (m_deleteButton)
        m_deleteButton->setGeometry(newOrigin->x() + width, 0, kDeleteButtonSize, kDeleteButtonSize);
    newOrigin->setY(0);
    // The others slide apart to leave a gap at the slot. Example: width 100, 2 bus strips and
    // origin x 120 give slot 1, raised to 2, so the gap opens before the third of the remaining
    // strips.
    const size_t slot = KRMixerFormat::dragSlot(newOrigin->x(), width, busStripCount());
    int x = 0;
    size_t index = 0;
    for (KRBusViewController* other : m_tracks) {
        if (other == strip)
            continue;
        if (index++ == slot)
            x += strip->view()->width();
        QWidget* v = other->view();
        VNAnimation::setGeometry(v, QRect(x, 0, v->width(), v->height()), 0.2);
        x += v->width();
    }
}

void KRMixerViewController::trackViewControllerDidEndDrag(KRBusViewController* strip)
{
    const auto found = std::find(m_tracks.begin(), m_tracks.end(), strip);
    const auto& session = m_model.currentSession();
    if (found == m_tracks.end() || !session)
        return;
    const int width = stripWidth();
    const size_t buses = busStripCount();
    const size_t from = size_t(found - m_tracks.begin());
    // Example: 5 strips, 2 buses, width 100 and a strip at x 480 give slot 5, capped to 4.
    const size_t to = KRMixerFormat::dropIndex(strip->view()->x(), width, m_tracks.size(), buses);
    m_tracks.erase(found);
    m_tracks.insert(m_tracks.begin() + std::ptrdiff_t(to), strip);
    // Session indexes leave out the bus strips: with 2 buses, a move from 3 to 4 reorders track 1
    // to 2.
    if (from != to && from >= buses) {
        session->reorderTrackWithIndex(from - buses, to - buses);
        // Other screens (the timeline's lanes) follow the new order; this mixer already does.
        m_model.postAsyncNotificationName(KRSoundTrackDidAppearNotification, static_cast<const void*>(this));
    }
    // Names are worked out again from the session after the reorder.
    nameStrips();
    QWidget* v = strip->view();
    // The dropped strip settles in its slot, and the delete button follows it to stay on its
    // right.
    VNAnimation::setGeometry(v, QRect(int(to) * width, 0, v->width(), v->height()), 0.2);
    if (m_deleteButton)
        VNAnimation::setGeometry(
            m_deleteButton, QRect(int(to + 1) * width, 0, kDeleteButtonSize, kDeleteButtonSize), 0.2);
    // The others close the gap.
    for (size_t i = 0; i < m_tracks.size(); ++i)
        if (m_tracks[i] != strip) {
            QWidget* other = m_tracks[i]->view();
            VNAnimation::setGeometry(other, QRect(int(i) * width, 0, other->width(), other->height()), 0.2);
        }
}

void KRMixerViewController::moveEditedStrip(int places)
{
    KRTrackViewController* strip = m_draggingTrackViewController;
    if (!strip)
        return;
    QWidget* v = strip->view();
    const auto found = std::find(m_tracks.begin(), m_tracks.end(), strip);
    // The strip is moved one slot and dropped as if dragged, so dropIndex keeps it among the
    // strips and after the buses. Example: the first track after 2 buses, moved left, asks for
    // index 1, which is raised back to 2 and changes nothing.
    const int index = int(found - m_tracks.begin()) + places;
    v->move(std::max(0, index) * stripWidth(), 0);
    trackViewControllerDidEndDrag(strip);
}

// Scrolling and the transport --------------------------------------------------------------

void KRMixerViewController::setCurrentPosition(double seconds) { m_model.setCurrentPosition(seconds); }

double KRMixerViewController::targetContentOffset(double x) const
{
    // With no strips the width is 0, which leaves the offset as it is.
    return KRMixerFormat::snappedOffset(x, m_tracks.empty() ? 0 : stripWidth());
}

void KRMixerViewController::snapScroll()
{
    QScrollBar* bar = scrollView()->horizontalScrollBar();
    // Clamped to the scroll range, so the last partial page does not overshoot.
    const int target = std::clamp(int(targetContentOffset(bar->value())), bar->minimum(), bar->maximum());
    if (target != bar->value())
        VNAnimation::run(bar, 0.2, VNAnimation::Curve::EaseInOut,
            [bar, from = bar->value(), target](double p) { bar->setValue(int(from + (target - from) * p)); });
}

bool KRMixerViewController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_viewport && event->type() == QEvent::Resize)
        fitStripsToHeight();
    if (watched == m_viewport && event->type() == QEvent::Wheel) {
        // Strips scroll sideways; the wheel over the mixer's background moves them, with
        // Shift held up and down (strips taller than the mixer).
        auto* wheel = static_cast<QWheelEvent*>(event);
        const QPoint delta = wheel->angleDelta();
        if (wheel->modifiers() & Qt::ShiftModifier) {
            QScrollBar* bar = scrollView()->verticalScrollBar();
            // Subtracting the delta makes a wheel turned away from the user move toward the top.
            bar->setValue(bar->value() - (delta.y() != 0 ? delta.y() : delta.x()));
            return true;
        }
        QScrollBar* bar = scrollView()->horizontalScrollBar();
        // While editing the bar is disabled and the wheel event passes on; each scroll restarts
        // the snap timer.
        if (bar->isEnabled() && (delta.x() != 0 || delta.y() != 0)) {
            bar->setValue(bar->value() - (delta.x() != 0 ? delta.x() : delta.y()));
            m_snapTimer->start();
            return true;
        }
    }
    if (watched == m_newTrackButton && event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        if (key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter) {
            // Space, Return or Enter adds a track at once, with no hold.
            m_newTrackAction->trigger();
            return true;
        }
    }
    return VNViewController::eventFilter(watched, event);
}
