#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "core/BaseHandler.h"
#include "socket/BaseSocket.h"

namespace testsupport {

// A handler that records what its socket reports, and whether each report
// ran on the handler's own strand. Thread-safe to read from the test.
class RecordingSocketHandler : public BaseHandler {
public:
    enum class Kind { Connect, Data, Text, Error };
    struct Event {
        Kind kind;
        boost::system::error_code ec;  // Connect, Error
        std::string bytes;             // Data, Text
        size_t length = 0;             // Data: the length argument
        bool onOwnStrand = false;
        std::chrono::steady_clock::time_point at;
    };

    using BaseHandler::BaseHandler;

    void onMessage(const Message&) override {}
    void start() override {}
    void stop() override {}

    void handleReceiveData(std::vector<uint8_t>&& data, size_t length) override;
    void handleReceiveData(const std::string& text) override;
    void handleAfterConnect(const boost::system::error_code& ec) override;
    void handleErrorCode(const boost::system::error_code& ec) override;
    int32_t getBroadNoUuid() const override { return sessionKey.load(); }
    int32_t getBroadNo() const override { return broadNo.load(); }

    std::vector<Event> events() const;
    std::vector<Event> eventsOf(Kind kind) const;
    size_t count(Kind kind) const { return eventsOf(kind).size(); }
    // All Data chunks joined, in arrival order.
    std::string receivedBytes() const;
    bool waitForCount(Kind kind, size_t n, std::chrono::milliseconds bound) const;
    bool waitForBytes(size_t n, std::chrono::milliseconds bound) const;

    // From now on only this socket's events count (null: none); waits until
    // the handler's strand has taken it.
    void follow(const std::shared_ptr<BaseSocket>& socket);

    // While held, each received chunk or message waits (at most 30 s) in
    // the handler until release(): a handler that has fallen behind.
    void hold();
    void release();

    std::atomic<int32_t> sessionKey{0};
    std::atomic<int32_t> broadNo{0};

private:
    void record(Event event);
    void waitWhileHeld();
    mutable std::mutex mutex_;
    std::vector<Event> events_;
    std::mutex holdMutex_;
    std::condition_variable holdCv_;
    bool held_ = false;
};

}  // namespace testsupport
