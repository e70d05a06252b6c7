/*
 * Exposes the wave view's segments to Qt accessibility. A factory installed once makes an
 * AccessibleWaveView for each KROpenGLView, and its children are AccessibleSegment interfaces that
 * Qt's cache holds by id. Every child query on the surface runs refresh, which walks the current
 * session's tracks and segments, reuses the id kept for a segment pointer, registers ids for new
 * segments and deletes ids whose segment is gone. While accessibility is active, refresh also
 * announces each creation, name or description change and destruction. Segments hold their segment
 * and track weakly and read their rectangle, description and selection from the controller at each
 * question; synchronize runs the same refresh after each frame.
 */
#include "KRWaveViewAccessibility.h"

#include "KRModel.h"
#include "KROpenGLView.h"
#include "KRSoundSession.h"
#include "KRSoundTrack.h"
#include "KRTrackSegment.h"
#include "KRWaveViewController.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QCoreApplication>
#include <QPointer>
#include <QWidget>
#include <QWindow>

#include <map>
#include <memory>
#include <vector>

namespace {

// The controller is looked up on the surface's parent widget, not on the surface itself; a null
// surface, or a parent whose controller is not a KRWaveViewController, gives null.
KRWaveViewController* controllerOf(QWidget* surface)
{
    return surface ? qobject_cast<KRWaveViewController*>(VNViewController::controllerOfView(surface->parentWidget()))
                   : nullptr;
}

// One segment; it holds the segment weakly and reads its place from the controller at
// every question, so it never reports a rectangle the view no longer draws.
class AccessibleSegment final : public QAccessibleInterface {
public:
    AccessibleSegment(
        QWidget* surface, const std::shared_ptr<KRTrackSegment>& segment, const std::shared_ptr<KRSoundTrack>& track)
        : m_surface(surface)
        , m_segment(segment)
        , m_track(track)
    {
    }

    void setName(const QString& name) { m_name = name; }
    // Null once the segment is gone; refresh compares this with its map key to tell whether a
    // cached id still belongs to the same segment.
    const KRTrackSegment* segment() const { return m_segment.lock().get(); }

    // Valid while both the surface (tracked by QPointer) and the segment live; a lost track does
    // not make it invalid, it only empties the rectangle.
    bool isValid() const override { return m_surface && !m_segment.expired(); }
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return m_surface ? m_surface->window()->windowHandle() : nullptr; }
    // The parent is the surface's own interface, which Qt gets through the installed factory.
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(m_surface.data()); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name)
            return m_name;
        if (t == QAccessible::Description) {
            const auto segment = m_segment.lock();
            if (!segment)
                return {};
            const VNTimeRange range = segment->range();
            // Example: a segment at 1.5 s lasting 2 s reads "1.500 s to 3.500 s", with ", muted"
            // appended while it or its track is muted.
            QString text = QStringLiteral("%1 s to %2 s")
                               .arg(range.location, 0, 'f', 3)
                               .arg(range.location + range.duration, 0, 'f', 3);
            // Heard as the lane shows it: greyed out while the segment or its track is muted.
            const auto track = m_track.lock();
            // If the track is already gone, only the segment's own flag counts.
            if (segment->muted() || (track && track->muted()))
                text += QStringLiteral(", %1").arg(QCoreApplication::translate("KRWaveViewAccessibility", "muted"));
            return text;
        }
        return {};
    }
    void setText(QAccessible::Text, const QString&) override { }
    QRect rect() const override
    {
        KRWaveViewController* controller = controllerOf(m_surface);
        const auto segment = m_segment.lock();
        const auto track = m_track.lock();
        if (!controller || !segment || !track)
            return {};
        // The controller speaks device pixels of the drawing surface.
        const QRectF device = controller->rectForSegment(*segment, *track);
        // Example: at a ratio of 2, a device rectangle at (100, 40) sized 200 by 60 becomes (50,
        // 20) sized 100 by 30 in widget pixels, widened to whole pixels and clipped to the
        // surface.
        const qreal scale = m_surface->devicePixelRatioF();
        QRect local = QRectF(device.x() / scale, device.y() / scale, device.width() / scale, device.height() / scale)
                          .toAlignedRect()
                          .intersected(m_surface->rect());
        // A segment scrolled fully outside the surface gets an empty rectangle; otherwise the
        // clipped rectangle is moved to screen coordinates, as Qt expects of rect().
        return local.isEmpty() ? QRect() : QRect(m_surface->mapToGlobal(local.topLeft()), local.size());
    }
    QAccessible::Role role() const override { return QAccessible::Graphic; }
    QAccessible::State state() const override
    {
        QAccessible::State state;
        // Both flags follow the clipped rectangle, so they change as the view scrolls.
        state.invisible = rect().isEmpty();
        state.offscreen = state.invisible;
        // The selected segment is the one its handles edit.
        const KRWaveViewController* controller = controllerOf(m_surface);
        const auto segment = m_segment.lock();
        state.selectable = true;
        // False when the controller or the segment is gone.
        state.selected = controller && segment && controller->selectedSegment() == segment;
        return state;
    }

