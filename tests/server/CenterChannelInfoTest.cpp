// Channel information: the key/value text read into its record, the DATA
// object the player gets, and the center's change notice (service 79)
// through a link to a fake center.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "LogCapture.h"
#include "TestSupport.h"
#include "fakes/CenterLinkHarness.h"
#include "fakes/FakeCenterServer.h"
#include "server/CCPPacket.h"
#include "server/ChInfo.h"
#include "server/CenterSocketHandler.h"

namespace {

using namespace std::chrono_literals;
using testsupport::CenterLinkHarness;
using testsupport::FakeCenterServer;
using testsupport::le32;
using testsupport::waitFor;

// key 0x11 value 0x12 for each pair.
std::string kv(const std::vector<std::pair<std::string, std::string>>& pairs) {
    // Pairs go in as given, duplicates included; the case where the first of two rate pairs wins
    // depends on that.
    std::string text;
    for (const auto& [k, v] : pairs) CCPPacketUtils::appendPair(text, k, v);
    return text;
}

// c_str() means the text stops at its first NUL. A body that has no NUL goes through
// chinfo::readBody, which is given the size.
ChInfo parse(const std::string& text) { return CenterSocketHandler::parseChInfo(text.c_str()); }

// Each row reads one text and checks one field, so a failing row points at a single rule of the
// lookup: a key counts only at the start of a pair and only with 0x11 right after it.
TEST(ChInfoParse, KeysValuesAndWidths) {
    // The literals are split after \x11 and \x12 because a hex escape takes in every hex digit
    // that follows: "\x115678" would be one oversized character. The rows written by hand also
    // leave out the last 0x12, so a value may run to the end of the text.
    const struct {
        const char* what;
        std::string text;
        // Widening to int64_t lets one column hold fields of different width and sign: a rate of
        // -5 stays -5, while broadno, being unsigned, shows -1 as 4294967295.
        std::function<int64_t(const ChInfo&)> field;
        // Cut to 16 bits, 70000 leaves 70000 - 65536 = 4464. The last row packs two fields into
        // one number, 3 * 10 + 4 = 34, so swapped fields would give 43.
        int64_t expected;
    } cases[] = {
        {"a key that begins another key", "broadnopar\x11" "5678\x12" "broadno\x11" "1234",
         [](const ChInfo& c) { return c.broadno; }, 1234},
        {"the longer key keeps its own value", "broadnopar\x11" "5678\x12" "broadno\x11" "1234",
         [](const ChInfo& c) { return c.broadnopar; }, 5678},
        {"rate cut to 16 bits", kv({{"rate", "70000"}}), [](const ChInfo& c) { return c.rate; }, 4464},
        {"negative rate", kv({{"rate", "-5"}}), [](const ChInfo& c) { return c.rate; }, -5},
        {"broadno -1 is all ones", kv({{"broadno", "-1"}}), [](const ChInfo& c) { return c.broadno; }, 4294967295},
        {"not a number", kv({{"width", "abc"}}), [](const ChInfo& c) { return c.width; }, 0},
        {"leading blanks, trailing junk", kv({{"height", "  +12px"}}), [](const ChInfo& c) { return c.height; }, 12},
        {"empty value", kv({{"devtype", ""}}), [](const ChInfo& c) { return c.devtype; }, 0},
        {"CR LF ends the value", "chatroomno\x11" "77\r\n\x12", [](const ChInfo& c) { return c.chatroomno; }, 77},
        {"beyond 64 bits", kv({{"starttime", "99999999999999999999"}}),
         [](const ChInfo& c) { return c.starttime; }, LLONG_MAX},
        {"below 64 bits", kv({{"starttime", "-99999999999999999999"}}),
         [](const ChInfo& c) { return c.starttime; }, LLONG_MIN},
        {"key inside a value never counts", kv({{"memo", "ratex rate\x11" "9"}}),
         [](const ChInfo& c) { return c.rate; }, 0},
        {"key not at a pair start", "xrate\x11" "9\x12", [](const ChInfo& c) { return c.rate; }, 0},
        {"key without 0x11", "rate=9\x12", [](const ChInfo& c) { return c.rate; }, 0},
        {"the first pair that counts wins", kv({{"rate", "1"}, {"rate", "2"}}),
         [](const ChInfo& c) { return c.rate; }, 1},
        {"1440p flag", kv({{"support_1440p", "1"}}), [](const ChInfo& c) { return c.support_1440p; }, 1},
        {"region and water mark", kv({{"region_type", "3"}, {"water_mark", "4"}}),
         [](const ChInfo& c) { return c.region_type * 10 + c.water_mark; }, 34},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // EXPECT rather than ASSERT, so one failing row does not hide the rows after it.
        EXPECT_EQ(c.field(parse(c.text)), c.expected);
    }
}

TEST(ChInfoParse, TextFields) {
    // A memo that holds the word title (and a 0x11) does not set title.
    ChInfo c = parse(kv({{"memo", "my title\x11here"}, {"bjidpar", "parent"}, {"bjid", "child"}}));
    // In the memo the word title follows a blank, not the 0x12 that ends a pair, so it is no key
    // even though 0x11 comes next.
    EXPECT_STREQ(c.title, "");
    EXPECT_STREQ(c.memo, "my title\x11here");
    // bjidpar comes first in the text and begins with bjid; the lookup must pass over it and go on
    // to the real bjid pair.
    EXPECT_STREQ(c.bjid, "child");
    EXPECT_STREQ(c.bjidpar, "parent");

    // Cut to the field size less one.
    c = parse(kv({{"title", std::string(400, 't')}, {"bjid", std::string(40, 'b')}, {"notice", std::string(1500, 'n')}}));
    // All three values are longer than their fields, so these lengths pin the record's sizes: 321,
    // 26 and 341 bytes with the closing NUL.
    EXPECT_EQ(std::string(c.title), std::string(320, 't'));
    EXPECT_EQ(std::string(c.bjid), std::string(25, 'b'));
    EXPECT_EQ(std::string(c.notice), std::string(340, 'n'));

    // A NUL ends the text; null is the empty record.
    c = CenterSocketHandler::parseChInfo("rate\x11" "5\x12\0width\x11" "9");
    EXPECT_EQ(c.rate, 5);
    // The width pair stands behind the NUL inside the literal, out of reach of a plain char
    // pointer, so the field keeps its zero.
    EXPECT_EQ(c.width, 0);
    c = CenterSocketHandler::parseChInfo(nullptr);
    // Comparing the dumps covers the fields makeData writes; region_type and support_1440p, for
    // instance, are not among them.
    EXPECT_EQ(chinfo::makeData(c, "").dump(), chinfo::makeData(parse(""), "").dump());

    // The hash tag is looked up with the same rule: 1023 bytes at most.
    EXPECT_EQ(chinfo::lookup(kv({{"hash_tag", std::string(1500, 'h')}}), "hash_tag"), std::string(1023, 'h'));
}

TEST(ChInfoParse, BodyIsReadOnlyWithinItsBytes) {
    // A text without a NUL ends with the body (an exact-size heap buffer:
    // the sanitizer sees any read past it).
    const std::string bytes = le32(999) + kv({{"rate", "7"}}) + "width\x11" "12";
    const std::vector<uint8_t> body(bytes.begin(), bytes.end());
    const auto read = chinfo::readBody(body.data(), body.size());
    EXPECT_EQ(read.info.rate, 7);
    EXPECT_EQ(read.info.width, 12);
    EXPECT_TRUE(read.hashTag.empty());

    // Four bytes are the word alone with no text behind it, which gives the zero record.
    const std::vector<uint8_t> empty(4, 0);
    EXPECT_EQ(chinfo::readBody(empty.data(), empty.size()).info.broadno, 0u);
}

// The dumps are compared as whole strings, so the order of the keys is part of the check, as are
// the number formats and the percent encoding.
TEST(ChInfoData, EveryKeyInOrder) {
    const std::string text = kv({{"broadno", "-1"},
                                 {"broadnopar", "42"},
                                 {"chatip", "16777343"},
                                 {"chatport", "36895"},
                                 {"chatroomno", "-1"},
                                 {"optflag", "4294967295"},
                                 {"maxuser", "100"},
                                 {"minage", "19"},
                                 {"rate", "3"},
                                 {"width", "1920"},
                                 {"height", "1080"},
                                 {"devtype", "2"},
                                 {"starttime", "1700000000"},
                                 {"bjidpar", "parentbj"},
                                 {"bjid", "mybj"},
                                 {"title", "Hi there/ok"},
                                 {"memo", "\xED\x95\x9C"},
                                 {"notice", "a&b"},
                                 {"sitecode", "1"},
                                 {"category", "-2"},
                                 {"skincode", "5"},
                                 {"hash_tag", "#tag one"}});
    const ChInfo c = parse(text);
    // The hash tag is no part of the record, so it is looked up in the text separately and handed
    // to makeData. BJID is filled from bjidpar and PARENTBJID from bjid.
    EXPECT_EQ(chinfo::makeData(c, chinfo::lookup(text, "hash_tag")).dump(),
              R"({"STARTTIME":1700000000,"ADPLAY":0,"KICKDAY":0,"ADCNT":0,"BNO":4294967295,"PARENTBNO":42,)"
              R"("CHATIP":"127.0.0.1","CHATPORT":8080,"CHATNO":-1,"OPT":4294967295,"MAXUSER":100,"MINAGE":19,)"
              R"("RATE":3,"WIDTH":1920,"HEIGHT":1080,"DEVTYPE":2,"BJID":"parentbj","PARENTBJID":"mybj",)"
              R"("SITECODE":1,"CATE":-2,"SKINCODE":5,"TITLE":"Hi%20there%2Fok","MEMO":"%ED%95%9C",)"
              R"("NOTICE":"a%26b","HASHTAG":"%23tag%20one"})");

    // Nothing in the text: every key but HASHTAG, zeros and empty texts.
    EXPECT_EQ(chinfo::makeData(parse(""), "").dump(),
              R"({"STARTTIME":0,"ADPLAY":0,"KICKDAY":0,"ADCNT":0,"BNO":0,"PARENTBNO":0,"CHATIP":"0.0.0.0",)"
              R"("CHATPORT":0,"CHATNO":0,"OPT":0,"MAXUSER":0,"MINAGE":0,"RATE":0,"WIDTH":0,"HEIGHT":0,)"
              R"("DEVTYPE":0,"BJID":"","PARENTBJID":"","SITECODE":0,"CATE":0,"SKINCODE":0,"TITLE":"",)"
              R"("MEMO":"","NOTICE":""})");

    // The longest texts are encoded whole (three bytes each).
    const ChInfo full = parse(kv({{"title", std::string(320, ' ')}, {"notice", std::string(340, '\xFF')}}));
    const auto data = chinfo::makeData(full, std::string(1023, '%'));
    // Each byte here becomes a percent sign and two hex digits: 320 * 3 = 960, 340 * 3 = 1020 and
    // 1023 * 3 = 3069.
    EXPECT_EQ(data["TITLE"].get<std::string>().size(), 960u);
    EXPECT_EQ(data["NOTICE"].get<std::string>().size(), 1020u);
    EXPECT_EQ(data["HASHTAG"].get<std::string>().size(), 3069u);
}

// Members are destroyed in reverse order, so the link goes first, while the center it talks to and
// the log capture still exist.
class CenterChannelInfoTest : public ::testing::Test {
protected:
    testsupport::LogCapture logs;
    FakeCenterServer center;
    CenterLinkHarness link;
};

TEST_F(CenterChannelInfoTest, ChangeNoticeReachesThePlayerAsSvc20) {
    // The empty reply keeps the join from going further, so the link's first packet is the only
    // one the center should have at the end.
    center.replyTo(2, "");
    ASSERT_TRUE(link.connectTo(center));
    // Differs from the rate of 3 in the notice, so a notice written into the session would show in
    // the check below.
    link.info->rate = 9;
    const std::string text = kv({{"broadno", "1234"}, {"rate", "3"}, {"bjidpar", "p"}, {"hash_tag", "x"}});
    center.send(0, CCP_SVC_SETCHINFO_EX, le32(static_cast<uint32_t>(text.size())) + text + std::string(1, '\0'));
    ASSERT_TRUE(link.waitForSentTo(MsgTarget::WebClientSocketHandler, 1));

    const auto sent = link.sentTo(MsgTarget::WebClientSocketHandler);
    EXPECT_EQ(sent[0].action, MsgAction::SendTextToWeb);
    EXPECT_EQ(sent[0].broadNo, 1234);
    EXPECT_EQ(sent[0].quality, 0);
    // The expected DATA comes from makeData itself, so this checks the envelope and that the hash
    // tag is passed on; the layout of DATA is pinned in EveryKeyInOrder.
    EXPECT_EQ(link.playerTexts()[0], R"({"SVC":20,"RESULT":0,"DATA":)" +
                                         chinfo::makeData(parse(text), "x").dump() + "}");
    // A notice only: the session's record stays, nothing goes to the center.
    EXPECT_EQ(link.info->rate.load(), 9);
    link.drain();
    EXPECT_EQ(center.received(0).size(), 1u);
}

TEST_F(CenterChannelInfoTest, ShortNoticeIsDroppedWithALogLine) {
    center.replyTo(2, "");
    ASSERT_TRUE(link.connectTo(center));
    // Three bytes cannot hold the four-byte word that stands before the text.
    center.send(0, CCP_SVC_SETCHINFO_EX, "abc");
    // The link stays up: a later notice still gets through.
    center.send(0, CCP_SVC_SETCHINFO_EX, le32(0));
    // A zero word with no text is long enough, so it still gives the player a message, built from
    // an empty record.
    ASSERT_TRUE(link.waitForSentTo(MsgTarget::WebClientSocketHandler, 1));
    link.drain();
    // Both notices use one connection and are handled in order. Once the second has reached the
    // player the first has been dealt with, so a count of one shows that it gave nothing.
    EXPECT_EQ(link.playerTexts().size(), 1u);
    EXPECT_EQ(logs.count("패킷 크기 부족: 3 < 4"), 1u);
}

}  // namespace
