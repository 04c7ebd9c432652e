#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "core/BaseManager.h"

namespace testsupport {

// A manager that keeps every message routed to it, in arrival order.
class MessageRecordingManager : public BaseManager {
public:
    using BaseManager::BaseManager;

    void onMessage(const Message& msg) override;
    void start() override {}
    void stop() override {}

    std::vector<Message> messages() const;
    bool waitForCount(size_t n, std::chrono::milliseconds bound) const;

private:
    mutable std::mutex mutex_;
    std::vector<Message> messages_;
};

}  // namespace testsupport
