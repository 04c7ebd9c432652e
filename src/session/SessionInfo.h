#pragma once

#include <atomic>
#include <cstdint>

// State of the whole process shared by its actors.
class SessionInfo {
public:
    // Measured upload speed in kbps; replaced by the speed check, read by
    // every session's center, UPnP and alive-check handlers.
    std::atomic<int32_t> uploadSpeed{50};
};
