/*
 * Records each routed message under one mutex, wakes the waiting tests, then passes a copy to the
 * actor registered for its target. Actors are held weakly, so one that has gone is skipped while
 * its messages are still kept.
 */
#include "fakes/MessageRecordingManager.h"

#include "TestSupport.h"

namespace testsupport {

void MessageRecordingManager::forwardTo(MsgTarget target, std::weak_ptr<BaseAsyncActor> actor) {
    std::lock_guard<std::mutex> lock(mutex_);
    forwards_[target] = std::move(actor);
}

void MessageRecordingManager::onMessage(const Message& msg) {
    std::shared_ptr<BaseAsyncActor> next;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        messages_.push_back(msg);
        if (auto it = forwards_.find(msg.target); it != forwards_.end()) next = it->second.lock();
    }
    recorded_.notify_all();
    if (next) next->post(Message(msg));
}

std::vector<Message> MessageRecordingManager::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

bool MessageRecordingManager::waitForCount(size_t n, std::chrono::milliseconds bound) const {
    return waitUntil([&] { return messages().size() >= n; }, bound);
}

bool MessageRecordingManager::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) const {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The count is taken before done() runs, so a message recorded while done() is checking
        // makes the wait below return at once instead of being missed. The mutex is dropped for
        // done() because it may call messages(), which locks it too.
        const size_t seen = messages_.size();
        lock.unlock();
        if (done()) return true;
        lock.lock();
        if (!recorded_.wait_until(lock, deadline, [&] { return messages_.size() != seen; })) break;
    }
    // One last check after the deadline, for conditions that came true without a new message.
    return done();
}

}  // namespace testsupport
