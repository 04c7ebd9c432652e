/*
 * Measures the upload to a server again and again. A connect order stores the address and opens a
 * socket; StartSpeedCheck then sends TESTMETHOD, whose reply sets chunk size, chunk count and
 * interval. The chunks go out between STARTCHECK and ENDCHECK, and the number in the ENDCHECK
 * reply is stored in the session info and announced to the session manager. One timer repeats the
 * check, one turns a missing reply into a lost connection, and one reconnects after a loss.
 * running_ refuses a second connect order and stops checks once it is cleared.
 */
#include "server/SpeedChkSocketHandler.h"

#include <algorithm>
#include <cstring>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>

#include "core/DefaultConfig.h"
#include "core/JsonFields.h"
#include "core/JsonPayload.h"
#include "core/Logger.h"
#include "core/WireBytes.h"
#include "server/SpeedChkSocket.h"
#include "session/SessionInfo.h"

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// CHECKDATA packets are identical, so a run of them is built once and
// queued by reference; small chunks go many to a buffer of about this size,
// so that a measurement is a few queue entries, not one per packet.
constexpr std::size_t kCheckDataBlockBytes = 64 * 1024;

// Three 32-bit integers: chunk size, chunk count and interval in seconds.
constexpr std::size_t kTestMethodReplySize = 12;
constexpr std::size_t kEndCheckReplySize = 4;

}  // namespace

SpeedChkSocketHandler::SpeedChkSocketHandler(asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : SpeedChkSocketHandler(ioc, std::move(manager), Periods{}) {}

SpeedChkSocketHandler::SpeedChkSocketHandler(asio::io_context& ioc, std::weak_ptr<BaseManager> manager,
                                             Periods periods)
    : BaseHandler(ioc, std::move(manager)),
      periods_(periods),
      reconnectBackoff_(LinkBackoff::Delays{periods.reconnectDelay, periods.reconnectDelay, 0.0, false}) {}

// stop comes first, while socket_ is still there to be closed. It must stay free of weakSelf,
// because shared_from_this throws once the last owner is gone.
SpeedChkSocketHandler::~SpeedChkSocketHandler() {
    stop();
    sessionInfo_.reset();
    socket_.reset();
}

// Timer callbacks take this weak pointer, so an armed timer does not keep the handler alive. It
// works only while a shared_ptr owns the handler, hence not in the constructor.
std::weak_ptr<SpeedChkSocketHandler> SpeedChkSocketHandler::weakSelf() {
    return std::static_pointer_cast<SpeedChkSocketHandler>(shared_from_this());
}

void SpeedChkSocketHandler::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::SpeedChkSocketHandler) {
        LOG_ERROR("잘못된 타겟");
        return;
    }
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::Stop: stop(); break;
        case MsgAction::ConnectSpeedChkServer: connectServer(msg.payload); break;
        case MsgAction::StartSpeedCheck:
            LOG_INFO("StartSpeedCheck 수신");
            // Even the immediate check goes through the timer callback, so it meets the same tests
            // as the later ones.
            scheduleNextCheck(std::chrono::seconds(0));
            break;
        default: LOG_ERROR("처리되지않은 onMessage : action={}", toString(msg.action)); break;
    }
}

void SpeedChkSocketHandler::makeSocket() {
    socket_ = SpeedChkSocketFactory::instance().orderSocket(ioContext_, std::weak_ptr<BaseHandler>(weakSelf()));
    setCurrentSocket(socket_);
}

// Opens no connection; that waits for a connect order, which makes a fresh socket again.
void SpeedChkSocketHandler::start() {
    makeSocket();
    chunkSize_ = 0;
    chunkCount_ = 1;
    checkIntervalSec_ = kDefaultIntervalSec;
}

