/*
 * Sends a handler's outgoing messages to its manager or straight to one preset actor, and filters
 * incoming socket events by socket id before they reach the virtual hooks. The hooks' defaults
 * here do nothing or return 0. The current id has no lock, so it must be set and compared on the
 * handler's strand.
 */
#include "core/BaseHandler.h"

BaseHandler::BaseHandler(boost::asio::io_context& ioc, std::weak_ptr<BaseManager> manager)
    : BaseAsyncActor(ioc), manager_(std::move(manager)) {}

BaseHandler::~BaseHandler() { manager_.reset(); }

void BaseHandler::handleReceiveData(std::vector<uint8_t>&&, size_t) {}
void BaseHandler::handleReceiveData(const std::string&) {}
void BaseHandler::handleAfterConnect(const boost::system::error_code&) {}
void BaseHandler::handleStaleConnect(const boost::system::error_code&) {}
void BaseHandler::handleErrorCode(const boost::system::error_code&) {}
void BaseHandler::connectServer(const MessagePayload&) {}
void BaseHandler::setupConnection(const nlohmann::json&) {}
void BaseHandler::setInfo(std::shared_ptr<SessionInfo>) {}
void BaseHandler::setInfo(std::shared_ptr<BroadInfo>) {}
void BaseHandler::setInfo(std::shared_ptr<P2PInfo>) {}
int32_t BaseHandler::getBroadNoUuid() const { return 0; }
int32_t BaseHandler::getBroadNo() const { return 0; }

void BaseHandler::setDirectRoute(MsgTarget target, std::weak_ptr<BaseAsyncActor> actor) {
    directTarget_ = target;
    directActor_ = std::move(actor);
}

void BaseHandler::routeToManager(Message msg) {
    if (directTarget_ && msg.target == *directTarget_) {
        // The shortcut stands in for the way through the manager: once the
        // manager is gone (the handler removed, a job of it still running)
        // the message is dropped there, so it is here.
        if (manager_.expired()) return;
        // When the actor is gone, the message takes the manager's way below; it is still intact
        // there, as it is moved only once the lock has succeeded.
        if (auto actor = directActor_.lock()) {
            actor->post(std::move(msg));
            return;
        }
    }
    if (auto manager = manager_.lock()) manager->post(std::move(msg));
}

void BaseHandler::deliverData(uint64_t socketId, std::vector<uint8_t>&& data, size_t length) {
    if (isCurrentSocket(socketId)) handleReceiveData(std::move(data), length);
}

void BaseHandler::deliverError(uint64_t socketId, const boost::system::error_code& ec) {
    if (isCurrentSocket(socketId)) handleErrorCode(ec);
}

void BaseHandler::deliverConnect(uint64_t socketId, const boost::system::error_code& ec) {
    if (isCurrentSocket(socketId))
        handleAfterConnect(ec);
    else
        handleStaleConnect(ec);
}

// Before the first setCurrentSocketId every id passes; later, once 7 has replaced 5, a late event
// of 5 fails.
bool BaseHandler::isCurrentSocket(uint64_t socketId) const { return !tracksSocket_ || socketId == currentSocketId_; }

void BaseHandler::setCurrentSocketId(uint64_t socketId) {
    // Stays true even for id 0: without a current socket, the old one's late events must still be
    // filtered out.
    tracksSocket_ = true;
    currentSocketId_ = socketId;
}
