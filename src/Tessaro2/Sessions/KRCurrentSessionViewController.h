#pragma once

// The "Current Session" screen: edits the title, genre and author of the current
// session of the model it is given, and saves it (an untitled one through the "Save
// As..." prompt). Leaving it after an edit writes the session in place once.
//
// Main thread only.

#include "KRSessionController.h"

class KRCurrentSessionViewController : public KRSessionController {
    Q_OBJECT
public:
    explicit KRCurrentSessionViewController(KRModel& model, QObject* parent = nullptr);
    ~KRCurrentSessionViewController() override;

    void save();

private:
    QString text(const std::optional<std::string>& value) const;
    // Tells why a blank name was not taken; the session keeps `kept`.
    void refuseBlankName(const QString& kept);
    bool m_dirty = false;
};