// The timers are cancelled before the socket closes, and a half-received packet is dropped so that
// it cannot run into the bytes of the next connection. With the address cleared, connectToServer
// refuses until a new order brings one.
void SpeedChkSocketHandler::stop() {
    cancelCheckTimer();
    replyTimer_.cancel();
    // A stopped check reconnects nowhere, even to a server a later order names.
    reconnectTimer_.cancel();
    if (socket_) socket_->close();
    packet_.reset();
    running_ = false;
    serverIp_.clear();
    serverPort_ = 0;
    chunkSize_ = 0;
    chunkCount_ = 1;
    checkIntervalSec_ = kDefaultIntervalSec;
}

void SpeedChkSocketHandler::setInfo(std::shared_ptr<SessionInfo> info) { sessionInfo_ = std::move(info); }

void SpeedChkSocketHandler::connectServer(const MessagePayload& payload) {
    if (running_) {
        LOG_WARN("이미 speedChk 실행 중");
        return;
    }
    running_ = true;
    // A refused order leaves the check idle, so that the next order is taken.
    const JsonPayload order(payload, "connectServer JsonPayload 없음");
    if (!order) {
        LOG_ERROR("{}", order.fault());
        running_ = false;
        return;
    }
    try {
        setupConnection(*order);
    } catch (const JsonFieldError& e) {
        LOG_ERROR("JSON 파싱 실패: {}", e.what());
        running_ = false;
    }
}

// An address that parses but is empty, or has port 0, is refused by connectToServer; running_ is
// then cleared here, since no exception reaches the caller.
void SpeedChkSocketHandler::setupConnection(const nlohmann::json& info) {
    serverIp_ = jsonfields::getString(info, "serverIp");
    serverPort_ = jsonfields::getPort(info, "serverPort");
    makeSocket();
    if (!connectToServer()) {
        LOG_ERROR("접속 정보가 준비되지 않음 (socket_={}, serverIp='{}', serverPort={})", socket_ ? "set" : "null",
                  serverIp_, serverPort_);
        running_ = false;
    }
}

// True means only that a connect was issued; its outcome arrives in handleAfterConnect.
bool SpeedChkSocketHandler::connectToServer() {
    if (!socket_ || serverIp_.empty() || serverPort_ == 0) return false;
    socket_->connect(Endpoint{serverIp_, serverPort_});
    return true;
}

// A failure clears running_, which lets the next connect order in and makes a check timer that
// still fires return at once. Reading begins only on an established connection.
void SpeedChkSocketHandler::handleAfterConnect(const error_code& ec) {
    if (ec) {
        LOG_ERROR("SpeedChk 연결 실패 ({}:{}): {}", serverIp_, serverPort_, ec.message());
        running_ = false;
        return;
    }
    LOG_INFO("SpeedChk 연결 성공 ({}:{})", serverIp_, serverPort_);
    if (socket_) socket_->asyncRead();
}

void SpeedChkSocketHandler::handleErrorCode(const error_code& ec) {
    // Asio reports operations cancelled by closing the socket this way, so our own close does not
    // count as a loss.
    if (ec == asio::error::operation_aborted) return;
    // One loss can be reported more than once, for example by the reply timeout and by the socket;
    // only the first report arms the reconnect.
    if (reconnectTimer_.armed()) return;
    LOG_WARN("SpeedChk 연결 끊김: {}, 3초 후 재연결 시도", ec.message());
    cancelCheckTimer();
    replyTimer_.cancel();
    if (socket_) socket_->close();
    // Bytes of a packet cut off by the loss must not be joined to the new connection's stream. The
    // address stays, unlike in stop, because the reconnect needs it.
    packet_.reset();
    reconnectTimer_.arm(reconnectBackoff_.onFailure().delay, [weak = weakSelf()] {
        if (auto self = weak.lock()) self->onReconnectTimer();
    });
}

