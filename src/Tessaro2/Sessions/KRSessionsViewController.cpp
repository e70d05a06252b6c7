/*
 * Lists the saved sessions and lets the user open or delete one. When the view loads, the static
 * `sessions` reads each folder's "Session.json" and "Tracks.json" on a background queue. The
 * result lands in `m_scan` on the main thread, and `m_loaded` is set then. Until that happens the
 * table has no rows and the footer says "Loading...". Each row shows the title, or the folder name
 * when there is none, with the local creation date and an "m:ss" length. Opening a row closes the
 * current session first, then opens the chosen folder on a background queue. If that fails, the
 * previous session comes back, or a fresh one is made.
 */
#include "KRSessionsViewController.h"

#include "DateCalendar.h"
#include "GlobalQueue.h"
#include "KRModel.h"
#include "KRSessionManager.h"
#include "KRSoundSession.h"
#include "Log.h"
#include "ModalProgressView.h"
#include "VNBlockAlertView.h"
#include "VNNavigationController.h"
#include "VNPlural.h"
#include "VNTableViewCell.h"

#include <QDateTime>
#include <QLabel>
#include <QLocale>
#include <QPointer>
#include <QPushButton>

#include <algorithm>
#include <cmath>

namespace fs = std::filesystem;

namespace {

// Where the session's last segment ends; 0 when "Tracks.json" cannot be read.
double lengthOfSession(const fs::path& folder)
{
    // `readJSONFile` yields nothing for a missing or unparsable file; the loop then walks an empty
    // array and `end` stays 0.
    const std::optional<Value> tracks = Value::readJSONFile(folder / KRSessionManager::kTracksFileName);
    double end = 0;
    // Takes the latest end over every segment of every track, in any order; segments 0+60 and
    // 90+30 give 120 seconds.
    for (const Value& track : tracks ? tracks->array() : Value::Array())
        for (const Value& segment : track["Segments"].array())
            end = std::max(
                end, segment["Range"]["Location"].doubleValue() + segment["Range"]["Duration"].doubleValue());
    // An infinite end, from a huge Location or Duration, is reported as 0 so the "m:ss" detail
    // stays printable.
    return std::isfinite(end) ? end : 0;
}

} // namespace

KRSessionsViewController::KRSessionsViewController(KRModel& model, QObject* parent)
    : KRSessionController(model, "KRSessionsViewController", parent)
{
    setTitle(tr("Open"));
    // Exposes these getters to the table scheme by name; "cancel:" is the scheme's action for the
    // cancel button.
    registerProperty("numberOfSavedSessions", [this] { return numberOfSavedSessions(); });
    registerProperty("noSavedSessions", [this] { return noSavedSessions(); });
    registerAction("cancel:", [this](QObject*) { cancel(); });
}

// Static and touches no member state, which is what lets `viewDidLoad` run it off the main thread.
KRSessionsViewController::Scan KRSessionsViewController::sessions(const KRSessionManager& manager)
{
    Scan scan;
    for (const fs::path& folder : manager.sessions()) {
        Error error;
        std::optional<Value> info = Value::readJSONFile(folder / KRSessionManager::kSessionFileName, &error);
        // A "Session.json" that parses but is not a dictionary is treated like an unreadable one:
        // the folder is named in the footer, not listed.
        if (!info || !info->asDictionary()) {
            logLine("Session folder %s left out of the list: %s", folder.c_str(), error.description.c_str());
            scan.unreadable.push_back(folder.filename().string());
            continue;
        }
        // The whole dictionary moves into the entry; the length is read from the same folder's
        // "Tracks.json".
        scan.entries.push_back({ std::move(*info), folder, lengthOfSession(folder) });
    }
    // Descending string comparison of "CreationDate", so ISO date-times of one format come newest
    // first; the stable sort keeps the manager's order among equal dates.
    std::stable_sort(scan.entries.begin(), scan.entries.end(), [](const Entry& a, const Entry& b) {
        return a.info["CreationDate"].stringValue() > b.info["CreationDate"].stringValue();
    });
    // Names sorted so the footer lists them alphabetically.
    std::sort(scan.unreadable.begin(), scan.unreadable.end());
    return scan;
}

void KRSessionsViewController::viewDidLoad()
{
    KRSessionController::viewDidLoad();
    // The scan can outlive this screen; the guard drops the result if the controller is gone when
    // it returns.
    QPointer<KRSessionsViewController> self(this);
    // Only `sessions(manager)` runs on the background queue, and it reads the manager captured by
    // reference.
    GlobalQueue::asyncThenMain([&manager = manager()] { return sessions(manager); },
        [self](Scan scan) {
            if (!self)
                return;
            // This is the one place `m_loaded` becomes true; until then `noSavedSessions` is false
            // and the footer reads "Loading...".
            self->m_scan = std::move(scan);
            self->m_loaded = true;
            self->tableView()->reloadData();
        },
        QueuePriority::Background);
}