private:
    QPointer<QWidget> m_surface;
    // Weak so that a deleted segment's interface turns invalid instead of keeping the segment
    // alive.
    std::weak_ptr<KRTrackSegment> m_segment;
    std::weak_ptr<KRSoundTrack> m_track;
    QString m_name;
};

// The drawing surface with a child per segment (none for a surface no wave view owns).
// Qt keeps one of these per surface; the children are registered with Qt's cache and
// removed when their segment goes or the surface does. Screen readers keep what they
// read, so every change of the children is announced as it is found.
class AccessibleWaveView final : public QAccessibleWidget {
public:
    explicit AccessibleWaveView(QWidget* surface)
        : QAccessibleWidget(surface, QAccessible::Canvas)
    {
    }
    // Qt's registry owns the children by id, so the surface's interface deletes every one it still
    // holds when it goes.
    ~AccessibleWaveView() override
    {
        for (const auto& [segment, known] : m_known)
            QAccessible::deleteAccessibleInterface(known.id);
    }

    // Each child query rebuilds the list first, so counts and indexes match the session at the
    // moment of asking.
    int childCount() const override { return int(refresh().size()); }
    QAccessibleInterface* child(int index) const override
    {
        const auto& children = refresh();
        // An index out of range gives null.
        return index >= 0 && index < int(children.size()) ? QAccessible::accessibleInterface(children[size_t(index)])
                                                          : nullptr;
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        const auto& children = refresh();
        for (size_t i = 0; i < children.size(); ++i)
            if (QAccessible::accessibleInterface(children[i]) == child)
                return int(i);
        return -1;
    }
    // x and y are screen coordinates, as rect() returns; the first child in lane order whose
    // rectangle holds the point wins.
    QAccessibleInterface* childAt(int x, int y) const override
    {
        for (QAccessible::Id id : refresh())
            if (QAccessibleInterface* segment = QAccessible::accessibleInterface(id);
                segment && segment->rect().contains(x, y))
                return segment;
        return nullptr;
    }

    // Brings the children up to date with the session and announces what changed.
    void synchronize() const { refresh(); }

private:
    // What the last refresh saw of a segment: its registered id and the name and description last
    // read, compared at the next refresh to decide what to announce.
    struct Known {
        QAccessible::Id id = 0;
        QString name;
        QString description;
    };

