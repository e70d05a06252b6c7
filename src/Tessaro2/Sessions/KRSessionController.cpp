#include "KRSessionController.h"

#include "FileMove.h"
#include "FileURL.h"
#include "GlobalQueue.h"
#include "KRModel.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "KRUndo.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "UserDefaults.h"
#include "UserInterfaceHooks.h"
#include "VNBlockAlertView.h"
#include "VNFormSheet.h"
#include "VNNavigationController.h"
#include "VNTableViewCell.h"

#include <QAccessible>
#include <QLineEdit>
#include <QPointer>

namespace fs = std::filesystem;

namespace {

QString trimmed(const QString& text) { return text.trimmed(); }

Error cancelledByUser()
{
    return Error::cocoa(KRSessionController::kCancelledByUserCode, QObject::tr("The user cancelled.").toStdString());
}

// The name prompts outlive the screen that asked (a menu closes while its prompt is
// up), so the Save-button rule lives in an object of its own.
class NameRule : public VNAlertViewDelegate {
public:
    static NameRule& shared()
    {
        static NameRule rule;
        return rule;
    }
    bool respondsToShouldEnableFirstOtherButton() const override { return true; }
    bool alertViewShouldEnableFirstOtherButton(VNAlertView* alert) override
    {
        try {
            return !trimmed(alert->textFieldAtIndex(0)->text()).isEmpty();
        } catch (const std::out_of_range&) {
            return true;
        }
    }
};

void later(const KRSessionController::Completion& completion, bool success, const Error& error)
{
    if (!completion)
        return;
    MainRunLoop::main().dispatchAsync([completion, success, error] { completion(success, error); });
}

void promptForName(const QString& message, const QString& cancel,
                   std::function<void(bool confirmed, const QString& name)> answer)
{
    auto* alert = new VNBlockAlertView(QObject::tr("Save As..."), message, &NameRule::shared(), cancel,
                                       {QObject::tr("Save")});
    alert->setObjectName("saveAsPrompt");
    alert->setAlertViewStyle(VNAlertView::PlainTextInput);
    alert->show([alert, answer = std::move(answer)](int index) {
        const bool confirmed = index == alert->firstOtherButtonIndex();
        answer(confirmed, confirmed ? trimmed(alert->textFieldAtIndex(0)->text()) : QString());
    });
}

// Moves the written folder to `url` (when it differs) and remembers it. Any thread, on
// a session nobody edits meanwhile.
bool relocate(KRSoundSession& session, const fs::path& url, Error* error)
{
    if (session.url().lexically_normal() != url.lexically_normal()) {
        if (!moveItem(session.url(), url, error))
            return false;
        session.setUrl(url);
    }
    UserDefaults::standard().setString(KRLastSessionURLDefault, FileURL::absoluteString(url));
    UserDefaults::standard().synchronize();
    return true;
}

void removeFolder(const std::shared_ptr<KRSoundSession>& session, const KRSessionController::Completion& completion)
{
    std::error_code ec;
    bool removed = !session->url().empty();
    if (removed) {
        fs::remove_all(session->url(), ec);
        removed = !ec;
    }
    if (!removed)
        logLine("Can't remove the session folder %s: %s", session->url().c_str(), ec.message().c_str());
    later(completion, removed,
          removed ? Error() : Error::posix(ec.value(), ec ? ec.message() : "The session has no folder"));
}

// The session is not current (taken down or never was): written and moved off the
// main thread.
void saveDetached(const std::shared_ptr<KRSoundSession>& session, const KRSessionController::Completion& completion)
{
    const fs::path target = KRSessionController::recommendedURLForSession(*session);
    GlobalQueue::async(
        [session, target, completion] {
            Error error;
            const bool saved = KRSessionController::saveSessionAtURL(*session, target, &error);
            later(completion, saved, error);
        },
        QueuePriority::Background);
}

void saveTitled(const std::shared_ptr<KRSoundSession>& session, const KRSessionController::Completion& completion)
{
    KRModel& model = KRModel::sharedModel();
    const fs::path target = KRSessionController::recommendedURLForSession(*session);
    const bool moves = session->url().lexically_normal() != target.lexically_normal();
    const bool takenDown = moves && session == model.currentSession();
    if (takenDown) {
        // The folder must not move under a running graph or a session on screen.
        model.stop();
        model.setCurrentSession(nullptr);
    }
    // Written here, where the session is edited, so no edit races the writer.
    Error error;
    if (!KRSessionManager::sharedManager().flushSession(*session, &error)) {
        model.setIsSessionSavingState(false);
        later(completion, false, error);
        return;
    }
    GlobalQueue::async(
        [session, target, takenDown, completion] {
            Error error;
            bool saved = relocate(*session, target, &error);
            std::shared_ptr<KRSoundSession> reopened;
            if (saved && takenDown) {
                Error openError;
                // Files it lacks were told when it was opened; they are kept as they were.
                KRUnavailableFiles toldBefore;
                reopened = KRSessionManager::sharedManager().openSessionAtURL(target, &openError, &toldBefore);
                if (!reopened)
                    logLine("Can't reopen the renamed session at %s: %s", target.c_str(),
                            openError.description.c_str());
            }
            MainRunLoop::main().dispatchAsync([session, takenDown, reopened, saved, error, completion] {
                KRModel& model = KRModel::sharedModel();
                bool success = saved;
                Error result = error;
                if (takenDown && saved) {
                    success = reopened != nullptr;
                    if (reopened && !model.currentSession())
                        model.setCurrentSession(reopened);
                    if (!reopened)
                        result = Error::cocoa(-2, QObject::tr("The renamed session could not be opened again.")
                                                      .toStdString());
                }
                model.setIsSessionSavingState(false);
                if (completion)
                    completion(success, result);
            });
        },
        QueuePriority::Background);
}

} // namespace

