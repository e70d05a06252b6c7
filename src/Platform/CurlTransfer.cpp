/*
 * Starts libcurl once per process and applies the options every transfer of ours shares to an easy
 * handle.
 */
#include "CurlTransfer.h"

#include <curl/curl.h>

bool curlStarted()
{
    // A function-local static is initialised once even with concurrent callers, so a failed start
    // is remembered, not retried.
    static const bool started = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return started;
}

void setSafeTransferOptions(
    void* easy, const std::string& url, long maxRedirects, std::chrono::milliseconds connectTimeout)
{
    CURL* curl = static_cast<CURL*>(easy);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // With 0 or fewer redirects allowed, redirects are not followed at all.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, maxRedirects > 0 ? 1L : 0L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, maxRedirects);
    // Certificates and host names are checked (libcurl's defaults, stated so they stay).
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // Keeps libcurl from using signals, so transfers can run on any thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(connectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_USERAGENT, "Tessaro2");
}