void SpeedChkSocketHandler::onReconnectTimer() {
    // The old socket was closed by handleErrorCode, so each attempt takes a new one.
    makeSocket();
    LOG_INFO("SpeedChk 재연결 시도 ({}:{})", serverIp_, serverPort_);
    if (!connectToServer()) {
        LOG_ERROR("speedChk 접속 정보가 준비되지 않음 (socket_={}, serverIp='{}', serverPort={})",
                  socket_ ? "set" : "null", serverIp_, serverPort_);
    }
}

void SpeedChkSocketHandler::cancelCheckTimer() { checkTimer_.cancel(); }

void SpeedChkSocketHandler::scheduleNextCheck(std::chrono::seconds delay) {
    // The length of a "second" is itself a setting: with it at 10 ms, an interval of 5 waits 50
    // ms.
    checkTimer_.arm(delay.count() * periods_.second, [weak = weakSelf()] {
        if (auto self = weak.lock()) self->onCheckTimer();
    });
}

void SpeedChkSocketHandler::onCheckTimer() {
    // Returning without re-arming ends the chain of checks; it takes another StartSpeedCheck to
    // begin a new one.
    if (!running_) return;
    LOG_INFO("속도체크 서버 측정 실행");
    if (!socket_) return;
    // A request still unanswered keeps its deadline: re-arming it with every
    // check would never let a silent server count as lost when the
    // interval is shorter than the deadline.
    if (replyTimer_.armed()) {
        LOG_WARN("SpeedChk 이전 TESTMETHOD 응답 대기 중 - 이번 측정은 건너뜀");
        scheduleNextCheck(std::chrono::seconds(checkIntervalSec_));
        return;
    }
    LOG_INFO("SpeedChk TESTMETHOD 요청");
    socket_->write(TESTMETHOD, nullptr, 0);
    replyTimer_.arm(periods_.replyTimeout, [weak = weakSelf()] {
        auto self = weak.lock();
        if (!self) return;
        LOG_WARN("SpeedChk 응답 시간 초과 ({}ms)", self->periods_.replyTimeout.count());
        // Passed on as timed_out, which handleErrorCode treats like any other loss: it closes the
        // socket and arms the reconnect.
        self->handleErrorCode(asio::error::timed_out);
    });
    // The interval in force now; a reply's new one applies from the next.
    scheduleNextCheck(std::chrono::seconds(checkIntervalSec_));
}

void SpeedChkSocketHandler::handleReceiveData(std::vector<uint8_t>&& data, size_t length) {
    packet_.feed(data, length, [this](FramedPacket&& p) {
        // Only the low 16 bits of the service select the handler.
        handleSpeedChkService(static_cast<uint16_t>(p.service), p.bodyData(), p.length);
    });
}

void SpeedChkSocketHandler::handleSpeedChkService(uint16_t svc, const uint8_t* body, size_t len) {
    switch (svc) {
        case TESTMETHOD: handleTestMethod(body, len); break;
        case ENDCHECK: handleEndCheck(body, len); break;
        default: LOG_ERROR("처리되지 않은 패킷 서비스 코드 {}", svc); break;
    }
}

