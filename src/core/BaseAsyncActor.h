#pragma once

#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "core/Message.h"

// An actor: reacts to messages one at a time on its own strand of the one
// shared I/O context.
class BaseAsyncActor : public std::enable_shared_from_this<BaseAsyncActor> {
public:
    using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

    explicit BaseAsyncActor(boost::asio::io_context& ioc);
    virtual ~BaseAsyncActor();
    virtual void onMessage(const Message& msg) = 0;

    // Queues the message on this actor's strand; never runs it inline. The
    // job holds only a weak reference, so a message for an actor that is
    // gone by then is dropped silently. Throws std::bad_weak_ptr when no
    // shared pointer owns the actor.
    void post(Message msg);

    boost::asio::io_context& ioContext() { return ioContext_; }
    const Strand& strand() const { return strand_; }

protected:
    boost::asio::io_context& ioContext_;
    Strand strand_;

private:
    // Runs onMessage; an escaping exception is logged and the message dropped
    // so that one bad message cannot end the process.
    static void deliver(BaseAsyncActor& actor, const Message& msg) noexcept;
};
