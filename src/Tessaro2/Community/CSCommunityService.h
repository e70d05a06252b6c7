#pragma once

// The community's side of the SoundCloud service: whether an account is signed in,
// its profile, the track lists, the news, a track's likes and comments, images, and
// the like and comment requests. The sign-in itself is SoundCloudService's (browser
// and loopback with PKCE); its token is the one this service sends.
//
// Contract:
// - Main thread for every call and every completion; the token lookup and the
//   exchanges run on the global queue.
// - Only the service's refusal signs the account out: an answer that says the token is
//   not valid (HTTP 401), or a refused renewal of an expired token. The token is
//   forgotten and kCSAccountDidChangeNotification is posted before the completion runs.
//   A failed connection, any other status, or a renewal that failed otherwise (an
//   answer without a token) leaves the sign-in alone; the caller shows its connection
//   error.
// - The token goes only to the SoundCloud API address ("SoundCloudAPIURL"). The
//   featured, latest and news lists come from addresses of their own
//   ("CommunityFeaturedURL", "CommunityLatestURL", "CommunityNewsURL"), asked without
//   it; an empty setting means the list is not offered.
// - cancelAllRequests() drops the completions of every request made before it.

#include "Error.h"
#include "HTTPClient.h"
#include "Value.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

// Posted (object: the service) when an account signs in or out.
inline constexpr const char* kCSAccountDidChangeNotification = "SoundCloud.accountDidChange";
// Posted (object: the service) when a browser sign-in ends, whether or not it succeeded;
// one that failed for a reason the user should hear says it under kCSLoginErrorKey.
inline constexpr const char* kCSLoginDidEndNotification = "Community.loginDidEnd";
inline constexpr const char* kCSLoginErrorKey = "error";
// Posted (object: the service) after the user liked or commented: the profile's counts changed.
inline constexpr const char* kCSMyAccountActivityNotification = "Community.myAccountActivity";
// Posted by a list that opened a track screen (object: the list), so the host offers Back.
inline constexpr const char* kCSSetBackButtonNotification = "setBackButton";

struct CSResult {
    enum class Outcome { Success, Unauthorized, Failed };
    Outcome outcome = Outcome::Failed;
    long status = 0;
    Error error;
    Value value; // the answer read as JSON (lists: the array of items)
    std::string body; // the raw answer (images)
    bool ok() const { return outcome == Outcome::Success; }
};

class CSCommunityService {
public:
    using Completion = std::function<void(const CSResult&)>;
    // The track lists of the community, numbered as the host's entries choose them.
    enum ListType : int { Featured = 0, Latest = 1, MyUploads = 2, Following = 3 };

    static CSCommunityService& shared();
    // Registers the community's settings (the upload services' too). Idempotent.
    static void registerDefaults();
    // Empty when the setting holds no http or https address.
    static std::string listURL(ListType type);
    static std::string newsURL();
    // Addresses from the service's answers go to the browser only when they are https pages.
    static bool isWebPage(const std::string& url);

    bool isSignedIn() const { return m_signedIn; }
    // Looks the kept token up off the main thread; posts the account change when the
    // state differs from what the service believed.
    void refreshSignInState();
    // Why nobody can sign in (the application's SoundCloud client id is not set);
    // empty when signing in is offered.
    static std::string signInUnavailableReason();
    // Starts the browser sign-in; its end arrives as kCSLoginDidEndNotification (with
    // kCSAccountDidChangeNotification before it when signed in). False while another
    // sign-in is pending, or when signing in is not offered.
    bool login();
    bool isLoginPending() const;
    void signOut();

    // The signed-in account's profile, as the last requestMe answered it.
    const Value& me() const { return m_me; }
    void requestMe(Completion completion);
    void requestTracks(ListType type, Completion completion);
    void requestNews(Completion completion);
    // The track again (its counts and whether the user likes it) and its comments.
    void requestTrack(int64_t trackId, Completion completion);
    void requestComments(int64_t trackId, Completion completion);
    // Where the track's audio streams from: an https address in the result's value (a
    // string). Asked with the token when someone is signed in. A track the service does
    // not stream, or streams over anything but https, fails with a status (no status: the
    // service was not reached).
    void requestStream(int64_t trackId, Completion completion);
    void setLiked(int64_t trackId, bool like, Completion completion);
    void postComment(int64_t trackId, const std::string& text, Completion completion);
    // The bytes of an image (an avatar or artwork); at most 4 MiB.
    void requestImage(const std::string& url, Completion completion);

    // A user the lists have shown, by id; null when none has.
    const Value* cachedUser(int64_t userId) const;

    void cancelAllRequests();
    void clearCache();
    // Tests: forgets everything, as at start.
    void resetForTesting();

private:
    CSCommunityService() = default;
    void perform(HTTPRequest request, bool authorize, bool json, Completion completion);
    void setSignedIn(bool signedIn);
    void remember(const Value& tracks);
    static std::string apiURL(const std::string& path);

    bool m_signedIn = false;
    Value m_me;
    std::map<int64_t, Value> m_users;
    std::shared_ptr<HTTPCancellation> m_cancellation = std::make_shared<HTTPCancellation>();
    uint64_t m_generation = 0;
};
