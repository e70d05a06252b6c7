/*
 * Implements the model's KRGraphServices for the session graph. Each override either describes a
 * session for the KRAudioGraphFactory it owns or reads a built graph's plan, so it keeps no state
 * of its own between calls.
 */
#pragma once

// The session graph as the model uses it: KRGraphServices over the graph factory, the
// master meter and the recorders. The application installs one at launch:
//     model.setGraphServices(std::make_shared<KRSessionGraphServices>(model));
// Main thread, like the model's transport that calls it.

#include "KRAudioGraphFactory.h"
#include "KRGraphServices.h"

class KRSessionGraphServices final : public KRGraphServices {
public:
    explicit KRSessionGraphServices(KRModel& model);

    std::shared_ptr<VNAudioUnit> liveMonitoringGraph(const std::shared_ptr<KRSoundSession>& session) override;
    std::shared_ptr<VNAudioUnit> playbackAndRecordingGraph(const std::shared_ptr<KRSoundSession>& session) override;
    std::shared_ptr<VNAudioUnit> makeMasterMeter() override;

    void applyParametersOfSession(const KRSoundSession& session, VNAudioUnit& root) override;
    void applyBusSoloMuteOfSession(const KRSoundSession& session, VNAudioUnit& root) override;
    void setTrackVolume(float volume, const KRSoundBus& track, VNAudioUnit& root) override;
    void setSendLevel(float level, const KRSoundBus& track, const std::string& bus, VNAudioUnit& root) override;
    void setLeftPan(float pan, const KRSoundBus& track, VNAudioUnit& root) override;
    void setRightPan(float pan, const KRSoundBus& track, VNAudioUnit& root) override;
    void setRecordingEnabled(bool enabled, VNAudioUnit& root) override;
    void setCurrentPosition(double seconds, VNAudioUnit& root) override;
    void setMasterVolume(float volume, VNAudioUnit& root) override;
    void setMetronomeEnabled(bool enabled, VNAudioUnit& root) override;
    void setTempo(float tempo, VNAudioUnit& root) override;
    void setPlaybackRate(double rate, VNAudioUnit& root) override;
    void setPlaybackCents(float cents, VNAudioUnit& root) override;

    void setMeteringEnabled(bool enabled, VNAudioUnit& root) override;
    std::vector<KRMeterLevel> meterLevels(VNAudioUnit& root) override;
    std::vector<KRMeterTap> meterTaps(VNAudioUnit& root) override;
    std::optional<double> trackPosition(VNAudioUnit& root) override;
    std::optional<std::vector<std::shared_ptr<KRTrackSegment>>>
    liveRecordingSegments(const KRSoundTrack& track, VNAudioUnit& root) override;
    std::vector<KRRecordedTake> recordedTakes(VNAudioUnit& root) override;

private:
    // Combines the session with the model held by reference, so the model must outlive this
    // object.
    KRGraphDescription describe(const KRSoundSession& session) const;

    // A reference, not ownership: the object installed on the model points back at that same
    // model.
    KRModel& m_model;
    // Every graph and every parameter change goes through this factory, and the plans it attaches
    // to graphs are what the queries read back.
    KRAudioGraphFactory m_factory;
};
