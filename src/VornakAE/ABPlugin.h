#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// The inter-app audio input: a track takes its input from another program's audio
// through JACK. A source is another JACK client with audio output ports; each
// initialised `ABPluginInstance` is a JACK client of its own whose two input ports
// are connected to its source's outputs, so every instance hears its source alone,
// never a mix. The JACK process thread writes into the instance's ring; the graph's
// render thread takes what arrived and converts it to the graph's format. Frames the
// ring could not deliver are silence.
//
// `ABPlugin` is the process-wide plug-in: it lists the sources, keeps which instance
// plays which source (by name, not owning the instance) and offers the transport's
// play and record triggers to whoever drives them.
//
// Threads: everything but render and the JACK process callback on the main thread.
// The plug-in's frame count is written from render threads and is atomic.

#include "JackInput.h"
#include "KRPlugin.h"
#include "NotificationCenter.h"
#include "VNAudioUnit.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class VNConverterAudioUnit;
class ABPluginInstance;

// A transport control offered to other programs: firing it runs its block; its state
// (0 or 1) shows the transport's.
class ABTrigger {
public:
    enum SystemType { Record = 1, TogglePlay = 2 };
    explicit ABTrigger(SystemType type)
        : m_type(type)
    {
    }
    SystemType systemType() const { return m_type; }
    void setBlock(std::function<void()> block) { m_block = std::move(block); }
    void fire() const
    {
        if (m_block)
            m_block();
    }
    int state() const { return m_state; }
    void setState(int state) { m_state = state; }

private:
    SystemType m_type;
    std::function<void()> m_block;
    int m_state = 0;
};

// What the triggers drive: set by the model's owner.
struct ABTransport {
    std::function<bool()> playing;
    std::function<bool()> recording;
    std::function<void()> play, stop, record;
};

class ABPlugin : public KRPlugin {
public:
    // The one plug-in of the process, made on first use.
    static std::shared_ptr<ABPlugin> plugin();
    ~ABPlugin() override;

    std::shared_ptr<VNAudioUnit> newInstance() override;
    // "Source": the name of the program the user chose ("" or absent: the first free
    // one, when the unit starts).
    std::shared_ptr<VNAudioUnit> newInstanceWithParameters(const Value::Dictionary& parameters) override;
    Value::Dictionary parametersOfInstance(VNAudioUnit* instance) override;
    // A unit that plays takes the chosen program at once; any other when it starts.
    bool setParameters(const Value::Dictionary& parameters, VNAudioUnit* instance) override;
    using KRPlugin::setParameters;
    std::string name() const override { return "audiobus_io"; }
    std::string titleKey() const override { return "Other Programs"; }
    KRPluginType type() const override { return KRPluginTypeInput; }

    // The programs offering audio now, in JACK's order of their ports. The hardware's
    // own capture ports and every client this process holds (its device's, its published
    // output's, its inputs'), under whatever name the server granted, are not sources.
    std::vector<ABSource> sources() const;

    ABPluginInstance* pluginInstanceForSourceName(const std::string& name) const;
    // Binds `instance` to `name`, removing its entry under its current source's name.
    void setPluginInstance(ABPluginInstance* instance, const std::string& name);
    void removePluginInstanceForSourceName(const std::string& name);
    // Gives an unbound instance the first source no instance plays. False when none is free.
    bool autoAssignSourceToInstance(ABPluginInstance* instance);

    // The most frames any instance played since its start. Any thread.
    uint64_t framesPlayed() const { return m_framesPlayed.load(std::memory_order_relaxed); }
    void setFramesPlayed(uint64_t frames);
    // Raises the count to `frames` if that is more. Any thread, no lock.
    void noteFramesPlayed(uint64_t frames);

    ABTrigger& playTrigger() { return m_playTrigger; }
    ABTrigger& recordTrigger() { return m_recordTrigger; }
    void setTransport(ABTransport transport) { m_transport = std::move(transport); }
    // "Model.stateDidChange": the triggers show whether the model records and plays.
    void modelStateDidChange();

private:
    ABPlugin();

    std::map<std::string, ABPluginInstance*> m_pluginInstances;
    std::atomic<uint64_t> m_framesPlayed { 0 };
    ABTrigger m_playTrigger { ABTrigger::TogglePlay };
    ABTrigger m_recordTrigger { ABTrigger::Record };
    ABTransport m_transport;
    NotificationCenter::Token m_stateObserver;
};

class ABPluginInstance : public VNAudioUnit {
public:
    // The JACK client name of an instance; JACK appends a number to tell them apart.
    static constexpr const char* kClientName = "Tessaro2-input";

    ABPluginInstance();
    ~ABPluginInstance() override;

    // Without a source, takes the first free one; with none free it logs, stays
    // unbound and renders silence. Fails when JACK or the conversion is not there.
    bool initialize() override;
    void uninitialize() override;
    bool start() override;
    VNStatus render(
        AudioBufferList* ioData, uint64_t frames, const AudioTimeStamp* timestamp, uint32_t* flags) noexcept override;

    const std::optional<ABSource>& source() const { return m_source; }
    // The program the user chose for this input by name ("" for the first free one):
    // bound when the unit initialises, or at once while it is initialised.
    void chooseSource(const std::string& name);
    std::string chosenSourceName() const;
    // Control thread. While initialised, the ports are connected to the new source at once.
    void setSource(std::optional<ABSource> source);
    bool sourceAutoassigned() const { return m_sourceAutoassigned; }
    // The JACK client's name while initialised (for connecting to it), else empty.
    std::string clientName() const;

private:
    class RingReader;
    void connectSource();
    void bindChosenSource();

    ABPlugin* m_plugin; // the process's plug-in, which is never released
    std::shared_ptr<VNConverterAudioUnit> m_formatConverter;
    std::shared_ptr<RingReader> m_reader;
    JackInput m_input;
    std::optional<ABSource> m_source;
    std::string m_chosenSource;
    // What render reads of the source: the optional itself is the main thread's.
    std::atomic<bool> m_hasSource { false };
    bool m_sourceAutoassigned = false;
    uint64_t m_framesPlayed = 0; // render thread
    std::atomic<bool> m_resync { false };
};
