#include "core/HttpClient.h"

#include <curl/curl.h>

#include <mutex>
#include <new>
#include <stdexcept>

namespace {

// Frees the handle and the header list on every path.
struct CurlResources {
    CURL* curl = nullptr;
    curl_slist* headers = nullptr;
    ~CurlResources() {
        if (headers) curl_slist_free_all(headers);
        if (curl) curl_easy_cleanup(curl);
    }
};

}  // namespace

// Before the first easy handle, once per process; never cleaned up (requests
// may still run on detached threads at exit).
void HttpClient::setUp() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

HttpClient::Response HttpClient::send(const Request& request) {
    setUp();
    CurlResources res;
    res.curl = curl_easy_init();
    if (!res.curl) throw Error("cURL 초기화 실패", "curl_easy_init", false);

    Response response;
    curl_easy_setopt(res.curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(res.curl, CURLOPT_TIMEOUT, request.timeout);
    if (request.connectTimeout > 0) curl_easy_setopt(res.curl, CURLOPT_CONNECTTIMEOUT, request.connectTimeout);
    // Transfers run on worker threads: no SIGALRM-based timeouts.
    curl_easy_setopt(res.curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(res.curl, CURLOPT_WRITEFUNCTION, &HttpClient::writeCallback);
    curl_easy_setopt(res.curl, CURLOPT_WRITEDATA, &response.body);
    curl_easy_setopt(res.curl, CURLOPT_HEADERFUNCTION, &HttpClient::headerCallback);
    curl_easy_setopt(res.curl, CURLOPT_HEADERDATA, &response.headers);
    if (!request.caFile.empty()) curl_easy_setopt(res.curl, CURLOPT_CAINFO, request.caFile.c_str());

    if (request.method == "POST") {
        curl_easy_setopt(res.curl, CURLOPT_POST, 1L);
        if (!request.body.empty()) {
            // The length goes with the body, so a NUL byte does not cut it.
            curl_easy_setopt(res.curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            curl_easy_setopt(res.curl, CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    for (const auto& [name, value] : request.headers) {
        const std::string line = name + ": " + value;
        curl_slist* next = curl_slist_append(res.headers, line.c_str());
        if (!next) throw std::bad_alloc();
        res.headers = next;
    }
    if (res.headers) curl_easy_setopt(res.curl, CURLOPT_HTTPHEADER, res.headers);

    const CURLcode rc = curl_easy_perform(res.curl);
    if (rc != CURLE_OK) {
        const std::string reason = curl_easy_strerror(rc);
        throw Error("HTTP 요청 실패: " + reason, reason, rc == CURLE_OPERATION_TIMEDOUT);
    }

    curl_easy_getinfo(res.curl, CURLINFO_RESPONSE_CODE, &response.status);
    return response;
}

size_t HttpClient::writeCallback(char* data, size_t size, size_t nmemb, std::string* body) {
    const size_t total = size * nmemb;
    try {
        body->append(data, total);
    } catch (...) {
        return 0;  // out of memory: abort the transfer rather than throw through libcurl
    }
    return total;
}

size_t HttpClient::headerCallback(char* data, size_t size, size_t nmemb, std::map<std::string, std::string>* headers) {
    const size_t total = size * nmemb;
    try {
        std::string_view line(data, total);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return total;
        std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.remove_suffix(1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        (*headers)[std::string(name)] = std::string(value);
    } catch (...) {
        // Nothing may be thrown through libcurl; the header is dropped.
    }
    return total;
}
