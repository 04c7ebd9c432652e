/*
 * Runs a loopback HTTP or HTTPS server on one background thread and lets a test script its
 * answers. The accept loop gives each connection a Session, which does the TLS handshake if there
 * is one, reads one request, takes a reply, records the request, and then either writes and closes
 * or parks itself in held_. The request log, the reply queue and the held sessions are shared
 * between test threads and the I/O thread under mutex_, while open sockets are worked on by the
 * I/O thread until stop() has joined it. The static helpers at the end take recorded targets apart
 * without touching that state.
 */
#include "fakes/FakeHttpServer.h"

#include <algorithm>
#include <optional>
#include <cctype>
#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "fakes/CloseOnExec.h"

namespace fakes {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool sameName(const std::string& a, const std::string& b) {
    // The size test must come first, as this form of std::equal would read past the end of a
    // shorter b. The casts matter because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

std::string HttpRequestRecord::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (sameName(k, name)) return v;
    return std::string();
}

std::size_t HttpRequestRecord::headerCount(const std::string& name) const {
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(), [&](const auto& kv) { return sameName(kv.first, name); }));
}

// Pending asynchronous handlers own the session through self, so it lives until its last handler
// is gone, unless held_ keeps it longer.
class FakeHttpServer::Session : public std::enable_shared_from_this<Session> {
public:
    Session(FakeHttpServer& server, tcp::socket socket) : server_(server) {
        if (server.tls_)
            tls_.emplace(std::move(socket), *server.tls_);
        else
            plain_.emplace(std::move(socket));
        // A body over 16 MiB makes the read fail, so the connection closes with no request
        // recorded.
        parser_.body_limit(16 * 1024 * 1024);
    }

    // Kept apart from the constructor because shared_from_this() works only once a shared_ptr owns
    // the object.
    void start() {
        auto self = shared_from_this();
        if (!tls_) return read();
        tls_->async_handshake(asio::ssl::stream_base::server, [self](boost::system::error_code ec) {
            if (ec) return self->close();
            self->read();
        });
    }

    void close() {
        tcp::socket& socket = tls_ ? tls_->next_layer() : *plain_;
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
    }

    // Writes the reply, then closes the connection.
    void answer(const HttpReply& reply) {
        if (reply.raw.empty()) {
            http::response<http::string_body> res{static_cast<http::status>(reply.status), 11};
            for (const auto& [k, v] : reply.headers) res.insert(k, v);
            res.body() = reply.body;
            res.keep_alive(false);
            res.prepare_payload();
            std::ostringstream out;
            out << res;
            out_ = out.str();
        } else {
            out_ = reply.raw;
        }
        auto self = shared_from_this();
        withStream([&](auto& stream) {
            asio::async_write(stream, asio::buffer(out_), [self](boost::system::error_code, std::size_t) {
                if (!self->tls_) return self->close();
                // close_notify first, so the client sees an orderly end.
                self->tls_->async_shutdown([self](boost::system::error_code) { self->close(); });
            });
        });
    }

private:
    template <typename Fn>
    void withStream(Fn&& fn) {
        if (tls_)
            fn(*tls_);
        else
            fn(*plain_);
    }

    void read() {
        auto self = shared_from_this();
        withStream([&](auto& stream) {
            http::async_read(stream, buffer_, parser_, [self](boost::system::error_code ec, std::size_t) {
                if (ec) return self->close();
                self->onRequest();
            });
        });
    }

    void onRequest() {
        const auto& req = parser_.get();
        HttpRequestRecord rec;
        rec.method = std::string(req.method_string());
        rec.target = std::string(req.target());
        for (const auto& f : req) rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        rec.body = req.body();

        // A held request is held before it is counted: a test that saw it
        // arrive and answers the held ones answers it too.
        HttpReply reply = server_.takeReply();
        // held_ becomes an owner here; otherwise the session would be destroyed, and its socket
        // closed, once the read handler returns.
        if (reply.neverAnswer) server_.hold(shared_from_this());
        // Recorded before the answer is written, so a client that has its reply can count on the
        // request being in the log.
        server_.record(std::move(rec));
        if (!reply.neverAnswer) answer(reply);
    }

    FakeHttpServer& server_;
    std::optional<tcp::socket> plain_;
    std::optional<asio::ssl::stream<tcp::socket>> tls_;
    boost::beast::flat_buffer buffer_;
    http::request_parser<http::string_body> parser_;
    // A member because async_write refers to these bytes until it completes.
    std::string out_;
};

namespace {

std::unique_ptr<asio::ssl::context> makeServerContext(const TlsFiles& tls) {
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    ctx->use_certificate_chain_file(tls.certFile);
    ctx->use_private_key_file(tls.keyFile, asio::ssl::context::pem);
    return ctx;
}

}  // namespace

FakeHttpServer::FakeHttpServer() : acceptor_(ioc_) { listen(); }

