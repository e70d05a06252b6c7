#pragma once

#ifndef TESSARO2_ENGINE_SIDE
#error "An engine header: a screen reaches the engine and the sound device only through the model"
#endif

// Makes units by class name, the names the bundle property lists and stored files
// use ("VNInputAudioUnit"). Each unit class that may be named from outside registers
// a factory here; a name nobody registered makes nothing, which callers treat as
// "skip this entry".
//
// Registration is explicit (no static initialisers, which a static library would
// drop): whoever owns a set of unit classes offers one function that registers them,
// and the application calls it before anything reads a property list.
//
// Thread-safe. Factories run on the calling thread, outside the registry's lock.

#include "VNAudioUnit.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class VNAudioUnitRegistry {
public:
    using Factory = std::function<std::shared_ptr<VNAudioUnit>()>;

    static VNAudioUnitRegistry& shared();

    // A later registration of the same name replaces the earlier one.
    void registerClass(std::string className, Factory factory);
    // Registers T under `className` with its plain constructor.
    template <class T> void registerClass(std::string className)
    {
        registerClass(std::move(className), [] { return std::shared_ptr<VNAudioUnit>(std::make_shared<T>()); });
    }
    void unregisterClass(std::string_view className);

    bool hasClass(std::string_view className) const;
    std::vector<std::string> classNames() const;

    // A new unit of that class; null, with a log line, when the name is unknown or its
    // factory made nothing.
    std::shared_ptr<VNAudioUnit> makeUnit(std::string_view className) const;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Factory, std::less<>> m_factories;
};
