#pragma once

// The community screen: a full-window hub over the root screen where the user browses
// SoundCloud. A sidebar of seven entries (News, Featured songs, Latest songs, My
// Uploads, My Activity, Following, and the upload of the current session), the signed-in
// account's panel (or the invitation to join) with its sign-in / sign-out button, and a
// content area that shows the chosen entry's list.
//
// - Entries whose list has no address in the settings (news, featured, latest) are
//   hidden. The upload entry stays disabled, with a tooltip, while no Share screen is
//   registered.
// - The upload runs the Share screen's SoundCloud flow: the current session rendered to
//   MP3 (transport and live monitoring stopped, restarted after), then the share
//   screen with the session's title, or "Unnamed", then the upload. Signed out, the
//   sign-in panel shows instead and nothing is rendered.
// - A connection error shows "Oops!" (code 5000) and keeps the user signed in; only an
//   answer saying the sign-in is no longer valid signs out. One alert at a time.
// - The account's page opens in the browser, https addresses only.
//
// Main thread only.

#include "CSCommunityHost.h"
#include "CSListViewController.h"
#include "NotificationCenter.h"
#include "VNViewController.h"

#include <QLabel>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class CSActivityListViewController;
class CSNewsViewController;
class CSTrackListViewController;
class KRModel;
class KRSoundSession;
class QAction;
class QListWidget;
class QPushButton;
class QScrollArea;
class QStackedLayout;
class QToolButton;
class VNActivityIndicator;
class VNAlertView;

class CSMainViewController : public VNViewController, public CSCommunityHost {
    Q_OBJECT
public:
    enum Entry : int { News = 0, Featured = 1, Latest = 2, MyUploads = 3, MyActivity = 4, Following = 5, Upload = 6 };

    struct Environment {
        // The session the upload entry names.
        std::function<std::shared_ptr<KRSoundSession>()> currentSession;
    };
    // The flow of the Share screen that renders the session as MP3 and uploads it.
    static constexpr const char* kSoundCloudFlow = "soundcloud";
    // The current session of `model`, which outlives the screen.
    static Environment defaultEnvironment(const KRModel& model);

    explicit CSMainViewController(Environment environment, QObject* parent = nullptr);
    ~CSMainViewController() override;

    // The sidebar's texts, in entry order.
    const QStringList& navList() const { return mNavList; }
    // Chooses an entry, as a click on its row does.
    void chooseEntry(int entry);
    bool isEntryVisible(int entry) const;

    // CSCommunityHost
    void showSpinner(bool show) override;
    void showError(int code) override;
    CSTrackViewController* trackViewController() override;
    void presentLogin() override;

    void presentSubController(CSListViewController* controller);
    CSListViewController* subController() const { return mSubController; }
    CSTrackListViewController* trackListViewController();
    CSActivityListViewController* activityListViewController();
    CSNewsViewController* newsViewController();

    // The account: the sign-in panel's state follows the service.
    void requestMe();
    void updateAccountSnapshot();
    void updateLoggedInViews(bool signedIn);
    void loginToggleTapped();
    // The account's page in the browser (https only).
    void openAccountPage();

    // The upload entry.
    void shareOnSoundCloud();
    // Leaves the track screen a list shows.
    void btnBackClicked();
    // Done: cancels the community's requests and closes the screen.
    void doneTapped();

    bool isSpinnerShown() const;
    bool isShowingNeedsLogin() const;
    QListWidget* navTable();
    QLabel* titleLabel();
    QLabel* userLabel() const { return mUserLabel; }
    QLabel* numTracksLabel() const { return mNumTracksLabel; }
    QLabel* followingLabel() const { return mFollowingNumPeopleLabel; }
    QLabel* followersLabel() const { return mNumFollowersLabel; }
    QLabel* likedLabel() const { return mNumILikedLabel; }
    QWidget* accountView() const { return mAccountView; }
    QWidget* joinMessageView() const { return mJoinMessageView; }
    QAction* loginAction() const { return m_loginAction; }
    QAction* uploadAction() const { return m_uploadAction; }
    QAction* backAction() const { return m_backAction; }
    QAction* doneAction() const { return m_doneAction; }
    QAction* accountPageAction() const { return m_accountPageAction; }

protected:
    QWidget* loadView() override;
    void viewDidLoad() override;
    bool eventFilter(QObject* watched, QEvent* event) override;

public:
    void viewWillAppear(bool animated) override;

private:
    void observe();
    void stopObserving();
    void soundCloudAccountDidChange();
    void requestMeUpdate();
    void setBackButton();
    void updateEntries();
    void showOwnNeedsLogin(bool show);
    void showAlert(const QString& title, const QString& message);
    QWidget* buildSidebar();
    // The rows' height follows the entries shown; the panel's details give way when the
    // sidebar is too short to show the sign-in button.
    void fitSidebar();

    Environment m_environment;
    // The session the upload entry names, "Unnamed" when it has no title.
    QString m_uploadTitle;
    QStringList mNavList;
    std::vector<NotificationCenter::Token> m_observers;

    QPointer<QListWidget> mNavTable;
    QPointer<QScrollArea> m_sidebar;
    std::vector<QPointer<QWidget>> m_sidebarDetails;
    QPointer<QLabel> m_titleLabel;
    QPointer<QWidget> mAccountView;
    QPointer<QToolButton> mAvatarImage;
    QPointer<QLabel> mUserLabel;
    QPointer<QLabel> mNumTracksLabel;
    QPointer<QLabel> mFollowingNumPeopleLabel;
    QPointer<QLabel> mNumFollowersLabel;
    QPointer<QLabel> mNumILikedLabel;
    QPointer<QWidget> mJoinMessageView;
    QPointer<QPushButton> mLoginButton;
    QPointer<QLabel> m_credit; // "Powered by SoundCloud", the sidebar's last line
    QPointer<QWidget> m_content;
    QPointer<QStackedLayout> m_contentStack;
    QPointer<QWidget> mNeedsLoginView;
    QPointer<VNActivityIndicator> mSpinnerView;
    int m_spinnerCount = 0;

    QPointer<CSListViewController> mSubController;
    CSTrackListViewController* mTrackListViewController = nullptr;
    CSActivityListViewController* mActivityListViewController = nullptr;
    CSNewsViewController* mNewsViewController = nullptr;
    CSTrackViewController* mTrackViewController = nullptr;

    QAction* m_loginAction = nullptr;
    QAction* m_uploadAction = nullptr;
    QAction* m_backAction = nullptr;
    QAction* m_doneAction = nullptr;
    QAction* m_accountPageAction = nullptr;
    QAction* m_chooseAction = nullptr;
    bool m_done = false;

    static QPointer<VNAlertView> s_shownAlert;
};
