#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "child/TCPChildSession.h"
#include "p2p/PACKET_HEADER.h"
#include "p2p/QualityHandler.h"
#include "p2p/StreamRecords.h"

class ChildSocket;
class P2PInfo;
class StreamQueue;

// Serves the child peers of one watched quality (target 1303). The peer
// listener hands each accepted child over in a CreateChild message; the
// handler wraps the connection in a ChildSocket, gives it a TCPChildSession,
// answers the child's broadcast request and then frames and answers every
// packet the child sends: the cache header, the keep-alive and health-check
// echoes, the frame check (relayed to the parent link) and the cache-data
// request, which starts the session's stream loop at the point in time the
// child asks for.
//
// Everything here runs on the handler's strand; sessions_ is touched nowhere
// else.
class ChildSocketHandler : public QualityHandler {
public:
    // Where a child's stream starts and how many packets a tick may send.
    struct CacheDataPlan {
        int64_t startFrameNo = 0;  // 0: the newest frame
        int32_t packetsPerTick = 0;
    };

    ChildSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager);
    // sessionOptions: the stream loop's period of every child session.
    ChildSocketHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager,
                       TCPChildSession::Options sessionOptions);
    ~ChildSocketHandler() override;

    void onMessage(const Message& msg) override;
    void start() override;
    // Ends every child: releasing a session stops it.
    void stop() override;

    void handleCreateChild(const Message& msg);
    // One read of a child's socket (its first n bytes count); posted by the
    // ChildSocket.
    virtual void handleChildData(std::shared_ptr<ChildSocket> socket, std::vector<uint8_t>&& bytes, std::size_t n);
    // The child's connection failed or it breached its send limits; may come
    // more than once for one socket.
    virtual void handleChildDisconnect(std::shared_ptr<ChildSocket> socket);
    // The child's V2S_REQ_CACHE_DATA_VER2: chooses the start frame and the
    // budget and (re)starts the session's stream loop.
    void handleCacheDataVer2(const std::shared_ptr<TCPChildSession>& session, const uint8_t* body,
                             std::size_t length);

    // The start frame and budget for a cache-data request of this quality:
    // FrNo clamped into the queue when above 0, else the key frame PushTime
    // (seconds, or hundredths from 100) behind the newest frame. Logs as the
    // request's handling does. A null queue starts at 0.
    static CacheDataPlan planCacheData(const StreamQueue* queue, const CACHE_DATA_REQ_VER2& request,
                                       int32_t broadNo, int32_t quality);
    // Packets per tick for a PushTime.
    static int32_t packetBudget(int32_t pushTime, int32_t broadNo, int32_t quality);

    // Handler strand only; for diagnostics and tests.
    std::vector<std::shared_ptr<TCPChildSession>> sessions() const;

private:
    void dispatch(const std::shared_ptr<TCPChildSession>& session, uint16_t service, const uint8_t* body,
                  std::size_t length);
    void handleBroadcastStreamVer2(const std::shared_ptr<TCPChildSession>& session, const PACKET_HEADER& header,
                                   const std::vector<uint8_t>& body);
    void handleCacheHeaderVer2(const std::shared_ptr<TCPChildSession>& session, const uint8_t* body,
                               std::size_t length);
    void handleReqFrameCheck(const std::shared_ptr<TCPChildSession>& session, const uint8_t* body,
                             std::size_t length);
    void updateChildCount();

    std::unordered_map<std::shared_ptr<ChildSocket>, std::shared_ptr<TCPChildSession>> sessions_;
    const TCPChildSession::Options sessionOptions_;
};
