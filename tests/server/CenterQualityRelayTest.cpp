// The quality relay against a fake center: which parents the link asks for
// and which intakes it stops when a quality is checked, and how it takes
// the center's stop orders.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LogCapture.h"
#include "TestSupport.h"
#include "fakes/CenterLinkHarness.h"
#include "fakes/FakeCenterServer.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CenterLinkHarness;
using testsupport::FakeCenterServer;
using testsupport::le32;
using testsupport::lengthPrefixed;

// Marks the intakes that exist (1 and 10 share one flag).
void setActive(BroadInfo& info, const std::vector<int>& qualities) {
    info.activeOri = info.active8000K = info.activeHd = info.activeNormal = info.activeLow = false;
    for (int q : qualities) {
        switch (q) {
            case 2: info.activeOri = true; break;
            case 11: info.active8000K = true; break;
            case 1:
            case 10: info.activeHd = true; break;
            case 3: info.activeNormal = true; break;
            case 4: info.activeLow = true; break;
            default: FAIL() << "no intake flag for " << q;
        }
    }
}

// A link connected to a center that answers nothing, so everything the
// center receives after CONNECT is the relay's.
struct RelayRig {
    RelayRig() { EXPECT_TRUE(link.connectTo(center)); }

    // Everything the link did for the messages posted so far has reached the
    // center and the manager: QUITCH is written after it on the same socket.
    void fence() {
        link.post(MsgAction::SendQuitChannel);
        ASSERT_TRUE(center.waitForService(24, ++quits, 5s));
        link.drain();
    }

    // Qualities of the stop requests the center received, in order.
    std::vector<int> stopRequests() const {
        std::vector<int> out;
        for (const auto& p : center.receivedService(107)) {
            const auto n = bytetext::readU32(p.body, 0);
            const auto doc = nlohmann::json::parse(p.body.substr(4, n));
            out.push_back(doc.at("quality").get<int>());
            // The exact text: quality first, cdn always 0.
            EXPECT_EQ(p.body, lengthPrefixed(R"({"quality":)" + std::to_string(out.back()) + R"(,"cdn":0})"));
        }
        return out;
    }

    std::vector<int> removed() const {
        std::vector<int> out;
        for (const auto& m : link.sentTo(MsgTarget::BroadManager)) {
            EXPECT_EQ(m.action, MsgAction::RemoveP2P);
            EXPECT_EQ(m.broadNo, 1234);
            EXPECT_TRUE(std::holds_alternative<std::monostate>(m.payload));
            out.push_back(m.quality);
        }
        return out;
    }

    FakeCenterServer center;
    CenterLinkHarness link;
    size_t quits = 0;
};

// Qualities of the parent requests the relay made, in order, read from its
// log lines (the quality's name is in the line's prefix).
std::vector<int> parentRequests(testsupport::LogCapture& logs) {
    static const std::map<std::string, int> kByName{{"ORI", 2}, {"8000K", 11}, {"4000K", 10}, {"NORMAL", 3}, {"LOW", 4}};
    std::vector<int> out;
    for (const auto& line : logs.lines()) {
        if (line.find("릴레이 조건 만족. 신규 P2P 세션 생성을 요청합니다.") == std::string::npos) continue;
        const auto from = line.find("/QL:") + 4;
        out.push_back(kByName.at(line.substr(from, line.find(']', from) - from)));
    }
    return out;
}

struct RelayCase {
    const char* name;
    int watched;
    int32_t rate;
    int32_t support1440p;
    std::vector<int> active;
    bool create;
    std::vector<int> requested;
    std::vector<int> stopped;
};

std::ostream& operator<<(std::ostream& os, const RelayCase& c) { return os << c.name; }

