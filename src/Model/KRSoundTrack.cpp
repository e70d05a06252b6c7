#include "KRSoundTrack.h"

#include "KRModelNotifications.h"
#include "KRMusicSegment.h"
#include "Localization.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"
#include "UndoManager.h"
#include "VNAudioUnit.h"

#include <algorithm>

std::shared_ptr<KRSoundTrack> KRSoundTrack::create(const StreamDescription* format, int32_t type)
{
    return std::shared_ptr<KRSoundTrack>(new KRSoundTrack(format, type));
}

KRSoundTrack::KRSoundTrack(const StreamDescription* format, int32_t type)
    : m_type(type)
{
    setFormat(format);
    if (format && format->channelsPerFrame == 1) {
        removeAutomationParameter(std::string(kKRLeftPanParameter));
        removeAutomationParameter(std::string(kKRRightPanParameter));
        addAutomationParameter(std::string(kKRLeftPanParameter), localized("Pan"));
    }
    publishSegments();
}

KRSoundTrack::~KRSoundTrack()
{
    // The undo manager belongs to the main thread. A track that dies elsewhere (a session
    // given up while being opened in the background) leaves only actions that hold it
    // weakly and so do nothing.
    if (MainRunLoop::isMainThread())
        if (const std::shared_ptr<UndoManager> manager = undoManager())
            manager->removeAllActionsWithTarget(this);
    for (const auto& segment : m_segments)
        segment->removeObserver(this);
}

void KRSoundTrack::registerUndo(std::function<void(KRSoundTrack&)> action)
{
    auto perform = [this, weak = weak_from_this(), action = std::move(action)] {
        // A track not (yet) shared cannot be reached later; nothing to register.
        const std::shared_ptr<KRSoundTrack> alive = weak.lock();
        if (!alive)
            return;
        const std::shared_ptr<UndoManager> manager = alive->undoManager();
        if (!manager)
            return;
        manager->registerUndo(static_cast<const void*>(this), [weak, action] {
            if (auto track = weak.lock())
                action(*track);
        });
    };
    if (MainRunLoop::isMainThread())
        perform();
    else
        MainRunLoop::main().dispatchAsync(std::move(perform));
}

void KRSoundTrack::postResetSelection()
{
    NotificationCenter& center = m_center ? *m_center : NotificationCenter::defaultCenter();
    if (MainRunLoop::isMainThread()) {
        center.post(kKRResetSelectionNotification, this);
        return;
    }
    MainRunLoop::main().dispatchAsync(
        [weak = weak_from_this(), object = static_cast<const void*>(this), center = &center] {
            if (!weak.expired())
                center->post(kKRResetSelectionNotification, object);
        });
}

namespace {

// Names the step the track's last registration went into, unless something named it already;
// whoever names it afterwards wins. Queued behind that registration off the main thread.
void nameUnnamedStep(const KRSoundTrack& track, std::string name)
{
    auto perform = [weak = track.weak_from_this(), name = std::move(name)] {
        const auto alive = weak.lock();
        const std::shared_ptr<UndoManager> manager = alive ? alive->undoManager() : nullptr;
        if (manager && manager->undoActionName().empty())
            manager->nameOpenStep(name);
    };
    if (MainRunLoop::isMainThread())
        perform();
    else
        MainRunLoop::main().dispatchAsync(std::move(perform));
}

} // namespace

bool KRSoundTrack::addSegment(std::shared_ptr<KRTrackSegment> segment)
{
    if (!insertSegment(std::move(segment), 0))
        return false;
    // An addition that its caller leaves unnamed (a loop's copies) still reads as one in the
    // Undo entry.
    nameUnnamedStep(*this, "Add Segment");
    return true;
}

bool KRSoundTrack::insertSegment(std::shared_ptr<KRTrackSegment> segment, size_t index)
{
    if (!segment)
        return false;
    m_segments.insert(m_segments.begin() + std::ptrdiff_t(std::min(index, m_segments.size())), segment);
    segment->addObserver(this);
    publishSegments();
    registerUndo([segment](KRSoundTrack& track) { track.removeSegment(segment); });
    postResetSelection();
    return true;
}

