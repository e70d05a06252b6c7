#pragma once

// The "Open" screen: the session folders of Documents, newest "CreationDate" first,
// the current one checked. Each row tells its session's creation date and length beside
// the title, so that sessions of one title can be told apart. A folder whose "Session.json" cannot be read is left out
// of the rows and named in the list's footer. A row opens its session in place of the current one (which is closed
// first, perhaps asking to save); a session that fails to open is reported and the application gets a fresh session.
// Other rows can be deleted (the context menu or the Delete key) once the user confirmed it; the current one cannot.
//
// The folders are read on a background queue; the rows fill when the scan returns.
// Main thread only.

#include "KRSessionController.h"
#include "Value.h"

#include <filesystem>
#include <vector>

class KRSessionsViewController : public KRSessionController {
    Q_OBJECT
public:
    struct Entry {
        Value info; // every key of "Session.json"
        std::filesystem::path url;
        double length = 0; // seconds, to the end of the last segment ("Tracks.json")
        std::string title() const { return info["Title"].stringValue(); }
        std::string uuid() const { return info["UUID"].stringValue(); }
    };
    struct Scan {
        std::vector<Entry> entries; // newest first
        std::vector<std::string> unreadable; // folder names
    };

    explicit KRSessionsViewController(KRModel& model, QObject* parent = nullptr);

    // Reads every session folder of Documents that the manager lists. Any thread.
    static Scan sessions(const KRSessionManager& manager);

    bool isLoaded() const { return m_loaded; }
    const std::vector<Entry>& entries() const { return m_scan.entries; }
    int numberOfSavedSessions() const { return int(m_scan.entries.size()); }
    bool noSavedSessions() const { return m_loaded && m_scan.entries.empty(); }
    // What a row says beside the title: the local creation date and the length ("3:07").
    static QString detailOfEntry(const Entry& entry);

    void willDisplayCell(VNTableView*, VNTableViewCell* cell, int row, const Value& name) override;
    bool canEditRow(VNTableView* table, VNIndexPath indexPath) override;
    bool shouldDeleteCell(VNTableView*, int row, const Value& name) override;
    QString titleForDeleteConfirmationButton(VNTableView*, VNIndexPath) override;
    QString messageForDeleteConfirmation(VNTableView* table, VNIndexPath indexPath) override;
    void didSelectCell(VNTableView* table, int row, const Value& name) override;
    QString titleForFooter(VNTableView* table, int section) override;

    void cancel();

protected:
    void viewDidLoad() override;

private:
    bool isCurrent(const Entry& entry) const;

    Scan m_scan;
    bool m_loaded = false;
};
