/*
 * Tests whether an outside server can reach the session's peer port, after a UPnP port mapping
 * when the host is behind NAT. A connect order resets the state and opens the test socket, so it
 * has to come before the start order. From startPeerHit the test goes through the optional mapping
 * job to sendPeerHit; a reply, a timeout or a failure ends it in finalizePeerHit, which closes the
 * socket and reports. Setup and removal of the mapping run as background jobs chained one after
 * the other, and the setup result is posted back to the strand.
 */
#include "server/UPnPSocketHandler.h"

#include <arpa/inet.h>

#include <array>
#include <cstring>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include "core/DetachedJobs.h"
#include "core/JsonFields.h"
#include "core/JsonPayload.h"
#include "core/Logger.h"
#include "core/Utils.h"
#include "core/WireBytes.h"
#include "server/MiniUPnPWrapper.h"
#include "server/UPnPSocket.h"
#include "session/BroadInfo.h"
#include "session/SessionInfo.h"
#include "telemetry/CollectorLog.h"

namespace asio = boost::asio;
using boost::system::error_code;
using upnp::PeerHitAndUPnPResult;

namespace {

// Four address bytes and two port bytes, as sendPeerHit lays them out.
constexpr size_t kHitRequestSize = 6;
// The reply's result is one 32-bit integer; bytes after it are ignored.
constexpr size_t kHitReplyMinSize = 4;

}  // namespace

