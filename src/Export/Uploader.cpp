/*
 * Sends an exported file to a sharing service and reports the outcome once. YouTube uses a
 * resumable upload: a POST with the video's metadata opens a session, and the file is then PUT to
 * the address it returns. SoundCloud takes one multipart form POST carrying the file, tags and
 * optional artwork. Facebook gets no network upload: the file is moved into the Videos folder, the
 * folder is revealed, and the share page is opened in the browser. Token checks and refreshes
 * block, so they run on the global queue while the results and every Uploader state change come
 * back on the main queue. Uploader::finish is the single end point for all of them.
 */
#include "Uploader.h"

#include "GlobalQueue.h"
#include "KRExportDelivery.h"
#include "KRServiceCredentials.h"
#include "Localization.h"
#include "Log.h"
#include "MainRunLoop.h"
#include "NotificationCenter.h"
#include "Sandbox.h"
#include "UserDefaults.h"

#include <nlohmann/json.hpp>

#include <cstdlib>

namespace fs = std::filesystem;

namespace {

// This is wall-clock time as fractional seconds, compared against a token's expiry.
double secondsSince1970()
{
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// This one error is reported for a user's cancel and for a transport that was cancelled, so the
// delegate sees the same error either way.
Error cancelError() { return Error { "error", 0, "Cancel by User" }; }

// A usable token for the account: kept and fresh, or refreshed; none without a sign-in.
// A refresh that failed without the service refusing the grant (offline, a timeout, a
// server error) keeps the sign-in for the next try and fills `error`; only the
// service's refusal forgets it (error untouched: the user signs in again). Blocking.
std::optional<OAuthToken> freshToken(const OAuthProvider& provider, TokenStore& store, Error* error)
{
    // No stored token means the user never signed in, or the sign-in was forgotten. The result is
    // nullopt with `error` untouched.
    std::optional<OAuthToken> token = OAuthToken::load(store, provider.tokenAccount);
    if (!token)
        return std::nullopt;
    // A token with more than 60 seconds left is used as it is. One that expires 30 seconds from
    // now is refreshed first.
    if (!token->expiresWithin(60, secondsSince1970()))
        return token;
    OAuthToken refreshed;
    Error refreshError;
    if (!OAuthLogin::refresh(provider, *token, refreshed, store, &refreshError)) {
        if (refreshError.domain == kOAuthErrorDomain && refreshError.code == kOAuthErrorTokenRefused) {
            logLine("The sign-in of %s is no longer valid; it is forgotten", provider.tokenAccount.c_str());
            store.remove(provider.tokenAccount);
            return std::nullopt;
        }
        logLine("The sign-in of %s could not be renewed and is kept: %s", provider.tokenAccount.c_str(),
            refreshError.description.c_str());
        // The description is never left empty here. Callers tell a kept sign-in that could not be
        // renewed (non-empty description) from no sign-in at all (empty description).
        fail(error,
            refreshError.description.empty() ? Error::cocoa(-50, "The sign-in could not be renewed") : refreshError);
        return std::nullopt;
    }
    return refreshed;
}

} // namespace

// ---- settings ----------------------------------------------------------------------------

void registerUploadDefaults()
{
    // The client ids and secrets are the application's registration with each service;
    // a build for release sets them here or the user's settings do.
    UserDefaults::standard().registerDefaults({
        { "YouTubeAuthorizeURL", "https://accounts.google.com/o/oauth2/v2/auth" },
        { "YouTubeTokenURL", "https://oauth2.googleapis.com/token" },
        { "YouTubeUploadURL", "https://www.googleapis.com/upload/youtube/v3/videos" },
        { "YouTubeClientID", "" },
        { "YouTubeClientSecret", "" },
        { "YouTubeDeveloperKey", "" },
        { "SoundCloudAuthorizeURL", "https://secure.soundcloud.com/authorize" },
        { "SoundCloudTokenURL", "https://secure.soundcloud.com/oauth/token" },
        { "SoundCloudAPIURL", "https://api.soundcloud.com" },
        { "SoundCloudClientID", "" },
        { "SoundCloudClientSecret", "" },
        { "FacebookShareURL", "https://www.facebook.com/" },
        { "ShareStoreLink", "https://www.vornakinc.com/tessaro2" },
    });
}

std::string uploadSetting(const char* key)
{
    // The defaults are registered on every read, so a key asked for before any other setup still
    // gets its default value.
    registerUploadDefaults();
    return UserDefaults::standard().stringForKey(key);
}

// kShareTags is split at commas with no trimming. "a,,b" gives "a", "" and "b", while a single
// trailing comma adds nothing.
std::vector<std::string> shareTagList()
{
    std::vector<std::string> tags;
    std::string_view text = kShareTags;
    while (!text.empty()) {
        const size_t comma = text.find(',');
        tags.emplace_back(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    }
    return tags;
}

// Quotes are removed, empty tags are skipped, and a tag with a space is quoted. {"live set",
// "rock", ""} becomes `"live set" rock`.
std::string soundCloudTagList(const std::vector<std::string>& tags)
{
    std::string out;
    for (const std::string& tag : tags) {
        std::string clean;
        for (char c : tag)
            if (c != '"')
                clean += c;
        if (clean.empty())
            continue;
        if (!out.empty())
            out += ' ';
        out += clean.find(' ') == std::string::npos ? clean : "\"" + clean + "\"";
    }
    return out;
}

// ---- uploader ----------------------------------------------------------------------------

std::shared_ptr<TokenStore> Uploader::sharedTokenStore()
{
    // An injected store is kept, and otherwise the shared one is fetched once and cached.
    return m_store ? m_store : (m_store = TokenStore::shared());
}
std::shared_ptr<DesktopServices> Uploader::sharedDesktopServices()
{
    return m_desktop ? m_desktop : (m_desktop = DesktopServices::shared());
}
TokenStore& Uploader::tokenStore() { return *sharedTokenStore(); }
DesktopServices& Uploader::desktopServices() { return *sharedDesktopServices(); }

void Uploader::finish(std::optional<Error> error)
{
    // Only the first end counts. Later finishes from callbacks, cancels or timeouts are ignored.
    if (m_ended)
        return;
    m_ended = true;
    // This holds the uploader alive through the notification and the delegate, either of which may
    // drop the last other reference.
    auto keep = shared_from_this();
    NotificationCenter::defaultCenter().post(kUploaderDidEndNotification, this);
    if (m_delegate)
        m_delegate->uploaderDidEndUploadingWithError(this, std::move(error));
}

void Uploader::reportProgress(uint64_t delivered, uint64_t total)
{
    // Progress only rises. It is ignored when the total is 0, when the count has not grown, or
    // after the end.
    if (m_ended || total == 0 || delivered <= m_reported)
        return;
    m_reported = delivered;
    if (m_delegate)
        m_delegate->uploaderHasDeliveredByteCount(this, delivered, total);
}

void Uploader::postDidStart() { NotificationCenter::defaultCenter().post(kUploaderDidStartNotification, this); }

// Runs an exchange on the global queue, its upload progress and its end on the main queue.
static void performForUploader(const std::shared_ptr<Uploader>& uploader, HTTPRequest request,
    std::function<void(uint64_t, uint64_t)> progress, HTTPClient::Completion done)
{
    // The progress callback is queued on the main loop and runs only if the uploader still exists
    // when it is dequeued.
    std::weak_ptr<Uploader> weak = uploader;
    request.uploadProgress = [weak, progress](uint64_t sent, uint64_t total) {
        MainRunLoop::main().dispatchAsync([weak, progress, sent, total] {
            if (weak.lock())
                progress(sent, total);
        });
    };
    HTTPClient::performAsync(std::move(request), std::move(done));
}

// ---- YouTube -----------------------------------------------------------------------------

std::shared_ptr<YouTubeUploader> YouTubeUploader::create(fs::path url)
{
    // Uploaders are created only owned by a shared_ptr, because every upload step calls
    // shared_from_this.
    return std::shared_ptr<YouTubeUploader>(new YouTubeUploader(std::move(url)));
}

OAuthProvider YouTubeUploader::provider()
{
    registerUploadDefaults();
    OAuthProvider provider;
    provider.authorizeURL = HTTPClient::baseURL("YouTubeAuthorizeURL", "https://accounts.google.com/o/oauth2/v2/auth");
    provider.tokenURL = HTTPClient::baseURL("YouTubeTokenURL", "https://oauth2.googleapis.com/token");
    provider.clientId = KRServiceCredentials::clientId(KRService::YouTube);
    provider.clientSecret = KRServiceCredentials::clientSecret(KRService::YouTube, *TokenStore::shared());
    provider.scope = "https://www.googleapis.com/auth/youtube.upload";
    const char* language = std::getenv("LANG");
    // For example, "de_DE.UTF-8" becomes "de_DE". An unset or empty LANG gives "en_US".
    std::string locale = language && *language ? std::string(language) : std::string("en_US");
    locale = locale.substr(0, locale.find('.'));
    // "access_type" "offline" asks Google for a refresh token, which freshToken later relies on.
    provider.extraParameters = { { "hl", locale }, { "access_type", "offline" } };
    provider.tokenAccount = "YouTubeAuthorization";
    return provider;
}

std::string YouTubeUploader::mimeTypeForFile(const fs::path& file)
{
    // The match ignores case, so ".MP4" gives "video/mp4". An unknown or missing extension falls
    // back to "video/quicktime".
    std::string extension = file.extension().string();
    for (char& c : extension)
        c = char(std::tolower(uint8_t(c)));
    if (extension == ".mp4" || extension == ".m4v")
        return "video/mp4";
    if (extension == ".mov" || extension == ".qt")
        return "video/quicktime";
    if (extension == ".webm")
        return "video/webm";
    if (extension == ".mkv")
        return "video/x-matroska";
    return "video/quicktime";
}

std::string YouTubeUploader::videoResourceJSON() const
{
    const std::string product = kProductName;
    const std::string description = "Recorded & Uploaded using " + product + " for the Linux desktop. "
        + uploadSetting("ShareStoreLink") + " - Download " + product + " Now.";
    // This is the metadata sent in the session-opening POST: the uploader's title, a fixed
    // description and the share tags, all as a public video.
    nlohmann::json resource = {
        { "snippet",
            { { "title", title() }, { "description", description }, { "tags", shareTagList() },
                { "categoryId", "10" } } },
        { "status", { { "privacyStatus", "public" } } },
    };
    return resource.dump();
}

void YouTubeUploader::upload()
{
    const OAuthProvider p = provider();
    // Without credentials the upload ends at once. The credential check's error is used when it
    // has one, and otherwise a generic one.
    if (p.clientId.empty() || p.clientSecret.empty()) {
        finish(KRServiceCredentials::check(KRService::YouTube, *TokenStore::shared())
                   .value_or(Error::cocoa(-50, "YouTube sharing is not set up")));
        return;
    }
    auto self = std::static_pointer_cast<YouTubeUploader>(shared_from_this());
    auto store = sharedTokenStore();
    // The token lookup may refresh over the network, so it runs off the main thread. Its result is
    // handed back as the token or the failure.
    GlobalQueue::asyncThenMain(
        [p, store] {
            Error failure;
            std::optional<OAuthToken> token = freshToken(p, *store, &failure);
            return std::make_pair(std::move(token), std::move(failure));
        },
        [self, p, store](std::pair<std::optional<OAuthToken>, Error> found) {
            // This callback arrives after a cancel would have finished the uploader, so a
            // cancelled upload stops here.
            if (self->hasEnded())
                return;
            if (found.first) {
                self->uploadWithToken(std::move(*found.first));
                return;
            }
            // The sign-in is kept but could not be renewed now: signing in again would not help.
            if (!found.second.description.empty()) {
                self->finish(found.second);
                return;
            }
            // m_login is kept so that cancel() can stop the browser sign-in. The sign-in gives up
            // after five minutes.
            self->m_login = OAuthLogin::start(p,
                [self](bool ok, OAuthToken signedIn, Error error) {
                    self->m_login.reset();
                    // A cancelled sign-in is reported as the user's cancel. A login that succeeds
                    // after a cancel is ignored.
                    if (!ok)
                        self->finish(error.code == kURLErrorCancelled ? cancelError() : error);
                    else if (!self->hasEnded())
                        self->uploadWithToken(std::move(signedIn));
                },
                { std::chrono::minutes(5), store, self->sharedDesktopServices() });
        });
}

void YouTubeUploader::uploadWithToken(OAuthToken token)
{
    std::error_code ec;
    // The size is needed up front, because the session POST declares it in
    // X-Upload-Content-Length.
    const uint64_t size = fs::file_size(url(), ec);
    if (ec) {
        finish(Error::posix(ec.value(), "The video to upload could not be read"));
        return;
    }
    auto self = std::static_pointer_cast<YouTubeUploader>(shared_from_this());
    HTTPRequest start;
    start.method = "POST";
    const std::string uploadURL
        = HTTPClient::baseURL("YouTubeUploadURL", "https://www.googleapis.com/upload/youtube/v3/videos");
    start.url = HTTPClient::withQuery(uploadURL, { { "uploadType", "resumable" }, { "part", "snippet,status" } });
    start.headers = { { "Authorization", "Bearer " + token.accessToken },
        { "Content-Type", "application/json; charset=UTF-8" }, { "X-Upload-Content-Type", mimeTypeForFile(url()) },
        { "X-Upload-Content-Length", std::to_string(size) } };
    start.body = videoResourceJSON();
    start.cancellation = m_cancellation;
    // The 60-second limit covers only this session POST. The PUT of the file carries no total
    // timeout.
    start.totalTimeout = std::chrono::seconds(60);
    HTTPClient::performAsync(start, [self, token, size, uploadURL](bool ok, HTTPResponse response, Error error) {
        if (self->hasEnded())
            return;
        if (!ok) {
            self->finish(error.code == kURLErrorCancelled ? cancelError() : error);
            return;
        }
        // A 401 forgets the stored sign-in so the next attempt signs in again. The failing status
        // is still reported below.
        if (response.status == 401)
            self->tokenStore().remove("YouTubeAuthorization");
        if (!response.isSuccess()) {
            self->finish(HTTPClient::statusError(response));
            return;
        }
        // The token goes with the file: only to the service's own upload address, never
        // to another host or over a plainer scheme than the upload was opened with.
        const std::string session = response.header("Location");
        if (!HTTPClient::mayRedirect(uploadURL, session, true)) {
            logLine("YouTube named an upload address outside %s; nothing was sent there",
                HTTPClient::redactedURL(uploadURL).c_str());
            self->finish(Error { kURLErrorDomain, kURLErrorBadServerResponse, "YouTube did not open an upload" });
            return;
        }
        // The start is announced only once the session is open, so a failed POST never posts the
        // start notification.
        self->postDidStart();
        HTTPRequest put;
        put.method = "PUT";
        put.url = session;
        put.headers
            = { { "Authorization", "Bearer " + token.accessToken }, { "Content-Type", mimeTypeForFile(self->url()) } };
        // The body is streamed from the file instead of being held in memory.
        put.bodyFile = self->url();
        put.cancellation = self->m_cancellation;
        performForUploader(
            self, put, [self](uint64_t sent, uint64_t total) { self->reportProgress(sent, total); },
            [self, size](bool sent, HTTPResponse answer, Error failure) {
                if (!sent)
                    self->finish(failure.code == kURLErrorCancelled ? cancelError() : failure);
                else if (!answer.isSuccess())
                    self->finish(HTTPClient::statusError(answer));
                else {
                    // The last report is the full size, so the delegate sees 100% even when the
                    // transport's own progress stopped short.
                    self->reportProgress(size, size);
                    self->finish(std::nullopt);
                }
            });
    });
}

void YouTubeUploader::cancel()
{
    // The transport and any browser sign-in are stopped, and the end is reported at once.
    // Callbacks still in flight find the uploader ended, or their finish is ignored.
    m_cancellation->cancel();
    if (m_login)
        m_login->cancel();
    finish(cancelError());
}

// ---- SoundCloud --------------------------------------------------------------------------

OAuthProvider SoundCloudService::provider()
{
    registerUploadDefaults();
    OAuthProvider provider;
    // Unlike YouTube, no scope or extra parameters are sent.
    provider.authorizeURL = HTTPClient::baseURL("SoundCloudAuthorizeURL", "https://secure.soundcloud.com/authorize");
    provider.tokenURL = HTTPClient::baseURL("SoundCloudTokenURL", "https://secure.soundcloud.com/oauth/token");
    provider.clientId = KRServiceCredentials::clientId(KRService::SoundCloud);
    provider.clientSecret = KRServiceCredentials::clientSecret(KRService::SoundCloud, *TokenStore::shared());
    provider.tokenAccount = kTokenAccount;
    return provider;
}

SoundCloudService& SoundCloudService::sharedService()
{
    // The service is made once and never deleted, so the `this` captured by its queued callbacks
    // and timers stays valid for the program's life.
    static SoundCloudService* service = new SoundCloudService();
    return *service;
}

// An injected store is used when set, and otherwise the shared store is asked for on each call
// without caching.
std::shared_ptr<TokenStore> SoundCloudService::store() { return m_store ? m_store : TokenStore::shared(); }

bool SoundCloudService::login(Completion completion)
{
    // A second login while one is pending returns false, and its completion is never called.
    if (m_pending) {
        logLine("SoundCloud login requests could not be overlapped");
        return false;
    }
    // Each login gets a new generation, and callbacks carrying an older number are ignored in
    // complete().
    const uint64_t generation = ++m_generation;
    m_pending = std::make_shared<Completion>(std::move(completion));
    const OAuthProvider p = provider();
    if (p.clientId.empty()) {
        const std::string missing = KRServiceCredentials::unavailableReason(KRService::SoundCloud);
        logLine("%s", missing.c_str());
        // Even this early failure completes from the main loop, so the completion always runs
        // after login() has returned true.
        MainRunLoop::main().dispatchAsync(
            [this, generation, missing] { complete(generation, false, Error::cocoa(-51, missing)); });
        return true;
    }
    auto tokenStore = store();
    auto desktop = m_desktop ? m_desktop : DesktopServices::shared();
    GlobalQueue::asyncThenMain(
        [p, tokenStore] {
            Error failure;
            const bool fresh = freshToken(p, *tokenStore, &failure).has_value();
            return std::make_pair(fresh, failure);
        },
        [this, generation, p, tokenStore, desktop](std::pair<bool, Error> found) {
            // Here the login has already been answered by the timer or cancelLogin, or a newer
            // login has replaced it.
            if (generation != m_generation || !m_pending)
                return;
            const auto& [signedIn, failure] = found;
            // A fresh token means success with no browser step. A failure with a description means
            // the sign-in is kept but could not be renewed, which a new sign-in would not cure.
            if (signedIn || !failure.description.empty()) {
                // Kept but not renewed now (offline): no new sign-in; the next request says why.
                complete(generation, signedIn, failure);
                return;
            }
            // The sign-in's own limit is kLoginTimeout plus 5 seconds, longer than the timer
            // below. For example, with kLoginTimeout at 120, the timer fires at 120 s and the
            // sign-in gives up at 125000 ms, so the timer's message is normally the one reported.
            m_login = OAuthLogin::start(p,
                [this, generation](bool ok, OAuthToken, Error error) { complete(generation, ok, error); },
                { std::chrono::milliseconds(int64_t(kLoginTimeout * 1000) + 5000), tokenStore, desktop });
        });
    // This login's own check: it fails this login only, never a later one.
    MainRunLoop::main().scheduleTimer(kLoginTimeout, false, [this, generation](Timer&) {
        // Only the login this timer was scheduled for is failed, and only if it is still waiting.
        if (generation == m_generation && m_pending) {
            if (m_login)
                m_login->cancel();
            complete(generation, false,
                { kURLErrorDomain, kURLErrorTimedOut, "The sign-in did not come back from the browser in time" });
        }
    });
    return true;
}

void SoundCloudService::complete(uint64_t generation, bool ok, const Error& error)
{
    if (generation != m_generation || !m_pending)
        return;
    // The state is cleared before the call, so the completion may start a new login without being
    // refused as overlapping.
    std::shared_ptr<Completion> completion = std::move(m_pending);
    m_pending.reset();
    m_login.reset();
    (*completion)(ok, error);
}

void SoundCloudService::cancelLogin()
{
    if (!m_pending)
        return;
    if (m_login)
        m_login->cancel();
    // The current generation is used, so the pending login is the one cancelled.
    complete(m_generation, false, { kURLErrorDomain, kURLErrorCancelled, "cancelled" });
}

std::optional<OAuthToken> SoundCloudService::currentToken(Error* error)
{
    // This blocks for a refresh when one is due.
    return freshToken(provider(), *store(), error);
}

// This reports only whether a token is stored, not whether it is still valid.
bool SoundCloudService::hasStoredSignIn() { return store()->lookup(kTokenAccount).has_value(); }

void SoundCloudService::signOut() { store()->remove(kTokenAccount); }

// Bumping the generation makes every outstanding callback and timer a no-op. The pending
// completion is dropped without being called.
void SoundCloudService::resetForTesting()
{
    if (m_login)
        m_login->cancel();
    m_pending.reset();
    m_login.reset();
    ++m_generation;
}

std::shared_ptr<SoundCloudUploader> SoundCloudUploader::create(fs::path url)
{
    return std::shared_ptr<SoundCloudUploader>(new SoundCloudUploader(std::move(url)));
}

void SoundCloudUploader::upload()
{
    auto self = std::static_pointer_cast<SoundCloudUploader>(shared_from_this());
    auto store = sharedTokenStore();
    GlobalQueue::asyncThenMain(
        [store] {
            Error error;
            SoundCloudService& service = SoundCloudService::sharedService();
            (void)service;
            // The token comes from the uploader's own store. No browser sign-in is started here,
            // so a missing sign-in ends the upload with a request to sign in first.
            std::optional<OAuthToken> token = freshToken(SoundCloudService::provider(), *store, &error);
            return std::make_pair(token, error);
        },
        [self](std::pair<std::optional<OAuthToken>, Error> result) {
            if (self->hasEnded())
                return;
            if (!result.first) {
                // An empty description means there is no sign-in. A non-empty one is the reason a
                // kept sign-in could not be renewed.
                self->finish(result.second.description.empty() ? Error::cocoa(-51, "Please sign in to SoundCloud first")
                                                               : result.second);
                return;
            }
            std::error_code ec;
            const uint64_t size = fs::file_size(self->url(), ec);
            if (ec) {
                self->finish(Error::posix(ec.value(), "The song to upload could not be read"));
                return;
            }
            // The title names the track and the uploaded file, for example "Unnamed.mp3" when it
            // is empty.
            const std::string title = self->title().empty() ? "Unnamed" : self->title();
            HTTPRequest request;
            request.method = "POST";
            request.url = HTTPClient::baseURL("SoundCloudAPIURL", "https://api.soundcloud.com") + "/tracks";
            request.headers
                = { { "Authorization", "OAuth " + result.first->accessToken }, { "Accept", "application/json" } };
            // The three text fields carry a value, and the asset part carries the file with its
            // file name and MIME type.
            request.form = { { "track[title]", title, {}, {}, {} },
                { "track[sharing]", self->isPublic ? "public" : "private", {}, {}, {} },
                { "track[tag_list]", soundCloudTagList(self->tags), {}, {}, {} },
                { "track[asset_data]", {}, self->url(), title + ".mp3", "audio/mpeg" } };
            // Artwork is sent only when the path is set and the file exists. Otherwise the track
            // goes without it.
            if (!self->coverImage.empty() && fs::exists(self->coverImage))
                request.form.push_back(
                    { "track[artwork_data]", {}, self->coverImage, self->coverImage.filename().string(), "image/png" });
            request.cancellation = self->m_cancellation;
            self->postDidStart();
            performForUploader(
                self, request,
                // The form's bytes are slightly more than the file's; progress reads as the file's share.
                [self, size](uint64_t sent, uint64_t total) {
                    // Form bytes are scaled to the file's size. With a file of 10,000,000 bytes
                    // and a form of 10,200,000, sending 5,100,000 reports 5,000,000. The result is
                    // capped at the size, and a total of 0 is treated as 1.
                    self->reportProgress(std::min(size, sent * size / std::max<uint64_t>(total, 1)), size);
                },
                [self, size](bool ok, HTTPResponse response, Error error) {
                    if (!ok)
                        self->finish(error.code == kURLErrorCancelled ? cancelError() : error);
                    else if (!response.isSuccess()) {
                        // A 401 forgets the stored sign-in, so that the next upload asks the user
                        // to sign in again.
                        if (response.status == 401)
                            self->tokenStore().remove(SoundCloudService::kTokenAccount);
                        self->finish(HTTPClient::statusError(response));
                    } else {
                        self->reportProgress(size, size);
                        self->finish(std::nullopt);
                    }
                });
        });
}

void SoundCloudUploader::cancel()
{
    // The end is reported at once, and a later completion from the transport is ignored by finish.
    m_cancellation->cancel();
    finish(cancelError());
}

// ---- Facebook ----------------------------------------------------------------------------

std::shared_ptr<FacebookUploader> FacebookUploader::create(fs::path url)
{
    return std::shared_ptr<FacebookUploader>(new FacebookUploader(std::move(url)));
}

fs::path FacebookUploader::videosFolder() { return Sandbox::userDirectory(Sandbox::UserDirectory::Videos); }

// Nothing is sent over the network. The file is moved into the user's Videos folder, and the
// browser is opened on the share page.
void FacebookUploader::upload()
{
    std::error_code ec;
    const fs::path folder = videosFolder();
    fs::create_directories(folder, ec);
    const std::string name = title().empty() ? "Untitled" : title();
    std::string safe;
    // Control characters and '/' become '-', so "Live/Take 2" gives "Live-Take 2".
    for (unsigned char c : name)
        safe += (c < 0x20 || c == '/') ? '-' : char(c);
    // The extension is passed without its dot, for example "mov" from ".mov", or "mp4" when the
    // file has none.
    const std::string extension = url().extension().empty() ? "mp4" : url().extension().string().substr(1);
    Error error;
    fs::path target;
    if (!KRExportDelivery::moveToFolder(url(), folder, safe, extension, target, &error)) {
        logLine("Error writing the video to the videos folder: %s", error.description.c_str());
        finish(error);
        return;
    }
    m_saved = target;
    logLine("Wrote the video to %s", target.c_str());
    postDidStart();
    // Done only once the browser took the share page; the folder shown beside it is a
    // help, and when the file manager cannot show it the message says so.
    struct HandOver {
        // Each flag is set once its own answer comes in. conclude acts only after both have
        // arrived, in whichever order they do.
        bool browserDecided = false, folderDecided = false;
        std::optional<Error> browserFailure, folderFailure;
    };
    auto self = std::static_pointer_cast<FacebookUploader>(shared_from_this());
    auto handOver = std::make_shared<HandOver>();
    auto conclude = [self, handOver, target] {
        if (!handOver->browserDecided || !handOver->folderDecided)
            return;
        // A browser that could not start fails the share, but the message still names the file,
        // which stays saved.
        if (handOver->browserFailure) {
            self->finish(Error { handOver->browserFailure->domain, handOver->browserFailure->code,
                "The video was saved as \"" + target.filename().string()
                    + "\" in your Videos folder, but the web browser could not be started: "
                    + handOver->browserFailure->description });
            return;
        }
        self->m_message = "The video was saved as \"" + target.filename().string()
            + "\" in your Videos folder. Facebook opens in your browser: add the video to a post there.";
        // A folder that could not be shown does not fail the share. It only adds a note to the
        // success message.
        if (handOver->folderFailure)
            self->m_message += " (The Videos folder could not be shown: " + handOver->folderFailure->description + ")";
        self->finish(std::nullopt);
    };
    Error folderError;
    // A false return counts as the folder's answer right away, so conclude can still run once the
    // browser answers.
    if (!desktopServices().revealFile(target, &folderError, [handOver, conclude](std::optional<Error> failure) {
            handOver->folderDecided = true;
            handOver->folderFailure = std::move(failure);
            conclude();
        })) {
        handOver->folderDecided = true;
        handOver->folderFailure = folderError;
    }
    desktopServices().browse(HTTPClient::baseURL("FacebookShareURL", "https://www.facebook.com/"),
        [handOver, conclude](std::optional<Error> failure) {
            handOver->browserDecided = true;
            handOver->browserFailure = std::move(failure);
            conclude();
        });
}

// The file moved into the Videos folder stays there. Only the end is reported as a cancel.
void FacebookUploader::cancel() { finish(cancelError()); }