    // The children in lane order, then in each track's segment order.
    const std::vector<QAccessible::Id>& refresh() const
    {
        // Built afresh and swapped in at the end, so an old entry missing from it belongs to a
        // segment that disappeared.
        std::map<const KRTrackSegment*, Known> kept;
        std::vector<QAccessible::Id> created;
        m_children.clear();
        KRWaveViewController* controller = controllerOf(widget());
        // No controller or no session leaves the surface without children, and every old child is
        // then deleted below.
        const auto session = controller ? controller->model().currentSession() : nullptr;
        if (session) {
            const auto& tracks = session->tracks();
            for (size_t lane = 0; lane < tracks.size(); ++lane) {
                const QString title = controller->laneTitle(long(lane));
                const auto& segments = tracks[lane]->segments();
                for (size_t n = 0; n < segments.size(); ++n) {
                    const KRTrackSegment* key = segments[n].get();
                    Known known;
                    // A cached id is reused only if it still resolves to a segment interface for
                    // this same pointer; if a new segment takes a freed segment's address, the old
                    // weak pointer has expired, the check fails, and the segment gets a fresh id.
                    if (auto found = m_known.find(key); found != m_known.end()) {
                        auto* child
                            = static_cast<AccessibleSegment*>(QAccessible::accessibleInterface(found->second.id));
                        if (child && child->segment() == key)
                            known = found->second;
                    }
                    // A segment seen for the first time is registered now, but its creation is
                    // announced only after the removals below.
                    if (!known.id) {
                        known.id = QAccessible::registerAccessibleInterface(
                            new AccessibleSegment(widget(), segments[n], tracks[lane]));
                        created.push_back(known.id);
                    }
                    auto* child = static_cast<AccessibleSegment*>(QAccessible::accessibleInterface(known.id));
                    // Example: the third segment of a lane titled "Drums" is named "Drums segment
                    // 3".
                    const QString name = KRWaveViewAccessibility::segmentName(title, int(n) + 1);
                    child->setName(name);
                    const QString description = child->text(QAccessible::Description);
                    // An empty previous value means the child is new, so its first name and
                    // description are not announced as changes.
                    if (known.name != name && !known.name.isEmpty())
                        announce(child, QAccessible::NameChanged);
                    if (known.description != description && !known.description.isEmpty())
                        announce(child, QAccessible::DescriptionChanged);
                    known.name = name;
                    known.description = description;
                    kept[key] = known;
                    m_children.push_back(known.id);
                }
            }
        }
        // An old entry goes when its segment is no longer in the session or a new id replaced it;
        // the destruction is announced before deletion, while the id still resolves.
        for (const auto& [segment, known] : m_known) {
            auto still = kept.find(segment);
            if (still == kept.end() || still->second.id != known.id) {
                if (QAccessibleInterface* gone = QAccessible::accessibleInterface(known.id))
                    announce(gone, QAccessible::ObjectDestroyed);
                QAccessible::deleteAccessibleInterface(known.id);
            }
        }
        m_known = std::move(kept);
        for (QAccessible::Id id : created)
            announce(QAccessible::accessibleInterface(id), QAccessible::ObjectCreated);
        return m_children;
    }

    // Does nothing while no assistive client is active or the interface is null.
    static void announce(QAccessibleInterface* child, QAccessible::Event what)
    {
        if (!QAccessible::isActive() || !child)
            return;
        QAccessibleEvent event(child, what);
        QAccessible::updateAccessibility(&event);
    }

    // Mutable because refresh runs from the const queries Qt makes.
    mutable std::map<const KRTrackSegment*, Known> m_known;
    mutable std::vector<QAccessible::Id> m_children;
};

// Every drawing surface: one that is not a wave view's (the note editor's) has no children.
QAccessibleInterface* factory(const QString&, QObject* object)
{
    // Any other object gives null, leaving it to Qt's other factories.
    if (auto* surface = qobject_cast<KROpenGLView*>(object))
        return new AccessibleWaveView(surface);
    return nullptr;
}

} // namespace

void KRWaveViewAccessibility::install()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(factory);
}

void KRWaveViewAccessibility::synchronize(QWidget* surface)
{
    // No refresh runs while accessibility is inactive, so frames create no interfaces then.
    if (!QAccessible::isActive() || !surface)
        return;
    // The cast fails for a surface whose interface was made elsewhere, and that surface is left
    // alone.
    if (auto* view = dynamic_cast<AccessibleWaveView*>(QAccessible::queryAccessibleInterface(surface)))
        view->synchronize();
}

QString KRWaveViewAccessibility::segmentName(const QString& laneTitle, int number)
{
    // Example: lane title "Bass" and number 2 give "Bass segment 2".
    return QStringLiteral("%1 segment %2").arg(laneTitle).arg(number);
}
