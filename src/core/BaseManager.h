#pragma once

#include "core/BaseAsyncActor.h"

// A manager routes messages by target: its own actions, its group's
// handlers, up to its own manager or down to a lower manager.
class BaseManager : public BaseAsyncActor {
public:
    using BaseAsyncActor::BaseAsyncActor;
    ~BaseManager() override;
    void onMessage(const Message& msg) override = 0;
    virtual void start() = 0;
    virtual void stop() = 0;
};
