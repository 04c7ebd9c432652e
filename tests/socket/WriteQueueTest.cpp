#include "socket/WriteQueue.h"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "TestSupport.h"
#include "fakes/IoContextThreads.h"
#include "fakes/LoopbackTcpServer.h"
#include "fakes/MessageRecordingManager.h"
#include "fakes/RecordingSocketHandler.h"
#include "socket/BaseSocket.h"
#include "socket/BaseSocketFactory.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testsupport::LoopbackTcpServer;
using testsupport::RecordingSocketHandler;
using Kind = RecordingSocketHandler::Kind;
using Entry = WriteQueue::Entry;

namespace {

// A buffer of n bytes (seed, seed + 1, ...) behind a head of h bytes.
GatherBuffer buffer(std::size_t n, uint8_t seed, std::size_t h = 0) {
    std::vector<uint8_t> bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
    GatherBuffer out(makeSharedBytes(std::move(bytes)));
    const std::vector<uint8_t> head(h, static_cast<uint8_t>(0xF0 | seed));
    out.setHead(head.data(), h);
    return out;
}

std::vector<uint8_t> flatten(const decltype(WriteQueue::Batch::buffers)& parts) {
    std::vector<uint8_t> out;
    for (const auto& part : parts) {
        const auto* p = static_cast<const uint8_t*>(part.data());
        out.insert(out.end(), p, p + part.size());
    }
    return out;
}

class WriteQueueTest : public ::testing::Test {
protected:
    asio::io_context ioc_;
    WriteQueue queue_{asio::make_strand(ioc_)};
};

// Which queued entries one write takes: as many as fit both bounds, the
// first whatever its size, one alone for a message socket; the bytes go out
// as they were queued and in order, the shared ones by reference.
TEST_F(WriteQueueTest, AWriteGathersTheFrontWithinTheBounds) {
    constexpr std::size_t KiB = 1024;
    const struct {
        const char* what;
        std::size_t count, size, head;
        bool gather;
        std::size_t taken, buffers;
    } cases[] = {
        {"small buffers with heads", 5, 10, 4, true, 5, 10},
        {"buffers without heads", 100, 8, 0, true, 64, 64},
        {"more heads than the buffer bound", 40, 8, 4, true, 32, 64},
        {"the byte bound", 4, 100 * KiB, 0, true, 2, 2},
        {"one entry above the byte bound", 2, 300 * KiB, 4, true, 1, 2},
        {"a message socket", 5, 10, 4, false, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> expected;
        std::vector<GatherBuffer> queued;
        for (std::size_t i = 0; i < c.count; ++i) {
            queued.push_back(buffer(c.size, static_cast<uint8_t>(i), c.head));
            queue_.push(queued.back());
        }
        const auto batch = queue_.startWrite(c.gather);
        ASSERT_TRUE(batch);
        EXPECT_FALSE(queue_.startWrite(c.gather)) << "one write at a time";
        ASSERT_EQ(batch->entries.size(), c.taken);
        EXPECT_EQ(batch->buffers.size(), c.buffers);
        for (std::size_t i = 0; i < c.taken; ++i) {
            const auto bytes = queued[i].flatten();
            expected.insert(expected.end(), bytes.begin(), bytes.end());
            // The slice is the queued one itself, never a copy.
            EXPECT_EQ(batch->entries[i].bytes.sliceData(), queued[i].sliceData());
        }
        EXPECT_EQ(flatten(batch->buffers), expected);
        EXPECT_EQ(batch->bytes, expected.size());
        EXPECT_EQ(queue_.waiting(), c.count - c.taken);
        queue_.clear();
    }
}

// What the owners' bounds read: entries, bytes and cost of what waits and
// of the write in flight, through a write, a drop and a clear.
TEST_F(WriteQueueTest, CountsFollowTheEntriesThroughWritesDropsAndClears) {
    const auto counts = [&] {
        return std::vector<std::size_t>{queue_.size(), queue_.bytes(), queue_.cost(), queue_.waiting()};
    };
    EXPECT_TRUE(queue_.empty());
    queue_.push(Entry{buffer(100, 1, 4), 1000, 1, 11});
    queue_.push(Entry{buffer(50, 2), 500, 0, 22});
    EXPECT_EQ(counts(), (std::vector<std::size_t>{2, 154, 1500, 2}));

    const auto first = queue_.startWrite(false);
    ASSERT_TRUE(first);
    queue_.push(Entry{buffer(30, 3), 300, 1, 33});
    queue_.push(Entry{buffer(20, 4), 200, 0, 44});
    // The write in flight counts until it is finished.
    EXPECT_EQ(counts(), (std::vector<std::size_t>{4, 204, 2000, 3}));
    EXPECT_TRUE(queue_.writing());

    // A drop takes waiting entries only, keeping the rest in order.
    EXPECT_EQ(queue_.dropWaitingIf([](const Entry& e) { return e.flags == 0; }), 700u);
    EXPECT_EQ(counts(), (std::vector<std::size_t>{2, 134, 1300, 1}));
    EXPECT_EQ(queue_.frontWaiting().note, 33u);

    // Finished, the write hands its entries back as they were queued.
    ASSERT_TRUE(queue_.isCurrent(*first));
    const auto written = queue_.finishWrite();
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].note, 11u);
    EXPECT_EQ(written[0].flags, 1u);
    EXPECT_EQ(written[0].bytes.size(), 104u);
    EXPECT_EQ(counts(), (std::vector<std::size_t>{1, 30, 300, 1}));
    EXPECT_FALSE(queue_.writing());

