#include "child/ChildSocket.h"

#include <algorithm>
#include <exception>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "child/ChildSocketHandler.h"
#include "core/Logger.h"
#include "core/StrandTimer.h"
#include "core/TcpOptions.h"
#include "p2p/StreamPacketUtils.h"

namespace asio = boost::asio;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr int kLingerSeconds = 10;

bool isQuietError(const error_code& ec) {
    return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

bool isPeerGone(const error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe;
}

}  // namespace

ChildSocket::ChildSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler, tcp::socket&& connection)
    : ChildSocket(ioc, std::move(handler)) {
    tcpSocket_ = std::move(connection);
}

ChildSocket::ChildSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler)
    : BaseSocket(ioc, std::move(handler)) {
    writeAtOnce_ = true;
    readGate_->setLimit(kMaxUnhandledReadBytes);
    SendLimitPolicy::children().enroll(*this);
}

ChildSocket::~ChildSocket() { SendLimitPolicy::children().withdraw(*this); }

std::shared_ptr<SendLimitPolicy::Reader> ChildSocket::holdForCut() {
    return std::static_pointer_cast<ChildSocket>(weak_from_this().lock());
}

std::string ChildSocket::socketTag() const { return "ChildSocket"; }

std::shared_ptr<ChildSocket> ChildSocket::sharedSelf() {
    return std::static_pointer_cast<ChildSocket>(shared_from_this());
}

std::shared_ptr<ChildSocketHandler> ChildSocket::childHandler() const {
    return std::dynamic_pointer_cast<ChildSocketHandler>(handlerPort_.lock());
}

void ChildSocket::write(int svc, const void* data, std::size_t len) {
    // An oversized body gives an empty packet (logged by the framing); it
    // passes the queue like any other and sends nothing.
    post(GatherBuffer(
             makeSharedBytes(StreamPacketUtils::makeStreamPacket(static_cast<uint16_t>(svc & 0xFFFF), data, len))),
         false, true);
}

void ChildSocket::write(GatherBuffer packet, bool catchUp) { post(std::move(packet), catchUp, false); }

void ChildSocket::writeOwn(GatherBuffer packet) { post(std::move(packet), false, true); }

void ChildSocket::write(std::vector<GatherBuffer>& packets, bool catchUp) {
    if (packets.empty()) return;
    // A sender's pass runs on this strand: its packets are queued right
    // here, and its vector keeps its room for the next pass.
    if (strand_.running_in_this_thread()) {
        for (auto& packet : packets)
            if (!enqueue(std::move(packet), catchUp, false)) break;
        packets.clear();
        startWriting();
        return;
    }
    writeQueue_.submit([weak = weak_from_this(), packets = std::move(packets), catchUp]() mutable {
        auto self = std::static_pointer_cast<ChildSocket>(weak.lock());
        if (!self) return;
        for (auto& packet : packets)
            if (!self->enqueue(std::move(packet), catchUp, false)) break;
        self->startWriting();
    });
    packets.clear();
}

void ChildSocket::post(GatherBuffer packet, bool catchUp, bool own) {
    writeQueue_.submit([weak = weak_from_this(), packet = std::move(packet), catchUp, own]() mutable {
        auto self = std::static_pointer_cast<ChildSocket>(weak.lock());
        if (self && self->enqueue(std::move(packet), catchUp, own)) self->startWriting();
    });
}

bool ChildSocket::enqueue(GatherBuffer packet, bool catchUp, bool own) {
    // Cut off, closed, or chosen to be cut for the bound over all children.
    if (closing_ || closed_ || sendShare().chosen.load()) return false;
    // What waits for the child waits from now.
    if (writeQueue_.empty()) waitingSince_ = StrandTimer::now();
    WriteQueue::Entry entry{std::move(packet)};
    const uint64_t size = entry.bytes.size();
    if (catchUp && !limitSet_) {
        entry.flags = kExempt;
        exemptBytes_ += size;
        writeQueue_.push(std::move(entry));
        return true;
    }
    const uint64_t counted = writeQueue_.bytes() + size - exemptBytes_;
    const uint64_t charge = own ? size : entry.bytes.headSize();
    if (!SendLimitPolicy::children().admit(this, counted, sendBufferLimit_, charge)) {
        cutOff();
        return false;
    }
    entry.note = charge;
    writeQueue_.push(std::move(entry));
    return true;
}

