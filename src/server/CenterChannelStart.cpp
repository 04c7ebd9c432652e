// Channel start and parent assignment: the GETCHINFO reply, parent requests
// and the GETNODE_EX reply.
#include "server/CenterSocketHandler.h"

#include "core/JsonFields.h"
#include "core/Logger.h"

void CenterSocketHandler::handleGetChInfo(const uint8_t*, size_t) {}

void CenterSocketHandler::handleGetNodeEx(const uint8_t*, size_t) {}

void CenterSocketHandler::requestNewParent(int, int, int, std::optional<std::string>, std::optional<int>) {}

void CenterSocketHandler::sendNewParent(const Message& msg) {
    const auto* doc = std::get_if<std::shared_ptr<nlohmann::json>>(&msg.payload);
    if (doc == nullptr || !*doc || (*doc)->is_null()) {
        LOG_BN_ERROR(broadNo(), "connectServer JsonPayload 없음 또는 비어있음");
        requestNewParent(6, msg.quality, -1, std::nullopt, std::nullopt);
        return;
    }
    int allocType = 0;
    int detailReason = 0;
    std::string parentIp;
    int parentPort = 0;
    try {
        allocType = jsonfields::getInt(**doc, "allocType", 0);
        detailReason = jsonfields::getInt(**doc, "detailReason", 0);
        parentIp = jsonfields::getString(**doc, "parentIp", "");
        parentPort = jsonfields::getInt(**doc, "parentPort", 0);
    } catch (const std::exception& e) {
        LOG_BN_ERROR(broadNo(), "NewParent payload 형식 오류: {}", e.what());
        return;
    }
    requestNewParent(allocType, msg.quality, detailReason, std::move(parentIp), parentPort);
}
