#pragma once

// What every HTTP exchange of ours sets on its libcurl handle, whether the answer is
// read whole (HTTPClient) or as a stream (HTTPStream).

#include <chrono>
#include <string>

// Starts libcurl once per process; false when it could not start. Any thread.
bool curlStarted();

// On a libcurl easy handle (a void*, so that libcurl's headers stay in the platform's
// sources): the URL; http and https only, for the URL and every redirect; at most
// `maxRedirects` redirects followed (0: none); certificates and host names checked; no
// signals; the connect timeout; our user agent.
void setSafeTransferOptions(
    void* easy, const std::string& url, long maxRedirects, std::chrono::milliseconds connectTimeout);
