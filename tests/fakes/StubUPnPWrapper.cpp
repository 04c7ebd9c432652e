/*
 * Each overridden call locks the mutex and passes through enter, which logs it and blocks while a
 * held prefix matches; only then does it read the script and the usable flag. A script or cleanup
 * that lands during a hold therefore decides the held call's answer. One condition variable wakes
 * both held calls and tests waiting for a record.
 */
#include "fakes/StubUPnPWrapper.h"

#include <algorithm>

namespace testsupport {

StubUPnPWrapper::StubUPnPWrapper() : StubUPnPWrapper(Script{}) {}

StubUPnPWrapper::StubUPnPWrapper(Script script) : script_(script) {}

StubUPnPWrapper::~StubUPnPWrapper() = default;

void StubUPnPWrapper::enter(const std::string& call, std::unique_lock<std::mutex>& lock) {
    calls_.push_back(call);
    cv_.notify_all();
    // The wait gives up the caller's lock, so the test can still read calls, change the script or
    // release. Matching is by prefix: holding "add 80" also stops "add 8080".
    cv_.wait(lock, [&] {
        return std::none_of(held_.begin(), held_.end(),
                            [&](const std::string& prefix) { return call.rfind(prefix, 0) == 0; });
    });
}

bool StubUPnPWrapper::initialize() {
    std::unique_lock<std::mutex> lock(mutex_);
    enter("initialize", lock);
    if (script_.initialize) usable_ = true;
    return usable_;
}

bool StubUPnPWrapper::addPortMapping(int32_t port, int32_t* errorCode, int32_t) {
    std::unique_lock<std::mutex> lock(mutex_);
    enter("add " + std::to_string(port), lock);
    if (!usable_) return false;
    if (errorCode != nullptr) *errorCode = script_.mapCode;
    return script_.mapCode == 0;
}

bool StubUPnPWrapper::deletePortMapping(int32_t port) {
    std::unique_lock<std::mutex> lock(mutex_);
    enter("delete " + std::to_string(port), lock);
    return usable_ && script_.remove;
}

void StubUPnPWrapper::upnpCleanup() {
    std::unique_lock<std::mutex> lock(mutex_);
    enter("cleanup", lock);
    usable_ = false;
}

void StubUPnPWrapper::setScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = script;
}

void StubUPnPWrapper::hold(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.push_back(prefix);
}

void StubUPnPWrapper::release(const std::string& prefix) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops every copy of the prefix, so one release undoes repeated holds. A call matched by
    // another held prefix wakes, checks again and stays blocked.
    held_.erase(std::remove(held_.begin(), held_.end(), prefix), held_.end());
    cv_.notify_all();
}

std::vector<std::string> StubUPnPWrapper::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

size_t StubUPnPWrapper::count(const std::string& call) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call));
}

bool StubUPnPWrapper::waitForCall(const std::string& call, size_t n, std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The count covers the whole log, so calls made before the wait count too.
    return cv_.wait_for(lock, bound, [&] {
        return static_cast<size_t>(std::count(calls_.begin(), calls_.end(), call)) >= n;
    });
}

}  // namespace testsupport