const RelayCase kRelayCases[] = {
    // Adding asks for every missing relay quality in the order 2, 11, 10, 3, 4.
    {"OriRate5000Adds", 2, 5000, 0, {2}, true, {10, 3, 4}, {}},
    {"OriRate5000TrimsNothing", 2, 5000, 0, {2}, false, {}, {}},
    {"OriRate900StopsNormalKeepsLow", 2, 900, 0, {2, 3, 4}, false, {}, {3}},
    {"OriAddingNeverStops", 2, 900, 0, {2, 3, 4, 11}, true, {}, {}},
    {"TrimmingNeverAdds", 2, 9000, 0, {}, false, {}, {}},
    // Thresholds are "at least" 4001, 1001 and 501.
    {"OriRate4000LeavesOut4000K", 2, 4000, 0, {2}, true, {3, 4}, {}},
    {"OriRate4001Brings4000K", 2, 4001, 0, {2}, true, {10, 3, 4}, {}},
    {"OriRate1000StopsNormal", 2, 1000, 0, {2, 3, 4}, false, {}, {3}},
    {"OriRate1001KeepsNormal", 2, 1001, 0, {2, 3, 4}, false, {}, {}},
    {"OriRate500StopsLow", 2, 500, 0, {2, 4}, false, {}, {4}},
    {"OriRate501AddsLow", 2, 501, 0, {2}, true, {4}, {}},
    {"OriRate8000With1440pUsesRateTable", 2, 8000, 1, {}, true, {2, 10, 3, 4}, {}},
    // The 1440p table: rate at least 8001 and support1440p exactly 1.
    {"Ori1440pAddsAll", 2, 8001, 1, {}, true, {2, 11, 10, 3, 4}, {}},
    {"Ori1440pFlagOtherThanOne", 2, 9000, 2, {}, true, {2, 10, 3, 4}, {}},
    {"8000K1440pKeepsOriAnd8000K", 11, 9000, 1, {2, 11, 10, 3, 4}, false, {}, {10, 3, 4}},
    {"8000K1440pAdds", 11, 9000, 1, {}, true, {2, 11}, {}},
    {"8000KWithout1440pStopsAll", 11, 9000, 0, {2, 11}, false, {}, {2, 11}},
    {"Hd1440pStopsOri", 1, 9000, 1, {2, 10, 3, 4}, false, {}, {2}},
    {"Normal1440p", 3, 9000, 1, {2, 3}, false, {}, {2}},
    {"Low1440p", 4, 9000, 1, {}, true, {4}, {}},
    // The watched quality itself is stopped when it is not in its own set.
    {"NormalRate1000StopsItself", 3, 1000, 0, {3}, false, {}, {3}},
    {"NormalRate1001Adds", 3, 1001, 0, {}, true, {3}, {}},
    {"LowRate500StopsItself", 4, 500, 0, {4}, false, {}, {4}},
    // HD shares its flag with 4000K: never asked for while HD runs, and a
    // trim below 4001 stops 4000K (which clears HD's flag too).
    {"HdWithIntakeNeverAsksFor4000K", 1, 5000, 0, {1}, true, {2}, {}},
    {"HdRate3000StopsShared4000K", 1, 3000, 0, {1, 2}, false, {}, {10}},
    {"4000KRate5000Adds", 10, 5000, 0, {}, true, {2, 10}, {}},
    {"UnknownQualityStopsEverything", 99, 9000, 1, {2, 11, 10, 3, 4}, false, {}, {2, 11, 10, 3, 4}},
};

class CenterQualityRelayTable : public ::testing::TestWithParam<RelayCase> {
protected:
    testsupport::LogCapture logs;
};

TEST_P(CenterQualityRelayTable, CheckQualityRequestsAndStopsTheRelaySet) {
    const RelayCase& c = GetParam();
    RelayRig rig;
    rig.link.info->rate = c.rate;
    rig.link.info->support1440p = c.support1440p;
    setActive(*rig.link.info, c.active);

    rig.link.post(MsgAction::CheckQuality, c.create, c.watched);
    rig.fence();

    EXPECT_TRUE(logs.contains("CheckQuality 수신 quality: " + std::to_string(c.watched)));
    EXPECT_EQ(parentRequests(logs), c.requested);
    EXPECT_EQ(rig.stopRequests(), c.stopped);
    EXPECT_EQ(rig.removed(), c.stopped);
    EXPECT_EQ(logs.count("릴레이 조건 만족. 기존 P2P 세션 제거를 요청합니다."), c.stopped.size());
}

INSTANTIATE_TEST_SUITE_P(Cases, CenterQualityRelayTable, ::testing::ValuesIn(kRelayCases),
                         [](const auto& info) { return std::string(info.param.name); });

class CenterQualityRelayTest : public ::testing::Test {
protected:
    testsupport::LogCapture logs;
};

TEST_F(CenterQualityRelayTest, CheckQualityWithoutABoolRunsNoRelay) {
    RelayRig rig;
    rig.link.info->rate = 9000;
    setActive(*rig.link.info, {2, 3});
    rig.link.post(MsgAction::CheckQuality, 7, 99);
    rig.link.post(MsgAction::CheckQuality, {}, 99);
    rig.fence();
    EXPECT_EQ(logs.count("CheckQuality 수신 quality: 99"), 2u);
    EXPECT_TRUE(rig.stopRequests().empty());
    EXPECT_TRUE(rig.removed().empty());
    EXPECT_TRUE(parentRequests(logs).empty());
}

