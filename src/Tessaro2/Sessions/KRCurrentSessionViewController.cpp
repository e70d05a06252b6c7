/*
 * Binds the title, genre and author of the model's current session to named properties for the
 * table, saves the session on request, and writes it once more on destruction if an edit was made.
 * Every getter and setter looks up currentSession() at call time, so the screen follows whichever
 * session is current and does nothing when there is none. m_dirty is set by each accepted edit and
 * cleared by save().
 */
#include "KRCurrentSessionViewController.h"

#include "KRModel.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "Log.h"
#include "ModalProgressView.h"
#include "VNBlockAlertView.h"
#include "VNKeyboard.h"
#include "VNTableViewCell.h"

#include <QLabel>
#include <QPointer>

namespace {

constexpr const char* kNameKey = "currentSessionName";

} // namespace

KRCurrentSessionViewController::KRCurrentSessionViewController(KRModel& model, QObject* parent)
    : KRSessionController(model, "KRCurrentSessionViewController", parent)
{
    setTitle(tr("Current Session"));
    using Store = void (KRSoundSession::*)(std::optional<std::string>);
    // Ties a key to a getter and setter given as member pointers. With required set, a blank value
    // is refused: a title of "  " keeps the old one. A blank genre or author is stored as an empty
    // string, not as none.
    auto bind = [this](const char* key, const std::optional<std::string>& (KRSoundSession::*get)() const, Store set,
                    bool required) {
        registerProperty(
            key,
            [this, get]() -> QVariant {
                const auto& session = this->model().currentSession();
                // Both a missing session and an unset field read as an empty string.
                return session ? text(((*session).*get)()) : QString();
            },
            [this, set, required](const QVariant& v) {
                const auto& session = this->model().currentSession();
                if (!session)
                    return;
                // A blank title would name no folder: the old one stays, and the user hears why.
                if (required && v.toString().trimmed().isEmpty()) {
                    refuseBlankName(text(session->title()));
                    return;
                }
                ((*session).*set)(v.toString().toStdString());
                // Any accepted edit marks the session dirty, even one that leaves the value
                // unchanged.
                m_dirty = true;
            });
    };
    bind(kNameKey, &KRSoundSession::title, &KRSoundSession::setTitle, true);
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
    // A failure is only logged; nothing is shown to the user.
    if (!manager().flushSession(*session, &error))
        logLine("Can't write the edited session: %s", error.description.c_str());
}

void KRCurrentSessionViewController::refuseBlankName(const QString& kept)
{
    // Answered (OK, Escape), the alert gives the keyboard back to the name, to type another.
    if (isViewLoaded()) {
        VNTableView* table = tableView();
        // Every section and row is scanned for the row whose valueKeyPath is the name key, and the
        // keyboard is carried to that cell only if VNKeyboard::usable accepts it.
        for (int section = 0; section < table->numberOfSections(); ++section)
            for (int row = 0; row < table->numberOfRows(section); ++row)
                if (informationForCellAtIndexPath({ section, row })["valueKeyPath"].stringValue() == kNameKey)
                    if (VNTableViewCell* name = table->cellForRow({ section, row }); VNKeyboard::usable(name))
                        VNKeyboard::carry(name);
    }
    auto* alert = new VNBlockAlertView(tr("Can't Rename Session"),
        tr("A session needs a name. It keeps the name \u201c%1\u201d.").arg(kept), nullptr, tr("OK"), {});
    alert->setObjectName("cantRenameSessionAlert");
    // Nothing is left to do once the alert is answered.
    alert->show([](int) {});
}

QString KRCurrentSessionViewController::text(const std::optional<std::string>& value) const
{
    return value ? QString::fromStdString(*value) : QString();
}

void KRCurrentSessionViewController::save()
{
    if (isViewLoaded()) {
        // Ends editing first so a value still being typed reaches its setter before the save.
        tableView()->endEditing();
        if (selectedIndexPath().isValid())
            tableView()->deselectRow(selectedIndexPath());
    }
    const auto& session = model().currentSession();
    // With no session, or one whose url is empty, nothing is saved and m_dirty keeps its value.
    if (!session || session->url().empty())
        return;
    // Held by QPointer because the progress view may be gone before the save's callback runs.
    QPointer<ModalProgressView> progress = ModalProgressView::progressView();
    progress->textLabel()->setText(tr("Saving..."));
    progress->presentInRootViewController();
    saveSession(session, [progress](bool success, const Error& error) {
        if (progress)
            progress->dismiss();
        // A save the user cancelled ends without an alert.
        if (!success && !isCancelledByUser(error))
            VNBlockAlertView::showError(error);
    });
    // Cleared as soon as the save starts, before its result is known, so a later destruction does
    // not flush the session again.
    m_dirty = false;
}