bool ChildSocket::onWritten(WriteQueue::Entries&& written) {
    for (const auto& entry : written) {
        if ((entry.flags & kExempt) != 0) exemptBytes_ -= std::min<uint64_t>(entry.bytes.size(), exemptBytes_);
        SendLimitPolicy::children().discharge(this, entry.note);
    }

    // The grace counts packets written, however many one write carried.
    if (!limitActive_) {
        const int64_t grace = limitGraceWrites_;
        const auto count = static_cast<int64_t>(written.size());
        if (grace >= 0) {
            limitGraceWrites_ = grace - count;
            if (grace <= count) limitActive_ = true;
        }
    }
    const uint64_t pending = writeQueue_.bytes();
    if (limitActive_ && SendLimitPolicy::children().pastLimit(pending, sendBufferLimit_)) {
        cutOff();
        return false;
    }
    // Told before the next write starts: the sender's next packets then
    // queue up behind it instead of after the socket has run dry.
    signalRoom();
    return !writeQueue_.empty();
}

void ChildSocket::onWriteFailed(const error_code& ec) {
    logFailure(ec, true);
    dropQueue();
    notifyDisconnect();
}

void ChildSocket::onWriteRefused() { dropQueue(); }

void ChildSocket::whenAtMost(std::size_t bytes, std::function<void()> then) {
    onRoom_ = std::move(then);
    roomAt_ = bytes;
    signalRoom();
}

void ChildSocket::signalRoom() {
    if (!onRoom_ || writeQueue_.bytes() > roomAt_ || closing_ || closed_) return;
    // Never inline: the sender may be in the middle of handing packets over.
    asio::defer(strand_, std::move(onRoom_));
    onRoom_ = nullptr;
}

bool ChildSocket::cutIfStalled(std::chrono::milliseconds bound) {
    if (closing_ || closed_) return true;
    if (writeQueue_.empty()) return false;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(StrandTimer::now() - waitingSince_);
    if (!SendLimitPolicy::children().pastStall(waited, bound, writeQueue_.bytes())) return false;
    cutOff();
    return true;
}

void ChildSocket::onWriteProgress() { waitingSince_ = StrandTimer::now(); }

void ChildSocket::logFailure(const error_code& ec, bool writing) const {
    // Our own close ends the pending operations quietly.
    if (isQuietError(ec)) return;
    if (isPeerGone(ec)) {
        LOG_INFO("상대방 연결 종료: {}, tag={}", ec.message(), socketTag());
    } else if (writing) {
        LOG_ERROR("async write 비정상 에러 발생: {}, tag={}", ec.message(), socketTag());
    } else {
        LOG_ERROR("async read 비정상 에러 발생: {}, tag={}", ec.message(), socketTag());
    }
}

void ChildSocket::cutOff() {
    closing_ = true;
    cut_.store(true);
    dropQueue();
    notifyDisconnect();
}

void ChildSocket::dropQueue() {
    onRoom_ = nullptr;
    writeQueue_.clear();
    exemptBytes_ = 0;
    SendLimitPolicy::children().dischargeAll(*this);
}

void ChildSocket::cutForTotalBound(uint64_t over, uint64_t limit) {
    asio::post(strand_, [self = sharedSelf(), over, limit]() {
        if (self->closing_ || self->closed_) {
            // Cut or closed meanwhile: only the promise to the bound is left.
            SendLimitPolicy::children().dischargeAll(*self);
            return;
        }
        SendLimitPolicy::logTotalCut(over, limit);
        self->cutOff();
    });
}

