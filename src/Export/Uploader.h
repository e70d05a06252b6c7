#pragma once

// The online services a finished video or MP3 is handed to. An uploader serves one
// upload: its owner sets the delegate, calls upload() and keeps the uploader until
// the delegate hears the end, which it does exactly once: success, a service's error,
// a refused or cancelled sign-in, or a cancel.
//
// Threads: main thread for every call and every delegate call; the network work runs
// on the global queue. Notifications "Uploader.didStart" (the transfer begins) and
// "Uploader.didEnd" (it ended, however) are posted on the main thread with the
// uploader as object.
//
// Endpoints, client ids and secrets are settings (registerUploadDefaults()); tokens
// live in the TokenStore; nothing secret is logged.

#include "DesktopServices.h"
#include "Error.h"
#include "HTTPClient.h"
#include "OAuthLogin.h"
#include "TokenStore.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

inline constexpr const char* kUploaderDidStartNotification = "Uploader.didStart";
inline constexpr const char* kUploaderDidEndNotification = "Uploader.didEnd";

class Uploader;

class UploaderDelegate {
public:
    virtual ~UploaderDelegate() = default;
    // No error: the upload succeeded.
    virtual void uploaderDidEndUploadingWithError(Uploader* uploader, std::optional<Error> error) = 0;
    // Bytes of the file delivered so far; never decreasing, ending at the total.
    virtual void uploaderHasDeliveredByteCount(Uploader* uploader, uint64_t delivered, uint64_t total) = 0;
};

class Uploader : public std::enable_shared_from_this<Uploader> {
public:
    virtual ~Uploader() = default;
    virtual void upload() = 0;
    // Ends the upload (or its sign-in) with a cancel error, unless it already ended.
    virtual void cancel() = 0;
    UploaderDelegate* delegate() const { return m_delegate; }
    void setDelegate(UploaderDelegate* delegate) { m_delegate = delegate; }
    const std::filesystem::path& url() const { return m_url; }
    const std::string& title() const { return m_title; }
    void setTitle(std::string title) { m_title = std::move(title); }
    // What the user is told after a successful end, when the service has more to say
    // than "uploaded" (the Facebook hand-off); empty otherwise.
    virtual std::string completionMessage() const { return {}; }

    // Where the services' collaborators come from; tests replace them.
    void setTokenStore(std::shared_ptr<TokenStore> store) { m_store = std::move(store); }
    void setDesktopServices(std::shared_ptr<DesktopServices> desktop) { m_desktop = std::move(desktop); }

protected:
    explicit Uploader(std::filesystem::path url)
        : m_url(std::move(url))
    {
    }
    TokenStore& tokenStore();
    DesktopServices& desktopServices();
    std::shared_ptr<TokenStore> sharedTokenStore();
    std::shared_ptr<DesktopServices> sharedDesktopServices();
    // Tells the delegate once and posts "Uploader.didEnd". Main thread.
    void finish(std::optional<Error> error);
    void reportProgress(uint64_t delivered, uint64_t total);
    void postDidStart();
    bool hasEnded() const { return m_ended; }

private:
    std::filesystem::path m_url;
    std::string m_title;
    UploaderDelegate* m_delegate = nullptr;
    std::shared_ptr<TokenStore> m_store;
    std::shared_ptr<DesktopServices> m_desktop;
    bool m_ended = false;
    uint64_t m_reported = 0;
};

// Registers the services' settings with their built-in values. Idempotent.
void registerUploadDefaults();

// The text of the setting `key` (registered defaults included).
std::string uploadSetting(const char* key);

// The tags every shared song carries, and the SoundCloud form of a tag list: words
// joined by spaces, a tag holding a space in double quotes.
inline constexpr const char* kShareTags = "hip hop,vornak,drumlet,linux,multitrack,recorder,sequencer,tessaro2";
std::vector<std::string> shareTagList();
std::string soundCloudTagList(const std::vector<std::string>& tags);

// A video uploaded to YouTube (Data API v3): the sign-in kept under
// "YouTubeAuthorization", then a resumable upload: a POST with the video's snippet
// and status as JSON answers the session's Location, and a PUT there sends the file.
class YouTubeUploader final : public Uploader {
public:
    static std::shared_ptr<YouTubeUploader> create(std::filesystem::path url);
    void upload() override;
    void cancel() override;