bool KRSessionsViewController::isCurrent(const Entry& entry) const
{
    // Its folder, not its UUID: a copied folder carries the same UUID.
    const auto& current = model().currentSession();
    std::error_code ec;
    // An unsaved current session has an empty url and matches nothing; the error_code overload
    // returns false instead of throwing when either path does not exist.
    return current && !current->url().empty() && fs::equivalent(entry.url, current->url(), ec);
}

void KRSessionsViewController::willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value&)
{
    // Rows outside the scanned entries are left as the cell already is.
    if (row < 0 || size_t(row) >= m_scan.entries.size())
        return;
    const Entry& entry = m_scan.entries[size_t(row)];
    // Falls back to the folder name without its extension, e.g. "Take 2" for ".../Take 2.session".
    const QString title = QString::fromStdString(entry.title().empty() ? entry.url.stem().string() : entry.title());
    cell->textLabel()->setText(title);
    const QString detail = detailOfEntry(entry);
    cell->detailTextLabel()->setText(detail);
    cell->setAccessoryType(isCurrent(entry) ? VNTableViewCell::Accessory::Checkmark : VNTableViewCell::Accessory::None);
    // Stable object names per row ("session0", "session1", …) for lookup by name.
    cell->setObjectName(QString("session%1").arg(row));
    cell->setAccessibleName(title);
    // The current session's description is prefixed so screen readers hear what the checkmark
    // shows.
    cell->setAccessibleDescription(isCurrent(entry) ? tr("Current session, %1").arg(detail) : detail);
    cell->layoutSubviews();
}

QString KRSessionsViewController::detailOfEntry(const Entry& entry)
{
    // Rounds to whole seconds and clamps negatives to 0; 187.4 s becomes 187.
    const auto seconds = static_cast<long long>(std::llround(std::max(0.0, entry.length)));
    // Minutes are not capped at 60 and seconds are padded to two digits: 187 s gives "3:07", 3725
    // s gives "62:05".
    const QString length = QString("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QChar('0'));
    const std::optional<DateCalendar::Date> created
        = DateCalendar::dateWithISODateTimeString(entry.info["CreationDate"].stringValue());
    // A missing or unparsable creation date leaves the length alone, e.g. "3:07".
    if (!created)
        return length;
    // The date's count is taken as seconds since the epoch in UTC, then shifted to the local zone.
    const QDateTime local
        = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(created->time_since_epoch().count()), Qt::UTC)
              .toLocalTime();
    // e.g. "<short local date and time> · 3:07", joined by a middle dot.
    return tr("%1 \u00b7 %2").arg(QLocale().toString(local, QLocale::ShortFormat), length);
}

bool KRSessionsViewController::canEditRow(VNTableView* table, VNIndexPath indexPath)
{
    const size_t row = size_t(indexPath.row);
    // Editing also needs the base class's consent; rows past the entries and the current session's
    // row are never editable.
    return KRSessionController::canEditRow(table, indexPath) && row < m_scan.entries.size()
        && !isCurrent(m_scan.entries[row]);
}

bool KRSessionsViewController::shouldDeleteCell(VNTableView*, int row, const Value&)
{
    // Refuses the current session and out-of-range rows before anything on disk is touched.
    if (row < 0 || size_t(row) >= m_scan.entries.size() || isCurrent(m_scan.entries[size_t(row)]))
        return false;
    std::error_code ec;
    // Removes the folder and everything in it; the error_code overload reports failure instead of
    // throwing.
    fs::remove_all(m_scan.entries[size_t(row)].url, ec);
    if (ec) {
        logLine(
            "Can't delete the session folder %s: %s", m_scan.entries[size_t(row)].url.c_str(), ec.message().c_str());
        VNBlockAlertView::showError(Error::posix(ec.value(), ec.message()));
        return false;
    }
    // Only reached once the folder is gone, so a failed delete keeps its entry in `m_scan`.
    m_scan.entries.erase(m_scan.entries.begin() + row);
    return true;
}

QString KRSessionsViewController::titleForDeleteConfirmationButton(VNTableView*, VNIndexPath)
{
    return tr("Delete Session");
}

