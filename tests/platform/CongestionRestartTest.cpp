/*
 * Restarts congestion control on the accepting end of a loopback connection, then compares the
 * algorithm name read before and after and sends bytes through.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/asio.hpp>

#include "platform/CongestionRestart.h"

namespace {

using tcp = boost::asio::ip::tcp;

std::string algorithmOf(int fd) {
    char name[32] = {};
    // One byte is held back, so the zeroed buffer still ends the name with a zero even if the
    // kernel fills the whole length.
    socklen_t len = sizeof name - 1;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return {};
    return name;
}

// A connection keeps its algorithm and its data across the restart; what is
// not a TCP socket gets the error back and nothing changes.
TEST(CongestionRestart, RestartsAConnectionAndKeepsItsAlgorithm) {
    boost::asio::io_context ioc;
    tcp::acceptor acceptor(ioc, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(ioc), server(ioc);
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
    const std::string before = algorithmOf(server.native_handle());
    // An empty name means the read failed; two failed reads would otherwise pass as an unchanged
    // algorithm.
    ASSERT_FALSE(before.empty());

    EXPECT_EQ(platform::restartCongestionControl(server.native_handle()), 0);
    EXPECT_EQ(algorithmOf(server.native_handle()), before);
    const std::string sent = "after the restart";
    boost::asio::write(server, boost::asio::buffer(sent));
    std::string got(sent.size(), '\0');
    boost::asio::read(client, boost::asio::buffer(got));
    EXPECT_EQ(got, sent);

    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The error number is the return value itself, so errno is not read here.
    EXPECT_EQ(platform::restartCongestionControl(pipeFds[0]), ENOTSOCK);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

}  // namespace