KRSessionController::KRSessionController(const QString& schemeName, QObject* parent)
    : VNTableViewController(schemeName, VNTableView::Style::Grouped, parent)
{
}

KRModel& KRSessionController::model() { return KRModel::sharedModel(); }

KRSessionManager& KRSessionController::manager() { return KRSessionManager::sharedManager(); }

fs::path KRSessionController::recommendedURLForSession(const KRSoundSession& session)
{
    const std::string title = session.title().value_or("");
    if (!session.url().empty() && KRSessionManager::sharedManager().isURLRecommendedForTitle(session.url(), title))
        return session.url();
    return KRSessionManager::sharedManager().recommendedURLForTitle(title);
}

bool KRSessionController::saveSessionAtURL(KRSoundSession& session, const fs::path& url, Error* error)
{
    return KRSessionManager::sharedManager().flushSession(session, error) && relocate(session, url, error);
}

void KRSessionController::saveSession(std::shared_ptr<KRSoundSession> session, Completion given)
{
    if (!session) {
        later(given, false, Error::cocoa(-2, tr("No session is open.").toStdString()));
        return;
    }
    // A save leaves nothing on screen, so the status line says it happened.
    Completion completion = [session, given](bool success, const Error& error) {
        if (success)
            UserInterfaceHooks::showStatus(
                tr("Saved \u201c%1\u201d").arg(QString::fromStdString(session->title().value_or(std::string()))).toStdString());
        if (given)
            given(success, error);
    };
    model().setIsSessionSavingState(true);
    if (session->title()) {
        saveTitled(session, completion);
        return;
    }
    promptForName({}, tr("Cancel"), [session, completion](bool confirmed, const QString& name) {
        if (!confirmed) {
            KRModel::sharedModel().setIsSessionSavingState(false);
            if (completion)
                completion(false, cancelledByUser());
            return;
        }
        session->setTitle(name.toStdString());
        saveTitled(session, completion);
    });
}

