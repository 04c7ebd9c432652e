/*
 * Collects what child sockets report, under one mutex that the test's getters share. The socket's
 * side appends and the test polls through the bounded waits, each check taking a fresh copy. The
 * gate uses the same mutex with a condition variable, so a held call blocks its own thread but not
 * the getters.
 */
#include "fakes/RecordingChildHandler.h"

#include <algorithm>

#include "TestSupport.h"

namespace testsupport {

void RecordingChildHandler::handleChildData(std::shared_ptr<ChildSocket>, std::vector<uint8_t>&& bytes,
                                            std::size_t n) {
    std::unique_lock lock(mutex_);
    // Waiting releases the mutex, which lets openGate() and the getters in. If the gate stays
    // closed past the bound, the data is recorded anyway, so a forgotten gate delays a test but
    // loses nothing.
    if (gateClosed_) gateOpened_.wait_for(lock, gateBound_, [&] { return !gateClosed_; });
    // The copy is limited to the buffer, while reads_ keeps n as reported: n = 10 with a 4-byte
    // buffer appends 4 bytes and records 10.
    received_.append(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(n, bytes.size())));
    reads_.push_back(n);
}

void RecordingChildHandler::handleChildDisconnect(std::shared_ptr<ChildSocket>) {
    std::lock_guard lock(mutex_);
    ++disconnects_;
}

std::string RecordingChildHandler::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

std::vector<std::size_t> RecordingChildHandler::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

std::size_t RecordingChildHandler::disconnects() const {
    std::lock_guard lock(mutex_);
    return disconnects_;
}

bool RecordingChildHandler::waitForBytes(std::size_t n, std::chrono::milliseconds bound) const {
    return waitFor([&] { return received().size() >= n; }, bound);
}

bool RecordingChildHandler::waitForDisconnects(std::size_t n, std::chrono::milliseconds bound) const {
    return waitFor([&] { return disconnects() >= n; }, bound);
}

void RecordingChildHandler::closeGate(std::chrono::milliseconds bound) {
    std::lock_guard lock(mutex_);
    gateClosed_ = true;
    // Applies to calls that reach the gate from now on; one already waiting keeps the deadline it
    // started with.
    gateBound_ = bound;
}

void RecordingChildHandler::openGate() {
    {
        std::lock_guard lock(mutex_);
        gateClosed_ = false;
    }
    gateOpened_.notify_all();
}

}  // namespace testsupport
