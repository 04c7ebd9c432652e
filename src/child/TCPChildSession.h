#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>

#include "core/GatherBuffer.h"
#include "p2p/PACKET_HEADER.h"
#include "p2p/StreamPacketUtils.h"

class ChildSocket;
class P2PInfo;

// The sender of one child peer: streams one quality's StreamQueue to the
// child's ChildSocket. Once started, it wakes every period (5 ms) on the
// socket's strand and sends the queued frames from its cursor up to the
// newest frame present when the tick began, at most maxPacketsPerTick_
// packets a tick, each frame behind the status record attached to it. In
// the tick in which the cursor passes the newest frame it has caught up: it
// sets the socket's send limit for the quality and sends S2V_REP_PUSH_FRAME.
// What the loop's first run sends until then is the first catch-up, which
// the socket does not hold against its bounds until written; every later
// run (a child that asks again) counts in full.
//
// Frames go out as the queue's shared bytes (StreamFrame::childPacket), so
// a frame sent to any number of children is never copied.
//
// Threads: the ticks, the restarts of beginStreamLoop and the timer's
// cancel run on the socket's strand; beginStreamLoop, write and stop may be
// called from anywhere.
class TCPChildSession : public std::enable_shared_from_this<TCPChildSession> {
public:
    struct Options {
        std::chrono::milliseconds period{5};
    };

    static constexpr int64_t kSendLimitFloor = 2'097'152;
    static constexpr uint64_t kResyncGap = 400;

    TCPChildSession(std::shared_ptr<ChildSocket> socket, std::shared_ptr<P2PInfo> info, int32_t quality,
                    int32_t broadNo);
    TCPChildSession(std::shared_ptr<ChildSocket> socket, std::shared_ptr<P2PInfo> info, int32_t quality,
                    int32_t broadNo, Options options);
    ~TCPChildSession();
    TCPChildSession(const TCPChildSession&) = delete;
    TCPChildSession& operator=(const TCPChildSession&) = delete;

    // Starts or restarts the loop with maxPackets as the budget of a tick,
    // from startFrameNo when given (0: the newest frame), else from the
    // current cursor. The restart itself runs on the socket's strand, so it
    // never overlaps a tick.
    void beginStreamLoop(int maxPackets, std::optional<uint64_t> startFrameNo = std::nullopt);
    // Socket strand: arms the next tick while the loop runs.
    void scheduleStreamLoop();
    // Socket strand: the body of one tick.
    void pumpStreamQueueDirect();
    // Whether frame n goes out after the last one sent; warns of a jump.
    bool canSendFrame(uint64_t frameNo);
    // Frames and queues one packet for the child (nothing once stopped).
    void write(int32_t svc, const void* data, std::size_t len);
    // Queues a ready packet without copying its shared bytes; catchUp: it
    // belongs to the stream's catch-up.
    void writePacket(GatherBuffer packet, bool catchUp = false);
    // Sends the child's own packet body back under service (nothing once
    // stopped): the received bytes themselves, behind a header of their own.
    void echo(uint16_t service, const SharedBytes& body);
    // Sets the socket's send limit by the quality.
    void updateSendBufferLimit();
    // Once only: ends the loop, closes the socket, empties recvPacket_.
    // Any thread; the timer is cancelled on the socket's strand.
    void stop();

    // The send limit of a quality; ORI takes the broadcast's rate.
    static uint64_t sendBufferLimitFor(int32_t quality, int32_t rate);

    // Framing buffer of the child's packets; the child handler's strand only.
    StreamPacket<PACKET_HEADER>& recvPacket() { return recvPacket_; }
    const std::shared_ptr<ChildSocket>& socket() const { return socket_; }

    // Observers, any thread.
    uint64_t nextFrameNo() const { return nextFrameNo_.load(); }
    uint64_t lastSentFrameNo() const { return lastSentFrameNo_.load(); }
    int32_t maxPacketsPerTick() const { return maxPacketsPerTick_.load(); }
    bool running() const { return running_.load(); }
    bool realtimeMode() const { return realtimeMode_.load(); }
    bool stopped() const { return stopped_.load(); }

private:
    void restart(int maxPackets, std::optional<uint64_t> startFrameNo);
    void onTick(uint64_t generation);
    // Cancels a pending tick, on the socket's strand.
    void cancelTimer();
    std::string qualityName() const;

    StreamPacket<PACKET_HEADER> recvPacket_;
    std::shared_ptr<ChildSocket> socket_;
    int32_t quality_;
    int32_t broadNo_;
    std::atomic<uint64_t> lastSentFrameNo_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> realtimeMode_{false};
    std::atomic<uint64_t> nextFrameNo_{0};
    std::atomic<int32_t> maxPacketsPerTick_{0};
    std::shared_ptr<P2PInfo> p2pInfo_;
    boost::asio::steady_timer streamTimer_;
    const Options options_;
    // Socket strand only: counts restarts and stops, so that a tick armed
    // before one does nothing after it.
    uint64_t generation_ = 0;
    // Socket strand only: how many times the loop has been (re)started.
    uint64_t runs_ = 0;
};
