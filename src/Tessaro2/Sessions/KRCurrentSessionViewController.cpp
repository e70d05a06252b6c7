#include "KRCurrentSessionViewController.h"

#include "KRModel.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "Log.h"
#include "ModalProgressView.h"
#include "VNBlockAlertView.h"

#include <QLabel>

KRCurrentSessionViewController::KRCurrentSessionViewController(KRModel& model, QObject* parent)
    : KRSessionController(model, "KRCurrentSessionViewController", parent)
{
    setTitle(tr("Current Session"));
    using Store = void (KRSoundSession::*)(std::optional<std::string>);
    auto bind = [this](const char* key, const std::optional<std::string>& (KRSoundSession::*get)() const, Store set,
                    bool required) {
        registerProperty(
            key,
            [this, get]() -> QVariant {
                const auto& session = this->model().currentSession();
                return session ? text(((*session).*get)()) : QString();
            },
            [this, set, required](const QVariant& v) {
                const auto& session = this->model().currentSession();
                // A blank title would name no folder: the old one stays.
                if (!session || (required && v.toString().trimmed().isEmpty()))
                    return;
                ((*session).*set)(v.toString().toStdString());
                m_dirty = true;
            });
    };
    bind("currentSessionName", &KRSoundSession::title, &KRSoundSession::setTitle, true);
    bind("currentSessionGenre", &KRSoundSession::genre, &KRSoundSession::setGenre, false);
    bind("currentSessionAuthor", &KRSoundSession::author, &KRSoundSession::setAuthor, false);
    registerAction("save:", [this](QObject*) { save(); });
}

KRCurrentSessionViewController::~KRCurrentSessionViewController()
{
    // A field typed in and never left still counts.
    if (isViewLoaded())
        tableView()->endEditing();
    const auto& session = model().currentSession();
    if (!m_dirty || !session)
        return;
    Error error;
    if (!manager().flushSession(*session, &error))
        logLine("Can't write the edited session: %s", error.description.c_str());
}

QString KRCurrentSessionViewController::text(const std::optional<std::string>& value) const
{
    return value ? QString::fromStdString(*value) : QString();
}

void KRCurrentSessionViewController::save()
{
    if (isViewLoaded()) {
        tableView()->endEditing();
        if (selectedIndexPath().isValid())
            tableView()->deselectRow(selectedIndexPath());
    }
    const auto& session = model().currentSession();
    if (!session || session->url().empty())
        return;
    QPointer<ModalProgressView> progress = ModalProgressView::progressView();
    progress->textLabel()->setText(tr("Saving..."));
    progress->presentInRootViewController();
    saveSession(session, [progress](bool success, const Error& error) {
        if (progress)
            progress->dismiss();
        if (!success && !isCancelledByUser(error))
            VNBlockAlertView::showError(error);
    });
    m_dirty = false;
}
