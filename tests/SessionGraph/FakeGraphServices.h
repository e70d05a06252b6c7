#pragma once

// Stands in for the session graph in the model's tests: a graph that plays silence at
// 44.1 kHz (the transport wraps it as it wraps the real one, on the null device), and a
// record of what the model pushes into it.

#include "KRGraphServices.h"
#include "VNAudioUnit.h"
#include "VNSampleFormat.h"

#include <string>
#include <utility>
#include <vector>

class SilentGraph : public VNAudioUnit {
public:
    SilentGraph()
    {
        const StreamDescription format = VNSampleFormat::floatFormat(44100, 2);
        setOutputStreamFormat(&format);
    }
};

class FakeGraphServices : public KRGraphServices {
public:
    // A track's output (bus empty) or a send set to `value`.
    struct VolumePush {
        float value;
        const KRSoundBus* track;
        std::string bus;
    };
    std::vector<VolumePush> volumes;
    std::vector<bool> recordingSwitches;
    int playbackBuilds = 0;
    bool fails = false;
    // Handed out (once) as what the recorders hold.
    std::vector<KRRecordedTake> takes;

    std::shared_ptr<VNAudioUnit> liveMonitoringGraph(const std::shared_ptr<KRSoundSession>&) override
    {
        return fails ? nullptr : std::make_shared<SilentGraph>();
    }
    std::shared_ptr<VNAudioUnit> playbackAndRecordingGraph(const std::shared_ptr<KRSoundSession>&) override
    {
        ++playbackBuilds;
        return fails ? nullptr : std::make_shared<SilentGraph>();
    }
    std::shared_ptr<VNAudioUnit> makeMasterMeter() override { return std::make_shared<SilentGraph>(); }
    void applyParametersOfSession(const KRSoundSession&, VNAudioUnit&) override { }
    void applyBusSoloMuteOfSession(const KRSoundSession&, VNAudioUnit&) override { }
    void setTrackVolume(float volume, const KRSoundBus& track, VNAudioUnit&) override
    {
        volumes.push_back({volume, &track, ""});
    }
    void setSendLevel(float level, const KRSoundBus& track, const std::string& bus, VNAudioUnit&) override
    {
        volumes.push_back({level, &track, bus});
    }
    void setLeftPan(float, const KRSoundBus&, VNAudioUnit&) override { }
    void setRightPan(float, const KRSoundBus&, VNAudioUnit&) override { }
    void setRecordingEnabled(bool enabled, VNAudioUnit&) override { recordingSwitches.push_back(enabled); }
    void setCurrentPosition(double, VNAudioUnit&) override { }
    void setMasterVolume(float, VNAudioUnit&) override { }
    void setMetronomeEnabled(bool, VNAudioUnit&) override { }
    void setTempo(float, VNAudioUnit&) override { }
    void setPlaybackRate(double, VNAudioUnit&) override { }
    void setPlaybackCents(float, VNAudioUnit&) override { }
    void setMeteringEnabled(bool, VNAudioUnit&) override { }
    std::vector<KRMeterLevel> meterLevels(VNAudioUnit&) override { return {}; }
    std::optional<double> trackPosition(VNAudioUnit&) override { return std::nullopt; }
    std::optional<std::vector<std::shared_ptr<KRTrackSegment>>> liveRecordingSegments(const KRSoundTrack&,
                                                                                      VNAudioUnit&) override
    {
        return std::nullopt;
    }
    std::vector<KRRecordedTake> recordedTakes(VNAudioUnit&) override { return std::exchange(takes, {}); }
};
