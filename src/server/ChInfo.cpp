/*
 * Turns the center's key/value text into a fixed-size channel record, and that record into the
 * JSON object the player receives. readBody skips the body's prefix and hands the text to parse,
 * which looks up each key on its own, so the order of keys in the text does not matter. makeData
 * then works from the record alone, plus the hash tag, which has no field there and travels beside
 * it. No state is kept between calls.
 */
#include "server/ChInfo.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/Utils.h"
#include "server/CCPPacket.h"

namespace chinfo {

namespace {

// strtoll's reading of the value; nothing when no digit was read.
bool readNumber(const std::string& value, int64_t& out) {
    // Leading blanks and a sign are accepted and trailing text is ignored, so "12abc" gives 12 and
    // "abc" leaves the field alone. A value beyond 64 bits is clamped by strtoll, not refused.
    if (value.empty()) return false;
    const char* begin = value.c_str();
    char* end = nullptr;
    const long long n = std::strtoll(begin, &end, 10);
    if (end == begin) return false;
    out = n;
    return true;
}

template <typename Field>
void fillNumber(std::string_view text, const char* key, Field& field) {
    int64_t n = 0;
    // Cut to the field's width (two's complement).
    if (readNumber(lookup(text, key), n)) field = static_cast<Field>(n);
}

template <std::size_t N>
void fillText(std::string_view text, const char* key, char (&field)[N]) {
    const std::string value = lookup(text, key);
    if (value.empty()) return;
    // One byte is kept for the NUL: a 30-byte id in a 26-byte field keeps its first 25 bytes.
    const std::size_t n = std::min(value.size(), N - 1);
    std::memcpy(field, value.data(), n);
    field[n] = '\0';
}

// urlEncode into a buffer of `size` bytes (the NUL included).
std::string encoded(const char* text, std::size_t size) {
    std::vector<char> src(text, text + std::strlen(text) + 1);
    std::vector<char> dst(size, '\0');
    urlEncode(src.data(), dst.data(), size);
    return dst.data();
}

}  // namespace

std::string lookup(std::string_view text, std::string_view key) {
    text = text.substr(0, text.find('\0'));
    // An absent key and an empty value both come back empty, so the fill helpers leave the field's
    // default in both cases.
    return CCPPacketUtils::findValue(text, key).value_or(std::string());
}

ChInfo parse(std::string_view text) {
    text = text.substr(0, text.find('\0'));
    ChInfo c;
    fillNumber(text, "broadno", c.broadno);
    fillNumber(text, "broadnopar", c.broadnopar);
    fillNumber(text, "chatip", c.chatip);
    fillNumber(text, "chatport", c.chatport);
    fillNumber(text, "chatroomno", c.chatroomno);
    fillNumber(text, "optflag", c.optflag);
    fillNumber(text, "maxuser", c.maxuser);
    fillNumber(text, "minage", c.minage);
    fillNumber(text, "rate", c.rate);
    fillNumber(text, "width", c.width);
    fillNumber(text, "height", c.height);
    fillNumber(text, "devtype", c.devtype);
    fillNumber(text, "starttime", c.starttime);
    fillText(text, "bjidpar", c.bjidpar);
    fillText(text, "bjid", c.bjid);
    fillText(text, "title", c.title);
    fillText(text, "memo", c.memo);
    fillText(text, "notice", c.notice);
    fillNumber(text, "sitecode", c.sitecode);
    fillNumber(text, "category", c.category);
    fillNumber(text, "skincode", c.skincode);
    fillNumber(text, "region_type", c.region_type);
    fillNumber(text, "water_mark", c.water_mark);
    fillNumber(text, "support_1440p", c.support_1440p);
    return c;
}

ChInfoBody readBody(const uint8_t* body, std::size_t len) {
    // A copy bounded by the body: nothing past it is ever read.
    const std::string text(CCPPacketUtils::textUntilNul(body + 4, len - 4));
    return ChInfoBody{parse(text), lookup(text, "hash_tag")};
}

nlohmann::ordered_json makeData(const ChInfo& c, const std::string& hashTag) {
    const uint16_t port = static_cast<uint16_t>(c.chatport);
    // The ordered type keeps the keys in the order they are assigned here.
    nlohmann::ordered_json d;
    d["STARTTIME"] = c.starttime;
    d["ADPLAY"] = 0;
    d["KICKDAY"] = 0;
    d["ADCNT"] = 0;
    d["BNO"] = c.broadno;
    d["PARENTBNO"] = c.broadnopar;
    d["CHATIP"] = convertIpToString(c.chatip);
    // Port 8080 (0x1F90) is held as 0x901F; the swap gives 0x901F90 and the cast keeps 0x1F90.
    d["CHATPORT"] = static_cast<uint16_t>(port >> 8 | port << 8);
    d["CHATNO"] = c.chatroomno;
    d["OPT"] = c.optflag;
    d["MAXUSER"] = c.maxuser;
    d["MINAGE"] = c.minage;
    d["RATE"] = c.rate;
    d["WIDTH"] = c.width;
    d["HEIGHT"] = c.height;
    d["DEVTYPE"] = c.devtype;
    // Crossed on purpose: the player reads the parent's id as BJID.
    d["BJID"] = std::string(c.bjidpar);
    d["PARENTBJID"] = std::string(c.bjid);
    d["SITECODE"] = c.sitecode;
    d["CATE"] = c.category;
    d["SKINCODE"] = c.skincode;
    // Three bytes per input byte and the NUL: never cut.
    d["TITLE"] = encoded(c.title, 961);
    d["MEMO"] = encoded(c.memo, 361);
    d["NOTICE"] = encoded(c.notice, 1021);
    // A value from lookup has at most 1023 bytes, which needs 3070 here.
    if (!hashTag.empty()) d["HASHTAG"] = encoded(hashTag.c_str(), 3073);
    return d;
}

}  // namespace chinfo
