#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The channel information the center sends as key/value text (one broadcast
// and its chat room). A plain value: every field starts at zero and is set
// only from a key that is present with a usable value. Text fields hold the
// center's bytes unconverted and are NUL-terminated within their size.
struct ChInfo {
    uint32_t broadno = 0;
    uint32_t broadnopar = 0;
    uint32_t chatip = 0;    // first octet in the least significant byte
    int32_t chatport = 0;   // low 16 bits: the port in network byte order
    int32_t chatroomno = 0;
    uint32_t optflag = 0;
    uint32_t maxuser = 0;
    int16_t minage = 0;
    int16_t rate = 0;
    int16_t width = 0;
    int16_t height = 0;
    int16_t devtype = 0;
    int64_t starttime = 0;
    char bjidpar[26] = {};
    char bjid[26] = {};
    char title[321] = {};
    char memo[121] = {};
    char notice[341] = {};
    int32_t sitecode = 0;
    int32_t category = 0;
    int32_t skincode = 0;
    int32_t region_type = 0;
    int32_t water_mark = 0;
    int32_t support_1440p = 0;
};

namespace chinfo {

// The record of a key/value text. The text ends at its first NUL or at the
// end of the view, whichever comes first.
ChInfo parse(std::string_view text);

// The value of one key (at most 1023 bytes); empty when the key is absent
// or its value is empty.
std::string lookup(std::string_view text, std::string_view key);

// A channel-information body of the center: 4 bytes the agent does not
// read, then the key/value text, which ends at its first NUL or at the end
// of the body. The caller has checked len >= 4.
struct ChInfoBody {
    ChInfo info;
    std::string hashTag;  // "hash_tag", empty when absent
};
ChInfoBody readBody(const uint8_t* body, std::size_t len);

// The channel-information DATA object the player receives (SVC 5 and 20).
// "HASHTAG" is present only for a non-empty hashTag.
nlohmann::ordered_json makeData(const ChInfo& info, const std::string& hashTag);

}  // namespace chinfo
