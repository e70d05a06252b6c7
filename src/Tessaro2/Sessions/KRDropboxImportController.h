#pragma once

// The Dropbox source of the add menu, on Dropbox's API v2. Signing in opens Dropbox's
// authorization page in the desktop browser and takes the answer on a loopback
// listener (PKCE with S256 and a state, no custom URL scheme); the token is kept in the
// desktop's secret store (in memory only when none runs), never in a file. The folder
// browser lists the top folder with every page of the listing; a failed listing says
// why in place of the rows (a refused token asks to sign in again). Unlink revokes the
// token at Dropbox, forgets it and returns to the add menu; the next visit signs in
// again. Choosing an entry does nothing: files are shown, not downloaded.
//
// The app key, the app secret (empty for a PKCE-only app) and the service addresses are
// settings: "DropboxAppKey", "DropboxAppSecret", "DropboxAuthorizeURL",
// "DropboxTokenURL", "DropboxAPIURL".
//
// Main thread only; network and secret-store calls run on background queues.

#include "Error.h"
#include "KRPlayableItemsViewController.h"
#include "OAuthLogin.h"

#include <memory>
#include <string>

class QLabel;
class QPushButton;
class VNNavigationController;

class KRDropboxImportController {
public:
    static constexpr const char* kTokenAccount = "DropboxAuthorization";

    static bool isAvailable() { return true; }
    // The folder browser when an account is linked, else the sign-in screen.
    static VNViewController* controller();
    static bool isLinked();

    static OAuthProvider provider();
    static std::string apiURL(const std::string& path);
    // Tests: where the browser of the sign-in goes (the desktop's by default).
    static void setDesktopServices(std::shared_ptr<DesktopServices> desktop);
    static std::shared_ptr<DesktopServices> desktopServices();
};

// The sign-in screen: what signing in does, a Sign In button and, after a failed
// attempt, why. A successful sign-in replaces it by the folder browser.
class KRDropboxLinkViewController : public VNViewController {
    Q_OBJECT
public:
    explicit KRDropboxLinkViewController(QObject* parent = nullptr);
    ~KRDropboxLinkViewController() override;
    void link();
    QPushButton* signInButton() const { return m_signIn; }
    QLabel* statusLabel() const { return m_status; }

protected:
    QWidget* loadView() override;

private:
    void linked();
    QPushButton* m_signIn = nullptr;
    QLabel* m_status = nullptr;
    std::shared_ptr<OAuthLogin> m_login;
};

class KRDropboxFolderViewController : public KRPlayableItemsViewController {
    Q_OBJECT
public:
    explicit KRDropboxFolderViewController(std::string root = "", QObject* parent = nullptr);
    const std::string& root() const { return m_root; }

    // One "list_folder" answer (or a "continue" page) into rows; false when the body
    // is not a listing. `hasMore` and `cursor` tell whether another page follows.
    static bool parseListing(const std::string& body, std::vector<KRPlayableItem>& items, bool* hasMore,
                             std::string* cursor);
    void unlink();

private:
    void load();
    std::string m_root;
};