FakeHttpServer::FakeHttpServer(const TlsFiles& tls) : tls_(makeServerContext(tls)), acceptor_(ioc_) { listen(); }

void FakeHttpServer::listen() {
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    testsupport::openCloseOnExec(acceptor_, ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // The first accept is queued before the thread starts, since run() returns at once when the
    // io_context has no work.
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
}

FakeHttpServer::~FakeHttpServer() { stop(); }

std::string FakeHttpServer::baseUrl() const { return (tls_ ? "https://" : "http://") + hostPort(); }

std::string FakeHttpServer::hostPort() const { return "127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec) return;
        testsupport::closeOnExec(socket);
        std::make_shared<Session>(*this, std::move(socket))->start();
        accept();
    });
}

void FakeHttpServer::setDefaultReply(HttpReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultReply_ = std::move(reply);
}

void FakeHttpServer::queueReply(HttpReply reply) {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(std::move(reply));
}

HttpReply FakeHttpServer::takeReply() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The default is copied and can serve any number of requests, while a queued reply is used up
    // by one.
    if (queued_.empty()) return defaultReply_;
    HttpReply r = std::move(queued_.front());
    queued_.pop_front();
    return r;
}

void FakeHttpServer::record(HttpRequestRecord request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(request));
    }
    cv_.notify_all();
}

void FakeHttpServer::answerHeld(HttpReply reply) {
    std::vector<std::shared_ptr<Session>> held;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held.swap(held_);
    }
    // Posted to the I/O thread, where the sessions' other socket work runs, as a socket must not
    // be used from two threads at once. Swapping held_ out first means a session is answered once
    // even if this is called again.
    asio::post(ioc_, [held = std::move(held), reply = std::move(reply)] {
        for (const auto& s : held) s->answer(reply);
    });
}

void FakeHttpServer::hold(std::shared_ptr<Session> session) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.push_back(std::move(session));
}

std::vector<HttpRequestRecord> FakeHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::size_t FakeHttpServer::requestCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

bool FakeHttpServer::waitForRequests(std::size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // Counts what has arrived since the last clearRequests(), not since the start; gives false
    // when the time runs out first.
    return cv_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
}

void FakeHttpServer::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

// A second call, such as the destructor's after an explicit stop, returns early. Must not be
// called on the I/O thread, which would then join itself.
void FakeHttpServer::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return;
        stopped_ = true;
    }
    ioc_.stop();
    if (thread_.joinable()) thread_.join();
    // The loop no longer runs: sockets can be closed from here.
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : held_) s->close();
    held_.clear();
}

std::map<std::string, std::string> FakeHttpServer::parseQuery(const std::string& target) {
    std::map<std::string, std::string> out;
    const auto q = target.find('?');
    if (q == std::string::npos) return out;
    std::string rest = target.substr(q + 1);
    std::size_t start = 0;
    // With "a=1&&b" the parts are "a=1", an empty one that is skipped, and "b", stored with an
    // empty value. The last part moves start to size + 1, which ends the loop. Only the first '='
    // splits, so "k=x=y" gives k the value "x=y"; a repeated key keeps its last value.
    while (start <= rest.size()) {
        auto amp = rest.find('&', start);
        if (amp == std::string::npos) amp = rest.size();
        const std::string part = rest.substr(start, amp - start);
        if (!part.empty()) {
            const auto eq = part.find('=');
            if (eq == std::string::npos)
                out[part] = "";
            else
                out[part.substr(0, eq)] = part.substr(eq + 1);
        }
        start = amp + 1;
    }
    return out;
}

std::map<std::string, std::string> FakeHttpServer::collectorFields(const std::string& target) {
    std::map<std::string, std::string> fields;
    const auto query = parseQuery(target);
    const auto it = query.find("a");
    if (it == query.end()) return fields;
    // Decoded only after the query is split, so an encoded '&' or '=' inside the value does not
    // cut it.
    const std::string a = percentDecode(it->second);
    const std::string join = "\x06&\x06", eq = "\x06=\x06";
    for (size_t pos = 0; pos <= a.size();) {
        size_t end = a.find(join, pos);
        if (end == std::string::npos) end = a.size();
        const std::string field = a.substr(pos, end - pos);
        // A field without the separator is dropped. For a one-letter key, at is 1 and the value
        // starts at 1 + 3 = 4.
        if (const size_t at = field.find(eq); at != std::string::npos)
            fields[field.substr(0, at)] = field.substr(at + eq.size());
        pos = end + join.size();
    }
    return fields;
}

std::string FakeHttpServer::percentDecode(const std::string& text) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // "%41" becomes 4 * 16 + 1 = 65, 'A'. A cut-off or non-hex escape such as "%4" or "%zz" is
        // copied as it stands. Decoded characters are not scanned again, so "%2541" gives "%41".
        if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace fakes
