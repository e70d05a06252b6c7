#include "KRDropboxImportController.h"

#include "GlobalQueue.h"
#include "HTTPClient.h"
#include "Log.h"
#include "TokenStore.h"
#include "UserDefaults.h"
#include "VNNavigationController.h"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <nlohmann/json.hpp>

namespace {

std::shared_ptr<DesktopServices>& desktopOverride()
{
    static std::shared_ptr<DesktopServices> desktop;
    return desktop;
}

std::string setting(const char* key, const char* fallback = "")
{
    const std::string value = UserDefaults::standard().stringForKey(key);
    return value.empty() ? fallback : value;
}

struct Listing {
    bool ok = false;
    std::vector<KRPlayableItem> items;
    QString failure;
    bool signedOut = false;
};

// Every page of the top folder's listing. Blocking.
Listing listFolder(const std::string& root)
{
    Listing listing;
    const std::optional<OAuthToken> token =
        OAuthToken::load(*TokenStore::shared(), KRDropboxImportController::kTokenAccount);
    if (!token) {
        listing.signedOut = true;
        listing.failure = QObject::tr("Sign in to Dropbox to see your files.");
        return listing;
    }
    std::string cursor;
    for (bool more = true; more;) {
        HTTPRequest request;
        request.method = "POST";
        request.headers = {{"Authorization", "Bearer " + token->accessToken}, {"Content-Type", "application/json"}};
        if (cursor.empty()) {
            request.url = KRDropboxImportController::apiURL("/2/files/list_folder");
            request.body = nlohmann::json {{"path", root}}.dump();
        } else {
            request.url = KRDropboxImportController::apiURL("/2/files/list_folder/continue");
            request.body = nlohmann::json {{"cursor", cursor}}.dump();
        }
        request.totalTimeout = std::chrono::seconds(60);
        HTTPResponse response;
        Error error;
        if (!HTTPClient::perform(request, response, &error)) {
            listing.failure = QObject::tr("Dropbox could not be reached: %1").arg(QString::fromStdString(error.description));
            return listing;
        }
        if (response.status == 401) {
            listing.signedOut = true;
            listing.failure = QObject::tr("Dropbox no longer accepts the sign-in. Unlink and sign in again.");
            return listing;
        }
        if (!response.isSuccess()) {
            listing.failure = QObject::tr("Dropbox could not list the folder (%1).")
                                  .arg(QString::fromStdString(HTTPClient::statusError(response).description));
            return listing;
        }
        if (!KRDropboxFolderViewController::parseListing(response.body, listing.items, &more, &cursor)) {
            listing.failure = QObject::tr("Dropbox sent a listing that cannot be read.");
            return listing;
        }
    }
    listing.ok = true;
    return listing;
}

} // namespace

OAuthProvider KRDropboxImportController::provider()
{
    OAuthProvider provider;
    provider.authorizeURL = HTTPClient::baseURL("DropboxAuthorizeURL", "https://www.dropbox.com/oauth2/authorize");
    provider.tokenURL = HTTPClient::baseURL("DropboxTokenURL", "https://api.dropboxapi.com/oauth2/token");
    provider.clientId = setting("DropboxAppKey");
    provider.clientSecret = setting("DropboxAppSecret");
    provider.extraParameters = {{"token_access_type", "offline"}};
    provider.tokenAccount = kTokenAccount;
    return provider;
}

std::string KRDropboxImportController::apiURL(const std::string& path)
{
    return HTTPClient::baseURL("DropboxAPIURL", "https://api.dropboxapi.com") + path;
}

void KRDropboxImportController::setDesktopServices(std::shared_ptr<DesktopServices> desktop)
{
    desktopOverride() = std::move(desktop);
}

std::shared_ptr<DesktopServices> KRDropboxImportController::desktopServices() { return desktopOverride(); }

bool KRDropboxImportController::isLinked()
{
    return OAuthToken::load(*TokenStore::shared(), kTokenAccount).has_value();
}

VNViewController* KRDropboxImportController::controller()
{
    if (isLinked())
        return new KRDropboxFolderViewController;
    return new KRDropboxLinkViewController;
}

// The sign-in screen ---------------------------------------------------------------

KRDropboxLinkViewController::KRDropboxLinkViewController(QObject* parent)
    : VNViewController(parent)
{
    setTitle(tr("Dropbox"));
}

KRDropboxLinkViewController::~KRDropboxLinkViewController()
{
    if (m_login)
        m_login->cancel();
}

QWidget* KRDropboxLinkViewController::loadView()
{
    auto* root = new QWidget;
    auto* column = new QVBoxLayout(root);
    auto* about = new QLabel(tr("Sign in to Dropbox in your browser to list the files of your Dropbox folder."));
    about->setWordWrap(true);
    m_signIn = new QPushButton(tr("Sign In"));
    m_signIn->setObjectName("dropboxSignIn");
    m_signIn->setAccessibleName(tr("Sign in to Dropbox"));
    m_signIn->setToolTip(tr("Opens Dropbox's sign-in page in your browser"));
    m_status = new QLabel;
    m_status->setObjectName("dropboxStatus");
    m_status->setWordWrap(true);
    column->addWidget(about);
    column->addWidget(m_signIn);
    column->addWidget(m_status);
    column->addStretch(1);
    connect(m_signIn, &QPushButton::clicked, this, [this] { link(); });
    return root;
}

