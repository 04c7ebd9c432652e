#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

class BaseAsyncActor;
class BroadInfo;
class StreamQueue;
class StreamHeader;

// State of one watched quality, shared by its P2P manager, that manager's
// handlers and the child sessions serving the quality. Scalars are atomic:
// several strands touch them.
class P2PInfo {
public:
    explicit P2PInfo(int32_t q) : quality(q) {}

    std::atomic<int32_t> quality;
    std::atomic<bool> streamReceived{false};
    std::atomic<int32_t> parentSess{0};
    std::atomic<int64_t> parentConnectedAtMs{0};
    std::atomic<int32_t> emergencyCount{0};
    std::atomic<int32_t> childCount{0};
    std::shared_ptr<BroadInfo> broadInfo;
    std::shared_ptr<StreamQueue> streamQueue;
    std::shared_ptr<StreamHeader> streamHeader;
    // The broadcast's player handler: the quality's sources post to it
    // directly. Set before the quality's manager starts.
    std::weak_ptr<BaseAsyncActor> player;
};
