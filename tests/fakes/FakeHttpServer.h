#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace fakes {

// One request as the fake received it.
struct HttpRequestRecord {
    std::string method;
    std::string target;  // path and query, as sent
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
    std::string body;

    // Value of the first header with this name (case-insensitive), or "".
    std::string header(const std::string& name) const;
    std::size_t headerCount(const std::string& name) const;
};

// What the fake answers to one request.
struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool neverAnswer = false;  // keep the connection open and silent
    std::string raw;           // when set, sent verbatim instead of a built response
};

// A certificate chain and key (PEM files) for a TLS fake.
struct TlsFiles {
    std::string certFile;
    std::string keyFile;
};

// A loopback HTTP/1.1 server on 127.0.0.1 with an ephemeral port. It records
// every request and answers from a queue of scripted replies, then with the
// default reply. Every connection is closed after its one reply. Serves as
// the fake log collector, the feature load balancer and similar HTTP peers;
// made with TlsFiles it speaks HTTPS (the integration stream assignment).
class FakeHttpServer {
public:
    FakeHttpServer();
    explicit FakeHttpServer(const TlsFiles& tls);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" ("https://" with TLS)
    std::string baseUrl() const;
    // "127.0.0.1:<port>": what a host setting names.
    std::string hostPort() const;

    void setDefaultReply(HttpReply reply);
    // Used for the next request, in order, before the default reply.
    void queueReply(HttpReply reply);

    // Answers every connection held by a neverAnswer reply with this reply
    // (its neverAnswer is ignored) and lets them go.
    void answerHeld(HttpReply reply);

    std::vector<HttpRequestRecord> requests() const;
    std::size_t requestCount() const;
    // Waits (bounded) until at least n requests have arrived.
    bool waitForRequests(std::size_t n, std::chrono::milliseconds bound) const;
    void clearRequests();

    // Closes the listener and every connection; called by the destructor.
    void stop();

    // Query of a target split at '&' and '=' with the values left encoded.
    static std::map<std::string, std::string> parseQuery(const std::string& target);
    // %XX decoding ('+' is kept as it is).
    static std::string percentDecode(const std::string& text);
    // The fields of a collector record: the decoded "a" value of the target,
    // split at 0x06 '&' 0x06 and 0x06 '=' 0x06. Empty when there is no "a".
    static std::map<std::string, std::string> collectorFields(const std::string& target);

private:
    class Session;
    friend class Session;

    void listen();
    void accept();
    HttpReply takeReply();
    void record(HttpRequestRecord request);
    void hold(std::shared_ptr<Session> session);

    boost::asio::io_context ioc_;
    std::unique_ptr<boost::asio::ssl::context> tls_;  // null: plain HTTP
    boost::asio::ip::tcp::acceptor acceptor_;
    uint16_t port_ = 0;
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<HttpRequestRecord> requests_;
    std::deque<HttpReply> queued_;
    HttpReply defaultReply_;
    std::vector<std::shared_ptr<Session>> held_;
    bool stopped_ = false;
};

}  // namespace fakes
