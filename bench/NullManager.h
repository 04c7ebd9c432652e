#pragma once

#include "core/BaseManager.h"

// Stands in for the manager above the actors a benchmark drives: nothing
// routed up to it is needed.
class NullManager : public BaseManager {
public:
    using BaseManager::BaseManager;
    void onMessage(const Message&) override {}
    void start() override {}
    void stop() override {}
};
