/*
 * Puts a real center link on a running I/O context and records what it sends, so tests can drive
 * it with messages or raw bytes. Input is posted to the handler and processed on the context's
 * threads; its output collects in the recording manager, which the query methods copy and filter.
 * Because the two sides run concurrently, a test calls drain() or one of the bounded waits before
 * it judges the output.
 */
#include "fakes/CenterLinkHarness.h"

#include <future>

#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace testsupport {

CenterLinkHarness::CenterLinkHarness(CenterLinkTiming timing, int threads)
    : manager(std::make_shared<MessageRecordingManager>(ioc)), info(std::make_shared<BroadInfo>()) {
    info->broadNo = 1234;
    info->broadNoUuid = 77;
    // The session's peer listener is up, as it is by the time a center joins.
    info->childTcpPort = 10000;
    info->sessionInfo = std::make_shared<SessionInfo>();
    handler = std::make_shared<CenterSocketHandler>(ioc, manager, timing);
    handler->setInfo(info);
    // The threads start last, so no job can run on the handler before its info is set.
    io_.start(threads);
}

CenterLinkHarness::~CenterLinkHarness() {
    // The handler's destructor stops the link; its socket's close runs on
    // the context, so let that finish before the threads end.
    handler.reset();
    io_.stop(std::chrono::seconds(3));
}

nlohmann::json CenterLinkHarness::initData(uint16_t port) {
    return nlohmann::json{{"APPDATA", "app"}, {"BJID", "bj01"},   {"BNO", 1234},      {"CIP", "127.0.0.1"},
                          {"CPORT", port},    {"GUID", "guid-1"}, {"JOINLOG", "log"}, {"PARENTBNO", 0},
                          {"PASSWORD", ""},   {"QUALITY", 2},     {"SCRAPBJ", false}, {"SETBPS", 0},
                          {"SIP", 0},         {"SPORT", 0},       {"SPROTOCOL", 0},   {"SSBUF", 3},
                          {"TICKET", "tk"},   {"TICKETLEN", 2}};
}

void CenterLinkHarness::post(MsgAction action, MessagePayload payload, int32_t quality) {
    handler->post(Message(MsgTarget::CenterSocketHandler, action, info->broadNo.load(), quality, std::move(payload)));
}

void CenterLinkHarness::postJson(MsgAction action, nlohmann::json doc, int32_t quality) {
    post(action, std::make_shared<nlohmann::json>(std::move(doc)), quality);
}

void CenterLinkHarness::drain() {
    // What the link sent meanwhile is queued on the manager's strand.
    EXPECT_TRUE(testsupport::drainActors(*handler, *manager));
}

bool CenterLinkHarness::connectTo(FakeCenterServer& center, std::chrono::milliseconds bound) {
    // Counted before anything is posted, so that an earlier connection's packet cannot satisfy the
    // wait: with 2 already seen, it waits for the third.
    const size_t before = center.countService(2);
    post(MsgAction::Start);
    postJson(MsgAction::ConnectCenterServer, initData(center.port()));
    return center.waitForService(2, before + 1, bound);
}

void CenterLinkHarness::feed(const std::string& bytes) {
    std::vector<uint8_t> chunk(bytes.begin(), bytes.end());
    boost::asio::post(handler->strand(), [h = handler, chunk = std::move(chunk)]() mutable {
        // The size is taken before the move, since the vector's size can no longer be relied on
        // once it is moved from. The lambda is mutable so that its own copy can be moved.
        const size_t n = chunk.size();
        h->handleReceiveData(std::move(chunk), n);
    });
}

std::vector<Message> CenterLinkHarness::sent() const { return manager->messages(); }

std::vector<Message> CenterLinkHarness::sentTo(MsgTarget target) const {
    std::vector<Message> out;
    for (auto& m : sent())
        if (m.target == target) out.push_back(m);
    return out;
}

std::vector<std::string> CenterLinkHarness::playerTexts() const {
    std::vector<std::string> out;
    for (auto& m : sentTo(MsgTarget::WebClientSocketHandler)) {
        if (m.action != MsgAction::SendTextToWeb) continue;
        // get_if yields null when the payload holds another type, and the shared pointer itself
        // may be empty; both cases are skipped.
        if (const auto* text = std::get_if<std::shared_ptr<std::string>>(&m.payload); text && *text)
            out.push_back(**text);
    }
    return out;
}

bool CenterLinkHarness::waitForSentTo(MsgTarget target, size_t n, std::chrono::milliseconds bound) const {
    // Each poll takes a new copy of the recorded messages, and n counts from the harness's
    // beginning, not from this call.
    return waitFor([&] { return sentTo(target).size() >= n; }, bound);
}

}  // namespace testsupport
