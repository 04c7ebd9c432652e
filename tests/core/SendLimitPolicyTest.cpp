#include "core/SendLimitPolicy.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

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

}  // namespace
