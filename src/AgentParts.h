#pragma once

#include "p2p/P2PManager.h"
#include "session/BroadManager.h"
#include "session/SessionManager.h"

class P2PInfo;

// The agent's real parts at each level of managers: the one place that
// names the handler classes of every subsystem, so that a manager knows
// only the layers below its own. main hands session() to the session
// manager, which hands broad() to each session, which hands p2p() to each
// watched quality.
class AgentParts {
public:
    static SessionManager::Parts session();
    static BroadManager::Parts broad();
    static P2PManager::Parts p2p();
    // A watched quality's own stream state: its queue and its header.
    static void qualityState(P2PInfo& info);
};
