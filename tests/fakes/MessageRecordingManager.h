#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "core/BaseManager.h"

namespace testsupport {

// A manager that keeps every message routed to it, in arrival order, and
// hands the messages for the targets it was given on to those actors (so
// real handlers can talk to each other through it).
class MessageRecordingManager : public BaseManager {
public:
    using BaseManager::BaseManager;

    void forwardTo(MsgTarget target, std::weak_ptr<BaseAsyncActor> actor);

    void onMessage(const Message& msg) override;
    void start() override {}
    void stop() override {}

    std::vector<Message> messages() const;
    bool waitForCount(size_t n, std::chrono::milliseconds bound) const;
    // Waits (bounded) until done() holds, checking it again each time a
    // message is recorded rather than on a polling period.
    bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) const;

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    std::vector<Message> messages_;
    std::map<MsgTarget, std::weak_ptr<BaseAsyncActor>> forwards_;
};

}  // namespace testsupport
