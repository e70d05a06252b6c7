/*
 * Maps names to getter/setter pairs and to sender actions held in two sorted maps. Key paths split
 * on dots and walk through properties whose QVariant holds a VNKeyValueCoding pointer. Unknown
 * names log a line worded as the platform's exceptions are, then answer an invalid QVariant or
 * false.
 */
#include "VNKeyValueCoding.h"

#include "Log.h"

namespace {

// Only one trailing colon goes: "save:" becomes "save", "save::" becomes "save:".
QString actionKey(const QString& name) { return name.endsWith(':') ? name.chopped(1) : name; }

} // namespace

void VNKeyValueCoding::registerProperty(const QString& key, Getter getter, Setter setter)
{
    // Registering a key again replaces both its getter and setter.
    m_properties[key] = Property { std::move(getter), std::move(setter) };
}

void VNKeyValueCoding::registerAction(const QString& name, Action action)
{
    m_actions[actionKey(name)] = std::move(action);
}

bool VNKeyValueCoding::hasProperty(const QString& key) const { return m_properties.count(key) > 0; }

bool VNKeyValueCoding::hasAction(const QString& name) const { return m_actions.count(actionKey(name)) > 0; }

QVariant VNKeyValueCoding::value(const QString& key) const
{
    auto it = m_properties.find(key);
    // A key registered with an empty getter reads as undefined, though hasProperty still answers
    // true.
    if (it == m_properties.end() || !it->second.getter) {
        logLine("valueForUndefinedKey: %s", qPrintable(key));
        return {};
    }
    return it->second.getter();
}

bool VNKeyValueCoding::setValue(const QString& key, const QVariant& value)
{
    auto it = m_properties.find(key);
    if (it == m_properties.end() || !it->second.setter) {
        logLine("setValue:forUndefinedKey: %s", qPrintable(key));
        return false;
    }
    it->second.setter(value);
    return true;
}

const VNKeyValueCoding* VNKeyValueCoding::ownerOfLastKey(const QString& keyPath, QString* lastKey) const
{
    const QStringList keys = keyPath.split('.');
    const VNKeyValueCoding* owner = this;
    // For "a.b.c" the loop reads a on this and b on a's object, leaving c as the last key; a
    // single key skips the loop and answers this.
    for (int i = 0; i + 1 < keys.size(); ++i) {
        const QVariant step = owner->value(keys[i]);
        // A value that is not an object, or a null one, ends the walk; value() has logged already
        // when the key itself was missing.
        owner = step.canConvert<VNKeyValueCoding*>() ? step.value<VNKeyValueCoding*>() : nullptr;
        if (!owner)
            return nullptr;
    }
    *lastKey = keys.last();
    return owner;
}

QVariant VNKeyValueCoding::valueForKeyPath(const QString& keyPath) const
{
    QString last;
    const VNKeyValueCoding* owner = ownerOfLastKey(keyPath, &last);
    return owner ? owner->value(last) : QVariant();
}

bool VNKeyValueCoding::setValueForKeyPath(const QString& keyPath, const QVariant& value)
{
    QString last;
    auto* owner = const_cast<VNKeyValueCoding*>(ownerOfLastKey(keyPath, &last));
    return owner && owner->setValue(last, value);
}

bool VNKeyValueCoding::performAction(const QString& name, QObject* sender)
{
    auto it = m_actions.find(actionKey(name));
    if (it == m_actions.end()) {
        logLine("unrecognized selector %s", qPrintable(name));
        return false;
    }
    // The sender is passed on as given, null included.
    it->second(sender);
    return true;
}
