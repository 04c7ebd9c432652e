#pragma once

#include <memory>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "socket/BaseSocketFactory.h"

class BaseHandler;

// What every concrete factory shares: its one instance, and createSocket
// making a Socket from the context and the handler. Derived keeps its
// constructor protected, so instance() is the only way to one. Base is
// BaseSocketFactory or a factory base of a family of sockets.
template <typename Derived, typename Socket, typename Base = BaseSocketFactory>
class SocketFactoryFor : public Base {
public:
    static Derived& instance() {
        struct Instance final : Derived {};
        static Instance factory;
        return factory;
    }

    std::shared_ptr<BaseSocket> createSocket(boost::asio::io_context& ioc,
                                             std::weak_ptr<BaseHandler> handler) override {
        return std::make_shared<Socket>(ioc, std::move(handler));
    }

    using Base::orderSocket;
    // The same order, typed, with more arguments for the socket's
    // constructor (a keep-alive period): made, then configured.
    template <typename First, typename... Rest>
    std::shared_ptr<Socket> orderSocket(boost::asio::io_context& ioc, std::weak_ptr<BaseHandler> handler,
                                        First&& first, Rest&&... rest) {
        auto socket =
            std::make_shared<Socket>(ioc, std::move(handler), std::forward<First>(first), std::forward<Rest>(rest)...);
        this->configure(*socket);
        return socket;
    }

protected:
    SocketFactoryFor() = default;
};
