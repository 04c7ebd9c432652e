#include "core/SignalManager.h"

#include <unistd.h>

#include <csignal>
#include <cstring>

#include <boost/system/system_error.hpp>

namespace {

// One unbuffered write of the whole text; usable right before _exit.
void writeStdout(const char* text) {
    const size_t len = std::strlen(text);
    size_t done = 0;
    while (done < len) {
        const ssize_t n = ::write(STDOUT_FILENO, text + done, len - done);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

SignalManager::SignalManager(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> sessionManager)
    : BaseManager(ioc),
      ioc_(ioc),
      sessionManager_(std::move(sessionManager)),
      workGuard_(boost::asio::make_work_guard(ioc)),
      signals_(ioc) {
    signals_.add(SIGINT);
    signals_.add(SIGTERM);
    signalCount_ = 0;
}

SignalManager::~SignalManager() {
    boost::system::error_code ec;
    signals_.cancel(ec);
    if (workGuard_.owns_work()) workGuard_.reset();
    sessionManager_.reset();
}

void SignalManager::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::SignalManager || msg.action != MsgAction::ShutdownComplete) return;
    if (workGuard_.owns_work()) workGuard_.reset();
    ioc_.stop();
}

void SignalManager::start() { armSignal(); }

void SignalManager::stop() { signals_.cancel(); }

void SignalManager::armSignal() {
    std::weak_ptr<SignalManager> weak = std::static_pointer_cast<SignalManager>(shared_from_this());
    signals_.async_wait([weak](const boost::system::error_code& ec, int) {
        if (ec) return;
        auto self = weak.lock();
        if (!self) return;
        const int32_t previous = self->signalCount_.fetch_add(1);
        if (previous != 0) {
            writeStdout(kSecondSignalText);
            ::_exit(1);
        }
        // Print before re-arming: a second signal already pending would
        // otherwise end the process before the first text is out.
        writeStdout(kFirstSignalText);
        self->armSignal();
        // The session registry belongs to the session manager's strand.
        if (auto sessions = self->sessionManager_.lock())
            sessions->post(Message(MsgTarget::SessionManager, MsgAction::Stop, -1, -1));
    });
}
