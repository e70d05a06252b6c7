/*
 * Backs the preferences table: two recording and export switches kept by the audio session and
 * user defaults, and an id field and a secret field for each of three services. Ids go straight to
 * the credential store. Secrets are written and looked up on a background queue, and only a
 * per-service "secret is stored" flag is kept here, so the secret field shows a fixed mask rather
 * than the secret. The lookup starts in the constructor, and its result does not replace a flag
 * the user's typing has already set.
 */
#include "KRPreferenceViewController.h"

#include "GlobalQueue.h"
#include "KZTextFieldCell.h"
#include "Log.h"
#include "UserDefaults.h"
#include "VNAudioSession.h"
#include "VNBlockAlertView.h"

#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>

namespace {

// The rows' key paths of each service's id and secret.
struct ServiceKeys {
    KRService service;
    const char* id;
    const char* secret;
};
// Each entry yields the two keys bound in the constructor and is matched in cellForRow to find the
// secret rows.
constexpr ServiceKeys kServiceKeys[] = {
    { KRService::YouTube, "youTubeClientID", "youTubeClientSecret" },
    { KRService::SoundCloud, "soundCloudClientID", "soundCloudClientSecret" },
    { KRService::Dropbox, "dropboxAppKey", "dropboxAppSecret" },
};

// A secret field takes the keyboard with all its text selected, so typing replaces the
// mask instead of adding to it; one the keyboard only passed through keeps no selection.
class SelectAllOnFocus : public QObject {
public:
    using QObject::QObject;
    // Selection is deferred by a zero-length timer, and the focus check drops it if the field lost
    // the keyboard before the timer fired. The filter never consumes the event, so the field still
    // handles focus as usual.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::FocusIn)
            if (auto* field = qobject_cast<QLineEdit*>(watched))
                QTimer::singleShot(0, field, [field] {
                    if (field->hasFocus())
                        field->selectAll();
                });
        return false;
    }
};

// Each change is synchronized at once rather than left for a later flush.
void store(const char* key, bool value)
{
    UserDefaults::standard().setBool(key, value);
    UserDefaults::standard().synchronize();
}

} // namespace

KRPreferenceViewController* KRPreferenceViewController::controller() { return new KRPreferenceViewController; }

KRPreferenceViewController::KRPreferenceViewController(QObject* parent)
    : VNTableViewController(QStringLiteral("KRPreferenceViewController"), VNTableView::Style::Grouped, parent)
{
    registerProperty(
        "autoStartRecording", [this] { return autoStartRecording(); },
        [this](const QVariant& v) { setAutoStartRecording(v.toBool()); });
    registerProperty(
        "audioTailOnExport", [this] { return audioTailOnExport(); },
        [this](const QVariant& v) { setAudioTailOnExport(v.toBool()); });
    for (const ServiceKeys& keys : kServiceKeys) {
        const KRService service = keys.service;
        registerProperty(
            keys.id, [this, service] { return clientId(service); },
            [this, service](const QVariant& v) { setClientId(service, v.toString()); });
        registerProperty(
            keys.secret, [this, service] { return secretField(service); },
            [this, service](const QVariant& v) { setSecretField(service, v.toString()); });
    }
    // Starts the background lookup; until it returns, a service's secret field shows empty because
    // its flag is not yet known.
    lookUpSecrets();
}

// A fixed-length mask, the same for every stored secret whatever its length.
const QString KRPreferenceViewController::kStoredSecretMask = QString(12, QChar(0x2022));

bool KRPreferenceViewController::autoStartRecording() const
{
    return VNAudioSession::sharedInstance().autoStartRecording();
}

void KRPreferenceViewController::setAutoStartRecording(bool enabled)
{
    VNAudioSession& session = VNAudioSession::sharedInstance();
    session.setAutoStartRecording(enabled);
    // Stores the value the session reports back, not the one requested, so the defaults hold what
    // the session accepted.
    store("autoStartRecording", session.autoStartRecording());
}

bool KRPreferenceViewController::audioTailOnExport() const
{
    return VNAudioSession::sharedInstance().audioTailOnExport();
}

