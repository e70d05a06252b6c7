#pragma once

// The community's list screen: a list of rows and, in its place when that applies,
// the "you must be logged in" panel or a text saying the list is empty. A row opens
// the host's track screen over the list; Back (the host's) leaves it again.
// Refreshing drops the answers of requests the list made before.
//
// Main thread only.

#include "VNViewController.h"

#include "Value.h"

#include <QPointer>

#include <cstdint>
#include <functional>

class CSCommunityHost;
class QLabel;
class QListWidget;
class QListWidgetItem;
class QStackedLayout;

class CSListViewController : public VNViewController {
    Q_OBJECT
public:
    explicit CSListViewController(CSCommunityHost* host, QObject* parent = nullptr);

    CSCommunityHost* host() const { return m_host; }
    QListWidget* tableView();
    // The sign-in panel: what needs the sign-in (needsLoginText) and "Log in".
    void showNeedsLogin(bool show);
    bool isShowingNeedsLogin() const;
    // A text in place of the rows; an empty text shows the rows again.
    void showEmptyText(const QString& text);

    virtual void refreshAnimated(bool animated) = 0;
    // The panel that asks to sign in, saying `why`, its button calling `login`.
    static QWidget* makeNeedsLoginView(const QString& why, std::function<void()> login);
    // Leaves the track screen when this list shows it.
    void btnBackClicked();
    bool isShowingTrack() const;

protected:
    QWidget* loadView() override;
    // What a row shows, and what opening it opens (the track object).
    virtual void openRow(int row) = 0;
    // Puts the host's track screen over the list for `track` and tells the host.
    void openTrack(const Value& track);
    // What the sign-in panel says this list needs the sign-in for; each list names its own.
    virtual QString needsLoginText() const;
    // Starts a new round of requests; answers of older rounds are dropped.
    uint64_t beginRefresh();
    // The host's spinner while this list waits for an answer; a new round ends the wait.
    void setSpinning(bool spinning);
    bool isCurrentRound(uint64_t round) const { return round == m_round; }
    // The rows' widget while the view loads (tableView() loads the view first).
    QListWidget* loadedTable() const;

private:
    CSCommunityHost* m_host;
    QPointer<QStackedLayout> m_stack;
    QPointer<QListWidget> m_table;
    QPointer<QWidget> m_needsLogin;
    QPointer<QLabel> m_empty;
    QPointer<QWidget> m_shownTrack;
    uint64_t m_round = 0;
    bool m_spinning = false;
};
