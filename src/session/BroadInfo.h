#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "session/QualitySwitch.h"

class SessionInfo;

// State of one player session, shared by its manager, its handlers and its
// P2P levels. Every scalar is atomic: many strands read and write it.
class BroadInfo {
public:
    std::atomic<int32_t> broadNo{0};
    std::atomic<int32_t> parentBroadNo{0};
    std::atomic<int32_t> devType{0};
    std::shared_ptr<SessionInfo> sessionInfo;
    // Replaced with std::atomic_store / read with std::atomic_load.
    std::shared_ptr<const std::string> bjId;
    std::atomic<int32_t> broadNoUuid{0};
    // The quality served to the player, the one it asked for, and the
    // player's position (last frame, last key frame).
    QualitySwitch qualitySwitch;
    std::atomic<int32_t> ssBuf{0};
    std::atomic<int32_t> support1440p{0};
    std::atomic<int32_t> rate{0};
    std::atomic<int32_t> mySess{0};
    std::atomic<int32_t> childTcpPort{0};
    std::atomic<int32_t> netType{1};
    std::atomic<bool> pushFrameSent{false};
    std::atomic<bool> isNonStop{false};
    std::atomic<int64_t> studioFrameNo{0};
    std::atomic<bool> activeOri{false};
    std::atomic<bool> active8000K{false};
    std::atomic<bool> activeHd{false};
    std::atomic<bool> activeNormal{false};
    std::atomic<bool> activeLow{false};

    // Whether a P2P manager of that quality exists, by the activity flags.
    bool checkQualityEnable(int quality) const;
};
