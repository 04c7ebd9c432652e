#pragma once

#include <cstddef>
#include <map>
#include <string>

// One blocking HTTP(S) request over libcurl. No state between calls; TLS
// peers are verified and redirects are not followed. libcurl's process-wide
// initialisation is done by the collector client when it is first created.
class HttpClient {
public:
    struct Request {
        std::string url;
        std::string method;  // "POST" sends a POST; anything else a GET
        std::map<std::string, std::string> headers;
        std::string body;  // POST only
        long timeout = 0;  // whole transfer, seconds; 0 = no limit
        // Trust these CA certificates (PEM file) instead of the system's.
        // Only tests set it, to reach a local TLS server; empty keeps
        // libcurl's normal verification.
        std::string caFile;
    };

    struct Response {
        long status = 0;
        std::string body;
        std::map<std::string, std::string> headers;
    };

    // Throws std::runtime_error when the request cannot be made or the
    // transfer fails; any HTTP status is a normal response.
    static Response send(const Request& request);

    static size_t writeCallback(char* data, size_t size, size_t nmemb, std::string* body);
    static size_t headerCallback(char* data, size_t size, size_t nmemb, std::map<std::string, std::string>* headers);
};