void KRSessionController::closeSession(std::shared_ptr<KRSoundSession> session, Completion completion)
{
    if (!session) {
        later(completion, false, Error::cocoa(-2, tr("No session is open.").toStdString()));
        return;
    }
    const bool wasCurrent = session == model().currentSession();
    if (wasCurrent)
        model().stop();
    auto takeDown = [session, wasCurrent] {
        if (wasCurrent && KRModel::sharedModel().currentSession() == session)
            KRModel::sharedModel().setCurrentSession(nullptr);
    };
    // A close that fails puts the session back, so nothing of it is lost.
    Completion putBackOnFailure = [session, wasCurrent, completion](bool success, const Error& error) {
        KRModel& model = KRModel::sharedModel();
        if (!success && wasCurrent && !model.currentSession())
            model.setCurrentSession(session);
        if (completion)
            completion(success, error);
    };
    if (session->title()) {
        takeDown();
        saveDetached(session, putBackOnFailure);
        return;
    }
    if (!session->author() && !session->genre() && session->tracks().empty()) {
        takeDown();
        removeFolder(session, putBackOnFailure);
        return;
    }
    // Asked while the session is still current: Cancel, Escape or closing the prompt
    // leave everything as it was. Deleting is a button of its own that says so.
    auto* alert = new VNBlockAlertView(tr("Save As..."), tr("Do you want to save current session?"),
                                       &NameRule::shared(), tr("Cancel"), {tr("Save"), tr("Delete Session")});
    alert->setObjectName("closeSessionPrompt");
    alert->setAlertViewStyle(VNAlertView::PlainTextInput);
    const int deleteIndex = alert->firstOtherButtonIndex() + 1;
    alert->setDestructiveButtonIndex(deleteIndex);
    alert->show([alert, session, deleteIndex, takeDown, putBackOnFailure, completion](int index) {
        if (index == alert->firstOtherButtonIndex()) {
            session->setTitle(trimmed(alert->textFieldAtIndex(0)->text()).toStdString());
            takeDown();
            saveDetached(session, putBackOnFailure);
        } else if (index == deleteIndex) {
            takeDown();
            removeFolder(session, putBackOnFailure);
        } else if (completion) {
            completion(false, cancelledByUser());
        }
    });
}

bool KRSessionController::isCancelledByUser(const Error& error)
{
    return error.domain == kCocoaErrorDomain && error.code == kCancelledByUserCode;
}

void KRSessionController::makeFreshSession()
{
    std::shared_ptr<KRSoundSession> session = manager().createSessionWithSampleRate(44100, 16);
    if (!session) {
        VNBlockAlertView::showError(Error::cocoa(-1, tr("A new session could not be created.").toStdString()));
        return;
    }
    model().setCurrentSession(session);
    manager().addDefaultTrack();
    KRUndo::sharedModel().undoManager()->removeAllActions();
}

bool KRSessionController::alertViewShouldEnableFirstOtherButton(VNAlertView* alert)
{
    return NameRule::shared().alertViewShouldEnableFirstOtherButton(alert);
}

VNTableViewCell* KRSessionController::cellForRow(VNTableView* table, VNIndexPath indexPath)
{
    VNTableViewCell* cell = VNTableViewController::cellForRow(table, indexPath);
    const Value row = informationForCellAtIndexPath(indexPath);
    if (!cell || row.isNull())
        return cell;
    const std::string key = row.contains("action") ? row["action"].stringValue() : row["valueKeyPath"].stringValue();
    QString name = QString::fromStdString(key);
    name.remove(':');
    cell->setObjectName(name);
    const QString title = tr(row["Title"].stringValue().c_str());
    cell->setAccessibleName(title.isEmpty() ? name : title);
    if (!cell->findChildren<QLineEdit*>().isEmpty())
        cell->findChildren<QLineEdit*>().first()->setAccessibleName(title.isEmpty() ? name : title);
    return cell;
}

void KRSessionController::presentFormSheet(VNViewController* form)
{
    auto* navigation = new VNNavigationController(form);
    if (VNViewController* root = VNViewController::rootViewController()) {
        // Return creates (the new-session form); Escape cancels where the form allows it.
        QPointer<VNViewController> screen(form);
        VNFormSheet::Commands commands;
        if (form->hasAction("create:"))
            commands.accept = [screen] {
                if (screen)
                    screen->performAction("create:", nullptr);
            };
        if (form->hasAction("cancel:"))
            commands.cancel = [screen] {
                if (screen)
                    screen->performAction("cancel:", nullptr);
            };
        VNFormSheet::present(root->topMostController(), navigation, std::move(commands));
        return;
    }
    QWidget* view = navigation->view();
    view->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(view, &QObject::destroyed, navigation, &QObject::deleteLater);
    view->setWindowTitle(form->title());
    view->resize(540, 620);
    view->show();
}

void KRSessionController::dismissFormSheet(VNViewController* screen)
{
    for (QObject* o = screen; o; o = o->parent()) {
        auto* c = qobject_cast<VNViewController*>(o);
        if (c && c->presentingViewController()) {
            c->dismissViewController(true);
            return;
        }
        if (c && c->isViewLoaded() && c->view()->isWindow()) {
            c->view()->close();
            return;
        }
    }
}
