#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "child/ChildSocketHandler.h"

namespace testsupport {

// A ChildSocketHandler that records what its ChildSockets report instead of
// serving children, for testing a ChildSocket (or anything that owns one)
// on its own. handleChildData can be held at a gate to play a handler that
// has fallen behind. Thread-safe to read from the test.
class RecordingChildHandler : public ChildSocketHandler {
public:
    using ChildSocketHandler::ChildSocketHandler;

    void handleChildData(std::shared_ptr<ChildSocket> socket, std::vector<uint8_t>&& bytes, std::size_t n) override;
    void handleChildDisconnect(std::shared_ptr<ChildSocket> socket) override;

    // Bytes of every handleChildData, joined in arrival order.
    std::string received() const;
    // The n of each handleChildData call.
    std::vector<std::size_t> reads() const;
    std::size_t disconnects() const;
    bool waitForBytes(std::size_t n, std::chrono::milliseconds bound) const;
    bool waitForDisconnects(std::size_t n, std::chrono::milliseconds bound) const;

    // While closed, handleChildData waits (at most `bound` per call) before
    // it records.
    void closeGate(std::chrono::milliseconds bound = std::chrono::seconds(20));
    void openGate();

private:
    mutable std::mutex mutex_;
    std::condition_variable gateOpened_;
    bool gateClosed_ = false;
    std::chrono::milliseconds gateBound_{0};
    std::string received_;
    std::vector<std::size_t> reads_;
    std::size_t disconnects_ = 0;
};

}  // namespace testsupport
