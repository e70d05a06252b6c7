/*
 * Builds requests to the SoundCloud API and to list addresses set in the user defaults. perform()
 * runs each request on the global queue, adding the OAuth token when asked, and turns the exchange
 * into a CSResult on the main thread. A generation counter and a shared cancellation object let
 * cancelAllRequests stop requests in flight and drop answers already on their way. Sign-in state
 * lives in m_signedIn, and each change posts the account notification. Track lists fill a user
 * cache that cachedUser serves to the screens.
 */
#include "CSCommunityService.h"

#include "GlobalQueue.h"
#include "KRServiceCredentials.h"
#include "Log.h"
#include "NotificationCenter.h"
#include "TokenStore.h"
#include "Uploader.h"
#include "UserDefaults.h"

#include <mutex>
#include <optional>
#include <utility>

namespace {

// The fallback passed to HTTPClient::baseURL for the SoundCloudAPIURL setting.
constexpr const char* kAPIFallback = "https://api.soundcloud.com";

// What a request learns off the main thread.
struct Exchange {
    bool performed = false;
    // Tells a failed token lookup (no token) apart from a request that ran and failed.
    bool hadToken = false;
    bool ok = false;
    HTTPResponse response;
    Error error;
};

// One token lookup at a time: requests made together (a song's counts and comments)
// would otherwise each renew an expiring token, and the service takes each refresh
// token once, refusing the second renewal and with it the sign-in.
std::mutex g_tokenLookup;

} // namespace

CSCommunityService& CSCommunityService::shared()
{
    // Allocated once on first use and not destroyed at exit.
    static CSCommunityService* service = new CSCommunityService();
    return *service;
}

void CSCommunityService::registerDefaults()
{
    registerUploadDefaults();
    // The community's own lists have no fixed home at the service: a build or the user
    // names them, and an entry without an address is not offered.
    UserDefaults::standard().registerDefaults({
        { "CommunityFeaturedURL", "" },
        { "CommunityLatestURL", "" },
        { "CommunityNewsURL", "" },
    });
}

std::string CSCommunityService::apiURL(const std::string& path)
{
    // Each URL builder registers the defaults first, so the keys are known before baseURL reads
    // them.
    registerDefaults();
    return HTTPClient::baseURL("SoundCloudAPIURL", kAPIFallback) + path;
}

std::string CSCommunityService::listURL(ListType type)
{
    registerDefaults();
    switch (type) {
    case Featured:
        return HTTPClient::baseURL("CommunityFeaturedURL", "");
    case Latest:
        return HTTPClient::baseURL("CommunityLatestURL", "");
    case MyUploads:
        return apiURL("/me/tracks");
    case Following:
        return apiURL("/me/followings/tracks");
    }
    // Reached only by a value outside the enum, which yields an empty address.
    return {};
}

std::string CSCommunityService::newsURL()
{
    registerDefaults();
    return HTTPClient::baseURL("CommunityNewsURL", "");
}

bool CSCommunityService::isWebPage(const std::string& url)
{
    return url.rfind("https://", 0) == 0 && HTTPClient::isAllowedURL(url);
}

void CSCommunityService::setSignedIn(bool signedIn)
{
    // An unchanged state posts no notification.
    if (signedIn == m_signedIn)
        return;
    m_signedIn = signedIn;
    if (!signedIn)
        m_me = Value();
    NotificationCenter::defaultCenter().post(kCSAccountDidChangeNotification, this);
}

void CSCommunityService::refreshSignInState()
{
    // An answer that arrives after cancelAllRequests has bumped the generation is dropped.
    const uint64_t generation = m_generation;
    // Renews or forgets the stored sign-in; one kept while offline still counts.
    GlobalQueue::asyncThenMain(
        [] {
            SoundCloudService& service = SoundCloudService::sharedService();
            // Runs off the main thread. Either a current token or a stored sign-in counts as
            // signed in.
            return service.currentToken().has_value() || service.hasStoredSignIn();
        },
        [this, generation](bool signedIn) {
            if (generation == m_generation)
                setSignedIn(signedIn);
        });
}