void KRSoundTrack::restoreSegments(std::vector<std::shared_ptr<KRTrackSegment>> segments)
{
    for (const auto& segment : m_segments)
        segment->removeObserver(this);
    std::erase(segments, nullptr);
    m_segments = std::move(segments);
    for (const auto& segment : m_segments)
        segment->addObserver(this);
    publishSegments();
}

void KRSoundTrack::removeSegment(const std::shared_ptr<KRTrackSegment>& segmentToRemove)
{
    // The caller may pass the array's own element: erasing it would end the argument
    // before the undo and the observer are done with it.
    const std::shared_ptr<KRTrackSegment> segment = segmentToRemove;
    const auto found = std::find(m_segments.begin(), m_segments.end(), segment);
    const size_t index = size_t(found - m_segments.begin());
    registerUndo([segment, index](KRSoundTrack& track) { track.insertSegment(segment, index); });
    if (found != m_segments.end()) {
        m_segments.erase(found);
        // The same segment may sit twice only through misuse; stop observing when gone.
        if (std::find(m_segments.begin(), m_segments.end(), segment) == m_segments.end())
            segment->removeObserver(this);
        publishSegments();
    }
    postResetSelection();
}

namespace {

// Runs body with registration switched off on the track's undo manager.
template <typename Body> void withoutUndoRegistration(const KRSoundTrack& track, Body body)
{
    const std::shared_ptr<UndoManager> manager = track.undoManager();
    if (manager)
        manager->disableUndoRegistration();
    body();
    if (manager)
        manager->enableUndoRegistration();
}

} // namespace

void KRSoundTrack::splitWithSegment(const std::shared_ptr<KRTrackSegment>& whole,
    const std::shared_ptr<KRTrackSegment>& left, const std::shared_ptr<KRTrackSegment>& right)
{
    registerUndo([whole, left, right](KRSoundTrack& track) { track.undoSplitWithSegment(whole, left, right); });
    withoutUndoRegistration(*this, [&] {
        const size_t index = indexOfSegment(whole);
        removeSegment(whole);
        insertSegment(left, index);
        insertSegment(right, index);
    });
}

void KRSoundTrack::undoSplitWithSegment(const std::shared_ptr<KRTrackSegment>& whole,
    const std::shared_ptr<KRTrackSegment>& left, const std::shared_ptr<KRTrackSegment>& right)
{
    registerUndo([whole, left, right](KRSoundTrack& track) { track.splitWithSegment(whole, left, right); });
    withoutUndoRegistration(*this, [&] {
        const size_t index = std::min(indexOfSegment(left), indexOfSegment(right));
        removeSegment(left);
        removeSegment(right);
        insertSegment(whole, index);
    });
}

size_t KRSoundTrack::indexOfSegment(const std::shared_ptr<KRTrackSegment>& segment) const
{
    const auto found = std::find(m_segments.begin(), m_segments.end(), segment);
    return found == m_segments.end() ? 0 : size_t(found - m_segments.begin());
}

bool KRSoundTrack::splitSegmentAtTime(const std::shared_ptr<KRAudioSegment>& segment, double time)
{
    if (!segment || std::find(m_segments.begin(), m_segments.end(), segment) == m_segments.end())
        return false;
    const VNTimeRange range = segment->range();
    const double at = time - range.location;
    if (!(at > 0 && at < range.duration))
        return false;
    auto left = KRAudioSegment::segmentWithSegment(*segment, { 0, at });
    auto right = KRAudioSegment::segmentWithSegment(*segment, { at, range.duration - at });
    for (const auto& part : { left, right })
        part->setMuted(segment->muted());
    left->setFadeInInterval(std::min(segment->fadeInInterval(), left->range().duration));
    right->setFadeOutInterval(std::min(segment->fadeOutInterval(), right->range().duration));

    // As the editor does it: the inverse is the undo of the split; the edit itself is
    // not registered again.
    registerUndo([whole = std::shared_ptr<KRTrackSegment>(segment), left, right](
                     KRSoundTrack& track) { track.undoSplitWithSegment(whole, left, right); });
    withoutUndoRegistration(*this, [&] {
        const size_t index = indexOfSegment(segment);
        removeSegment(segment);
        insertSegment(left, index);
        insertSegment(right, index);
    });
    return true;
}

