#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "server/MiniUPnPWrapper.h"

namespace testsupport {

// A UPnP client that never touches the network: it answers from a script,
// records its calls ("initialize", "add <port>", "delete <port>",
// "cleanup") and can hold a call until the test lets it go, to keep a
// background thread inside it. Like the real wrapper it is usable only
// after a successful initialize and until upnpCleanup, and it writes the
// error code only when it sends a mapping request. Thread-safe.
class StubUPnPWrapper : public MiniUPnPWrapper {
public:
    struct Script {
        bool initialize = true;   // discovery finds a gateway
        int32_t mapCode = 0;      // the router's answer to a mapping; 0 maps it
        bool remove = true;       // the router removes a mapping
    };

    StubUPnPWrapper();
    explicit StubUPnPWrapper(Script script);
    ~StubUPnPWrapper() override;

    bool initialize() override;
    bool addPortMapping(int32_t port, int32_t* errorCode = nullptr, int32_t leaseUnused = 0) override;
    bool deletePortMapping(int32_t port) override;
    void upnpCleanup() override;

    void setScript(Script script);
    // Calls whose record starts with prefix wait until release(prefix).
    void hold(const std::string& prefix);
    void release(const std::string& prefix);

    std::vector<std::string> calls() const;
    size_t count(const std::string& call) const;
    // Waits (bounded) until `call` was recorded n times (holding calls are
    // recorded when they begin).
    bool waitForCall(const std::string& call, size_t n, std::chrono::milliseconds bound) const;

private:
    // Records the call and waits while it is held.
    void enter(const std::string& call, std::unique_lock<std::mutex>& lock);

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    Script script_;
    bool usable_ = false;
    std::vector<std::string> calls_;
    std::vector<std::string> held_;
};

}  // namespace testsupport
