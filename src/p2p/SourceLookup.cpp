/*
 * Turns one blocking HTTP request into an Endpoint, logging a failed one.
 */
#include "p2p/SourceLookup.h"

#include <exception>

#include "core/Logger.h"

Endpoint SourceLookup::fetch(const HttpClient::Request& request, int32_t broadNo, const std::string& qualityName,
                             Parse parse) {
    HttpClient::Response response;
    try {
        response = HttpClient::send(request);
    } catch (const std::exception& e) {
        LOG_BQ_ERROR(broadNo, qualityName, "HTTP 요청 중 예외 발생: {}", e.what());
        return {};
    }
    if (response.status != 200) {
        LOG_BQ_ERROR(broadNo, qualityName, "HTTP 요청 실패. 상태 코드: {}", response.status);
        return {};
    }
    // Runs outside the try block: an exception thrown by parse reaches the caller instead of
    // becoming an empty Endpoint.
    return parse(response.body);
}
