#pragma once

// The wave view: the timeline editor of the whole session. Every track of the current session
// is one lane under a band of rulers; lanes, segments (waveforms or piano-roll previews), the
// time selection, the instruments' overlays, the rulers and the playhead are drawn into one
// OpenGL view. It is a timeline editor (KRTimelineEditorController.h: view state, instrument
// registry, drawer cache, inertial scrolling and autoscroll) with every track as a lane, and
// adds the channel strip of the selected track or bus, which slides in at its left edge, the
// lanes' titles, the selection band, the playhead, the segment editor of the selected segment
// and the timeline's editing commands.
//
// Geometry is in device pixels of the OpenGL view, origin top left, y down: x of a time t is
// (t - timeOffset) / timeScale; the lane of track i has its top at
// geometry().rulerHeight + i x laneHeight - trackOffset.
//
// The playhead and autoscroll follow the transport through KRWaveViewTransport (the model by
// default; tests drive a transport of their own). Main thread only.

#include "KRFrameTexts.h"
#include "KRTimelineEditorController.h"

#include <QPointF>
#include <QPointer>
#include <QRectF>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class KRModel;
class KROpenGLView;
class KRSoundBus;
class KRSoundTrack;
class KRTrackSegment;
class KRWaveViewEditCommands;
class KRWaveViewInstrument;
class QScrollArea;
class VNViewController;

class KRWaveViewController : public KRTimelineEditorController {
    Q_OBJECT
public:
    explicit KRWaveViewController(KRModel& model, QObject* parent = nullptr);
    ~KRWaveViewController() override;

    // Clears the selected segment's editor with the selection.
    void setSelectedSegment(const std::shared_ptr<KRTrackSegment>& segment) override;
    // Selects a segment of a track as a hold on it does, whatever picked it (the pointer or a
    // key): the session's selected track (the one the note editor opens) becomes the track,
    // the segment is selected (its editor appears) and brought to the front of the track's
    // order, and its range becomes the time selection, which Copy, Cut and Delete act on.
    void selectSegment(const std::shared_ptr<KRSoundTrack>& track, const std::shared_ptr<KRTrackSegment>& segment);

    // The strip's track or bus; null without a strip.
    std::shared_ptr<KRSoundBus> selectedTrack() const { return m_selectedBus; }
    // Its index in the session's tracks by identity; -1 when none.
    long selectedTrackIndex() const;
    // The index (the lane) of a track or bus in the session's tracks, by identity; -1 when it
    // is not there.
    long trackIndex(const KRSoundBus* track) const;
    // Shows the channel strip of a track or bus at the left edge: sliding in over 0.3 s when
    // animated and none shows, sliding out for null when animated, else at once (another
    // track replaces the strip without animation).
    void setSelectedTrack(const std::shared_ptr<KRSoundBus>& track, bool animated = false);
    // The strip shown, a child controller; null without one.
    VNViewController* strip() const { return m_strip; }
    // What slides: the strip in a holder that scrolls it in a view shorter than the strip.
    QWidget* stripView() const { return m_stripView; }
    // Makes the channel strip of a track or bus (the mixer's, titled as the mixer titles
    // it, meters running). The strips' folder installs it; without one no strip shows.
    using StripFactory = std::function<VNViewController*(KRModel& model, const std::shared_ptr<KRSoundBus>& bus)>;
    static StripFactory& stripFactory();

    // The editing commands' enabled states follow every change the view shows.
    void redrawView() override;

    // Instruments -------------------------------------------------------------------
    // False, changing nothing, for an empty or taken name.
    bool addInstrument(std::unique_ptr<KRWaveViewInstrument> instrument, const std::string& name);
    KRWaveViewInstrument* instrumentForName(const std::string& name) const;
    // The instruments the view gets when it loads, by name, in order; tests may replace it
    // before the view loads.
    using InstrumentFactory = std::function<std::unique_ptr<KRWaveViewInstrument>(KRWaveViewController*)>;
    static std::vector<std::pair<std::string, InstrumentFactory>>& standardInstruments();
    // Made for the selected segment; none until the segment editor exists.
    static InstrumentFactory& segmentEditorFactory();

    // Geometry --------------------------------------------------------------------
    // The track whose lane is under the point (x unused; the ruler band is not excluded).
    std::shared_ptr<KRSoundTrack> trackAtLocation(QPointF location) const;
    QRectF rectForSegment(const KRTrackSegment& segment, const KRSoundTrack& track) const;
    // The title the lane of the session's track at `index` shows ("Track n" when untitled).
    QString laneTitle(long index) const;
    // What the lane draws at its top left: the title, " (Muted)" while its track is muted and
    // " (Selected)" while it is the selected track.
    QString laneLabel(long index) const;

    // Undo targets ----------------------------------------------------------------
    void undoSelectedRange(VNTimeRange range, const std::shared_ptr<KRTrackSegment>& segment);
    void undoFadeInChange(double seconds, const std::shared_ptr<KRTrackSegment>& segment);
    void undoFadeoutChange(double seconds, const std::shared_ptr<KRTrackSegment>& segment);
    // A range change that also moved the read offset (a start trim): both come back together.
    void undoSelectedRangeAndPhase(VNTimeRange range, double phase, const std::shared_ptr<KRTrackSegment>& segment);

    // The timeline's editing commands and their keyboard actions (on the wave view).
    KRWaveViewEditCommands& editCommands() const { return *m_editCommands; }

protected:
    QWidget* loadView() override;
    // The context-menu key on the wave view (the Menu key, Shift+F10) opens the edit popover
    // as a right-click does (KRWaveViewMenuPresenter::contextMenuKeyPressed).
    bool eventFilter(QObject* watched, QEvent* event) override;
    void layoutGLView() override;
    void registerInstruments() override;
    std::shared_ptr<KRMusicSegmentDrawer> makeMusicDrawer(const std::shared_ptr<KRMusicSegment>& segment, double tempo,
        uint32_t quantization, KRTimeSignature signature) const override;
    bool laneSelected(const KRSoundTrack& track) const override;
    void drawLaneDecoration(long index, const KRSoundTrack& track, const QRectF& lane, KROpenGLView* view) override;
    void drawBeforeOverlays(KROpenGLView* view) override;
    void drawAboveRulers(KROpenGLView* view) override;

private:
    // The strip of bus in its holder, a child of the view; null without a strip factory.
    QScrollArea* makeStrip(const std::shared_ptr<KRSoundBus>& bus);
    // The holder's width: the strip's, and a scroll bar's while the strip is taller.
    int stripHolderWidth() const;
    // The strip and its holder leave the view.
    static void removeStrip(QPointer<VNViewController> strip, QPointer<QWidget> holder);
    // The title of lane `index` for a track titled `title`: what the lane draws and what its
    // segments' accessible names begin with.
    static QString laneTitle(const std::string& title, long index);
    static QString laneLabel(const std::string& title, long index, KRLaneState state);

    std::shared_ptr<KRSoundBus> m_selectedBus;
    QPointer<VNViewController> m_strip;
    QPointer<QWidget> m_stripView;
    KRWaveViewEditCommands* m_editCommands; // a child QObject
    KRLaneLabels m_laneLabels;
    KRPlayheadLabel m_playheadLabel;
};
