#pragma once

// What the Dropbox browser asks of Dropbox's API v2, with the kept sign-in
// (KRDropboxImportController::kTokenAccount): a folder's listing with all its pages, and
// a file's download.
// - An access token past its expiry is refreshed with the kept refresh token before it
//   is sent; an answer that refuses the token (401) is retried once with a refreshed
//   one, on any page of a listing and at any point of a download. A refresh the
//   service refuses forgets the sign-in: the user signs in again.
// - Only answers that are part of the file count: a 200 from its start, or a 206 from
//   where the last one stopped, each of the type Dropbox sends files as
//   (application/octet-stream). One of those whose transfer broke off (the connection
//   dropped or stalled) is resumed where it stopped (an HTTP range), as is a 206 whose
//   range ends before the file does, as long as each attempt brings bytes; a service
//   that answers a range with the whole file starts it over. Every other answer fails
//   the download at once and is never asked for again: no answer at all, one the HTTP
//   client refused (whatever its status), a redirect, an error status, another type, a
//   206 of another range, an answer that ended holding another length than it said.
//   It is done only when the bytes kept are as many as the file's size, as Dropbox's
//   metadata of it (Dropbox-API-Result) or a 206's Content-Range names it: an answer
//   that ends, or a 416 to a resume, proves nothing by itself. Any other end is a
//   failure that leaves no file. Cancelling stops it and removes what was written.
// Blocking: call it off the main thread. One session per task; not shared across threads.

#include "Error.h"
#include "HTTPClient.h"
#include "OAuthLogin.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class KRDropboxSession {
public:
    struct Entry {
        std::string name;
        std::string path; // as the API takes it back ("path_lower")
        bool isFolder = false;
        uint64_t size = 0;
    };
    enum class Outcome { Done, SignedOut, Failed, Cancelled };

    KRDropboxSession();

    // Every page of the folder's listing (the top folder is ""), deleted entries left out.
    Outcome listFolder(const std::string& path, std::vector<Entry>& entries, Error* error = nullptr);
    // One "list_folder" answer (or a "continue" page); false when the body is not a
    // listing. `hasMore` and `cursor` tell whether another page follows.
    static bool parseListing(const std::string& body, std::vector<Entry>& entries, bool* hasMore, std::string* cursor);

    // The file at `path` into `destination`, which must not exist yet. `progress` runs on
    // this thread with the bytes written so far and the file's size (0 while unknown).
    Outcome download(const std::string& path, const std::filesystem::path& destination,
        const std::function<void(uint64_t written, uint64_t total)>& progress,
        std::shared_ptr<HTTPCancellation> cancellation, Error* error = nullptr);

    // Attempts of a download that bring no byte before it gives up.
    static constexpr int kFruitlessAttempts = 3;

private:
    // The kept token, refreshed first when it has expired; false: nobody is signed in.
    bool usableToken(Error* error);
    // A refreshed token in place of the one a service refused; false forgets the sign-in
    // when the service refused the refresh too.
    bool refreshAfterRefusal(Error* error);
    // Forgets the kept sign-in when `why` is the service refusing it.
    void forgetIfRefused(const Error& why);

    OAuthProvider m_provider;
    std::optional<OAuthToken> m_token;
    bool m_refreshedAfterRefusal = false;
};