// The center's stop orders: entries in order, the watched and the asked
// quality and qualities without an intake left alone, bad entries skipped.
TEST_F(CenterQualityRelayTest, StopOrderRemovesIntakesTheCenterNames) {
    RelayRig rig;
    rig.link.info->qualitySwitch.start(1);
    rig.link.info->qualitySwitch.request(11);
    setActive(*rig.link.info, {1, 2, 3, 11});

    const std::string order =
        R"({"list":[{"quality":2},{"quality":4},{"quality":"x"},{"quality":8},{"quality":32},7,{},)"
        R"({"quality":64},{"quality":1.5},{"quality":4294967298}]})";
    rig.center.send(0, 107, lengthPrefixed(order));
    ASSERT_TRUE(rig.link.waitForSentTo(MsgTarget::BroadManager, 2, 5s));
    rig.fence();

    // 2 is HD (watched), 4 NORMAL (stopped), 8 LOW (no intake), 32 8000K
    // (asked for), 64 an unknown type (ORI; the flag stays set here, no
    // broadcast manager clears it); a value beyond 32 bits is refused by
    // name, never wrapped onto the type its low bits name.
    EXPECT_EQ(rig.removed(), (std::vector<int>{3, 2}));
    EXPECT_EQ(logs.count("StopP2PEx: quality 필드 없음 또는 잘못된 타입, 스킵"), 4u);
    EXPECT_EQ(logs.count("StopP2PEx: key 'quality': number out of range -2147483648..4294967295: 4294967298, 스킵"),
              1u);
    EXPECT_EQ(logs.count("StopP2PEx: 화질 P2P 중단 요청"), 2u);
    EXPECT_TRUE(logs.contains("[BN:1234/QL:3] StopP2PEx: 화질 P2P 중단 요청"));
    EXPECT_TRUE(logs.contains("StopP2PEx 수신: data=" + nlohmann::json::parse(order).dump()));
    // The agent never answers a stop order.
    EXPECT_TRUE(rig.stopRequests().empty());
}

TEST_F(CenterQualityRelayTest, MalformedStopOrdersAndAddChildRepliesChangeNothing) {
    RelayRig rig;
    rig.link.info->qualitySwitch.start(2);
    setActive(*rig.link.info, {2, 3, 4});
    const struct {
        const char* what;
        uint32_t svc;
        std::string body;
        const char* log;
    } cases[] = {
        {"short stop order", 107, "abc", "패킷 크기 부족: 3 < 4"},
        {"empty length", 107, le32(0), "StopP2PEx: 데이터 비어있음 (len=0)"},
        {"negative length", 107, le32(0xFFFFFFFF) + "{}", "StopP2PEx: 데이터 비어있음 (len=-1)"},
        // The length word reaches past the body: dropped, never read.
        {"length beyond the body", 107, le32(40) + R"({"list":[{"quality":4}]})",
         "센터 패킷 텍스트 길이 오류: svc=107, 길이=40, 본문=28"},
        {"huge length", 107, le32(0x7FFFFFFF) + "{}", "센터 패킷 텍스트 길이 오류: svc=107, 길이=2147483647"},
        {"not JSON", 107, lengthPrefixed("{list"), "StopP2PEx JSON 파싱 실패: "},
        {"nested 100,000 deep", 107,
         lengthPrefixed(R"({"list":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}"),
         "StopP2PEx JSON 파싱 실패: "},
        {"no list", 107, lengthPrefixed(R"({"lst":[]})"), "StopP2PEx: list 배열 없음"},
        {"list not an array", 107, lengthPrefixed(R"({"list":{"quality":4}})"), "StopP2PEx: list 배열 없음"},
        {"not an object", 107, lengthPrefixed(R"([{"quality":4}])"), "StopP2PEx: list 배열 없음"},
        // Only the first n bytes are the order: the rest is not parsed.
        {"order ends at its length", 107, le32(2) + R"({}{"list":[{"quality":4}]})", "StopP2PEx: list 배열 없음"},
        {"short add-child reply", 106, "abc", "패킷 크기 부족: 3 < 4"},
        {"add-child reply", 106, le32(1), nullptr},
        {"long add-child reply", 106, std::string(300, '\x7F'), nullptr},
    };
    // A packet may still be on its way when the next is sent: each line is
    // counted over the whole run, so a late one cannot stand in for another.
    std::map<std::string, size_t> expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        rig.center.send(0, c.svc, c.body);
        rig.fence();
        if (c.log) {
            const size_t n = ++expected[c.log];
            EXPECT_TRUE(testsupport::waitFor([&] { return logs.count(c.log) >= n; }, 10s)) << logs.text();
        }
    }
    rig.fence();
    EXPECT_FALSE(logs.contains("StopP2PEx 수신"));
    EXPECT_TRUE(rig.removed().empty());
    EXPECT_TRUE(rig.link.playerTexts().empty());
    EXPECT_TRUE(rig.stopRequests().empty());
    EXPECT_EQ(rig.center.countService(105), 0u);
}

}  // namespace
