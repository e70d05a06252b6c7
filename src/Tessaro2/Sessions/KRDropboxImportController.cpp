/*
 * Holds three parts. Static helpers describe the Dropbox OAuth provider, the API base URLs and the
 * stored token. A sign-in screen runs the browser login, then replaces itself with a folder
 * browser in the same navigation stack. The folder browser lists a folder in the background,
 * pushes a new browser for each subfolder, and downloads one file at a time to a temporary file
 * that is then imported. Blocking work (listing, downloading, revoking) runs on GlobalQueue, and
 * results come back on the main thread, where a QPointer is checked before the screen is touched.
 * controller() picks the screen by whether a token is stored.
 */
#include "KRDropboxImportController.h"

#include "GlobalQueue.h"
#include "HTTPClient.h"
#include "KRDropboxSession.h"
#include "KRImportViewController.h"
#include "KRServiceCredentials.h"
#include "KRSessionController.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "TokenStore.h"
#include "VNBlockAlertView.h"
#include "VNKeyboard.h"
#include "VNNavigationController.h"
#include "VNTemporaryFileURL.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <atomic>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;

namespace {

// Function-local static: it holds whatever setDesktopServices last stored, and is empty until
// then.
std::shared_ptr<DesktopServices>& desktopOverride()
{
    static std::shared_ptr<DesktopServices> desktop;
    return desktop;
}

// Either ok with the folder's entries, or a failure text for the browser to show.
struct Listing {
    bool ok = false;
    std::vector<KRDropboxSession::Entry> entries;
    QString failure;
};

// Every page of a folder's listing. Blocking.
Listing listFolder(const std::string& root)
{
    Listing listing;
    Error error;
    KRDropboxSession session;
    // A fresh session is made for each listing, on the calling background thread. A signed-out
    // outcome shows the session's own message as is; any other failed outcome is prefixed with the
    // folder-listing message.
    switch (session.listFolder(root, listing.entries, &error)) {
    case KRDropboxSession::Outcome::Done:
        listing.ok = true;
        break;
    case KRDropboxSession::Outcome::SignedOut:
        listing.failure = QString::fromStdString(error.description);
        break;
    default:
        listing.failure
            = QObject::tr("Dropbox could not list the folder: %1").arg(QString::fromStdString(error.description));
        break;
    }
    return listing;
}

} // namespace

OAuthProvider KRDropboxImportController::provider()
{
    OAuthProvider provider;
    provider.authorizeURL = HTTPClient::baseURL("DropboxAuthorizeURL", "https://www.dropbox.com/oauth2/authorize");
    provider.tokenURL = HTTPClient::baseURL("DropboxTokenURL", "https://api.dropboxapi.com/oauth2/token");
    provider.clientId = KRServiceCredentials::clientId(KRService::Dropbox);
    provider.clientSecret = KRServiceCredentials::clientSecret(KRService::Dropbox, *TokenStore::shared());
    // Asks Dropbox's token endpoint for a refresh token along with the access token.
    provider.extraParameters = { { "token_access_type", "offline" } };
    // The same account name that isLinked loads from and unlink removes.
    provider.tokenAccount = kTokenAccount;
    return provider;
}

std::string KRDropboxImportController::apiURL(const std::string& path)
{
    return HTTPClient::baseURL("DropboxAPIURL", "https://api.dropboxapi.com") + path;
}

std::string KRDropboxImportController::contentURL(const std::string& path)
{
    return HTTPClient::baseURL("DropboxContentURL", "https://content.dropboxapi.com") + path;
}

void KRDropboxImportController::setDesktopServices(std::shared_ptr<DesktopServices> desktop)
{
    desktopOverride() = std::move(desktop);
}

std::shared_ptr<DesktopServices> KRDropboxImportController::desktopServices() { return desktopOverride(); }

// Available only when a client id is configured for Dropbox.
bool KRDropboxImportController::isAvailable() { return !KRServiceCredentials::clientId(KRService::Dropbox).empty(); }

bool KRDropboxImportController::isLinked()
{
    // Linked means a token can be loaded; whether it is still accepted is not checked here.
    return OAuthToken::load(*TokenStore::shared(), kTokenAccount).has_value();
}

VNViewController* KRDropboxImportController::controller(KRModel& model)
{
    // A stored token goes straight to the browser; otherwise the sign-in screen is shown first.
    if (isLinked())
        return new KRDropboxFolderViewController(model);
    return new KRDropboxLinkViewController(model);
}

// The sign-in screen ---------------------------------------------------------------