    queue_.popWaiting();
    EXPECT_TRUE(queue_.empty());
    EXPECT_EQ(counts(), (std::vector<std::size_t>{0, 0, 0, 0}));
}

// A clear (a new connection, a cut, a failed write) drops what waits and
// lets the write in flight go: its batch still holds its bytes for the
// write that reads them, but it is no longer the queue's, so its completion
// cannot finish the next connection's write.
TEST_F(WriteQueueTest, AClearLetsTheWriteInFlightGoAndTheQueueStartsEmpty) {
    queue_.push(buffer(100, 1));
    queue_.push(buffer(100, 2));
    const auto old = queue_.startWrite(false);
    ASSERT_TRUE(old);
    queue_.clear();
    EXPECT_TRUE(queue_.empty());
    EXPECT_EQ(queue_.bytes(), 0u);
    EXPECT_FALSE(queue_.isCurrent(*old));
    EXPECT_EQ(flatten(old->buffers), buffer(100, 1).flatten());

    queue_.push(buffer(10, 7));
    const auto next = queue_.startWrite();
    ASSERT_TRUE(next);
    EXPECT_FALSE(queue_.isCurrent(*old));
    EXPECT_TRUE(queue_.isCurrent(*next));
    EXPECT_EQ(flatten(next->buffers), buffer(10, 7).flatten());
}

// On its strand a submitted job runs at once, so a write there keeps its
// place among the caller's own; from anywhere else it is posted (or
// deferred) and runs only when the strand does.
TEST_F(WriteQueueTest, SubmitRunsAtOnceOnItsStrandAndIsPostedFromElsewhere) {
    std::vector<std::string> order;
    queue_.submit([&] { order.push_back("posted"); });
    queue_.submit([&] { order.push_back("deferred"); }, true);
    EXPECT_TRUE(order.empty());

    asio::post(queue_.strand(), [&] {
        order.push_back("job");
        queue_.submit([&] { order.push_back("inline"); });
        queue_.submit([&] { order.push_back("inline deferred"); }, true);
        order.push_back("job end");
    });
    EXPECT_TRUE(order.empty());
    ioc_.run_for(5s);
    EXPECT_EQ(order, (std::vector<std::string>{"posted", "deferred", "job", "inline", "inline deferred", "job end"}));
}

// A stream socket whose writes can be watched: the entries each completed
// write carried.
class CountingSocket : public BaseSocket {
public:
    using BaseSocket::BaseSocket;
    using BaseSocket::write;
    std::string socketTag() const override { return "CountingSocket"; }

    std::vector<std::size_t> writes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }

protected:
    bool onWritten(WriteQueue::Entries&& written) override {
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.push_back(written.size());
        return BaseSocket::onWritten(std::move(written));
    }

private:
    std::mutex mutex_;
    std::vector<std::size_t> writes_;
};

class CountingSocketFactory : public BaseSocketFactory {
public:
    std::shared_ptr<BaseSocket> createSocket(asio::io_context& ioc, std::weak_ptr<BaseHandler> handler) override {
        return std::make_shared<CountingSocket>(ioc, std::move(handler));
    }
    void configure(BaseSocket& socket) override { tcpSocketOf(socket).open(asio::ip::tcp::v4()); }
};

class WriteQueueSocketTest : public ::testing::Test {
protected:
    std::shared_ptr<CountingSocket> connectedTo(uint16_t port) {
        auto socket = std::static_pointer_cast<CountingSocket>(factory_.orderSocket(io_.ioc(), handler_));
        socket->connect(Endpoint{"127.0.0.1", port});
        EXPECT_TRUE(handler_->waitForCount(Kind::Connect, 1, 10s));
        return socket;
    }

    testsupport::LogCapture log_;
    testsupport::IoContextThreads io_{3};
    std::shared_ptr<testsupport::MessageRecordingManager> manager_ =
        std::make_shared<testsupport::MessageRecordingManager>(io_.ioc());
    std::shared_ptr<RecordingSocketHandler> handler_ = std::make_shared<RecordingSocketHandler>(io_.ioc(), manager_);
    CountingSocketFactory factory_;
};

