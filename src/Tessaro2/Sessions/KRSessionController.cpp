/*
 * Runs the session save and close flows over the model. An untitled session is named through a
 * text prompt. A background scan of the session manager's folders then checks whether another
 * session already shows that title. The actual saving, closing or deleting is left to a
 * KRSessionSaver built for each call. The title check hands the save step a wrap function that
 * either passes the completion through or chains deletion of the replaced folders after a
 * successful save. The file also presents and dismisses forms and names table rows for
 * accessibility.
 */
#include "KRSessionController.h"

#include "GlobalQueue.h"
#include "KRModel.h"
#include "KRSessionManager.h"
#include "KRSessionSaver.h"
#include "KRSoundSession.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "UserInterfaceHooks.h"
#include "VNBlockAlertView.h"
#include "VNFormSheet.h"
#include "VNNavigationController.h"
#include "VNTableViewCell.h"
#include "Value.h"

#include <QAccessible>
#include <QLineEdit>
#include <QPointer>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

QString trimmed(const QString& text) { return text.trimmed(); }

// The name prompts outlive the screen that asked (a menu closes while its prompt is
// up), so the Save-button rule lives in an object of its own.
class NameRule : public VNAlertViewDelegate {
public:
    static NameRule& shared()
    {
        // Function-local static: one rule serves every prompt and stays alive until the program
        // exits.
        static NameRule rule;
        return rule;
    }
    bool respondsToShouldEnableFirstOtherButton() const override { return true; }
    bool alertViewShouldEnableFirstOtherButton(VNAlertView* alert) override
    {
        try {
            // Save is enabled only when the trimmed text is not empty, so "  " keeps it off; an
            // alert without a text field (out_of_range) leaves it enabled.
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
    // A null completion is dropped; otherwise it is queued on the main run loop, so it never runs
    // before saveSession or closeSession returns.
    MainRunLoop::main().dispatchAsync([completion, success, error] { completion(success, error); });
}

// Each use builds a new saver over the model and its session manager.
KRSessionSaver saver(KRModel& model) { return KRSessionSaver(model, model.sessionManager()); }

void promptForName(
    const QString& message, const QString& cancel, std::function<void(bool confirmed, const QString& name)> answer)
{
    auto* alert = new VNBlockAlertView(
        QObject::tr("Save As..."), message, &NameRule::shared(), cancel, { QObject::tr("Save") });
    alert->setObjectName("saveAsPrompt");
    alert->setAlertViewStyle(VNAlertView::PlainTextInput);
    alert->show([alert, answer = std::move(answer)](int index) {
        // Only the first other button (Save) confirms; any other dismissal answers with an empty
        // name.
        const bool confirmed = index == alert->firstOtherButtonIndex();
        answer(confirmed, confirmed ? trimmed(alert->textFieldAtIndex(0)->text()) : QString());
    });
}

// The other session folders of Documents that the Open list shows under `title` (its
// case aside): a save under that title would add a second row of it. Any thread.
std::vector<fs::path> foldersTitled(const KRSessionManager& manager, const QString& title, const fs::path& own)
{
    std::vector<fs::path> found;
    for (const fs::path& folder : manager.sessions()) {
        std::error_code ec;
        // The session's own folder is skipped; with the error_code overload a failed comparison
        // counts as not equivalent, so that folder is still checked.
        if (!own.empty() && fs::equivalent(folder, own, ec))
            continue;
        const std::optional<Value> info = Value::readJSONFile(folder / KRSessionManager::kSessionFileName);
        // Folders whose session file cannot be read are skipped; titles match ignoring case, so
        // "demo" finds "Demo".
        const QString shown = info ? QString::fromStdString((*info)["Title"].stringValue()) : QString();
        if (info && shown.compare(title, Qt::CaseInsensitive) == 0)
            found.push_back(folder);
    }
    return found;
}

// Removes the sessions a save replaced, once it succeeded: until then they are all the
// user has under that title.
KRSessionController::Completion replacing(std::vector<fs::path> folders, KRSessionController::Completion completion)
{
    return [folders = std::move(folders), completion = std::move(completion)](bool success, const Error& error) {
        // On failure the list is replaced by an empty one, so nothing is deleted.
        for (const fs::path& folder : success ? folders : std::vector<fs::path>()) {
            std::error_code ec;
            fs::remove_all(folder, ec);
            // A folder that cannot be removed is logged and shown as an alert, the loop goes on,
            // and the save's own result is still passed on unchanged.
            if (ec) {
                logLine("Can't remove the replaced session %s: %s", folder.c_str(), ec.message().c_str());
                VNBlockAlertView::showError(Error::posix(ec.value(),
                    QObject::tr("The session saved before under this title could not be deleted: %1")
                        .arg(QString::fromStdString(ec.message()))
                        .toStdString()));
            }
        }
        if (completion)
            completion(success, error);
    };
}

} // namespace

void KRSessionController::askIfTitleTaken(KRModel& model, const std::shared_ptr<KRSoundSession>& session,
    const QString& title, SaveStep save, std::function<void()> cancelled)
{
    // Saved in place (its folder already matches the title), a session adds no row.
    if (!session->url().empty()
        && model.sessionManager().isURLRecommendedForTitle(session->url(), title.toStdString())) {
        save([](Completion completion) { return completion; });
        return;
    }
    // The folder scan runs on a background queue and its result is handled on the main thread; the
    // manager is captured by reference, so the model must outlive the scan.
    GlobalQueue::asyncThenMain(
        [&manager = model.sessionManager(), title, own = session->url()] { return foldersTitled(manager, title, own); },
        [title, save = std::move(save), cancelled = std::move(cancelled)](std::vector<fs::path> taken) {
            if (taken.empty()) {
                save([](Completion completion) { return completion; });
                return;
            }
            // Both are kept unless the user says otherwise: the harmless choice is the default.
            auto* alert = new VNBlockAlertView(tr("\u201c%1\u201d Exists").arg(title),
                tr("A session is already saved under this title. Keep both, or replace it? Replacing deletes it and "
                   "everything recorded in it."),
                nullptr, tr("Cancel"), { tr("Keep Both"), tr("Replace") });
            alert->setObjectName("titleTakenAlert");
            // Keep Both is the first other button and Replace the one after it, marked
            // destructive; any other index, Cancel included, calls `cancelled` when one was given.
            const int keepBoth = alert->firstOtherButtonIndex();
            alert->setDestructiveButtonIndex(keepBoth + 1);
            alert->show([keepBoth, taken = std::move(taken), save, cancelled](int index) {
                if (index == keepBoth)
                    save([](Completion completion) { return completion; });
                else if (index == keepBoth + 1)
                    save([taken](Completion completion) { return replacing(taken, std::move(completion)); });
                else if (cancelled)
                    cancelled();
            });
        },
        QueuePriority::Background);
}

KRSessionController::KRSessionController(KRModel& model, const QString& schemeName, QObject* parent)
    : VNTableViewController(schemeName, VNTableView::Style::Grouped, parent)
    , m_model(model)
{
}

KRSessionManager& KRSessionController::manager() const { return m_model.sessionManager(); }

void KRSessionController::saveSession(KRModel& model, std::shared_ptr<KRSoundSession> session, Completion given)
{
    if (!session) {
        later(given, false, KRSessionSaver::noSession());
        return;
    }
    // A save leaves nothing on screen, so the status line says it happened.
    Completion completion = [session, given](bool success, const Error& error) {
        if (success)
            UserInterfaceHooks::showStatus(tr("Saved \u201c%1\u201d")
                                               .arg(QString::fromStdString(session->title().value_or(std::string())))
                                               .toStdString());
        if (given)
            given(success, error);
    };
    // The saving state is set before any prompt; within this function, only the cancel path clears
    // it again.
    model.setIsSessionSavingState(true);
    auto cancelled = [&model, completion] {
        model.setIsSessionSavingState(false);
        if (completion)
            completion(false, KRSessionSaver::cancelledByUser());
    };
    // A titled session skips the name prompt and goes straight to the title check.
    if (session->title()) {
        askIfTitleTaken(
            model, session, QString::fromStdString(*session->title()),
            [&model, session, completion](const Wrap& wrap) { saver(model).save(session, wrap(completion)); },
            cancelled);
        return;
    }
    promptForName({}, tr("Cancel"), [&model, session, completion, cancelled](bool confirmed, const QString& name) {
        if (!confirmed) {
            cancelled();
            return;
        }
        askIfTitleTaken(
            model, session, name,
            [&model, session, completion, name](const Wrap& wrap) {
                // The title is set only once the title check lets the save go ahead, so a cancel
                // at the Exists alert leaves the session untitled.
                session->setTitle(name.toStdString());
                saver(model).save(session, wrap(completion));
            },
            cancelled);
    });
}

void KRSessionController::closeSession(KRModel& model, std::shared_ptr<KRSoundSession> session, Completion completion)
{
    if (!session) {
        later(completion, false, KRSessionSaver::noSession());
        return;
    }
    // Decided before the stop: a stop hands its takes to be saved, even none.
    const KRSessionSaver::Close close = saver(model).closeWithoutAsking(*session);
    // Only the current session is stopped; closing another one does not touch the transport.
    if (session == model.currentSession())
        model.stop();
    switch (close) {
    case KRSessionSaver::Close::Save:
        saver(model).closeBySaving(session, std::move(completion));
        return;
    case KRSessionSaver::Close::Delete:
        saver(model).closeByDeleting(session, std::move(completion));
        return;
    case KRSessionSaver::Close::Ask:
        break;
    }
    // Asked while the session is still current: Cancel, Escape or closing the prompt
    // leave everything as it was. Deleting is a button of its own that says so.
    auto* alert = new VNBlockAlertView(tr("Save As..."), tr("Do you want to save current session?"),
        &NameRule::shared(), tr("Cancel"), { tr("Save"), tr("Delete Session") });
    alert->setObjectName("closeSessionPrompt");
    alert->setAlertViewStyle(VNAlertView::PlainTextInput);
    // Save is the first other button and Delete Session the next, marked destructive; NameRule
    // keeps Save disabled while the name field is blank.
    const int deleteIndex = alert->firstOtherButtonIndex() + 1;
    alert->setDestructiveButtonIndex(deleteIndex);
    alert->show([&model, alert, session, deleteIndex, completion](int index) {
        if (index == alert->firstOtherButtonIndex()) {
            const QString name = trimmed(alert->textFieldAtIndex(0)->text());
            askIfTitleTaken(
                model, session, name,
                [&model, session, completion, name](const Wrap& wrap) {
                    session->setTitle(name.toStdString());
                    saver(model).closeBySaving(session, wrap(completion));
                },
                [completion] {
                    if (completion)
                        completion(false, KRSessionSaver::cancelledByUser());
                });
        } else if (index == deleteIndex) {
            saver(model).closeByDeleting(session, completion);
        } else if (completion) {
            completion(false, KRSessionSaver::cancelledByUser());
        }
    });
}

bool KRSessionController::isCancelledByUser(const Error& error) { return KRSessionSaver::isCancelledByUser(error); }

void KRSessionController::makeFreshSession(KRModel& model)
{
    Error error;
    // A failure is shown as an alert; nothing is returned to the caller.
    if (!saver(model).makeFreshSession(&error))
        VNBlockAlertView::showError(error);
}

bool KRSessionController::alertViewShouldEnableFirstOtherButton(VNAlertView* alert)
{
    // Forwards to the shared rule, so screens acting as alert delegates behave like the prompts.
    return NameRule::shared().alertViewShouldEnableFirstOtherButton(alert);
}

VNTableViewCell* KRSessionController::cellForRow(VNTableView* table, VNIndexPath indexPath)
{
    VNTableViewCell* cell = VNTableViewController::cellForRow(table, indexPath);
    const Value row = informationForCellAtIndexPath(indexPath);
    if (!cell || row.isNull())
        return cell;
    // The row's name comes from its action, else its bound key path, with colons removed:
    // "create:" becomes "create".
    const std::string key = row.contains("action") ? row["action"].stringValue() : row["valueKeyPath"].stringValue();
    QString name = QString::fromStdString(key);
    name.remove(':');
    cell->setObjectName(name);
    const QString title = tr(row["Title"].stringValue().c_str());
    // The translated Title names the cell for accessibility, falling back to that name; the first
    // line edit in the cell gets the same name.
    cell->setAccessibleName(title.isEmpty() ? name : title);
    if (!cell->findChildren<QLineEdit*>().isEmpty())
        cell->findChildren<QLineEdit*>().first()->setAccessibleName(title.isEmpty() ? name : title);
    return cell;
}

void KRSessionController::presentFormSheet(VNViewController* form, bool windowStaysClosable)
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
        // Only session screens can refuse Escape, through canCancel; other forms leave canCancel
        // unset.
        if (auto* session = qobject_cast<KRSessionController*>(form))
            commands.canCancel
                = [session = QPointer<KRSessionController>(session)] { return session && session->canCancel(); };
        commands.windowStaysClosable = windowStaysClosable;
        VNFormSheet::present(root->topMostController(), navigation, std::move(commands));
        return;
    }
    // Without a root screen the form gets its own 540×620 window, deleted on close, and the
    // navigation controller is deleted once that view is destroyed.
    QWidget* view = navigation->view();
    view->setAttribute(Qt::WA_DeleteOnClose);
    QObject::connect(view, &QObject::destroyed, navigation, &QObject::deleteLater);
    view->setWindowTitle(form->title());
    view->resize(540, 620);
    view->show();
}

void KRSessionController::dismissFormSheet(VNViewController* screen)
{
    // Walks up the QObject parents: the first controller presented by another is dismissed with
    // animation, else the first whose loaded view is a top-level window is closed; when neither is
    // found, nothing happens.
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
