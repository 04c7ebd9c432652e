#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Milliseconds since the Unix epoch, by the system clock: for stamps that
// leave the process. It steps when the clock is set; no decision reads it.
int64_t wallClockMs();
// Tests only: moves the system clock as this process reads it, as a time
// correction would (0 puts it back).
void setWallClockStepMs(int64_t ms);

// Milliseconds on the clock every link's decisions read: it never steps and
// counts the time the machine slept (platform::continuousMs).
int64_t linkClockMs();

// Display name of a stream quality number ("UnKnown" when it has none).
std::string getQualityName(unsigned int quality);

// Dotted text of an IPv4 address held in network byte order as it lies in
// memory (first octet in the lowest byte). Only the low 32 bits count.
std::string convertIpToString(unsigned long ip);

// Percent-encodes src into dst (dstSize bytes, NUL always written). Output
// is cut at the first item that does not fit.
void urlEncode(char* src, char* dst, unsigned long dstSize);

// Upper-case hexadecimal text of the bytes, two digits each ("%02X").
std::string toHexUpper(const uint8_t* data, size_t len);
// Reads exactly len bytes from text holding 2 * len hexadecimal digits
// (either case, nothing else). Leaves out untouched and returns false
// otherwise.
bool parseHexBytes(std::string_view text, uint8_t* out, size_t len);

// Build stamp "YYYYMMDD_hhmmss" from the compile date and time.
std::string getBuildVersion();
// The same stamp from given compiler texts (for tests).
std::string makeBuildVersion(const char* compileDate, const char* compileTime);

namespace NetworkUtils {
// The peer port of a session is one of these (both included).
inline constexpr int UPNP_PORT_RANGE_START = 10000;
inline constexpr int UPNP_PORT_RANGE_END = 10100;
// inet_ntop over the value's memory bytes; empty text on failure.
std::string getStringIP(uint32_t ip);
// inet_pton result as it lies in memory (no byte swap); 0 on failure.
uint32_t convertIpStringToUintHost(const std::string& ip);
}  // namespace NetworkUtils
