#pragma once

// "My Activity": the user's own likes and comments as kept on this computer
// (MeActivitySharedClass), oldest first. Signed out, the sign-in panel covers the
// list and the file is not read. A row opens the song in the host's track screen;
// Delete (or the row's context menu) asks, then removes the record and saves the list. Rows show
// the author's avatar when the community has seen that author; no request is made
// for an author it has not.
//
// Main thread only.

#include "CSListViewController.h"

#include <QIcon>

#include <map>

class QAction;

class CSActivityListViewController : public CSListViewController {
    Q_OBJECT
public:
    explicit CSActivityListViewController(CSCommunityHost* host, QObject* parent = nullptr);

    void refreshAnimated(bool animated) override;
    const Value::Array& currentListActivites() const;
    // Asks, then removes the record at the row and saves; the list reloads a moment later.
    void deleteRow(int row);
    void reload();
    QAction* deleteAction() const { return m_deleteAction; }
    // The text a record's row shows.
    static QString rowText(const Value& record);

protected:
    QWidget* loadView() override;
    void openRow(int row) override;
    QString needsLoginText() const override;

private:
    void removeRow(int row);
    void requestImageForUser(int64_t userId);
    QAction* m_deleteAction = nullptr;
    std::map<int64_t, QIcon> m_avatars;
    std::map<int64_t, bool> m_requested;
};