UPnPSocketHandler::UPnPSocketHandler(asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : UPnPSocketHandler(ioc, std::move(manager), Options{}) {}

UPnPSocketHandler::UPnPSocketHandler(asio::io_context& ioc, std::weak_ptr<BaseManager> manager, Options options)
    : BaseHandler(ioc, std::move(manager)), options_(std::move(options)), upnp_(makeUpnp()) {}

UPnPSocketHandler::~UPnPSocketHandler() {
    // The end of a session removes its mapping; nothing may leave here.
    try {
        // In a destructor this virtual call runs this class's own stop(). The removal job it
        // starts holds its own reference to the wrapper, so resetting upnp_ below does not cut it
        // short.
        stop();
        socket_.reset();
        upnp_.reset();
    } catch (const std::exception& e) {
        LOG_BN_ERROR(broadNo(), "UPnPSocketHandler 정리 중 예외: {}", e.what());
    } catch (...) {
        LOG_BN_ERROR(broadNo(), "UPnPSocketHandler 정리 중 알 수 없는 예외");
    }
}

std::shared_ptr<MiniUPnPWrapper> UPnPSocketHandler::makeUpnp() const {
    return options_.makeUpnp ? options_.makeUpnp() : std::make_shared<MiniUPnPWrapper>();
}

int32_t UPnPSocketHandler::broadNo() const { return info_ ? info_->broadNo.load() : 0; }

// A missing session record gives -1, so callers test for a positive port.
int32_t UPnPSocketHandler::childTcpPort() const { return info_ ? info_->childTcpPort.load() : -1; }

void UPnPSocketHandler::onMessage(const Message& msg) {
    if (msg.target != MsgTarget::UPnPSocketHandler) {
        LOG_BN_ERROR(broadNo(), "잘못된 타겟");
        return;
    }
    switch (msg.action) {
        case MsgAction::Start: start(); break;
        case MsgAction::ConnectUPnPServer: connectServer(msg.payload); break;
        case MsgAction::StartPeerHit: handleStartPeerHit(msg.payload); break;
        default: LOG_BN_ERROR(broadNo(), "처리되지않은 onMessage : action={}", toString(msg.action)); break;
    }
}

// The test connection is made when a test is ordered (setupConnection): an
// idle session holds no descriptor for it.
void UPnPSocketHandler::start() {}

// The removal is decided from upnpSuccess, so the state may be cleared only at the end.
void UPnPSocketHandler::stop() {
    closeSocket();
    if (upnpInfo_.upnpSuccess && upnp_) {
        // The removal owns its copy of the wrapper and the port: the handler
        // may be gone before it ends.
        const bool started = startUpnpJob([upnp = upnp_, port = childTcpPort()] {
            upnp->deletePortMapping(port);
            upnp->upnpCleanup();
        });
        if (!started) LOG_BN_ERROR(broadNo(), "UPnP 포트 매핑 제거 스레드 시작 실패");
    }
    cancelRenewal();
    stopPortWatch();
    packet_.reset();
    // This clears localIp and externalIp too, so a start order has to supply them again after each
    // connect order.
    upnpInfo_ = UPnPInfo{};
}

void UPnPSocketHandler::setInfo(std::shared_ptr<BroadInfo> info) { info_ = std::move(info); }

void UPnPSocketHandler::makeSocket() {
    closeSocket();
    // The socket is handed a weak reference, so it does not keep the handler alive.
    // shared_from_this needs a handler already owned by a shared_ptr, which rules out a call from
    // the constructor.
    socket_ = UPnPSocketFactory::instance().orderSocket(
        ioContext_, std::weak_ptr<BaseHandler>(std::static_pointer_cast<BaseHandler>(shared_from_this())));
    // Nothing runs on the new socket yet, so its state can be read here.
    socketOpen_ = static_cast<UPnPSocket&>(*socket_).isOpen();
    setCurrentSocket(socket_);
}

void UPnPSocketHandler::closeSocket() {
    // Cancelled even when there is no socket, so an old timeout cannot end a later test.
    replyTimer_.cancel();
    if (!socket_) return;
    socket_->close();
    // socket_ itself stays set after the close, which is why other methods ask for socketOpen_ as
    // well.
    socketOpen_ = false;
    // A connect still running on it reports once more, as cancelled: that
    // is not this test's result.
    setCurrentSocket(nullptr);
}

void UPnPSocketHandler::connectServer(const MessagePayload& payload) {
    const JsonPayload doc(payload, "UPnP connectServer JsonPayload 없음");
    if (!doc) {
        LOG_BN_ERROR(broadNo(), "{}", doc.fault());
        return;
    }
    // setupConnection calls stop() before it reads the fields, so an order with a faulty field
    // still ends the previous test.
    try {
        setupConnection(*doc);
    } catch (const JsonFieldError& e) {
        LOG_BN_ERROR(broadNo(), "JSON 파싱 실패: {}", e.what());
    }
}

void UPnPSocketHandler::setupConnection(const nlohmann::json& info) {
    stop();
    upnpInfo_.serverIp = jsonfields::getString(info, "serverIp");
    upnpInfo_.serverPort = jsonfields::getPort(info, "serverPort");
    makeSocket();
    if (socket_ && !upnpInfo_.serverIp.empty() && upnpInfo_.serverPort != 0) {
        socket_->connect(Endpoint{upnpInfo_.serverIp, upnpInfo_.serverPort});
        return;
    }
    LOG_BN_ERROR(broadNo(), "접속 정보가 준비되지 않음 (socket_={}, serverIp='{}', serverPort={})",
                 socket_ ? "set" : "null", upnpInfo_.serverIp, upnpInfo_.serverPort);
}

void UPnPSocketHandler::handleAfterConnect(const error_code& ec) {
    // Taken and cleared before ec is looked at, so a failed retest connect does not leave the flag
    // for a later ordinary connect.
    const bool retest = std::exchange(retestOnConnect_, false);
    if (!ec) {
        LOG_BN_INFO(broadNo(), "UPnP 연결 성공 ({}:{})", upnpInfo_.serverIp, upnpInfo_.serverPort);
        if (socket_) socket_->asyncRead();
        // An ordinary connect ends here and waits for the start order. A retest gets no further
        // order, so it starts at once with the addresses kept from the first one.
        if (retest) {
            upnpInfo_.peerHitRetry = 0;
            upnpInfo_.peerHitResult = PeerHitAndUPnPResult::RUNNING;
            upnpInfo_.peerHitSuccess = false;
            startPeerHit();
        }
        return;
    }
    LOG_BN_ERROR(broadNo(), "UPnP 연결 실패 ({}:{}): {}", upnpInfo_.serverIp, upnpInfo_.serverPort, ec.message());
    finalizePeerHit(PeerHitAndUPnPResult::SERVER_REJECT);
}

void UPnPSocketHandler::handleErrorCode(const error_code& ec) {
    // Other errors do not end the test here; a request already sent still has its reply timer.
    if (ec != asio::error::eof && ec != asio::error::connection_reset) return;
    LOG_BN_WARN(broadNo(), "UPnP 서버 연결 종료: {}", ec.message());
    // finalizePeerHit replaces RUNNING with the outcome, so a connection lost after the end is not
    // reported a second time.
    if (!upnpInfo_.peerHitSuccess && upnpInfo_.peerHitResult == PeerHitAndUPnPResult::RUNNING)
        finalizePeerHit(PeerHitAndUPnPResult::RESPONSE_FAIL);
}

void UPnPSocketHandler::handleStartPeerHit(const MessagePayload& payload) {
    LOG_BN_INFO(broadNo(), "StartPeerHit 수신");
    const JsonPayload doc(payload, "connectServer JsonPayload 없음");
    if (!doc) {
        LOG_BN_ERROR(broadNo(), "{}", doc.fault());
        return;
    }
    try {
        upnpInfo_.localIp = jsonfields::getString(*doc, "localIp");
        upnpInfo_.externalIp = jsonfields::getString(*doc, "externalIp");
    } catch (const JsonFieldError& e) {
        LOG_BN_ERROR(broadNo(), "connectServer JSON 파싱 실패: {}", e.what());
        return;
    }
    // This order's test replaces one still waiting for the port.
    stopPortWatch();
    upnpInfo_.peerHitRetry = 0;
    // RUNNING lets handleErrorCode treat a lost connection as a failed test. It is set before
    // startPeerHit, which may end the test at once and store another result.
    upnpInfo_.peerHitResult = PeerHitAndUPnPResult::RUNNING;
    upnpInfo_.peerHitSuccess = false;
    startPeerHit();
}

void UPnPSocketHandler::startPeerHit() {
    // socketOpen_ tells that the descriptor was opened, not that the connect has finished. A
    // finished test has closed its socket, so another start order without a new connect order ends
    // here as NOT_CONNECTED.
    if (!socket_ || !socketOpen_) {
        LOG_BN_ERROR(broadNo(), "피어히트를 시작할 소켓이 준비되지 않았습니다.");
        finalizePeerHit(PeerHitAndUPnPResult::NOT_CONNECTED);
        return;
    }
    // The order can come before the session's peer listener has bound its
    // port: the test is about the port it will have.
    if (childTcpPort() <= 0) {
        awaitPeerPort();
        return;
    }
    // Equal addresses count as no NAT, even when both are empty; sendPeerHit then ends the test as
    // INVALID_ENDPOINT.
    upnpInfo_.hasNat = upnpInfo_.localIp != upnpInfo_.externalIp;
    if (upnpInfo_.hasNat) {
        LOG_BN_INFO(broadNo(), "NAT 환경 감지 (로컬: {}, 외부: {})", upnpInfo_.localIp, upnpInfo_.externalIp);
        startLocalSetup();
        return;
    }
    LOG_BN_INFO(broadNo(), "공인 IP 직접 할당 (IP: {})", upnpInfo_.externalIp);
    sendPeerHit();
}

// Each job waits for the one started before it, so a removal ordered by stop() cannot overtake a
// mapping still being made. upnpJobs_ holds the end of this chain.
bool UPnPSocketHandler::startUpnpJob(std::function<void()> job) {
    auto done = std::make_shared<std::promise<void>>();
    std::shared_future<void> next = done->get_future().share();
    std::error_code error;
    const bool started = DetachedJobs::instance().run(
        [previous = upnpJobs_, done, job = std::move(job)]() {
            // The first job has no predecessor, and waiting on an invalid future is undefined.
            if (previous.valid()) previous.wait();
            try {
                job();
            } catch (const std::exception& e) {
                LOG_ERROR("UPnP 백그라운드 작업 예외: {}", e.what());
            } catch (...) {
                LOG_ERROR("UPnP 백그라운드 작업 예외");
            }
            // Reached after an exception too, because the next job waits for this without a time
            // limit.
            done->set_value();
        },
        &error);
    if (!started) {
        LOG_BN_ERROR(broadNo(), "UPnP 스레드 생성 실패: {}", error.message());
        return false;
    }
    // Moved on only after a successful start, so a failed one leaves the chain ending at the last
    // job that runs.
    upnpJobs_ = std::move(next);
    return true;
}

void UPnPSocketHandler::startLocalSetup() {
    LOG_BN_INFO(broadNo(), "UPnP 설정을 백그라운드에서 시작합니다...");
    if (!upnp_) upnp_ = makeUpnp();
    // The job keeps the handler alive until its result has been handled, so
    // that a mapping it made is known to stop() and removed.
    auto self = std::static_pointer_cast<UPnPSocketHandler>(shared_from_this());
    // The port, the error code and the number for the logs are copied here on the strand, so the
    // job does not read upnpInfo_ from its own thread.
    const bool started = startUpnpJob(
        [self, upnp = upnp_, port = childTcpPort(), code = upnpInfo_.upnpErrorCode, bn = broadNo()]() mutable {
            const LocalSetupOutcome outcome = mappingUPnPPort(*upnp, port, code, bn);
            // Fetched before the post, since the lambda's capture moves self away and the order in
            // which arguments are evaluated is not fixed.
            const Strand strand = self->strand();
            asio::post(strand, [self = std::move(self), outcome]() { self->handleLocalSetupResult(outcome); });
        });
    // Without a job no result will be posted, so the test has to be ended here.
    if (!started) finalizePeerHit(PeerHitAndUPnPResult::EXCEPTION);
}

UPnPSocketHandler::LocalSetupOutcome UPnPSocketHandler::mappingUPnPPort(MiniUPnPWrapper& upnp, int32_t port,
                                                                        int32_t upnpErrorCode, int32_t broadNo) {
    LocalSetupOutcome outcome;
    // Carried over so that a failed initialize() hands back the code known before; addPortMapping
    // gets the field to fill in.
    outcome.upnpErrorCode = upnpErrorCode;
    if (!upnp.initialize()) {
        LOG_BN_WARN(broadNo, "UPnP 환경 초기화 실패");
        outcome.result = PeerHitAndUPnPResult::UPNP_INIT_FAIL;
        return outcome;
    }
    if (upnp.addPortMapping(port, &outcome.upnpErrorCode)) {
        LOG_BN_INFO(broadNo, "UPnP 포트 매핑 성공 (포트: {})", port);
        outcome.mapped = true;
        outcome.result = PeerHitAndUPnPResult::SUCCESS;
        return outcome;
    }
    LOG_BN_ERROR(broadNo, "UPnP 포트 매핑 실패 (포트: {}) (Code: {})", port, outcome.upnpErrorCode);
    outcome.result = PeerHitAndUPnPResult::UPNP_MAP_FAIL;
    return outcome;
}

void UPnPSocketHandler::handleLocalSetupResult(const LocalSetupOutcome& outcome) {
    upnpInfo_.upnpErrorCode = outcome.upnpErrorCode;
    // Remembered even when the test has moved on, so that stop() removes it.
    if (outcome.mapped) upnpInfo_.upnpSuccess = true;
    // The test may have been stopped or finished while the job ran. A second finalizePeerHit would
    // then overwrite its result.
    if (!socket_ || !socketOpen_) {
        LOG_BN_WARN(broadNo(), "UPnP 설정 결과 무시: 피어히트 소켓이 닫혀 있습니다 ({})",
                    upnp::toString(outcome.result));
        return;
    }
    if (outcome.result == PeerHitAndUPnPResult::SUCCESS) {
        sendPeerHit();
        return;
    }
    finalizePeerHit(outcome.result);
}

void UPnPSocketHandler::sendPeerHit() {
    const std::string ip = upnpInfo_.externalIp;
    const int32_t port = childTcpPort();
    if (ip.empty() || port <= 0) {
        LOG_BN_ERROR(broadNo(), "피어히트 대상 정보가 유효하지 않습니다 (ip:{}, port:{})", ip, port);
        finalizePeerHit(PeerHitAndUPnPResult::INVALID_ENDPOINT);
        return;
    }
    // The address as it lies in memory (network byte order).
    const uint32_t addr = NetworkUtils::convertIpStringToUintHost(ip);
    // A zero address is refused, and so is a port that turns negative in 16 signed bits: 40000
    // becomes -25536 and ends the test as INVALID_ENDPOINT.
    if (addr == 0 || static_cast<int16_t>(port) <= 0) {
        LOG_BN_ERROR(broadNo(), "잘못된 피어히트 endpoint값 입니다: {}:{}", addr, port);
        finalizePeerHit(PeerHitAndUPnPResult::INVALID_ENDPOINT);
        return;
    }
    std::array<uint8_t, kHitRequestSize> request{};
    // Copied unchanged because addr already lies in network order; only the port goes through
    // wire::writeU16.
    std::memcpy(request.data(), &addr, sizeof addr);
    wire::writeU16(request.data() + 4, static_cast<uint16_t>(port));
    socket_->write(static_cast<int>(UPNP_SVC_HIT_CHECK), request.data(), request.size());
    std::weak_ptr<BaseAsyncActor> weak = weak_from_this();
    // Each request gets the full timeout: handleHitCheck cancels the wait and a retry arms it
    // again. The weak reference lets the handler go while the wait is pending.
    replyTimer_.arm(options_.replyTimeout, [weak] {
        auto self = std::static_pointer_cast<UPnPSocketHandler>(weak.lock());
        if (!self) return;
        LOG_BN_WARN(self->broadNo(), "피어히트 응답 시간 초과 ({}ms)", self->options_.replyTimeout.count());
        self->finalizePeerHit(PeerHitAndUPnPResult::RESPONSE_FAIL);
    });
}

void UPnPSocketHandler::handleReceiveData(std::vector<uint8_t>&& data, size_t length) {
    packet_.feed(data, length, [this](FramedPacket&& p) {
        handleUPnPService(static_cast<uint16_t>(p.service), p.bodyData(), p.length);
    });
}

void UPnPSocketHandler::handleUPnPService(uint16_t svc, const uint8_t* body, size_t len) {
    // A packet of another service leaves the reply timer running, so it cannot pass for an answer.
    if (svc != UPNP_SVC_HIT_CHECK) {
        LOG_BN_ERROR(broadNo(), "처리되지 않은 패킷 서비스 코드 {}", svc);
        return;
    }
    handleHitCheck(body, len);
}

void UPnPSocketHandler::handleHitCheck(const uint8_t* body, size_t len) {
    // A reply that is too short is dropped before the timer is cancelled, so the test can still
    // end by timeout.
    if (len < kHitReplyMinSize) {
        LOG_BN_ERROR(broadNo(), "패킷 크기 부족: {} < {}", len, kHitReplyMinSize);
        return;
    }
    replyTimer_.cancel();
    const int32_t result = wire::readI32(body);
    if (result > 0) {
        LOG_BN_INFO(broadNo(), "피어히트 성공: {}", result);
        // finalizePeerHit leaves renewTimer_ alone, so the renewal outlives the test until stop()
        // runs, which a new connect order also calls.
        startUpnpRenewScheduler(childTcpPort());
        // Set before finalizePeerHit, which copies it into the log and the collector record.
        upnpInfo_.peerHitSuccess = true;
        finalizePeerHit(PeerHitAndUPnPResult::SUCCESS);
        return;
    }
    LOG_BN_WARN(broadNo(), "피어히트 실패 {}/{}", upnpInfo_.peerHitRetry + 1, PEER_HIT_MAX_RETRY);
    // peerHitRetry counts the repeats already sent. The first two failed replies find 0 and 1 and
    // send again; the third finds 2 and ends the test.
    if (upnpInfo_.peerHitRetry > 1) {
        LOG_BN_WARN(broadNo(), "피어히트 최종 실패: {}/{}", upnpInfo_.peerHitRetry + 1, PEER_HIT_MAX_RETRY);
        upnpInfo_.peerHitSuccess = false;
        finalizePeerHit(PeerHitAndUPnPResult::SERVER_REJECT);
        return;
    }
    ++upnpInfo_.peerHitRetry;
    sendPeerHit();
}

void UPnPSocketHandler::awaitPeerPort() {
    LOG_BN_INFO(broadNo(), "피어 포트가 아직 없어 기다림 (최대 {}ms)", options_.peerPortWait.count());
    portDeadline_ = StrandTimer::now() + options_.peerPortWait;
    std::weak_ptr<BaseAsyncActor> weak = weak_from_this();
    portTimer_.repeat(options_.peerPortPoll, [weak] {
        if (auto self = std::static_pointer_cast<UPnPSocketHandler>(weak.lock())) self->checkPeerPort();
    });
    // Looks at once instead of after the first poll. The timer is armed before this so that
    // checkPeerPort can cancel it or replace it.
    checkPeerPort();
}

void UPnPSocketHandler::checkPeerPort() {
    const int32_t port = childTcpPort();
    if (port > 0) {
        // Copied first, because stopPortWatch clears the flag.
        const bool retest = retestWhenBound_;
        stopPortWatch();
        // During the first wait the socket is still open and the test can go on. After
        // LISTENER_FAIL it has been closed, so a retest has to connect again.
        if (retest) {
            retestWithPort();
            return;
        }
        LOG_BN_INFO(broadNo(), "피어 포트 {} 확인: 피어히트 계속", port);
        startPeerHit();
        return;
    }
    // The deadline counts for the first wait only; the recheck after LISTENER_FAIL goes on until
    // the port appears or the watch is stopped.
    if (retestWhenBound_ || StrandTimer::now() < portDeadline_) return;
    // No session record, or a listener that found no free port all this
    // time: reported as such, and tested again should the port come.
    LOG_BN_ERROR(broadNo(), "childTcpPort 할당 실패 (범위: {}~{})", NetworkUtils::UPNP_PORT_RANGE_START,
                 NetworkUtils::UPNP_PORT_RANGE_END);
    // This has to come before the lines below, since it cancels portTimer_ and clears
    // retestWhenBound_, which they set up anew.
    finalizePeerHit(PeerHitAndUPnPResult::LISTENER_FAIL);
    // Without a session record there is no port to watch for.
    if (!info_) return;
    retestWhenBound_ = true;
    std::weak_ptr<BaseAsyncActor> weak = weak_from_this();
    portTimer_.repeat(options_.peerPortRecheck, [weak] {
        if (auto self = std::static_pointer_cast<UPnPSocketHandler>(weak.lock())) self->checkPeerPort();
    });
}

void UPnPSocketHandler::retestWithPort() {
    if (upnpInfo_.serverIp.empty() || upnpInfo_.serverPort == 0) return;
    LOG_BN_INFO(broadNo(), "피어 포트 {} 열림: 피어히트 다시 시작", childTcpPort());
    makeSocket();
    if (!socket_) return;
    // Set ahead of the connect so that handleAfterConnect finds it and starts the test itself.
    retestOnConnect_ = true;
    socket_->connect(Endpoint{upnpInfo_.serverIp, upnpInfo_.serverPort});
}

// Clears both flags, so neither a port check nor a connect still under way can start a test that
// is no longer wanted.
void UPnPSocketHandler::stopPortWatch() {
    portTimer_.cancel();
    retestWhenBound_ = false;
    retestOnConnect_ = false;
}

void UPnPSocketHandler::finalizePeerHit(PeerHitAndUPnPResult result) {
    // Whatever ended the test ends its wait for the port too.
    portTimer_.cancel();
    retestWhenBound_ = false;
    // Closing also cancels the reply timer, so a late timeout cannot report this test again.
    closeSocket();
    upnpInfo_.peerHitResult = result;
    if (info_) info_->netType.exchange(upnp::toNetType(result));

    const int32_t bno = broadNo();
    std::string bj;
    // A parentBroadNo of 0 means no parent, and pbno then stays the session's own number.
    int32_t pbno = bno;
    int32_t uploadSpeed = 0;
    if (info_) {
        // The atomic load holds a reference to the string, so it stays alive for the copy even if
        // another thread replaces the pointer.
        if (auto id = std::atomic_load(&info_->bjId)) bj = *id;
        if (const int32_t parent = info_->parentBroadNo.load(); parent != 0) pbno = parent;
        if (info_->sessionInfo) uploadSpeed = info_->sessionInfo->uploadSpeed.load();
    }
    const char* reason = upnp::toString(result);
    LOG_BN_INFO(bno,
                "UPnP/PeerHit 상태: bjId='{}', bno={}, pbno={}, NAT={}, UPnP 성공={}, UPnP 에러코드={}, PeerHit "
                "성공={}, 결과='{}', 업로드속도={}kbps",
                bj, bno, pbno, upnpInfo_.hasNat ? 1 : 0, upnpInfo_.upnpSuccess ? 1 : 0, upnpInfo_.upnpErrorCode,
                upnpInfo_.peerHitSuccess ? 1 : 0, reason, uploadSpeed);
    LOG_BN_INFO(bno, "finalizePeerHit: collectorLog 호출 시작");
    CollectorLog::getInstance()->upnpStatusLog(bj, bno, pbno, upnpInfo_.hasNat ? 1 : 0, upnpInfo_.upnpSuccess ? 1 : 0,
                                               upnpInfo_.upnpErrorCode, upnpInfo_.peerHitSuccess ? 1 : 0, reason,
                                               uploadSpeed);
    LOG_BN_INFO(bno, "=== finalizePeerHit 완료 ===");
}

void UPnPSocketHandler::startUpnpRenewScheduler(int port) {
    // Arming again replaces a pending renewal; a cancel ends it even when
    // its time has just come.
    auto weak = std::weak_ptr<UPnPSocketHandler>(std::static_pointer_cast<UPnPSocketHandler>(shared_from_this()));
    // The port is captured by value, so renewals keep to the one that was tested even if
    // childTcpPort changes.
    renewTimer_.arm(options_.renewInterval, [weak, port] {
        if (auto self = weak.lock()) self->renewUpnpMapping(port);
    });
}

void UPnPSocketHandler::cancelRenewal() { renewTimer_.cancel(); }

void UPnPSocketHandler::renewUpnpMapping(int port) {
    int32_t error = 0;
    // Blocks this strand for one request to the router, about once a day.
    if (upnp_) upnp_->addPortMapping(port, &error);
    // Without a wrapper no request is made and the stored code becomes 0.
    upnpInfo_.upnpErrorCode = error;
    LOG_BN_INFO(broadNo(), "UPnP 포트 매핑 갱신: port={} due={}s lease={}s", port, UPNP_RENEW_INTERVAL_SEC,
                kUpnpLeaseSec);
    // Armed again whatever the outcome, so a router that refused once is asked again after the
    // next interval.
    startUpnpRenewScheduler(port);
}
