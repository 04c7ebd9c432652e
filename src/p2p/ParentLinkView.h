#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "session/QualitySwitch.h"

class BaseAsyncActor;

// What the parent link's health checks see of their link, and all they may
// do to it. Called on the link's strand only.
class ParentLinkView {
public:
    virtual ~ParentLinkView() = default;

    // For the log lines.
    virtual int32_t broadNo() const = 0;
    virtual std::string qualityName() const = 0;
    // The link's clock (linkClockMs), in milliseconds.
    virtual int64_t nowMs() const = 0;
    // The parent's kind: 0 a peer, 1 a server.
    virtual int32_t parentType() const = 0;
    // A parent connection is up and its losses count.
    virtual bool linkUp() const = 0;
    // The parent's socket is there and connected.
    virtual bool parentConnected() const = 0;
    // When the parent connected (0: not known).
    virtual int64_t parentConnectedAtMs() const = 0;
    // Audio frames the quality's queue has taken so far.
    virtual uint64_t audioFrameCount() const = 0;
    // The player's quality and its last change; none without a broadcast.
    virtual std::optional<QualitySwitch::State> shownQuality() const = 0;

    // The keep-alive of a server parent.
    virtual void startKeepAlive() = 0;
    // A health check to the parent carrying `value`; false when there is no
    // socket to send it on.
    virtual bool sendHealthCheck(uint32_t value) = 0;
    // Asks the center for another parent.
    virtual void requestNewParent(int allocType, int detailReason) = 0;
    // The checks live as long as this does.
    virtual std::weak_ptr<BaseAsyncActor> lifetime() = 0;
};