std::string CSCommunityService::signInUnavailableReason()
{
    return KRServiceCredentials::unavailableReason(KRService::SoundCloud);
}

bool CSCommunityService::login()
{
    // With a reason present, no sign-in is started and the caller gets false.
    if (const std::string missing = signInUnavailableReason(); !missing.empty()) {
        logLine("%s", missing.c_str());
        return false;
    }
    return SoundCloudService::sharedService().login([this](bool ok, const Error& error) {
        // Stays an empty Value on success or on cancellation, so observers find the error key only
        // when a sign-in really failed.
        Value ended;
        if (ok) {
            setSignedIn(true);
        } else {
            logLine("SoundCloud sign-in did not complete: %s", error.description.c_str());
            // Why, for the screen to tell; a sign-in its owner gave up on ends quietly.
            if (error.code != kURLErrorCancelled)
                ended = Value(Value::Dictionary { { kCSLoginErrorKey, Value(error.description) } });
        }
        NotificationCenter::defaultCenter().post(kCSLoginDidEndNotification, this, std::move(ended));
    });
}

bool CSCommunityService::isLoginPending() const { return SoundCloudService::sharedService().isLoginPending(); }

void CSCommunityService::signOut()
{
    SoundCloudService::sharedService().signOut();
    setSignedIn(false);
}

void CSCommunityService::perform(HTTPRequest request, bool authorize, bool json, Completion completion)
{
    // Every request shares the current cancellation object. cancelAllRequests cancels it and
    // installs a fresh one, so only requests made before the reset are cut.
    request.cancellation = m_cancellation;
    request.totalTimeout = std::chrono::seconds(60);
    const uint64_t generation = m_generation;
    GlobalQueue::asyncThenMain(
        [request = std::move(request), authorize]() mutable {
            Exchange exchange;
            if (authorize) {
                std::optional<OAuthToken> token;
                {
                    // The lock covers only the token lookup, so the HTTP requests themselves still
                    // run in parallel.
                    std::lock_guard lock(g_tokenLookup);
                    token = SoundCloudService::sharedService().currentToken(&exchange.error);
                }
                // Without a token the request is never sent, and hadToken stays false.
                if (!token)
                    return exchange;
                exchange.hadToken = true;
                request.headers.emplace_back("Authorization", "OAuth " + token->accessToken);
            }
            exchange.performed = true;
            exchange.ok = HTTPClient::perform(request, exchange.response, &exchange.error);
            return exchange;
        },
        [this, generation, authorize, json, completion = std::move(completion)](Exchange exchange) {
            // A stale answer is dropped without calling the completion, so the caller never hears
            // back.
            if (generation != m_generation)
                return;
            CSResult result;
            result.status = exchange.response.status;
            // The cases are tried in order: failed token lookup with an error, no token, transport
            // failure, 401, any other non-success status, then success.
            if (authorize && !exchange.hadToken && !exchange.error.description.empty()) {
                // The kept sign-in could not be renewed now (offline, a server error, an
                // answer that could not be read): it stays for the next try.
                result.error = exchange.error;
            } else if (authorize && !exchange.hadToken) {
                // No token kept, or the service refused its renewal: nobody is signed in.
                result.outcome = CSResult::Outcome::Unauthorized;
                result.error = Error::cocoa(-51, "Not signed in to SoundCloud");
            } else if (!exchange.ok) {
                result.error = exchange.error;
            } else if (exchange.response.status == 401) {
                result.outcome = CSResult::Outcome::Unauthorized;
                result.error = HTTPClient::statusError(exchange.response);
            } else if (!exchange.response.isSuccess()) {
                result.error = HTTPClient::statusError(exchange.response);
            } else {
                result.body = std::move(exchange.response.body);
                // An empty JSON body, such as an answer to DELETE, counts as success with an empty
                // Value. A non-JSON request keeps its raw bytes in body. A parse error leaves the
                // outcome unset and carries the parser's error.
                std::optional<Value> value = json && !result.body.empty() ? Value::fromJSON(result.body, &result.error)
                                                                          : std::optional<Value>(Value());
                if (value) {
                    result.outcome = CSResult::Outcome::Success;
                    result.value = std::move(*value);
                }
            }
            if (result.outcome == CSResult::Outcome::Unauthorized && authorize) {
                logLine("SoundCloud no longer accepts the sign-in: signing out");
                // signOut() posts the account change before the caller's completion runs.
                signOut();
            }
            completion(result);
        });
}

