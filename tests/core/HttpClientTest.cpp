/*
 * Runs HttpClient::send against a fake server on a real connection and compares both ends: the
 * response or exception the caller gets, and the request the server recorded. Any HTTP status is a
 * normal result, while a transfer that fails, by timeout or refused connection, throws
 * HttpClient::Error. The last test needs no connection and passes header lines straight to the
 * callback.
 */
#include "core/HttpClient.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>

#include "LogCapture.h"
#include "fakes/FakeHttpServer.h"

using fakes::FakeHttpServer;
using fakes::HttpReply;

namespace {

class HttpClientTest : public ::testing::Test {
protected:
    // The timeout is in seconds; three is ample for a server that answers at once, and the timeout
    // test passes its own.
    HttpClient::Request get(const std::string& path, long timeout = 3) {
        HttpClient::Request r;
        r.url = server.baseUrl() + path;
        r.method = "GET";
        r.timeout = timeout;
        return r;
    }

    // GoogleTest builds a new fixture for each test, so replies and request counts start afresh
    // and no test sees another's requests.
    FakeHttpServer server;
};

TEST_F(HttpClientTest, StatusBodyAndHeadersComeBackForAnyStatus) {
    for (int status : {200, 404, 500, 302}) {
        SCOPED_TRACE(status);
        HttpReply reply;
        reply.status = status;
        reply.body = "body-" + std::to_string(status);
        reply.headers = {{"Content-Type", "text/html"}, {"X-Seq", std::to_string(status)}};
        // The target is this same server, so a client that followed the redirect would send a
        // fifth request and fail the count below.
        if (status == 302) reply.headers.emplace_back("Location", server.baseUrl() + "/elsewhere");
        server.queueReply(reply);

        const auto res = HttpClient::send(get("/getfc?bno=1"));
        EXPECT_EQ(res.status, status);
        EXPECT_EQ(res.body, reply.body);
        EXPECT_EQ(res.headers.at("Content-Type"), "text/html");
        EXPECT_EQ(res.headers.at("X-Seq"), std::to_string(status));
    }
    // The redirect was not followed: one request per send.
    EXPECT_EQ(server.requestCount(), 4u);
}

TEST_F(HttpClientTest, RequestHeadersArriveAsSentInNameOrder) {
    auto req = get("/getfc?bj=&bno=7&stype=org");
    req.headers = {{"Host", "featurelb.invalid"}, {"Content-Length", "0"}, {"X-Custom", "a b"}};
    HttpClient::send(req);

    // Wait for the record before reading it: at(0) throws when no request has been stored yet.
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
    const auto rec = server.requests().at(0);
    EXPECT_EQ(rec.method, "GET");
    EXPECT_EQ(rec.target, "/getfc?bj=&bno=7&stype=org");
    EXPECT_EQ(rec.header("Host"), "featurelb.invalid");
    EXPECT_EQ(rec.headerCount("Host"), 1u);  // ours replaced libcurl's
    EXPECT_EQ(rec.header("X-Custom"), "a b");
    // The list goes out in name order; libcurl writes a replaced Host line
    // where its own would have stood, so only the other lines show the order.
    std::vector<std::string> ours;
    for (const auto& [name, value] : rec.headers)
        if (name == "Content-Length" || name == "X-Custom") ours.push_back(name);
    EXPECT_EQ(ours, (std::vector<std::string>{"Content-Length", "X-Custom"}));
}

TEST_F(HttpClientTest, OnlyExactPostSendsAPostAndTheWholeBodyGoesOut) {
    // The explicit length of 5 keeps the bytes after the NUL; built from the literal alone, the
    // string would end at "ab".
    const std::string bodyWithNul = std::string("ab\0cd", 5);
    struct Case {
        std::string method;
        std::string expected;
    };
    for (const Case& c : {Case{"POST", "POST"}, Case{"post", "GET"}, Case{"PUT", "GET"}, Case{"", "GET"}}) {
        SCOPED_TRACE(c.method);
        // Clear the earlier rounds' records, so that at(0) below is the request of this round.
        server.clearRequests();
        auto req = get("/p");
        req.method = c.method;
        req.body = bodyWithNul;
        HttpClient::send(req);
        ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
        const auto rec = server.requests().at(0);
        EXPECT_EQ(rec.method, c.expected);
        // Sent with its length: the NUL byte does not cut the body.
        EXPECT_EQ(rec.body, c.expected == "POST" ? bodyWithNul : std::string());
    }
}

TEST_F(HttpClientTest, SilentServerTimesOutWithTransferError) {
    HttpReply silent;
    silent.neverAnswer = true;
    server.setDefaultReply(silent);
    testsupport::LogCapture log;

    const auto start = std::chrono::steady_clock::now();
    try {
        HttpClient::send(get("/slow", 1));
        FAIL() << "no exception";
    } catch (const HttpClient::Error& e) {
        // rfind with position 0 matches only at the start, so this checks the prefix and leaves
        // the rest of the text, which comes after it, free.
        EXPECT_EQ(std::string(e.what()).rfind("HTTP 요청 실패: ", 0), 0u) << e.what();
        EXPECT_TRUE(e.timedOut());
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    // The timeout is one second: the lower bound leaves 100 ms for timer slack and shows that the
    // client really waited, the upper one leaves room for a loaded machine.
    EXPECT_GE(elapsed, std::chrono::milliseconds(900));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
    // The caller logs the failure, with its own text: nothing here.
    EXPECT_TRUE(log.text().empty()) << log.text();
}

TEST(HttpClientClosedPort, ConnectionRefusedFailsCleanly) {
    // Take a free port and close it again so nothing listens there.
    boost::asio::io_context ioc;
    // Port 0 lets the system choose a free port. The number has to be read before close, since a
    // closed acceptor has no local endpoint to ask for.
    boost::asio::ip::tcp::acceptor acc(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = acc.local_endpoint().port();
    acc.close();

    HttpClient::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    req.timeout = 3;
    // The inner catch checks the details and rethrows, so the outer check also proves that callers
    // who catch only std::runtime_error get this failure. A refused connection must not be
    // reported as a timeout.
    EXPECT_THROW(
        {
            try {
                HttpClient::send(req);
            } catch (const HttpClient::Error& e) {
                EXPECT_EQ(std::string(e.what()).rfind("HTTP 요청 실패: ", 0), 0u);
                EXPECT_FALSE(e.timedOut());
                throw;
            }
        },
        std::runtime_error);
}

// The callback has libcurl's signature: element size, element count, user pointer. It has to
// return the full byte count even for lines it does not store, because libcurl takes any other
// number as an error and aborts the transfer.
TEST(HttpClientHeaderCallback, ParsesLinesSafely) {
    struct Case {
        std::string line;
        std::string name;   // empty: nothing stored
        std::string value;
    };
    const Case cases[] = {
        {"Content-Type: text/html\r\n", "Content-Type", "text/html"},
        {"X-A:bc\r\n", "X-A", "bc"},          // no blank after the colon
        {"X-B: value\n", "X-B", "value"},      // bare LF keeps the whole value
        {"X-C:   spaced \r\n", "X-C", "spaced "},
        {"X-D:\r\n", "X-D", ""},
        {"X-E:", "X-E", ""},                   // short line
        {":\r\n", "", ""},                     // empty name is stored under ""
        {"HTTP/1.1 200 OK\r\n", "", ""},
        {"\r\n", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::map<std::string, std::string> headers;
        // The callback takes a non-const char pointer, so each line is copied out of the const
        // case first.
        std::string buf = c.line;
        EXPECT_EQ(HttpClient::headerCallback(buf.data(), 1, buf.size(), &headers), buf.size());
        // An empty expected name alone does not mean that nothing is stored: ":\r\n" has a colon
        // and gives an entry with an empty name and value. Only lines without a colon, such as the
        // status line and the blank line, leave the map empty.
        if (c.name.empty() && c.line.find(':') == std::string::npos) {
            EXPECT_TRUE(headers.empty());
        } else {
            ASSERT_EQ(headers.count(c.name), 1u);
            EXPECT_EQ(headers.at(c.name), c.value);
        }
    }
    // Repeated names keep the last value; names are case-sensitive.
    std::map<std::string, std::string> headers;
    // One map receives all three lines: "c" overwrites "a" under the same spelling, while the
    // lower-case name keeps "b" as a second entry.
    for (std::string line : {"Content-Type: a\r\n", "content-type: b\r\n", "Content-Type: c\r\n"})
        HttpClient::headerCallback(line.data(), 1, line.size(), &headers);
    EXPECT_EQ(headers.size(), 2u);
    EXPECT_EQ(headers["Content-Type"], "c");
    EXPECT_EQ(headers["content-type"], "b");
}

}  // namespace
