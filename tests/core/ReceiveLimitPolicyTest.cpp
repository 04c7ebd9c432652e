#include "core/ReceiveLimitPolicy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "LogCapture.h"

namespace {

using namespace std::chrono_literals;
using Hold = ReceiveLimitPolicy::Hold;
using TimePoint = ReceiveLimitPolicy::TimePoint;

// A connection as the policy sees it: it records the cuts it is told of,
// and what it is woken with.
struct RoomReader final : ReceiveLimitPolicy::Reader {
    explicit RoomReader(ReceiveLimitPolicy& p) : policy(p), account(p.enroll(*this)) {}
    ~RoomReader() { policy.withdraw(account); }

    std::shared_ptr<void> holdForCut() override { return alive; }
    void cutForRoom(std::size_t held, std::chrono::milliseconds heldFor) override {
        cuts.push_back({held, heldFor});
        // The connection ends: its message goes with its room.
        room.reset();
    }
    Hold take(std::size_t bytes, TimePoint since, TimePoint now) {
        return policy.take(bytes, account, since, now, [this](Hold given) { woken.push_back(std::move(given)); });
    }

    struct Cut {
        std::size_t held;
        std::chrono::milliseconds heldFor;
    };
    ReceiveLimitPolicy& policy;
    std::shared_ptr<ReceiveLimitPolicy::Account> account;
    std::shared_ptr<int> alive = std::make_shared<int>(0);
    Hold room;
    std::vector<Cut> cuts;
    std::vector<Hold> woken;
};

const TimePoint kNow = TimePoint{} + 1000s;

// At the bound the asker does not wait behind those that hold: the reader
// whose unfinished message has held the most for the longest is ended, and
// the asker gets the room it gives back. A message that streams in, however
// large, is young and holds little for its time; the asker is never the one.
TEST(ReceiveLimitPolicy, AtTheBoundTheReaderThatHeldTheMostForTheLongestGoes) {
    struct Holder {
        std::size_t held;
        std::chrono::milliseconds age;
    };
    struct Case {
        const char* name;
        std::vector<Holder> holders;
        std::size_t askerHeld;
        std::size_t ask;
        std::vector<int> chosen;  // indexes into holders, in the order chosen
    };
    const Case cases[] = {
        {"equal messages: the oldest", {{300, 2s}, {300, 9s}, {300, 5s}}, 0, 200, {1}},
        {"a large young message outweighed by a small old one", {{600, 5ms}, {150, 10s}}, 0, 300, {1}},
        {"the asker holds the most: another goes", {{100, 20s}, {200, 1s}}, 650, 100, {0}},
        {"as many as the room needs", {{300, 3s}, {300, 2s}, {300, 1s}}, 0, 700, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReceiveLimitPolicy policy(1000);
        std::vector<std::unique_ptr<RoomReader>> holders;
        for (const auto& h : c.holders) {
            holders.push_back(std::make_unique<RoomReader>(policy));
            holders.back()->room = holders.back()->take(h.held, kNow - h.age, kNow - h.age);
            ASSERT_TRUE(holders.back()->room);
        }
        RoomReader asker(policy);
        if (c.askerHeld != 0) asker.room = asker.take(c.askerHeld, kNow - 1ms, kNow - 1ms);
        testsupport::LogCapture logs;

        EXPECT_FALSE(asker.take(c.ask, kNow - 1ms, kNow));
        for (std::size_t i = 0; i < holders.size(); ++i) {
            const bool chosen = std::find(c.chosen.begin(), c.chosen.end(), static_cast<int>(i)) != c.chosen.end();
            ASSERT_EQ(holders[i]->cuts.size(), chosen ? 1u : 0u) << i;
            if (chosen) {
                EXPECT_EQ(holders[i]->cuts[0].held, c.holders[i].held);
                EXPECT_EQ(holders[i]->cuts[0].heldFor, c.holders[i].age);
            }
        }
        EXPECT_TRUE(asker.cuts.empty());
        ASSERT_EQ(asker.woken.size(), 1u);
        EXPECT_EQ(asker.woken[0].bytes(), c.ask);
        EXPECT_EQ(policy.waiting(), 0u);
        EXPECT_EQ(logs.count("수신 메모리 한도 도달"), 0u);
        // A reader chosen gets nothing more, not even a wait.
        const auto& first = holders[static_cast<std::size_t>(c.chosen[0])];
        EXPECT_FALSE(first->take(1, kNow, kNow));
        EXPECT_EQ(policy.waiting(), 0u);
    }
}

// A reader whose cut is on its way is not chosen twice: a second asker
// counts the room coming back before it chooses again.
TEST(ReceiveLimitPolicy, RoomComingBackIsCountedBeforeAnotherIsChosen) {
    ReceiveLimitPolicy policy(1000);
    RoomReader slow(policy), other(policy), first(policy), second(policy);
    slow.room = slow.take(600, kNow - 10s, kNow - 10s);
    other.room = other.take(350, kNow - 5s, kNow - 5s);
    // The cut is carried out later, on the reader's own strand.
    auto held = std::move(slow.room);
    slow.room = Hold();

    testsupport::LogCapture logs;
    EXPECT_FALSE(first.take(200, kNow, kNow));
    EXPECT_FALSE(second.take(200, kNow, kNow));
    EXPECT_EQ(slow.cuts.size(), 1u);
    EXPECT_TRUE(other.cuts.empty());
    EXPECT_EQ(logs.count("수신 메모리 한도 도달"), 0u) << "nobody waits for want of a reader to end";
    held.reset();
    EXPECT_EQ(first.woken.size(), 1u);
    EXPECT_EQ(second.woken.size(), 1u);
    EXPECT_EQ(policy.held(), 750u);
}

// Room that no reader can lose (messages already handed on, taken soon by
// their handlers) makes askers wait, in the order they asked, even one whose
// room would fit; a reader that is gone is passed over.
TEST(ReceiveLimitPolicy, RoomOfHandedOnMessagesIsWaitedForInTurn) {
    ReceiveLimitPolicy policy(100);
    auto done = std::make_unique<RoomReader>(policy);
    Hold handedOn = done->take(60, kNow, kNow);
    ASSERT_TRUE(handedOn);
    handedOn.detach();
    auto b = std::make_unique<RoomReader>(policy);
    auto gone = std::make_unique<RoomReader>(policy);
    auto c = std::make_unique<RoomReader>(policy);
    testsupport::LogCapture logs;
    EXPECT_FALSE(b->take(50, kNow, kNow));
    EXPECT_FALSE(gone->take(10, kNow, kNow));
    EXPECT_FALSE(c->take(30, kNow, kNow));  // would fit, but b asked first
    EXPECT_EQ(policy.waiting(), 3u);
    EXPECT_EQ(logs.count("수신 메모리 한도 도달"), 3u);
    EXPECT_TRUE(done->cuts.empty());
    gone.reset();

    // 20 back: b fits now; the gone one is passed over; c still does not fit.
    handedOn.shrinkTo(40);
    ASSERT_EQ(b->woken.size(), 1u);
    EXPECT_TRUE(c->woken.empty());
    EXPECT_EQ(policy.held(), 90u);
    b->woken.clear();
    ASSERT_EQ(c->woken.size(), 1u);
    EXPECT_EQ(policy.held(), 70u);
    EXPECT_EQ(policy.waiting(), 0u);

    handedOn.reset();
    c->woken.clear();
    EXPECT_EQ(policy.held(), 0u);
    // Room beyond the bound is given when nothing else is held.
    EXPECT_EQ(b->take(150, kNow, kNow).bytes(), 150u);
}

// Readers on threads of their own ask, are ended and give back at once, as
// connections on their strands do: no room is lost or counted twice.
TEST(ReceiveLimitPolicy, ConcurrentReadersAskAreEndedAndGiveBackWithoutLosingRoom) {
    ReceiveLimitPolicy policy(1000);
    struct Reader final : ReceiveLimitPolicy::Reader {
        std::shared_ptr<void> holdForCut() override { return alive; }
        void cutForRoom(std::size_t, std::chrono::milliseconds) override { cut.store(true); }
        std::shared_ptr<int> alive = std::make_shared<int>(0);
        std::shared_ptr<ReceiveLimitPolicy::Account> account;
        std::atomic<bool> cut{false};
        std::mutex mutex;
        std::vector<Hold> woken;
        Hold room;
        TimePoint since{};
    };
    constexpr int kThreads = 4, kReaders = 4, kRounds = 3000;
    std::vector<std::unique_ptr<Reader>> readers;
    for (int i = 0; i < kThreads * kReaders; ++i) {
        readers.push_back(std::make_unique<Reader>());
        readers.back()->account = policy.enroll(*readers.back());
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            unsigned seed = static_cast<unsigned>(t) * 7919u + 1u;
            const auto next = [&seed](unsigned bound) { return (seed = seed * 1103515245u + 12345u) / 65536u % bound; };
            for (int round = 0; round < kRounds; ++round) {
                Reader& r = *readers[static_cast<std::size_t>(t * kReaders + round % kReaders)];
                std::vector<Hold> given;
                {
                    std::lock_guard lock(r.mutex);
                    given.swap(r.woken);
                }
                if (r.cut.exchange(false)) {
                    // Ended: its message goes, a new connection takes its place.
                    given.clear();
                    r.room.reset();
                    policy.withdraw(r.account);
                    r.account = policy.enroll(r);
                    continue;
                }
                for (auto& g : given) r.room.merge(std::move(g));
                const auto now = std::chrono::steady_clock::now();
                if (!r.room) r.since = now;
                if (next(4) == 0) {
                    // The message is whole: handed on, then taken.
                    Hold handedOn = std::move(r.room);
                    handedOn.detach();
                    continue;
                }
                Hold got = policy.take(1 + next(300), r.account, r.since, now, [&r](Hold g) {
                    std::lock_guard lock(r.mutex);
                    r.woken.push_back(std::move(g));
                });
                r.room.merge(std::move(got));
            }
        });
    }
    for (auto& th : threads) th.join();
    for (auto& r : readers) {
        policy.withdraw(r->account);
        r->room.reset();
        std::lock_guard lock(r->mutex);
        r->woken.clear();
    }
    policy.setLimit(1000);  // passes over the waits of readers that went
    EXPECT_EQ(policy.held(), 0u);
    EXPECT_EQ(policy.waiting(), 0u);
}

}  // namespace