void CSCommunityService::requestMe(Completion completion)
{
    HTTPRequest request;
    request.url = apiURL("/me");
    request.headers = { { "Accept", "application/json" } };
    perform(std::move(request), true, true, [this, completion = std::move(completion)](const CSResult& result) {
        if (result.ok()) {
            // A profile that is not an object fails with a bad-response error, and m_me and the
            // sign-in state stay as they were.
            if (!result.value.isDictionary()) {
                CSResult damaged = result;
                damaged.outcome = CSResult::Outcome::Failed;
                damaged.error = Error { kURLErrorDomain, kURLErrorBadServerResponse, "The profile is not readable" };
                completion(damaged);
                return;
            }
            m_me = result.value;
            // A readable profile proves the sign-in, so the state is set even if the earlier check
            // had not.
            setSignedIn(true);
        }
        completion(result);
    });
}

// The service pages its lists as {"collection": [...], "next_href": ...}; older answers are bare arrays.
static Value itemsOf(const Value& answer)
{
    // {"collection": [{...}, 3]} gives [{...}]. Entries that are not objects are dropped from
    // either form.
    const Value& items = answer.isDictionary() ? answer["collection"] : answer;
    Value::Array out;
    for (const Value& item : items.array())
        if (item.isDictionary())
            out.push_back(item);
    return Value(std::move(out));
}

// Later lists overwrite a user seen before under the same id.
void CSCommunityService::remember(const Value& tracks)
{
    for (const Value& track : tracks.array()) {
        const Value& user = track["user"];
        if (user["id"].isNumber())
            m_users[user["id"].integerValue()] = user;
    }
}

void CSCommunityService::requestTracks(ListType type, Completion completion)
{
    const std::string url = listURL(type);
    // The error is delivered through the main run loop, not synchronously, so callers see the same
    // ordering as a real request.
    if (url.empty()) {
        CSResult result;
        result.error = Error::cocoa(-50, "This list has no address in the settings");
        MainRunLoop::main().dispatchAsync([completion = std::move(completion), result] { completion(result); });
        return;
    }
    HTTPRequest request;
    request.url = url;
    request.headers = { { "Accept", "application/json" } };
    // Only the signed-in user's own lists send the token.
    const bool own = type == MyUploads || type == Following;
    perform(std::move(request), own, true, [this, completion = std::move(completion)](CSResult result) {
        if (result.ok()) {
            result.value = itemsOf(result.value);
            remember(result.value);
        }
        completion(result);
    });
}

void CSCommunityService::requestNews(Completion completion)
{
    HTTPRequest request;
    request.url = newsURL();
    request.headers = { { "Accept", "application/json" } };
    perform(std::move(request), false, true, [completion = std::move(completion)](CSResult result) {
        if (result.ok())
            result.value = itemsOf(result.value);
        completion(result);
    });
}

void CSCommunityService::requestTrack(int64_t trackId, Completion completion)
{
    HTTPRequest request;
    request.url = apiURL("/tracks/" + std::to_string(trackId));
    request.headers = { { "Accept", "application/json" } };
    perform(std::move(request), true, true, std::move(completion));
}