bool ChildSocket::isCut() const { return cut_.load() || chosenForCut(); }

bool ChildSocket::holdIncoming(std::size_t bytes) {
    auto& policy = SendLimitPolicy::children();
    // A child chosen to be cut takes in nothing more: what it sends before
    // its cut is carried out would otherwise fill a packet of up to the
    // protocol's largest body each, past the bound that chose it.
    if (isCut()) {
        policy.discharge(this, std::exchange(incomingHeld_, 0));
        return false;
    }
    if (bytes > incomingHeld_) {
        if (const auto over = policy.charge(this, bytes - incomingHeld_)) {
            policy.discharge(this, std::exchange(incomingHeld_, 0));
            cut_.store(true);
            cutForTotalBound(*over, policy.limit());
            return false;
        }
    } else if (bytes < incomingHeld_) {
        policy.discharge(this, incomingHeld_ - bytes);
    }
    incomingHeld_ = bytes;
    return true;
}

void ChildSocket::setSendBufferLimit(std::size_t bytes) {
    writeQueue_.submit([weak = weak_from_this(), bytes]() {
        if (auto self = weak.lock()) static_cast<ChildSocket&>(*self).applySendBufferLimit(bytes);
    });
}

void ChildSocket::applySendBufferLimit(std::size_t bytes) {
    sendBufferLimit_ = bytes;
    // The grace is the first catch-up's alone: a later limit (a restarted
    // stream) never grants another.
    if (limitSet_) return;
    limitSet_ = true;
    limitGraceWrites_ = static_cast<int64_t>(writeQueue_.size());
}

void ChildSocket::notifyDisconnect() {
    auto handler = childHandler();
    if (!handler) return;
    asio::post(handler->strand(), [handler, self = sharedSelf()]() { handler->handleChildDisconnect(self); });
}

bool ChildSocket::handOverRead(const std::shared_ptr<BaseHandler>& handler, std::vector<uint8_t>&& bytes,
                               std::size_t n) {
    if (!std::dynamic_pointer_cast<ChildSocketHandler>(handler)) return false;
    // A cut child is not read any more (TCP holds it back) until its
    // session closes the connection.
    if (isCut()) return false;
    bytes.resize(n);
    const std::size_t held = heldByRead(bytes, n);
    return handToHandler(handler, held, [self = sharedSelf(), bytes = std::move(bytes), n](BaseHandler& h) mutable {
        try {
            static_cast<ChildSocketHandler&>(h).handleChildData(self, std::move(bytes), n);
        } catch (const std::exception& e) {
            LOG_ERROR("handleChildData 예외: {}", e.what());
        }
    });
}

void ChildSocket::onReadFailed(const std::shared_ptr<BaseHandler>& handler, const error_code& ec) {
    if (!std::dynamic_pointer_cast<ChildSocketHandler>(handler)) return;
    logFailure(ec, false);
    notifyDisconnect();
}

void ChildSocket::close() {
    // Queued ahead of the base's close job, on the same strand.
    asio::post(strand_, [self = sharedSelf()]() {
        self->closed_ = true;
        self->dropQueue();
    });
    BaseSocket::close();
}

ChildSocket::FlowState ChildSocket::flowState() const {
    FlowState s;
    s.pendingBytes = writeQueue_.bytes();
    s.exemptBytes = exemptBytes_;
    s.sendBufferLimit = sendBufferLimit_;
    s.limitGraceWrites = limitGraceWrites_;
    s.closing = closing_;
    s.limitActive = limitActive_;
    s.queuedPackets = writeQueue_.size();
    s.waitingSince = waitingSince_;
    return s;
}

void ChildSocketFactory::configure(BaseSocket& socket) {
    applyTcpOptions(tcpSocketOf(socket), {.lingerSeconds = kLingerSeconds,
                                          .reuseAddress = false,
                                          .notSentLowat = static_cast<int>(ChildSocket::kNotSentLowat),
                                          .notOpenText = nullptr,
                                          .sayOption = false});
}
