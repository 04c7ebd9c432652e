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

protected:
    SocketFactoryFor() = default;
};
