#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/GatherBuffer.h"
#include "core/StrandTimer.h"
#include "p2p/PACKET_HEADER.h"
#include "p2p/StreamPacketUtils.h"
#include "p2p/StreamQueue.h"
#include "socket/WriteQueue.h"

class ChildSocket;
class P2PInfo;

// The sender of one child peer: streams one quality's StreamQueue to the
// child's ChildSocket, from its cursor on, at most maxPacketsPerTick_
// packets a pass, each frame behind the status record attached to it. In
// the pass in which the cursor passes the newest frame present when the
// pass began it has caught up: it sets the socket's send limit for the
// quality and sends S2V_REP_PUSH_FRAME (once per run of the loop).
//
// What wakes a pass: while the child is catching up (a pass ended on its
// budget with frames left, and after every (re)start) a timer every period
// (5 ms); once caught up, the queue itself, when the next frame reaches the
// cursor (StreamQueue::waitForFrame). A caught-up child therefore costs
// nothing while no frame comes and gets a frame as soon as it is stored.
// Each pass hands its packets to the socket at once, written together.
//
// In real time the sender takes from the queue only as fast as the child's
// socket writes: a pass hands over about one write's worth
// (kMaxPacketsPerWrite packets, kPacedPassBytes), and while the socket holds
// more than kRefillBytes, new frames wait in the stream queue, where they are
// held anyway. The next pass is handed over as soon as the socket is down to
// that mark, behind the write still under way: a child that is behind has
// its connection fed without a pause between passes, and the socket holds at
// most kRefillBytes plus one pass. A burst of backlog that reaches the queue
// at once (the parent's own catch-up) therefore never piles up on the
// child's socket, and a child that reads at the stream's rate is not cut for
// it. A child that reads but fell
// so far behind that its next frame has left the queue's window is passed
// over to the oldest key frame the window holds and goes on from there; a
// child that takes nothing for stallCut while frames wait for it is cut
// (ChildSocket::cutIfStalled).
//
// What the loop's first run sends until it catches up is the first
// catch-up, which the socket does not hold against its bounds until
// written; every later run (a child that asks again) counts in full.
//
// Frames go out as the queue's shared bytes (StreamFrame::childPacket), so
// a frame sent to any number of children is never copied.
//
// Threads: the passes, the restarts of beginStreamLoop and the timer run on
// the socket's strand; beginStreamLoop, write and stop may be called from
// anywhere.
class TCPChildSession : public std::enable_shared_from_this<TCPChildSession>, public StreamQueue::Waiter {
public:
    struct Options {
        std::chrono::milliseconds period{5};
        // A child that takes nothing for this long while frames wait for it
        // is cut: longer than the queue's window, so a child that comes back
        // has been passed over at most once.
        std::chrono::milliseconds stallCut{15000};
    };

    static constexpr int64_t kSendLimitFloor = 2'097'152;
    static constexpr uint64_t kResyncGap = 400;
    // In real time, about what one pass hands the socket at most.
    static constexpr std::size_t kPacedPassBytes = 512 * 1024;
    // In real time, the next pass is handed over once the socket holds at
    // most this much: about one write, so that the write after the one
    // under way is queued before that one completes.
    static constexpr std::size_t kRefillBytes = WriteQueue::kMaxBytesPerWrite;

    TCPChildSession(std::shared_ptr<ChildSocket> socket, std::shared_ptr<P2PInfo> info, int32_t quality,
                    int32_t broadNo);
    TCPChildSession(std::shared_ptr<ChildSocket> socket, std::shared_ptr<P2PInfo> info, int32_t quality,
                    int32_t broadNo, Options options);
    ~TCPChildSession() override;
    TCPChildSession(const TCPChildSession&) = delete;
    TCPChildSession& operator=(const TCPChildSession&) = delete;

    // Starts or restarts the loop with maxPackets as the budget of a tick,
    // from startFrameNo when given (0: the newest frame), else from the
    // current cursor. The restart itself runs on the socket's strand, so it
    // never overlaps a tick.
    void beginStreamLoop(int maxPackets, std::optional<uint64_t> startFrameNo = std::nullopt);
    // Socket strand: arms the next tick (the catching-up timer) while the
    // loop runs.
    void scheduleStreamLoop();
    // Socket strand: the body of one pass. True when it left nothing to send
    // (caught up, or the queue has nothing at the cursor yet).
    bool pumpStreamQueueDirect();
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

    // The queue reached the cursor (any thread): a pass on the socket's
    // strand.
    void frameArrived() override;
    void wakeElsewhere(std::function<void()> wakes) override;

    // What wakes the next pass: nothing (idle or stopped), the timer
    // (catching up), the next frame (caught up) or the socket being down to
    // kRefillBytes (in real time with frames left).
    enum class Awaiting { Nothing, Tick, Frame, Room };
    // Socket strand only; for diagnostics and tests.
    Awaiting awaiting() const { return awaiting_; }

private:
    void restart(int maxPackets, std::optional<uint64_t> startFrameNo);
    void onTick();
    void onFrameArrived();
    // Socket strand: one pass, then what wakes the next.
    void runPass();
    void awaitNextFrame();
    // Registers with the queue for frameNo; a frame that is there already
    // wakes the next pass at once, behind the running job.
    void waitForFrame(StreamQueue& queue, int64_t frameNo);
    void awaitRoom();
    // run: the loop's start the wait was registered in; room signalled to
    // an earlier one is not this loop's.
    void onRoom(uint64_t run);
    // A frame came while the socket writes: cuts a child that has taken
    // nothing for stallCut, else waits for the next frame.
    void checkStall();
    // The frame at `cursor` has left the queue unsent.
    static bool lostFrame(const StreamQueue& queue, uint64_t cursor);
    // Where a child whose frame at `cursor` left the queue goes on: the
    // oldest key frame the queue holds (its oldest frame when it holds none).
    static uint64_t passOver(const StreamQueue& queue, uint64_t cursor);
    // Hands batch_ to the socket (socket strand).
    void flushBatch(bool catchUp);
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
    // Socket strand: the catching-up tick; a restart or stop cancels it.
    StrandTimer streamTimer_;
    const Options options_;
    // Socket strand only: how many times the loop has been (re)started.
    uint64_t runs_ = 0;
    // Socket strand only.
    Awaiting awaiting_ = Awaiting::Nothing;
    // Packets of the pass under way, handed to the socket at its end.
    std::vector<GatherBuffer> batch_;
};
