#pragma once

// How the root window reaches the screens of the other folders without knowing them.
//
// Each group of screens registers, at start, a presenter per screen name (or, for the
// mixer the root window embeds and for a screen another group pushes onto its stack, a
// factory of that screen). A root button whose screen
// has no presenter is shown disabled with a tooltip, never a click that does nothing.
// Main thread only.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QWidget;
class KRModel;
class KRSoundBus;
class VNViewController;

// What a screen is opened for: the control it opens from (popovers point at it) and,
// for the strip and routing screens, the bus or track.
struct KRScreenContext {
    QWidget* anchor = nullptr;
    std::shared_ptr<KRSoundBus> bus;
    std::string name; // an effect's name for the effect panels
};

// Screen names shared by the folders that present and the folders that open them.
namespace KRScreenName {
inline constexpr const char* Mixer = "mixer"; // embedded, see setControllerFactory
inline constexpr const char* EffectPanel = "effectPanel"; // context.name = effect name
inline constexpr const char* SessionSettings = "sessionSettings";
inline constexpr const char* InputSelection = "inputSelection"; // context.bus = the track
inline constexpr const char* SessionMenu = "sessionMenu";
inline constexpr const char* AddMenu = "addMenu";
inline constexpr const char* NewSession = "newSession"; // the first launch shows it
inline constexpr const char* Export = "export";
inline constexpr const char* Share = "share"; // context.name = a flow ("soundcloud" ...) or empty for the sheet
inline constexpr const char* Metronome = "metronome";
inline constexpr const char* Instrument = "instrument"; // context.bus = the music track
inline constexpr const char* Community = "community";
inline constexpr const char* CurrentSession = "currentSession"; // pushed, see setControllerFactory
inline constexpr const char* Buses = "buses"; // pushed, see setControllerFactory
} // namespace KRScreenName

class KRScreenRegistry {
public:
    using Presenter = std::function<void(const KRScreenContext&)>;

    static KRScreenRegistry& shared();

    void setPresenter(const std::string& name, Presenter presenter);
    bool has(const std::string& name) const;
    // Returns false when nothing presents that screen.
    bool present(const std::string& name, const KRScreenContext& context) const;
    // The names of every screen a presenter is registered for, in name order.
    std::vector<std::string> presenterNames() const;

    // A screen that another group embeds or pushes onto its own navigation stack (the root
    // window its mixer, the settings the current session's and the buses' screens); the
    // caller owns what it gets.
    using ControllerFactory = std::function<VNViewController*(KRModel& model)>;
    void setControllerFactory(const std::string& name, ControllerFactory factory);
    // nullptr when nothing is registered under that name.
    VNViewController* makeController(const std::string& name, KRModel& model) const;

    // Commands a group gives the root window itself (the session commands: new, open,
    // save, close, export, share, undo, redo), each one QAction with its key. The root
    // window installs them when its view is made, so every key answers from the start.
    using CommandInstaller = std::function<void(QWidget* window)>;
    void setCommandInstaller(const std::string& group, CommandInstaller installer);
    void installCommands(QWidget* window) const;

    // Tests start from an empty registry.
    void clear();

private:
    std::map<std::string, Presenter> m_presenters;
    std::map<std::string, ControllerFactory> m_controllers;
    std::map<std::string, CommandInstaller> m_installers;
};

// One registration function per folder, called once at start by the application with
// the model the screens it presents work on (which outlives the registry's use).
void registerMixerScreens(KRScreenRegistry& registry, KRModel& model);
void registerSettingsScreens(KRScreenRegistry& registry, KRModel& model);
void registerSessionsScreens(KRScreenRegistry& registry, KRModel& model);
void registerInstrumentScreens(KRScreenRegistry& registry, KRModel& model);
void registerCommunityScreens(KRScreenRegistry& registry, KRModel& model);
void registerExportScreens(KRScreenRegistry& registry, KRModel& model);
inline void registerAllScreens(KRScreenRegistry& registry, KRModel& model)
{
    registerMixerScreens(registry, model);
    registerSettingsScreens(registry, model);
    registerSessionsScreens(registry, model);
    registerInstrumentScreens(registry, model);
    registerCommunityScreens(registry, model);
    registerExportScreens(registry, model);
}
