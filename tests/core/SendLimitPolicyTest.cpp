#include "core/SendLimitPolicy.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "LogCapture.h"

namespace {

using Cut = SendLimitPolicy::Cut;

class FakeReader final : public SendLimitPolicy::Reader, public std::enable_shared_from_this<FakeReader> {
public:
    bool isGoing = false;
    std::vector<uint64_t> cuts;  // the sums it was cut for

    bool going() const override { return isGoing; }
    std::shared_ptr<Reader> holdForCut() override {
        if (isGoing) return nullptr;
        return shared_from_this();
    }
    void cutForTotal(uint64_t over, uint64_t) override { cuts.push_back(over); }
};

TEST(SendLimitPolicy, KindsKeepTheirLimits) {
    EXPECT_EQ(SendLimitPolicy::players().readerBound(SendLimitPolicy::players().readerLimit()), 16ull << 20);
    EXPECT_EQ(SendLimitPolicy::players().limit(), 256ull << 20);
    // A child's own bound is three times its quality's limit.
    EXPECT_EQ(SendLimitPolicy::children().readerBound(1'000'000), 3'000'000u);
    EXPECT_EQ(SendLimitPolicy::children().limit(), 16ull << 20);
}

// Readers hold `held` bytes each (reader 0 charges `charge` more) under a
// total limit of 1000; who is cut, and what the charging reader hears.
TEST(SendLimitPolicy, ChoosesWhomToCut) {
    struct Case {
        const char* name;
        Cut cut;
        std::vector<uint64_t> held;
        std::vector<bool> going;
        uint64_t charge;
        int cutIndex;                         // -1: nobody, 0: the charging reader
        std::optional<uint64_t> heard;        // what charge() returns
    };
    const Case cases[] = {
        {"within the limit", Cut::Largest, {100, 500, 300}, {}, 50, -1, std::nullopt},
        {"exactly at the limit", Cut::Largest, {100, 500, 300}, {}, 100, -1, std::nullopt},
        {"largest other is cut", Cut::Largest, {100, 500, 300}, {}, 200, 1, std::nullopt},
        {"charging one is largest", Cut::Largest, {600, 200, 100}, {}, 200, 0, 1100},
        {"a going reader is passed over", Cut::Largest, {100, 500, 400}, {false, true, false}, 200, 2,
         std::nullopt},
        {"charging cuts the charging one", Cut::Charging, {100, 500, 300}, {}, 200, 0, 1100},
        {"charging within the limit", Cut::Charging, {100, 500, 300}, {}, 100, -1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendLimitPolicy policy(0, 1, 1000, c.cut);
        std::vector<std::shared_ptr<FakeReader>> readers;
        for (size_t i = 0; i < c.held.size(); ++i) {
            readers.push_back(std::make_shared<FakeReader>());
            readers[i]->isGoing = i < c.going.size() && c.going[i];
            policy.enroll(*readers[i]);
            policy.add(readers[i].get(), c.held[i]);
        }
        const uint64_t before = policy.total();
        const auto heard = policy.charge(readers[0].get(), c.charge);
        EXPECT_EQ(heard, c.heard);
        for (size_t i = 1; i < readers.size(); ++i) {
            EXPECT_EQ(readers[i]->cuts.size(), static_cast<size_t>(c.cutIndex) == i ? 1u : 0u) << i;
            EXPECT_EQ(readers[i]->sendShare().chosen.load(), static_cast<size_t>(c.cutIndex) == i) << i;
        }
        EXPECT_TRUE(readers[0]->cuts.empty());
        // A refused charge is not kept; an accepted one is.
        EXPECT_EQ(policy.total(), before + (c.cutIndex == 0 ? 0 : c.charge));
        for (auto& r : readers) policy.withdraw(*r);
        EXPECT_EQ(policy.total(), 0u);
    }
}

TEST(SendLimitPolicy, AChosenReadersBytesCountAsFreedUntilItIsGone) {
    SendLimitPolicy policy(0, 3, 1000, Cut::Largest);
    auto small = std::make_shared<FakeReader>();
    auto big = std::make_shared<FakeReader>();
    policy.enroll(*small);
    policy.enroll(*big);
    policy.add(big.get(), 800);
    ASSERT_EQ(policy.charge(small.get(), 300), std::nullopt);
    ASSERT_EQ(big->cuts, std::vector<uint64_t>{1100});
    // The cut has not run yet: its 800 bytes are counted as freed, so the
    // small reader goes on and nobody else is chosen.
    EXPECT_EQ(policy.charge(small.get(), 400), std::nullopt);
    EXPECT_EQ(big->cuts.size(), 1u);
    // The cut drops its queue; past the limit again, the charging one is
    // now the largest.
    policy.dischargeAll(*big);
    EXPECT_EQ(policy.charge(small.get(), 400), 1100u);
    policy.withdraw(*small);
    policy.withdraw(*big);
    EXPECT_EQ(policy.total(), 0u);
}

// Admission over the reader's own bound and the total, for a kind whose
// bound is its limit (players) and one whose bound is three times it
// (children): each refusal is logged here, one text per reason, and
// charges nothing.
TEST(SendLimitPolicy, AdmitsOrRefusesWithOneTextPerReason) {
    const std::string queueText = "전송 큐 한계 초과. 현재: ";
    const std::string absoluteText = "절대 버퍼 한계 초과. 현재: ";
    const std::string totalText = "전체 전송 큐 한계 초과. 현재: ";
    struct Case {
        const char* name;
        uint64_t factor;
        uint64_t backlog;  // on a base limit of 100
        uint64_t charged;  // against a total of 1000 that holds 900
        bool admitted;
        std::string line;
    };
    const Case cases[] = {
        {"within both", 1, 100, 100, true, ""},
        {"past the player's limit", 1, 101, 1, false, queueText + "101 > 한계: 100. 연결을 종료합니다."},
        {"past the total", 1, 100, 101, false, totalText + "1001 > 한계: 1000. 연결을 종료합니다."},
        {"a child within three times its limit", 3, 300, 1, true, ""},
        {"a child past three times its limit", 3, 301, 1, false, absoluteText + "301 > 한계: 300. 연결 종료."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture logs;
        SendLimitPolicy policy(100, c.factor, 1000, Cut::Charging);
        policy.add(nullptr, 900);
        EXPECT_EQ(policy.admit(nullptr, c.backlog, 100, c.charged), c.admitted);
        EXPECT_EQ(policy.total(), 900 + (c.admitted ? c.charged : 0));
        if (c.line.empty())
            EXPECT_TRUE(logs.text().empty()) << logs.text();
        else
            EXPECT_EQ(logs.count(c.line), 1u) << logs.text();
    }
    testsupport::LogCapture logs;
    SendLimitPolicy children(0, 3, 1000, Cut::Largest);
    EXPECT_FALSE(children.pastLimit(100, 100));
    EXPECT_TRUE(children.pastLimit(101, 100));
    EXPECT_EQ(logs.count(queueText + "101 > 한계: 100. 연결을 종료합니다."), 1u);
}

TEST(SendLimitPolicy, AnOverridePutsTheLimitsBack) {
    auto& players = SendLimitPolicy::players();
    {
        const SendLimitPolicy::Override limits(players, 1000, 5000);
        EXPECT_EQ(players.readerLimit(), 1000u);
        EXPECT_EQ(players.limit(), 5000u);
        const SendLimitPolicy::Override total(players, std::nullopt, 7000);
        EXPECT_EQ(players.readerLimit(), 1000u);
        EXPECT_EQ(players.limit(), 7000u);
    }
    EXPECT_EQ(players.readerLimit(), SendLimitPolicy::kPlayerLimit);
    EXPECT_EQ(players.limit(), SendLimitPolicy::kPlayersTotal);
}

}  // namespace
