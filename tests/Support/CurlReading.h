#pragma once

// libcurl's own reading of an answer, with nothing of ours in between: the status it took
// as final, the headers its header API gives of that answer, and the body it handed on.
// The HTTP client promises to know an answer only this way, so its tests and its fuzz
// harness hold it to this reading. Header-only, for both.

#include "CurlTransfer.h"

#include <curl/curl.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace TestSupport {

struct CurlReading {
    bool completed = false; // the transfer ended without an error
    long status = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// A GET of `url`, following nothing, with the options every exchange of ours sets.
inline CurlReading readWithCurl(const std::string& url)
{
    CurlReading reading;
    curlStarted();
    CURL* curl = curl_easy_init();
    if (!curl)
        return reading;
    setSafeTransferOptions(curl, url, 0L, std::chrono::seconds(2));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 5000L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reading.body);
    curl_easy_setopt(
        curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* body) {
            static_cast<std::string*>(body)->append(data, size * count);
            return size * count;
        });
    reading.completed = curl_easy_perform(curl) == CURLE_OK;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reading.status);
    for (curl_header* header = curl_easy_nextheader(curl, CURLH_HEADER, -1, nullptr); header;
         header = curl_easy_nextheader(curl, CURLH_HEADER, -1, header))
        reading.headers.emplace_back(header->name, header->value);
    curl_easy_cleanup(curl);
    return reading;
}

} // namespace TestSupport
