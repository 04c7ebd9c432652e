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
    if (next) next->post(Message(msg));
}

std::vector<Message> MessageRecordingManager::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

bool MessageRecordingManager::waitForCount(size_t n, std::chrono::milliseconds bound) const {
    return waitFor([&] { return messages().size() >= n; }, bound);
}

}  // namespace testsupport
