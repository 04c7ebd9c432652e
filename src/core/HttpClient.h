#pragma once

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

// One blocking HTTP(S) request over libcurl: the agent's one way to libcurl
// (the lookups and the collector). No state between calls; TLS peers are
// verified and redirects are not followed. libcurl's process-wide set-up
// runs once, before the first request.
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
        long connectTimeout = 0;  // seconds; 0 = libcurl's own
    };

    // A request that could not be made or whose transfer failed.
    class Error : public std::runtime_error {
    public:
        Error(const std::string& what, std::string reason, bool timedOut)
            : std::runtime_error(what), reason_(std::move(reason)), timedOut_(timedOut) {}
        // libcurl's text for the failure.
        const std::string& reason() const { return reason_; }
        // The time limit (whole transfer or connect) passed.
        bool timedOut() const { return timedOut_; }

    private:
        std::string reason_;
        bool timedOut_;
    };

    struct Response {
        long status = 0;
        std::string body;
        std::map<std::string, std::string> headers;
    };

    // libcurl's process-wide set-up, once; send() runs it too, so a caller
    // that makes no other threads need not.
    static void setUp();

    // Throws Error when the request cannot be made or the transfer fails;
    // any HTTP status is a normal response. The caller logs a failure.
    static Response send(const Request& request);

    static size_t writeCallback(char* data, size_t size, size_t nmemb, std::string* body);
    static size_t headerCallback(char* data, size_t size, size_t nmemb, std::map<std::string, std::string>* headers);
};