    // The video resource the upload asks for (title, description, tags, category 10 =
    // Music, public).
    std::string videoResourceJSON() const;
    // The MIME type of the video file from its extension; "video/quicktime" otherwise.
    static std::string mimeTypeForFile(const std::filesystem::path& file);
    static OAuthProvider provider();

private:
    explicit YouTubeUploader(std::filesystem::path url)
        : Uploader(std::move(url))
    {
    }
    void uploadWithToken(OAuthToken token);
    std::shared_ptr<OAuthLogin> m_login;
    std::shared_ptr<HTTPCancellation> m_cancellation = std::make_shared<HTTPCancellation>();
};

// A track uploaded to SoundCloud: a multipart POST of /tracks with the title, the
// MP3, public sharing, the cover image and the tags, signed with "OAuth <token>".
// The sign-in is the SoundCloudService's.
class SoundCloudUploader final : public Uploader {
public:
    static std::shared_ptr<SoundCloudUploader> create(std::filesystem::path url);
    void upload() override;
    void cancel() override;
    bool isPublic = true;
    std::filesystem::path coverImage;
    std::vector<std::string> tags = shareTagList();

private:
    explicit SoundCloudUploader(std::filesystem::path url)
        : Uploader(std::move(url))
    {
    }
    std::shared_ptr<HTTPCancellation> m_cancellation = std::make_shared<HTTPCancellation>();
};

// Facebook takes no upload from a desktop application: the video is saved in the
// user's videos folder (under a name of its own, never over another file), shown in
// the file manager, and the service's share page opens in the browser, where the
// user adds it. The end says so (completionMessage()).
class FacebookUploader final : public Uploader {
public:
    static std::shared_ptr<FacebookUploader> create(std::filesystem::path url);
    void upload() override;
    void cancel() override;
    std::string completionMessage() const override { return m_message; }
    const std::filesystem::path& savedVideo() const { return m_saved; }
    // The desktop's videos folder (Sandbox::userDirectory).
    static std::filesystem::path videosFolder();

private:
    explicit FacebookUploader(std::filesystem::path url)
        : Uploader(std::move(url))
    {
    }
    std::string m_message;
    std::filesystem::path m_saved;
};

// The SoundCloud sign-in: at most one pending at a time. Each login gets its own
// 60 s check, which fails that login only when it is still the pending one.
class SoundCloudService {
public:
    // `error` says why a sign-in that did not succeed ended (kURLErrorCancelled when its
    // owner gave up waiting); empty on success.
    using Completion = std::function<void(bool ok, const Error& error)>;
    static SoundCloudService& sharedService();
    static constexpr double kLoginTimeout = 60.0;
    static constexpr const char* kTokenAccount = "SoundCloudAuthorization";

    // Main thread. False (the completion dropped, never called) while a login is
    // pending; otherwise the browser opens and the completion runs once, on the main
    // queue, with the result. A kept, unexpired token completes YES without a browser.
    bool login(Completion completion);
    bool isLoginPending() const { return m_pending != nullptr; }
    // Main thread. Ends the pending login at once with NO (its owner gave up waiting);
    // nothing when none is pending.
    void cancelLogin();
    // The token of the signed-in account; refreshed when it expires (blocking: call it
    // off the main thread). None with `error` filled when the refresh failed but the
    // sign-in is kept (offline, a server error); the service's refusal forgets it.
    std::optional<OAuthToken> currentToken(Error* error = nullptr);
    // Whether a sign-in is stored, fresh or waiting to be renewed.
    bool hasStoredSignIn();
    void signOut();

    static OAuthProvider provider();
    void setTokenStore(std::shared_ptr<TokenStore> store) { m_store = std::move(store); }
    void setDesktopServices(std::shared_ptr<DesktopServices> desktop) { m_desktop = std::move(desktop); }
    // Tests only: forgets a pending login without calling it.
    void resetForTesting();

private:
    void complete(uint64_t generation, bool ok, const Error& error = {});
    std::shared_ptr<TokenStore> store();

    std::shared_ptr<Completion> m_pending;
    uint64_t m_generation = 0;
    std::shared_ptr<OAuthLogin> m_login;
    std::shared_ptr<TokenStore> m_store;
    std::shared_ptr<DesktopServices> m_desktop;
};