QString KRSessionsViewController::messageForDeleteConfirmation(VNTableView* table, VNIndexPath indexPath)
{
    // Names the row by the accessible name `willDisplayCell` gave it, which is the displayed
    // title; a cell the table cannot return gives an empty name.
    const VNTableViewCell* cell = table->cellForRow(indexPath);
    return tr("\u201c%1\u201d and everything recorded in it will be deleted. This cannot be undone.")
        .arg(cell ? cell->accessibleName() : QString());
}

void KRSessionsViewController::didSelectCell(VNTableView* table, int row, const Value&)
{
    if (row < 0 || size_t(row) >= m_scan.entries.size())
        return;
    // A copy, because this screen is dismissed at the end of the method.
    const Entry entry = m_scan.entries[size_t(row)];
    if (isCurrent(entry)) {
        // Choosing the session that is already open only clears the selection.
        table->deselectRow({ 0, row });
        return;
    }
    // The flow outlives this screen, which closes at once: it holds the model.
    KRModel& model = this->model();
    // The progress view can go away before the callbacks run; they check the pointer before
    // dismissing it.
    QPointer<ModalProgressView> progress = ModalProgressView::progressView();
    progress->textLabel()->setText(tr("Loading..."));
    progress->presentInRootViewController();
    // Off from here until one session is current again, whichever it is; enabled once.
    model.undo().undoManager()->disableUndoRegistration();
    const fs::path url = entry.url;
    // Kept so it can be made current again if the chosen folder fails to open.
    const std::shared_ptr<KRSoundSession> previous = model.currentSession();
    closeSession(previous, [&model, url, previous, progress](bool success, const Error& error) {
        const std::shared_ptr<UndoManager>& history = model.undo().undoManager();
        // Closing failed and a session is still current, e.g. the user cancelled the save prompt.
        // The user cancelling gives no alert. If closing failed but nothing is current, the code
        // goes on and opens the chosen session anyway.
        if (!success && model.currentSession()) {
            // The current session stays, with its undo history.
            history->enableUndoRegistration();
            if (progress)
                progress->dismiss();
            if (!isCancelledByUser(error))
                VNBlockAlertView::showError(error);
            return;
        }
        // The open runs on a background queue; the pair carries either the session or the error
        // that explains its absence.
        GlobalQueue::asyncThenMain(
            [&model, url] {
                Error openError;
                std::shared_ptr<KRSoundSession> session = model.sessionManager().openSessionAtURL(url, &openError);
                return std::make_pair(session, openError);
            },
            [&model, previous, progress](std::pair<std::shared_ptr<KRSoundSession>, Error> opened) {
                const std::shared_ptr<UndoManager>& undo = model.undo().undoManager();
                if (opened.first) {
                    // The old session's history is dropped, so undo cannot reach into a session
                    // that is no longer open.
                    undo->removeAllActions();
                    model.setCurrentSession(opened.first);
                } else if (std::error_code ec;
                           previous && fs::exists(previous->url() / KRSessionManager::kSessionFileName, ec)) {
                    // A session that cannot be opened changes nothing: the one that was
                    // open comes back as it was saved, with its undo history.
                    model.setCurrentSession(previous);
                } else {
                    // The one that was open is gone (deleted as empty, or by the user's answer).
                    makeFreshSession(model);
                }
                // Each of the three branches reaches this one call, matching the single
                // `disableUndoRegistration` before closing.
                undo->enableUndoRegistration();
                if (progress)
                    progress->dismiss();
                // The alert comes after the progress view is dismissed, so it is not shown beneath
                // it.
                if (!opened.first)
                    VNBlockAlertView::showError(opened.second);
            },
            QueuePriority::Background);
    });
    // The form sheet closes now, while closing and opening are still under way; the callbacks
    // capture no member of this controller.
    dismissFormSheet(this);
}

QString KRSessionsViewController::titleForFooter(VNTableView* table, int section)
{
    // Section 0's footer says "Loading..." until the background scan has arrived.
    if (section == 0 && !m_loaded)
        return tr("Loading...");
    if (section == 0 && !m_scan.unreadable.empty()) {
        QStringList names;
        for (const std::string& name : m_scan.unreadable)
            names << QString::fromStdString(name);
        // `VNPlural` chooses the singular or plural text by the count; the names, joined by
        // commas, fill the remaining placeholder, e.g. "2 session folders could not be read: A,
        // B".
        return VNPlural::text(
            names.size(), tr("%1 session folder could not be read: %2"), tr("%1 session folders could not be read: %2"))
            .arg(names.join(", "));
    }
    // Other sections, and a scan with no unreadable folders, use the base class's footer.
    return KRSessionController::titleForFooter(table, section);
}

// Leaves without touching the current session.
void KRSessionsViewController::cancel() { dismissFormSheet(this); }