void KRPreferenceViewController::setAudioTailOnExport(bool enabled)
{
    VNAudioSession& session = VNAudioSession::sharedInstance();
    session.setAudioTailOnExport(enabled);
    store("audioTailOnExport", session.audioTailOnExport());
}

QString KRPreferenceViewController::clientId(KRService service) const
{
    return QString::fromStdString(KRServiceCredentials::clientId(service));
}

void KRPreferenceViewController::setClientId(KRService service, const QString& id)
{
    KRServiceCredentials::setClientId(service, id.toStdString());
}

QString KRPreferenceViewController::secretField(KRService service) const
{
    // Shows the mask when a secret is known to be stored and empty text otherwise, including while
    // the lookup is still running.
    return isSecretStored(service) ? kStoredSecretMask : QString();
}

bool KRPreferenceViewController::isSecretStored(KRService service) const
{
    const auto found = m_stored.find(service);
    // A service missing from the map counts as not stored.
    return found != m_stored.end() && found->second;
}

void KRPreferenceViewController::setSecretField(KRService service, const QString& text)
{
    // Writing the unchanged mask back is ignored, so the mask itself is never saved as a secret.
    if (text == kStoredSecretMask)
        return;
    // Surrounding spaces are trimmed; an entry of only spaces becomes empty and marks the service
    // as having no secret.
    const std::string secret = text.trimmed().toStdString();
    // The flag is updated before the write finishes; "before" lets a failed write restore it.
    const bool before = isSecretStored(service);
    m_stored[service] = !secret.empty();
    // The guarded pointer lets the main-thread callback skip restoring the flag if this controller
    // was destroyed meanwhile; the log and the alert still happen.
    QPointer<KRPreferenceViewController> self(this);
    GlobalQueue::asyncThenMain(
        [service, secret] {
            Error error;
            const bool ok = KRServiceCredentials::setClientSecret(service, secret, *TokenStore::shared(), &error);
            return std::make_pair(ok, error);
        },
        [self, service, before](std::pair<bool, Error> result) {
            if (result.first)
                return;
            logLine("The %s secret was not kept: %s", KRServiceCredentials::describe(service).name,
                result.second.description.c_str());
            VNBlockAlertView::showError(result.second);
            if (self)
                self->m_stored[service] = before;
        });
}

void KRPreferenceViewController::lookUpSecrets()
{
    m_lookingUp = true;
    QPointer<KRPreferenceViewController> self(this);
    GlobalQueue::asyncThenMain(
        [] {
            std::map<KRService, bool> stored;
            for (KRService service : KRServiceCredentials::services())
                stored[service] = KRServiceCredentials::hasStoredSecret(service, *TokenStore::shared());
            return stored;
        },
        [self](std::map<KRService, bool> stored) {
            if (!self)
                return;
            self->m_lookingUp = false;
            // What the user wrote meanwhile stands.
            for (const auto& [service, kept] : stored)
                self->m_stored.emplace(service, kept);
            if (self->isViewLoaded())
                self->tableView()->reloadData();
        });
}

VNTableViewCell* KRPreferenceViewController::cellForRow(VNTableView* table, VNIndexPath indexPath)
{
    // The base class builds the cell; secret rows are then turned into password fields.
    VNTableViewCell* cell = VNTableViewController::cellForRow(table, indexPath);
    const std::string key = informationForCellAtIndexPath(indexPath)["valueKeyPath"].stringValue();
    for (const ServiceKeys& keys : kServiceKeys) {
        auto* field = qobject_cast<KZTextFieldCell*>(cell);
        // Skips rows other than this service's secret, cells that are not text-field cells, and
        // fields already in password mode; the last check keeps a reused cell from getting a
        // second filter.
        if (key != keys.secret || !field || field->textField()->echoMode() == QLineEdit::Password)
            continue;
        field->textField()->setEchoMode(QLineEdit::Password);
        // The filter is parented to the line edit, so Qt deletes it together with the field.
        field->textField()->installEventFilter(new SelectAllOnFocus(field->textField()));
    }
    return cell;
}
