/*
 * Small helpers for clocks, display names, IPv4 text, URL and hex encoding and the build stamp.
 * The one piece of changeable shared state is the wall clock offset, which is added to each
 * wallClockMs() reading and leaves linkClockMs() alone. The address and hex parsers report bad
 * input through their return value instead of throwing.
 */
#include "core/Utils.h"

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <sstream>

#include "core/Logger.h"
#include "platform/ContinuousClock.h"

namespace {
std::atomic<int64_t> wallClockStepMs{0};
}  // namespace

int64_t wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
               .count() +
           wallClockStepMs.load(std::memory_order_relaxed);
}

void setWallClockStepMs(int64_t ms) { wallClockStepMs.store(ms, std::memory_order_relaxed); }

int64_t linkClockMs() { return platform::continuousMs(); }

// For 1 to 4, n and n + 4 share a name, so 2 and 6 both give "ORI"; 9 has no name and gives
// "UnKnown".
std::string getQualityName(unsigned int quality) {
    switch (quality) {
        case 1:
        case 5: return "HD";
        case 2:
        case 6: return "ORI";
        case 3:
        case 7: return "NORMAL";
        case 4:
        case 8: return "LOW";
        case 10: return "4000K";
        case 11: return "8000K";
        default: return "UnKnown";
    }
}

// Shifts bind tighter than the mask, so ip >> 8 & 255 is the second octet: 0x04030201 prints octet
// 1 first, then 2, 3 and 4.
std::string convertIpToString(unsigned long ip) {
    return std::to_string(ip & 255) + "." + std::to_string(ip >> 8 & 255) + "." + std::to_string(ip >> 16 & 255) +
           "." + std::to_string(ip >> 24 & 255);
}

void urlEncode(char* src, char* dst, unsigned long dstSize) {
    if (dst == nullptr || dstSize == 0) return;
    static const char* kHex = "0123456789ABCDEF";
    static const char* kReserved = "#%&+/;=?@[\\]^`{|}~";
    unsigned long n = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(src ? src : ""); *p; ++p) {
        if (n >= dstSize - 1) break;
        const unsigned char c = *p;
        const bool plain = c >= 33 && c <= 126 && std::strchr(kReserved, c) == nullptr;
        if (plain) {
            if (n + 2 > dstSize) break;
            dst[n++] = static_cast<char>(c);
        } else {
            // Three characters and the NUL must fit, so an escape is never cut in half: "a b"
            // needs dstSize 5 for "a%20", and with 4 the output ends as "a".
            if (n + 4 > dstSize) break;
            dst[n++] = '%';
            dst[n++] = kHex[c >> 4];
            dst[n++] = kHex[c & 15];
        }
    }
    dst[n] = '\0';
}

std::string toHexUpper(const uint8_t* data, size_t len) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(len * 2);
    for (size_t i = 0; i < len; ++i) {
        out += kHex[data[i] >> 4];
        out += kHex[data[i] & 15];
    }
    return out;
}

bool parseHexBytes(std::string_view text, uint8_t* out, size_t len) {
    if (text.size() != len * 2) return false;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Checks every digit before the first write. This keeps out untouched on failure and means
    // digit() cannot return -1 in the loop below.
    for (char c : text)
        if (digit(c) < 0) return false;
    for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(digit(text[2 * i]) << 4 | digit(text[2 * i + 1]));
    return true;
}

// Splits the date at blanks, so a day padded with a space still parses: "Mar" and "7" become 0307,
// and "09:05:02" becomes 090502. An unknown month or an unreadable day gives 00.
std::string makeBuildVersion(const char* compileDate, const char* compileTime) {
    static const std::map<std::string, int> months = {{"Jan", 1}, {"Feb", 2}, {"Mar", 3}, {"Apr", 4},
                                                      {"May", 5}, {"Jun", 6}, {"Jul", 7}, {"Aug", 8},
                                                      {"Sep", 9}, {"Oct", 10}, {"Nov", 11}, {"Dec", 12}};
    std::istringstream in(compileDate);
    std::string month, day, year;
    in >> month >> day >> year;
    auto it = months.find(month);
    const int monthNo = it == months.end() ? 0 : it->second;
    int dayNo = 0;
    try {
        dayNo = std::stoi(day);
    } catch (...) {
        dayNo = 0;
    }
    std::string time = compileTime;
    std::erase(time, ':');
    return fmt::format("{}{:02d}{:02d}_{}", year, monthNo, dayNo, time);
}

// The macros expand here, so the stamp tells when this source was compiled, not when the program
// was linked.
std::string getBuildVersion() { return makeBuildVersion(__DATE__, __TIME__); }

namespace NetworkUtils {

std::string getStringIP(uint32_t ip) {
    try {
        char text[16] = {0};
        if (::inet_ntop(AF_INET, &ip, text, sizeof(text)) == nullptr) return std::string();
        return std::string(text);
    } catch (const std::exception& e) {
        LOG_ERROR("IP 주소 변환 실패: {}", e.what());
        return std::string();
    }
}

// The text of an all-zero address also gives 0, so 0 alone does not prove a failure.
uint32_t convertIpStringToUintHost(const std::string& ip) {
    in_addr addr{};
    if (::inet_pton(AF_INET, ip.c_str(), &addr) != 1) return 0;
    uint32_t value = 0;
    std::memcpy(&value, &addr, sizeof(value));
    return value;
}

}  // namespace NetworkUtils
