#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/signal_set.hpp>

#include "core/BaseManager.h"

// Turns SIGINT/SIGTERM into an orderly stop (a second one ends the process at
// once) and stops the I/O context on ShutdownComplete (target 1001). The
// stop is a Stop message to the session manager, which main keeps alive.
class SignalManager : public BaseManager {
public:
    static constexpr const char* kFirstSignalText = "Ctrl+C 신호를 받았습니다. 프로그램을 종료합니다.\n";
    static constexpr const char* kSecondSignalText = "강제 종료합니다.\n";

    SignalManager(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> sessionManager);
    ~SignalManager() override;

    void onMessage(const Message& msg) override;
    void start() override;
    void stop() override;

private:
    void armSignal();

    boost::asio::io_context& ioc_;
    std::weak_ptr<BaseManager> sessionManager_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> workGuard_;
    boost::asio::signal_set signals_;
    std::atomic<int32_t> signalCount_{0};
};
