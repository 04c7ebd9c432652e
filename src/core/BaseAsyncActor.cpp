#include "core/BaseAsyncActor.h"

#include <exception>
#include <typeinfo>

#include <boost/asio/defer.hpp>
#include <boost/core/demangle.hpp>

#include "core/Logger.h"
#include "core/RecycledHandler.h"

BaseAsyncActor::BaseAsyncActor(boost::asio::io_context& ioc)
    : ioContext_(ioc), strand_(boost::asio::make_strand(ioc)) {}

BaseAsyncActor::~BaseAsyncActor() = default;

void BaseAsyncActor::post(Message msg) {
    // Same failure as shared_from_this() when nobody owns the actor, without
    // touching the strong count.
    std::weak_ptr<BaseAsyncActor> weak = weak_from_this();
    if (weak.expired()) throw std::bad_weak_ptr();
    // Deferred, not posted: a worker that hands a message on (a frame going
    // up to the managers and down to the player) runs it next itself when
    // the receiver is free, instead of waking another thread for every hop.
    // Either way it never runs inline and keeps the strand's order.
    boost::asio::defer(strand_, recycled([weak = std::move(weak), msg = std::move(msg)]() mutable {
        if (auto self = weak.lock()) deliver(*self, msg);
    }));
}

void BaseAsyncActor::deliver(BaseAsyncActor& actor, const Message& msg) noexcept {
    try {
        actor.onMessage(msg);
        return;
    } catch (const std::exception& e) {
        try {
            LOG_ERROR("onMessage 예외 발생 - actor={}, target={}, action={}({}): {}",
                      boost::core::demangle(typeid(actor).name()), toString(msg.target), toString(msg.action),
                      static_cast<int>(msg.action), e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            LOG_ERROR("onMessage 알 수 없는 예외 발생 - actor={}, target={}, action={}({})",
                      boost::core::demangle(typeid(actor).name()), toString(msg.target), toString(msg.action),
                      static_cast<int>(msg.action));
        } catch (...) {
        }
    }
}
