#pragma once

// The Dropbox source of the add menu, on Dropbox's API v2. Signing in opens Dropbox's
// authorization page in the desktop browser and takes the answer on a loopback
// listener (PKCE with S256 and a state, no custom URL scheme); the token is kept in the
// desktop's secret store (in memory only when none runs), never in a file, and is
// refreshed with its refresh token when it expires (KRDropboxSession). The folder
// browser lists a folder with every page of the listing; a failed listing says why in
// place of the rows. Choosing a folder lists it on a browser pushed above; choosing a
// file downloads it (progress and Cancel under the list, resumed after a dropped
// connection) and imports it into the model the screens are given, as a Documents file
// is imported. Unlink revokes the token
// at Dropbox, forgets it and returns to the add menu; the next visit signs in again.
//
// The app key, the app secret (empty for a PKCE-only app; KRServiceCredentials) and
// the service addresses are settings: "DropboxAppKey", "DropboxAppSecret",
// "DropboxAuthorizeURL", "DropboxTokenURL", "DropboxAPIURL", "DropboxContentURL".
//
// Main thread only; network and secret-store calls run on background queues.

#include "Error.h"
#include "KRDropboxSession.h"
#include "KRPlayableItemsViewController.h"
#include "OAuthLogin.h"

#include <memory>
#include <string>

class KRModel;
class QAction;
class QLabel;
class QProgressBar;
class QPushButton;
class VNNavigationController;

class KRDropboxImportController {
public:
    static constexpr const char* kTokenAccount = "DropboxAuthorization";

    // An app key is set; otherwise the add menu offers the row disabled, saying why.
    static bool isAvailable();
    // The folder browser when an account is linked, else the sign-in screen.
    static VNViewController* controller(KRModel& model);
    static bool isLinked();

    static OAuthProvider provider();
    static std::string apiURL(const std::string& path);
    // The address of the API's file transfers (downloads).
    static std::string contentURL(const std::string& path);
    // Tests: where the browser of the sign-in goes (the desktop's by default).
    static void setDesktopServices(std::shared_ptr<DesktopServices> desktop);
    static std::shared_ptr<DesktopServices> desktopServices();
};

// The sign-in screen: what signing in does, a Sign In button and, after a failed
// attempt, why. A successful sign-in replaces it by the folder browser.
class KRDropboxLinkViewController : public VNViewController {
    Q_OBJECT
public:
    explicit KRDropboxLinkViewController(KRModel& model, QObject* parent = nullptr);
    ~KRDropboxLinkViewController() override;
    void link();
    QPushButton* signInButton() const { return m_signIn; }
    QLabel* statusLabel() const { return m_status; }

protected:
    QWidget* loadView() override;

private:
    void linked();
    KRModel& m_model;
    QPushButton* m_signIn = nullptr;
    QLabel* m_status = nullptr;
    std::shared_ptr<OAuthLogin> m_login;
};

class KRDropboxFolderViewController : public KRPlayableItemsViewController {
    Q_OBJECT
public:
    explicit KRDropboxFolderViewController(KRModel& model, std::string root = "", QObject* parent = nullptr);
    ~KRDropboxFolderViewController() override;
    const std::string& root() const { return m_root; }
    const std::vector<KRDropboxSession::Entry>& entries() const { return m_entries; }
    void unlink();

    // A folder opens above this browser; a file downloads, then imports.
    void didSelectRow(VNTableView* table, VNIndexPath indexPath) override;
    bool isDownloading() const { return m_download != nullptr; }
    void cancelDownload();
    QAction* cancelDownloadAction() const { return m_cancelAction; }

    static KRPlayableItem itemForEntry(const KRDropboxSession::Entry& entry);

protected:
    QWidget* loadView() override;

private:
    void load();
    void openFolder(const KRDropboxSession::Entry& entry);
    void download(const KRDropboxSession::Entry& entry);
    // Thousandths of the file; below 0 while its size is unknown.
    void showProgress(int64_t permille);
    void downloadEnded(KRDropboxSession::Outcome outcome, const Error& error, const std::filesystem::path& file);

    KRModel& m_model;
    std::string m_root;
    std::vector<KRDropboxSession::Entry> m_entries;
    std::shared_ptr<HTTPCancellation> m_download;
    QString m_downloading;
    QAction* m_cancelAction = nullptr;
    QPushButton* m_unlink = nullptr;
    QWidget* m_downloadRow = nullptr;
    QLabel* m_status = nullptr;
    QProgressBar* m_progress = nullptr;
};