KRDropboxLinkViewController::KRDropboxLinkViewController(KRModel& model, QObject* parent)
    : VNViewController(parent)
    , m_model(model)
{
    setTitle(tr("Dropbox"));
}

KRDropboxLinkViewController::~KRDropboxLinkViewController()
{
    // Stops a login still waiting on the browser; its callback also checks a QPointer in case it
    // runs later.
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
    // Ensures m_status and m_signIn exist even if link() runs before the screen is shown.
    view();
    const OAuthProvider provider = KRDropboxImportController::provider();
    // With no client id the reason is shown and the button stays enabled.
    if (provider.clientId.empty()) {
        m_status->setText(QString::fromStdString(KRServiceCredentials::unavailableReason(KRService::Dropbox)));
        return;
    }
    // Disabled while the browser login runs; the callback enables it again whether the login
    // succeeded or failed.
    m_signIn->setEnabled(false);
    m_status->setText(tr("Waiting for the browser..."));
    QPointer<KRDropboxLinkViewController> self(this);
    OAuthLogin::Options options;
    options.desktop = KRDropboxImportController::desktopServices();
    // The login handle is kept so the destructor can cancel it.
    m_login = OAuthLogin::start(
        provider,
        [self](bool ok, OAuthToken, Error error) {
            if (!self)
                return;
            // The handle is dropped first, since the login has finished either way.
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
    // Only a navigation controller parent offers a stack to swap into; without one the browser is
    // deleted and only a message is shown.
    auto* navigation = qobject_cast<VNNavigationController*>(parent());
    auto* browser = new KRDropboxFolderViewController(m_model);
    browser->setContentSizeForViewInPopover(contentSizeForViewInPopover());
    if (!navigation) {
        delete browser;
        m_status->setText(tr("Signed in."));
        return;
    }
    // The browser takes the sign-in screen's place in the same stack.
    std::vector<VNViewController*> stack;
    // For example, a stack [A, this] becomes [A, browser], and any controllers above the sign-in
    // screen stay where they were.
    for (const auto& c : navigation->viewControllers())
        stack.push_back(c == this ? browser : c.data());
    navigation->setViewControllers(stack, true);
}

// The folder browser -----------------------------------------------------------------

KRDropboxFolderViewController::KRDropboxFolderViewController(KRModel& model, std::string root, QObject* parent)
    : KRPlayableItemsViewController({}, parent)
    , m_model(model)
    , m_root(std::move(root))
{
    setTitle(tr("Dropbox"));
    m_cancelAction = new QAction(tr("Cancel Download"), this);
    m_cancelAction->setObjectName("dropboxCancelDownload");
    m_cancelAction->setToolTip(tr("Stop the download (Esc)"));
    // Escape cancels only while a download runs; the action stays disabled otherwise.
    m_cancelAction->setShortcut(QKeySequence(Qt::Key_Escape));
    m_cancelAction->setShortcutContext(Qt::WidgetWithChildrenShortcut);
    m_cancelAction->setEnabled(false);
    connect(m_cancelAction, &QAction::triggered, this, &KRDropboxFolderViewController::cancelDownload);
    m_unlink = addButton(tr("Unlink"), "dropboxUnlink", [this] { unlink(); });
    m_unlink->setToolTip(tr("Sign out of Dropbox"));
    VNKeyboard::setDestructive(m_unlink);
    // The listing starts at construction, before the view is ever shown.
    load();
}

KRDropboxFolderViewController::~KRDropboxFolderViewController()
{
    // Leaving the browser stops its download; the download's thread removes what it wrote.
    if (m_download)
        m_download->cancel();
}

QWidget* KRDropboxFolderViewController::loadView()
{
    QWidget* root = KRPlayableItemsViewController::loadView();
    // Added to the root so its Escape shortcut has a widget to belong to.
    root->addAction(m_cancelAction);
    auto* row = new QWidget;
    row->setObjectName("dropboxDownloadRow");
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 4, 8, 4);
    m_status = new QLabel;
    m_status->setObjectName("dropboxDownloadStatus");
    m_status->setTextFormat(Qt::PlainText);
    m_progress = new QProgressBar;
    m_progress->setObjectName("dropboxDownloadProgress");
    m_progress->setAccessibleName(tr("Download progress"));
    // The bar counts in thousandths of the file; download() first sets it to 0..0, shown as busy,
    // until a real fraction arrives.
    m_progress->setRange(0, 1000);
    auto* cancel = new QToolButton;
    cancel->setObjectName("dropboxCancelDownloadButton");
    cancel->setDefaultAction(m_cancelAction);
    cancel->setAccessibleName(m_cancelAction->text());
    layout->addWidget(m_status, 1);
    layout->addWidget(m_progress, 1);
    layout->addWidget(cancel);
    row->hide();
    // Inserted at position 1 of the base's vertical layout, below its first widget, and hidden
    // until a download starts.
    static_cast<QVBoxLayout*>(root->layout())->insertWidget(1, row);
    m_downloadRow = row;
    return root;
}

void KRDropboxFolderViewController::load()
{
    setLoading(true);
    QPointer<KRDropboxFolderViewController> self(this);
    // The root is captured by value for the background thread; the result is applied only if the
    // screen still exists.
    GlobalQueue::asyncThenMain([root = m_root] { return listFolder(root); },
        [self](Listing listing) {
            if (!self)
                return;
            if (!listing.ok) {
                self->setFailure(listing.failure);
                return;
            }
            // m_entries and the items are built in the same order, so row i is entry i;
            // didSelectRow relies on this.
            self->m_entries = std::move(listing.entries);
            std::vector<KRPlayableItem> items;
            for (const KRDropboxSession::Entry& entry : self->m_entries)
                items.push_back(itemForEntry(entry));
            self->setItems(std::move(items));
        });
}

KRPlayableItem KRDropboxFolderViewController::itemForEntry(const KRDropboxSession::Entry& entry)
{
    KRPlayableItem item;
    item.title = QString::fromStdString(entry.name);
    // Folders keep the item's default enabled state; a file shows its size and is disabled unless
    // its name is an accepted audio name, so it is listed but cannot be chosen.
    if (entry.isFolder) {
        item.isDirectory = true;
    } else {
        item.album = KRPlayableItem::sizeText(entry.size);
        item.enabled = KRPlayableItem::isAcceptedName(entry.name);
    }
    return item;
}

void KRDropboxFolderViewController::didSelectRow(VNTableView*, VNIndexPath indexPath)
{
    // Out-of-range rows and disabled items are ignored.
    if (indexPath.row < 0 || size_t(indexPath.row) >= m_entries.size() || size_t(indexPath.row) >= items().size()
        || !items()[size_t(indexPath.row)].enabled)
        return;
    const KRDropboxSession::Entry& entry = m_entries[size_t(indexPath.row)];
    if (entry.isFolder)
        openFolder(entry);
    else
        download(entry);
}

void KRDropboxFolderViewController::openFolder(const KRDropboxSession::Entry& entry)
{
    stop();
    auto* folder = new KRDropboxFolderViewController(m_model, entry.path);
    folder->setTitle(QString::fromStdString(entry.name));
    folder->setContentSizeForViewInPopover(contentSizeForViewInPopover());
    // Pushed onto the same stack when there is one; otherwise shown as a form sheet.
    if (auto* navigation = qobject_cast<VNNavigationController*>(parent()))
        navigation->pushViewController(folder, true);
    else
        KRSessionController::presentFormSheet(folder);
}

void KRDropboxFolderViewController::download(const KRDropboxSession::Entry& entry)
{
    // Only one download at a time; a choice made while one runs is ignored, and the table is
    // disabled meanwhile.
    if (m_download)
        return;
    stop();
    view();
    // The file keeps its extension: the import decides by it what the file is.
    fs::path file = VNTemporaryFileURL();
    // For example, "loop.aiff" gives the temporary path with ".aiff" appended; a name with no
    // extension adds nothing.
    file += fs::path(entry.name).extension().string();
    // Shared by the screen and the background thread; while m_download is set, a download is
    // running.
    auto cancellation = std::make_shared<HTTPCancellation>();
    m_download = cancellation;
    m_downloading = QString::fromStdString(entry.name);
    m_cancelAction->setEnabled(true);
    m_unlink->setEnabled(false);
    m_status->setText(tr("Downloading %1").arg(m_downloading));
    m_progress->setValue(0);
    m_progress->setRange(0, 0);
    m_downloadRow->show();
    tableView()->setEnabled(false);

    QPointer<KRDropboxFolderViewController> self(this);
    // Starts at -1, and a post is made only when the value changes. With a total of 10,000,000
    // bytes, 65,536 written gives 6 and 131,072 gives 13, so at most about 1,000 posts are made.
    // With an unknown total every call gives -1, which matches the start value, so nothing is
    // posted and the bar stays busy.
    auto shown = std::make_shared<std::atomic<int64_t>>(-1);
    GlobalQueue::async(
        [self, path = entry.path, file, cancellation, shown] {
            Error error;
            KRDropboxSession session;
            const KRDropboxSession::Outcome outcome = session.download(
                path, file,
                [self, shown](uint64_t written, uint64_t total) {
                    // Permille steps reach the main thread, not every block.
                    const int64_t permille = total > 0 ? int64_t(written * 1000 / total) : -1;
                    if (permille == shown->exchange(permille))
                        return;
                    MainRunLoop::main().dispatchAsync([self, permille] {
                        if (self)
                            self->showProgress(permille);
                    });
                },
                cancellation, &error);
            // The outcome goes to the main thread; if the screen is gone, the temporary file is
            // removed here because nothing will import it.
            MainRunLoop::main().dispatchAsync([self, outcome, error, file] {
                if (!self) {
                    std::error_code ec;
                    fs::remove(file, ec);
                    return;
                }
                self->downloadEnded(outcome, error, file);
            });
        },
        QueuePriority::Default);
}

void KRDropboxFolderViewController::showProgress(int64_t permille)
{
    // Progress that arrives after the download ended, or before the view was built, is dropped.
    if (!m_progress || !m_download)
        return;
    // A total of 0 is reported as -1 and shown as busy.
    if (permille < 0) {
        m_progress->setRange(0, 0);
        return;
    }
    m_progress->setRange(0, 1000);
    m_progress->setValue(int(permille));
}

void KRDropboxFolderViewController::cancelDownload()
{
    // This only signals the background thread; the result still arrives through downloadEnded, as
    // Cancelled.
    if (m_download)
        m_download->cancel();
}

void KRDropboxFolderViewController::downloadEnded(
    KRDropboxSession::Outcome outcome, const Error& error, const fs::path& file)
{
    // The download controls are reset first, whatever the outcome.
    m_download.reset();
    m_cancelAction->setEnabled(false);
    m_unlink->setEnabled(true);
    m_downloadRow->hide();
    tableView()->setEnabled(true);
    switch (outcome) {
    case KRDropboxSession::Outcome::Done:
        break;
    case KRDropboxSession::Outcome::Cancelled:
        return;
    case KRDropboxSession::Outcome::SignedOut:
        // Signed out: the listing is replaced by the session's message.
        setFailure(QString::fromStdString(error.description));
        return;
    case KRDropboxSession::Outcome::Failed: {
        // A copy of the error with the file's name prefixed, shown as an alert.
        Error shown = error;
        shown.description = tr("%1 could not be downloaded: %2")
                                .arg(m_downloading, QString::fromStdString(error.description))
                                .toStdString();
        VNBlockAlertView::showError(shown);
        return;
    }
    }
    // As a file chosen in Documents: read now, its tracks added on the main thread; the
    // download is the application's own copy, so it goes once read.
    KRModel& model = m_model;
    // The download lies under a private name; the user chose the Dropbox file.
    const KRImportSource source(file, m_downloading.toStdString());
    // The import receives the temporary path and the Dropbox name together in source.
    KRImportViewController::runImport(
        model, [&model, source](const KRTrackImport::Target& target, std::function<void()> done) {
            KRImportViewController::importSound(model, target, source, [done](const KRTrackImportResult&) { done(); });
            std::error_code ec;
            // Errors when removing the temporary file are ignored.
            fs::remove(source.file(), ec);
        });
}

void KRDropboxFolderViewController::unlink()
{
    stop();
    // Held by QPointer because the popping happens later, on the main thread.
    QPointer<VNNavigationController> navigation = qobject_cast<VNNavigationController*>(parent());
    // Back to the add menu once the token is gone, so the next visit signs in again.
    GlobalQueue::asyncThenMain(
        [] {
            // Runs off the main thread. A stored token is revoked with a 30-second limit. Whether
            // or not Dropbox confirms, the token is then removed from the store; with no token,
            // only the removal is attempted.
            TokenStore& store = *TokenStore::shared();
            if (const std::optional<OAuthToken> token
                = OAuthToken::load(store, KRDropboxImportController::kTokenAccount)) {
                HTTPRequest request;
                request.method = "POST";
                request.url = KRDropboxImportController::apiURL("/2/auth/token/revoke");
                request.headers = { { "Authorization", "Bearer " + token->accessToken } };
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
            // Pops down to the stack's first controller; if the navigation controller is gone by
            // then, nothing happens.
            if (navigation)
                while (navigation->viewControllers().size() > 1)
                    navigation->popViewController(true);
        });
}