// Twenty small writes made in one job on the socket's strand: the first
// starts at once, alone; the other nineteen wait for it and then go out
// together in one write, every byte in order.
TEST_F(WriteQueueSocketTest, WritesOnTheStrandStartAtOnceAndTheRestGoOutGathered) {
    LoopbackTcpServer server;
    auto socket = connectedTo(server.port());
    std::string expected;
    for (int i = 0; i < 20; ++i) expected += "packet-" + std::to_string(i) + ";";
    asio::post(socket->strand(), [socket] {
        for (int i = 0; i < 20; ++i) {
            const std::string text = "packet-" + std::to_string(i) + ";";
            socket->write(text.data(), text.size());
        }
    });
    ASSERT_TRUE(server.waitForReceived(0, expected.size(), 10s));
    EXPECT_EQ(server.received(0), expected);
    ASSERT_TRUE(testsupport::waitFor([&] { return socket->writes().size() == 2; }, 10s));
    EXPECT_EQ(socket->writes(), (std::vector<std::size_t>{1, 19}));
}

// A connect while a write is stuck on the old connection (a peer that never
// reads): the old write ends with the old connection and is not this
// socket's error; the new connection gets only what is written for it.
TEST_F(WriteQueueSocketTest, ANewConnectionGetsNothingOfTheOldOnesWriteAndHearsNothingOfItsEnd) {
    asio::ip::tcp::acceptor neverReads(io_.ioc(), {asio::ip::make_address("127.0.0.1"), 0});
    LoopbackTcpServer second;
    auto socket = connectedTo(neverReads.local_endpoint().port());
    const std::string big(32u << 20, 'o');
    socket->write(big.data(), big.size());
    socket->write("stale", 5);

    socket->connect(Endpoint{"127.0.0.1", second.port()});
    ASSERT_TRUE(handler_->waitForCount(Kind::Connect, 2, 10s));
    EXPECT_FALSE(handler_->eventsOf(Kind::Connect).back().ec);
    socket->write("fresh", 5);
    ASSERT_TRUE(second.waitForReceived(0, 5, 10s));
    // The peer can have the bytes before the write's end reaches the strand.
    ASSERT_TRUE(testsupport::waitFor([&] { return !socket->writes().empty(); }, 10s));
    // The socket's strand and then the handler's have passed on whatever
    // the old write's end reported.
    ASSERT_TRUE(testsupport::drainStrand(socket->strand()));
    ASSERT_TRUE(testsupport::drainStrand(handler_->strand()));
    EXPECT_EQ(second.received(0), "fresh");
    EXPECT_EQ(handler_->count(Kind::Error), 0u);
    // Only the new connection's write was finished.
    EXPECT_EQ(socket->writes(), (std::vector<std::size_t>{1}));
}

// Writers on four threads and jobs on the socket's own strand, all at
// once: every record arrives whole, once, and each writer's in the order it
// wrote them, whether it was queued at once or posted.
TEST_F(WriteQueueSocketTest, ConcurrentWritersOnAndOffTheStrandEachKeepTheirOrder) {
    constexpr int kRecords = 300;
    LoopbackTcpServer server;
    auto socket = connectedTo(server.port());
    const auto record = [](const std::string& writer, int n) { return writer + ":" + std::to_string(n) + ";"; };
    std::size_t total = 0;
    std::vector<std::string> writers{"a", "b", "c", "d", "s"};
    for (const auto& w : writers)
        for (int n = 0; n < kRecords; ++n) total += record(w, n).size();

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, w = writers[static_cast<std::size_t>(t)]] {
            for (int n = 0; n < kRecords; ++n) {
                const std::string r = record(w, n);
                socket->write(r.data(), r.size());
            }
        });
    for (int n = 0; n < kRecords; ++n)
        asio::post(socket->strand(), [socket, r = record("s", n)] { socket->write(r.data(), r.size()); });
    for (auto& t : threads) t.join();

    ASSERT_TRUE(server.waitForReceived(0, total, 20s));
    const std::string got = server.received(0);
    ASSERT_EQ(got.size(), total);
    std::map<std::string, int> next;
    std::size_t at = 0;
    while (at < got.size()) {
        const auto colon = got.find(':', at);
        const auto end = got.find(';', at);
        ASSERT_NE(colon, std::string::npos);
        ASSERT_NE(end, std::string::npos);
        const std::string w = got.substr(at, colon - at);
        ASSERT_EQ(std::stoi(got.substr(colon + 1, end - colon - 1)), next[w]++) << "writer " << w;
        at = end + 1;
    }
    for (const auto& w : writers) EXPECT_EQ(next[w], kRecords) << "writer " << w;
}

}  // namespace