void KRSoundTrack::sendSegmentFront(const std::shared_ptr<KRTrackSegment>& segment)
{
    const auto found = std::find(m_segments.begin(), m_segments.end(), segment);
    if (found == m_segments.end())
        return;
    std::rotate(m_segments.begin(), found, found + 1);
    publishSegments();
}

void KRSoundTrack::sendSegmentBack(const std::shared_ptr<KRTrackSegment>& segment)
{
    const auto found = std::find(m_segments.begin(), m_segments.end(), segment);
    if (found == m_segments.end())
        return;
    std::rotate(found, found + 1, m_segments.end());
    publishSegments();
}

std::shared_ptr<KRSoundTrack> KRSoundTrack::copy() const
{
    auto track = create(format(), m_type);
    track->setRecordable(recordable());
    track->m_titleTrack = m_titleTrack;
    track->m_segments = m_segments;
    for (const auto& segment : m_segments)
        segment->addObserver(track.get());
    track->publishSegments();
    return track;
}

void KRSoundTrack::scaleUnavailableSegments(double factor)
{
    for (UnavailableSegment& kept : m_unavailableSegments) {
        Value::Dictionary* fields = kept.entry.asDictionary();
        const auto range = fields ? fields->find("Range") : Value::Dictionary::iterator();
        if (!fields || range == fields->end() || !range->second.isDictionary())
            continue;
        // Held within the timeline as a loaded segment's range is: the next open checks
        // kept entries too, and would refuse the session for one a day away.
        const VNTimeRange scaled = KRTrackSegment::withinTimeline(
            { range->second["Location"].doubleValue() * factor, range->second["Duration"].doubleValue() * factor });
        range->second.set("Location", scaled.location);
        range->second.set("Duration", scaled.duration);
    }
    if (!m_unavailableSegments.empty())
        m_segmentChanges.fetch_add(1, std::memory_order_relaxed);
}

void KRSoundTrack::segmentDidChange(const KRTrackSegment&) { publishSegments(); }

void KRSoundTrack::segmentNotesDidChange(const KRTrackSegment& segment)
{
    // The notes of a segment are edited on the main thread only (KRMusicSegment), where the
    // screens that hear of it live.
    VN_ASSERT(MainRunLoop::isMainThread());
    NotificationCenter& center = m_center ? *m_center : NotificationCenter::defaultCenter();
    center.post(KRMusicSegmentNotesDidChangeNotification, &segment);
}

void KRSoundTrack::publishSegments()
{
    KRTrackSnapshot snapshot;
    snapshot.segments.reserve(m_segments.size());
    for (const auto& segment : m_segments) {
        KRSegmentSnapshot item;
        item.range = segment->range();
        item.phase = segment->phase();
        item.fadeInInterval = segment->fadeInInterval();
        item.fadeOutInterval = segment->fadeOutInterval();
        item.muted = segment->muted();
        if (const auto* audio = dynamic_cast<const KRAudioSegment*>(segment.get())) {
            item.buffers = audio->audioBufferList();
            item.files = audio->channelMapFiles();
            item.silencesCorrupt = std::any_of(item.files.begin(), item.files.end(),
                [](const auto& file) { return file && file->holdsCorruptSamples(); });
        } else if (const auto* music = dynamic_cast<const KRMusicSegment*>(segment.get())) {
            if (music->notes())
                item.notes = music->notes()->publishedNotes();
        }
        snapshot.segments.push_back(std::move(item));
    }
    m_segmentsPublisher.publish(std::move(snapshot));
    // Counted once published: a reader that finds the count moved on finds the snapshot.
    m_segmentChanges.fetch_add(1, std::memory_order_release);
    if (SegmentsPublishedHook hook = s_segmentsPublished.load(std::memory_order_acquire))
        hook();
}