void CSCommunityService::requestComments(int64_t trackId, Completion completion)
{
    HTTPRequest request;
    request.url = apiURL("/tracks/" + std::to_string(trackId) + "/comments");
    request.headers = { { "Accept", "application/json" } };
    perform(std::move(request), true, true, [completion = std::move(completion)](CSResult result) {
        if (result.ok())
            result.value = itemsOf(result.value);
        completion(result);
    });
}

void CSCommunityService::requestStream(int64_t trackId, Completion completion)
{
    HTTPRequest request;
    request.url = apiURL("/tracks/" + std::to_string(trackId) + "/streams");
    request.headers = { { "Accept", "application/json" } };
    // The token is sent only when signed in, so a signed-out user still gets previews, and a
    // missing token does not end in Unauthorized.
    perform(std::move(request), m_signedIn, true, [completion = std::move(completion)](CSResult result) {
        if (!result.ok()) {
            completion(result);
            return;
        }
        // The full song when the service gives it, else its preview; https only.
        for (const char* key : { "http_mp3_128_url", "preview_mp3_128_url" }) {
            const std::string url = result.value[key].stringValue();
            if (isWebPage(url)) {
                result.value = Value(url);
                completion(result);
                return;
            }
        }
        result.outcome = CSResult::Outcome::Failed;
        result.error = Error { kURLErrorDomain, kURLErrorBadServerResponse, "The track has no https stream" };
        result.value = Value();
        completion(result);
    });
}

void CSCommunityService::setLiked(int64_t trackId, bool like, Completion completion)
{
    HTTPRequest request;
    // Like and unlike use the same path, with POST or DELETE.
    request.method = like ? "POST" : "DELETE";
    request.url = apiURL("/likes/tracks/" + std::to_string(trackId));
    request.headers = { { "Accept", "application/json" } };
    perform(std::move(request), true, true, [completion = std::move(completion)](const CSResult& result) {
        // The activity notification is posted only when the change went through.
        if (result.ok())
            NotificationCenter::defaultCenter().post(kCSMyAccountActivityNotification, &CSCommunityService::shared());
        completion(result);
    });
}

void CSCommunityService::postComment(int64_t trackId, const std::string& text, Completion completion)
{
    HTTPRequest request;
    request.method = "POST";
    request.url = apiURL("/tracks/" + std::to_string(trackId) + "/comments");
    request.headers = { { "Accept", "application/json" }, { "Content-Type", "application/x-www-form-urlencoded" } };
    // The comment travels as a form field named comment[body].
    request.body = HTTPClient::formEncode({ { "comment[body]", text } });
    perform(std::move(request), true, true, [completion = std::move(completion)](const CSResult& result) {
        if (result.ok())
            NotificationCenter::defaultCenter().post(kCSMyAccountActivityNotification, &CSCommunityService::shared());
        completion(result);
    });
}

void CSCommunityService::requestImage(const std::string& url, Completion completion)
{
    HTTPRequest request;
    request.url = url;
    // The cap is 4u << 20 = 4,194,304 bytes. With JSON off, the image bytes come back in
    // result.body.
    request.maxResponseBytes = 4u << 20;
    perform(std::move(request), false, false, std::move(completion));
}

const Value* CSCommunityService::cachedUser(int64_t userId) const
{
    auto found = m_users.find(userId);
    // The pointer refers to the cache entry and is valid until clearCache erases it.
    return found == m_users.end() ? nullptr : &found->second;
}

void CSCommunityService::cancelAllRequests()
{
    m_cancellation->cancel();
    // A fresh object is installed so later requests do not start out cancelled. The generation
    // bump drops answers already queued for the main thread.
    m_cancellation = std::make_shared<HTTPCancellation>();
    ++m_generation;
}

void CSCommunityService::clearCache() { m_users.clear(); }

void CSCommunityService::resetForTesting()
{
    cancelAllRequests();
    clearCache();
    // The state is set directly, so unlike setSignedIn no account notification is posted.
    m_signedIn = false;
    m_me = Value();
}
