#include "fakes/MessageRecordingManager.h"

#include "TestSupport.h"

namespace testsupport {

void MessageRecordingManager::onMessage(const Message& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    messages_.push_back(msg);
}

std::vector<Message> MessageRecordingManager::messages() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return messages_;
}

bool MessageRecordingManager::waitForCount(size_t n, std::chrono::milliseconds bound) const {
    return waitFor([&] { return messages().size() >= n; }, bound);
}

}  // namespace testsupport
