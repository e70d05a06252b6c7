#pragma once

// Stands in for the session graph in the transport's tests: graphs that play silence at
// 44.1 kHz (the transport wraps them as it wraps the real ones, on the null device),
// and a record of what the transport pushes into them.

#include "KRRunningGraph.h"
#include "KRTransport.h"
#include "VNAudioUnit.h"
#include "VNSampleFormat.h"

#include <memory>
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

class FakeGraphServices : public std::enable_shared_from_this<FakeGraphServices> {
public:
    std::vector<bool> recordingSwitches;
    int playbackBuilds = 0;
    bool fails = false;
    // Handed out (once) as what the recorders hold.
    std::vector<KRRecordedTake> takes;
    // The output of the next graph built, once; a silent one without it.
    std::shared_ptr<VNAudioUnit> nextOutput;
    // The metronome kit each graph was described with, in build order.
    std::vector<std::shared_ptr<KRMetronomeKit>> metronomeKits;

    // What the transport builds its graphs with.
    KRTransport::GraphBuilder builder()
    {
        return [self = shared_from_this()](const KRGraphDescription& description,
                   KRRunningGraph::Kind kind) -> std::shared_ptr<KRRunningGraph> {
            self->metronomeKits.push_back(description.metronomeKit);
            if (kind == KRRunningGraph::Kind::PlaybackAndRecording)
                ++self->playbackBuilds;
            if (self->fails)
                return nullptr;
            std::shared_ptr<VNAudioUnit> output = std::exchange(self->nextOutput, nullptr);
            return std::make_shared<Graph>(self, output ? std::move(output) : std::make_shared<SilentGraph>());
        };
    }

private:
    class Graph : public KRRunningGraph {
    public:
        Graph(std::shared_ptr<FakeGraphServices> record, std::shared_ptr<VNAudioUnit> output)
            : KRRunningGraph(std::move(output))
            , m_record(std::move(record))
        {
        }
        void setRecordingEnabled(bool enabled) override { m_record->recordingSwitches.push_back(enabled); }
        std::vector<KRRecordedTake> recordedTakes() const override { return std::exchange(m_record->takes, {}); }

    private:
        std::shared_ptr<FakeGraphServices> m_record;
    };
};
