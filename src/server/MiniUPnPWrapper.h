#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>

// Owns the miniupnpc state of one Internet gateway device and maps the peer
// port on it. Every call blocks for as long as the router takes to answer.
//
// The setup thread, the removal thread and the renewal on the handler's
// strand may use one wrapper at the same time: every public call takes the
// wrapper's lock, so calls run one after another, never interleaved.
//
// The calls its owner makes are virtual, so that handler tests can stand a
// scripted wrapper in for the router.
class MiniUPnPWrapper {
public:
    static constexpr int32_t kDefaultDiscoverDelayMs = 2000;
    static constexpr const char* kLeaseDuration = "86400";

    explicit MiniUPnPWrapper(int32_t discoverDelayMs = kDefaultDiscoverDelayMs);
    virtual ~MiniUPnPWrapper();
    MiniUPnPWrapper(const MiniUPnPWrapper&) = delete;
    MiniUPnPWrapper& operator=(const MiniUPnPWrapper&) = delete;

    // True when the wrapper is, or becomes, usable (discovers when it is not).
    virtual bool initialize();
    // Discovery and choice of the gateway device.
    bool discoverAndInitIgd();
    // The WAN connection service type to address, or empty when there is none.
    std::string selectServiceType() const;
    // Maps port -> lanAddress_:port (TCP, lease 86400 s). The UPnP result code
    // goes through errorCode when it is given; leaseUnused is not read.
    virtual bool addPortMapping(int32_t port, int32_t* errorCode = nullptr, int32_t leaseUnused = 0);
    virtual bool deletePortMapping(int32_t port);
    // Releases the device state; a later initialize discovers again.
    virtual void upnpCleanup();

private:
    bool discoverAndInitIgdLocked();
    std::string selectServiceTypeLocked() const;
    void upnpCleanupLocked();
    void releaseDeviceRecords();
    const char* protocolText() const { return protocol_ == 0 ? "TCP" : "UDP"; }

    mutable std::mutex mutex_;
    bool initialized_ = false;
    int32_t discoverDelayMs_;
    int32_t protocol_ = 0;
    std::string description_ = "VOZARUVaroduzez";
    UPNPUrls urls_{};
    IGDdatas data_{};
    int32_t igdStatus_ = -1;
    std::string lanAddress_;
};
