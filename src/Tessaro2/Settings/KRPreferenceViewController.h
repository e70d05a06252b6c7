#pragma once

// The application-wide preferences.
// - Two switches: pressing record also starts playback ("autoStartRecording"), and
//   renders for export and sharing run 2 s past the last segment ("audioTailOnExport").
//   Each is read from the audio session object and written through it into the user
//   defaults at once, so it holds after a restart.
// - "Online Services": this application's registration with YouTube, SoundCloud and
//   Dropbox (KRServiceCredentials). An id goes to its setting when its field is left; a
//   secret goes to the desktop's secret store, off the main thread, and its field never
//   shows it again: a stored secret reads as a mask, and clearing the field forgets it.
// Main thread only.

#include "KRServiceCredentials.h"
#include "VNTableViewController.h"

#include <map>

class KRPreferenceViewController : public VNTableViewController {
    Q_OBJECT
public:
    // What a secret field shows while the store holds a secret.
    static const QString kStoredSecretMask;

    static KRPreferenceViewController* controller();
    explicit KRPreferenceViewController(QObject* parent = nullptr);

    bool autoStartRecording() const;
    void setAutoStartRecording(bool enabled);
    bool audioTailOnExport() const;
    void setAudioTailOnExport(bool enabled);

    QString clientId(KRService service) const;
    void setClientId(KRService service, const QString& id);
    QString secretField(KRService service) const;
    // The mask changes nothing; empty text forgets the secret; other text is stored.
    void setSecretField(KRService service, const QString& text);
    // As far as this screen knows: looked up when it opens, then following its own writes.
    bool isSecretStored(KRService service) const;
    bool isLookingUpSecrets() const { return m_lookingUp; }

    VNTableViewCell* cellForRow(VNTableView* table, VNIndexPath indexPath) override;

private:
    void lookUpSecrets();
    std::map<KRService, bool> m_stored;
    bool m_lookingUp = false;
};
