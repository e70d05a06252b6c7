#pragma once

#include <QString>
#include <QVariant>

#include <functional>
#include <map>

class QObject;

// Key-value coding over properties and actions that an object registers by name,
// standing in for the platform's run-time lookup. Values are boxed in QVariant
// (bool, int, double, QString, or a VNKeyValueCoding* for an object-valued key, which
// a dotted key path walks through). Main thread only.
class VNKeyValueCoding {
public:
    using Getter = std::function<QVariant()>;
    using Setter = std::function<void(const QVariant&)>;
    using Action = std::function<void(QObject* sender)>;

    virtual ~VNKeyValueCoding() = default;

    // A read-only property has no setter; setting it logs and changes nothing.
    void registerProperty(const QString& key, Getter getter, Setter setter = {});
    // A one-argument action, named as the scheme names it ("save:" and "save" both work).
    void registerAction(const QString& name, Action action);

    bool hasProperty(const QString& key) const;
    bool hasAction(const QString& name) const;

    // An unknown key logs once per call and answers an invalid QVariant.
    QVariant value(const QString& key) const;
    bool setValue(const QString& key, const QVariant& value);

    // "a.b.c": every key but the last must name an object-valued property.
    QVariant valueForKeyPath(const QString& keyPath) const;
    bool setValueForKeyPath(const QString& keyPath, const QVariant& value);

    // Answers whether an action of that name was found and performed.
    bool performAction(const QString& name, QObject* sender);

    // Boxes an object for an object-valued property.
    static QVariant box(VNKeyValueCoding* object) { return QVariant::fromValue(object); }

private:
    struct Property {
        Getter getter;
        Setter setter;
    };
    // Resolves all but the last key of a path; null when a step is missing.
    const VNKeyValueCoding* ownerOfLastKey(const QString& keyPath, QString* lastKey) const;

    std::map<QString, Property> m_properties;
    std::map<QString, Action> m_actions;
};

Q_DECLARE_METATYPE(VNKeyValueCoding*)
