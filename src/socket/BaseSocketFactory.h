#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "socket/BaseSocket.h"

class BaseHandler;

// Base of the small stateless factories that make one kind of socket for one
// kind of handler. Each concrete factory exists once: its static instance()
// returns a function-local static object.
class BaseSocketFactory {
public:
    virtual ~BaseSocketFactory();

    // createSocket, then configure on the socket made.
    virtual std::shared_ptr<BaseSocket> orderSocket(boost::asio::io_context& ioc,
                                                    std::weak_ptr<BaseHandler> handler);
    // Makes the concrete socket (make_shared) and sets what it needs.
    virtual std::shared_ptr<BaseSocket> createSocket(boost::asio::io_context& ioc,
                                                     std::weak_ptr<BaseHandler> handler) = 0;
    // Opens the socket's TCP socket and sets the options of that socket kind.
    virtual void configure(BaseSocket& socket) = 0;

protected:
    // The TCP socket under a BaseSocket, for configure().
    static boost::asio::ip::tcp::socket& tcpSocketOf(BaseSocket& socket) { return socket.tcpSocket_; }
};