void SpeedChkSocketHandler::handleTestMethod(const uint8_t* body, size_t len) {
    if (len < kTestMethodReplySize) {
        LOG_ERROR("패킷 크기 부족: {} < {}", len, kTestMethodReplySize);
        return;
    }
    // Cancelled only after the size test: a reply that is too short does not count as an answer,
    // and the deadline keeps running.
    replyTimer_.cancel();
    const int32_t chunkSize = wire::readI32(body);
    const int32_t chunkCount = wire::readI32(body + 4);
    const int32_t intervalSec = wire::readI32(body + 8);

    // An interval below one second would measure again at once, forever.
    if (intervalSec < 1) LOG_WARN("SpeedChk 측정 주기 {}초를 1초로 보정", intervalSec);
    checkIntervalSec_ = std::max<int32_t>(intervalSec, 1);
    // Zero is allowed and gives packets of a header alone. A negative size would turn into a huge
    // one when converted to size_t. The interval above has been taken over by then, even if this
    // measurement is skipped.
    if (chunkSize < 0) {
        LOG_ERROR("SpeedChk 잘못된 측정 값 (chunkSize={}, chunkCount={}), 이번 측정은 건너뜀", chunkSize, chunkCount);
        return;
    }
    chunkSize_ = chunkSize;
    chunkCount_ = chunkCount;
    // The server picks the volume; it is held to the configured cap, headers
    // included, so that a reply cannot make us queue without limit.
    const int64_t packetBytes = static_cast<int64_t>(PROTO_HEADER_SIZE) + chunkSize_;
    // A negative configured cap counts as 0, which leaves no data packets at all.
    const int64_t cap = std::max<int64_t>(DefaultConfig::values.speedCheckMaxTotalBytes, 0);
    if (chunkCount_ > 0 && packetBytes * chunkCount_ > cap) {
        // With 1004-byte chunks a packet is 1024 bytes; 5000 of them exceed a cap of 1000000, so
        // 976 are sent. The result is below chunkCount_, so it fits 32 bits, and it is 0 when a
        // single packet exceeds the cap.
        const auto capped = static_cast<int32_t>(cap / packetBytes);
        LOG_WARN("SpeedChk 측정 데이터 제한: chunkSize={}, chunkCount={} -> {} (최대 {} bytes)", chunkSize_,
                 chunkCount_, capped, cap);
        chunkCount_ = capped;
    }
    if (!socket_) return;

    LOG_INFO("SpeedChk STARTCHECK 전송");
    // Both markers are sent even when the chunk count is zero or negative and no data goes between
    // them.
    socket_->write(STARTCHECK, nullptr, 0);
    sendCheckData();
    LOG_INFO("SpeedChk ENDCHECK 전송");
    socket_->write(ENDCHECK, nullptr, 0);
}

void SpeedChkSocketHandler::sendCheckData() {
    if (chunkCount_ <= 0) return;
    const std::size_t packetSize = PROTO_HEADER_SIZE + static_cast<std::size_t>(chunkSize_);
    const std::size_t count = static_cast<std::size_t>(chunkCount_);
    // Whole packets per block, at least one and no more than are needed. With 1024-byte packets a
    // block holds 64, so 150 packets go out as 64, 64 and 22; a packet above 64 KiB gets a block
    // of its own.
    const std::size_t perBlock = std::min(std::max<std::size_t>(1, kCheckDataBlockBytes / packetSize), count);

    std::vector<uint8_t> block(perBlock * packetSize, 0);
    const auto header = PacketFramer::makeHeader(ProtoPacketUtils::protoPacketRules(), CHECKDATA,
                                                 static_cast<uint32_t>(chunkSize_));
    // Each packet in the block starts with the same header; the bodies stay zero.
    for (std::size_t i = 0; i < perBlock; ++i) std::memcpy(block.data() + i * packetSize, header.data(), PROTO_HEADER_SIZE);
    const SharedBytes shared = makeSharedBytes(std::move(block));

    for (std::size_t left = count; left > 0;) {
        const std::size_t n = std::min(left, perBlock);
        // Every entry refers to the start of the same block, so the block must not change once it
        // is shared. The last entry may cover only part of it.
        socket_->write(GatherBuffer(shared, 0, n * packetSize));
        left -= n;
    }
}

void SpeedChkSocketHandler::handleEndCheck(const uint8_t* body, size_t len) {
    if (len < kEndCheckReplySize) {
        LOG_ERROR("패킷 크기 부족: {} < {}", len, kEndCheckReplySize);
        return;
    }
    const int32_t speed = wire::readI32(body);
    // Stored before the message is routed, because the message carries no speed itself. Without
    // session info the message still goes out.
    if (sessionInfo_) sessionInfo_->uploadSpeed.exchange(speed);
    routeToManager(Message(MsgTarget::SessionManager, MsgAction::UpdateUploadSpeed, -1, -1));
}
