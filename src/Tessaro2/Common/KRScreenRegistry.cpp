/*
 * Maps screen names to presenters and controller factories, and command groups to installers, on
 * one shared instance. Setters replace any entry under the same key. Lookups treat an empty
 * std::function the same as a missing entry.
 */
#include "KRScreenRegistry.h"

KRScreenRegistry& KRScreenRegistry::shared()
{
    static KRScreenRegistry registry;
    return registry;
}

void KRScreenRegistry::setPresenter(const std::string& name, Presenter presenter)
{
    // Registering the same name again replaces the earlier presenter.
    m_presenters[name] = std::move(presenter);
}

bool KRScreenRegistry::has(const std::string& name) const
{
    // Counts any entry in either map, even an empty function, which present() and makeController()
    // would still refuse.
    return m_presenters.count(name) != 0 || m_controllers.count(name) != 0;
}

bool KRScreenRegistry::present(const std::string& name, const KRScreenContext& context) const
{
    auto found = m_presenters.find(name);
    if (found == m_presenters.end() || !found->second)
        return false;
    found->second(context);
    return true;
}

std::vector<std::string> KRScreenRegistry::presenterNames() const
{
    std::vector<std::string> names;
    // std::map iterates by key, so the names come out sorted.
    for (const auto& [name, presenter] : m_presenters)
        if (presenter)
            names.push_back(name);
    return names;
}

void KRScreenRegistry::setControllerFactory(const std::string& name, ControllerFactory factory)
{
    m_controllers[name] = std::move(factory);
}

VNViewController* KRScreenRegistry::makeController(const std::string& name, KRModel& model) const
{
    auto found = m_controllers.find(name);
    if (found == m_controllers.end() || !found->second)
        return nullptr;
    return found->second(model);
}

void KRScreenRegistry::setCommandInstaller(const std::string& group, CommandInstaller installer)
{
    m_installers[group] = std::move(installer);
}

void KRScreenRegistry::installCommands(QWidget* window) const
{
    // Installers run in group-name order, not in the order they were registered.
    for (const auto& [group, install] : m_installers)
        if (install)
            install(window);
}

void KRScreenRegistry::clear()
{
    m_presenters.clear();
    m_controllers.clear();
    m_installers.clear();
}