void KRDropboxLinkViewController::link()
{
    view();
    const OAuthProvider provider = KRDropboxImportController::provider();
    if (provider.clientId.empty()) {
        m_status->setText(tr("No Dropbox app key is set (the setting \"DropboxAppKey\")."));
        return;
    }
    m_signIn->setEnabled(false);
    m_status->setText(tr("Waiting for the browser..."));
    QPointer<KRDropboxLinkViewController> self(this);
    OAuthLogin::Options options;
    options.desktop = KRDropboxImportController::desktopServices();
    m_login = OAuthLogin::start(
        provider,
        [self](bool ok, OAuthToken, Error error) {
            if (!self)
                return;
            self->m_login.reset();
            self->m_signIn->setEnabled(true);
            if (!ok) {
                self->m_status->setText(tr("Signing in failed: %1").arg(QString::fromStdString(error.description)));
                return;
            }
            self->linked();
        },
        options);
}

void KRDropboxLinkViewController::linked()
{
    auto* navigation = qobject_cast<VNNavigationController*>(parent());
    auto* browser = new KRDropboxFolderViewController;
    browser->setContentSizeForViewInPopover(contentSizeForViewInPopover());
    if (!navigation) {
        delete browser;
        m_status->setText(tr("Signed in."));
        return;
    }
    // The browser takes the sign-in screen's place in the same stack.
    std::vector<VNViewController*> stack;
    for (const auto& c : navigation->viewControllers())
        stack.push_back(c == this ? browser : c.data());
    navigation->setViewControllers(stack, true);
}

// The folder browser -----------------------------------------------------------------

KRDropboxFolderViewController::KRDropboxFolderViewController(std::string root, QObject* parent)
    : KRPlayableItemsViewController({}, parent)
    , m_root(std::move(root))
{
    setTitle(tr("Dropbox"));
    addButton(tr("Unlink"), "dropboxUnlink", [this] { unlink(); });
    load();
}

void KRDropboxFolderViewController::load()
{
    setLoading(true);
    QPointer<KRDropboxFolderViewController> self(this);
    GlobalQueue::asyncThenMain([root = m_root] { return listFolder(root); },
                               [self](Listing listing) {
                                   if (!self)
                                       return;
                                   if (listing.ok)
                                       self->setItems(std::move(listing.items));
                                   else
                                       self->setFailure(listing.failure);
                               });
}

bool KRDropboxFolderViewController::parseListing(const std::string& body, std::vector<KRPlayableItem>& items,
                                                 bool* hasMore, std::string* cursor)
{
    const nlohmann::json answer = nlohmann::json::parse(body, nullptr, false);
    if (!answer.is_object() || !answer.contains("entries") || !answer["entries"].is_array())
        return false;
    for (const auto& entry : answer["entries"]) {
        if (!entry.is_object())
            continue;
        const std::string tag = entry.value(".tag", "");
        const std::string name = entry.value("name", "");
        if (tag == "deleted" || name.empty())
            continue;
        KRPlayableItem item;
        item.title = QString::fromStdString(name);
        if (tag == "folder") {
            item.isDirectory = true;
        } else {
            const auto size = entry.find("size");
            item.album = KRPlayableItem::sizeText(size != entry.end() && size->is_number_unsigned()
                                                      ? size->get<uint64_t>()
                                                      : 0);
            item.enabled = KRPlayableItem::isAcceptedName(name);
        }
        items.push_back(std::move(item));
    }
    *hasMore = answer.value("has_more", false);
    *cursor = answer.value("cursor", "");
    return !*hasMore || !cursor->empty();
}

void KRDropboxFolderViewController::unlink()
{
    stop();
    QPointer<VNNavigationController> navigation = qobject_cast<VNNavigationController*>(parent());
    // Back to the add menu once the token is gone, so the next visit signs in again.
    GlobalQueue::asyncThenMain([] {
        TokenStore& store = *TokenStore::shared();
        if (const std::optional<OAuthToken> token = OAuthToken::load(store, KRDropboxImportController::kTokenAccount)) {
            HTTPRequest request;
            request.method = "POST";
            request.url = KRDropboxImportController::apiURL("/2/auth/token/revoke");
            request.headers = {{"Authorization", "Bearer " + token->accessToken}};
            request.totalTimeout = std::chrono::seconds(30);
            HTTPResponse response;
            Error error;
            if (!HTTPClient::perform(request, response, &error) || !response.isSuccess())
                logLine("Dropbox did not confirm the revocation; the token is forgotten all the same");
        }
        Error error;
        if (!store.remove(KRDropboxImportController::kTokenAccount, &error))
            logLine("Can't forget the Dropbox token: %s", error.description.c_str());
    },
    [navigation] {
        if (navigation)
            while (navigation->viewControllers().size() > 1)
                navigation->popViewController(true);
    });
}
