#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

// Reduces a macOS crash report (".ips": a header object, then a body object)
// to the few values the crash record carries. Pure functions: they read JSON
// and return values; only the warn logs named below have an effect.
namespace crash::mac {

// Texts that leave the agent (suspects, thread state) stay within this many
// bytes; a cut text ends in "...".
constexpr std::size_t kSummaryTextLimit = 512;

// Summary of one report's blocks (block 0 header, block 1 body). Throws
// std::runtime_error when there are fewer than two blocks, and the JSON
// library's type error for an "esr" that is not an object or whose
// "description" is not a text.
nlohmann::json summarizeCrashReport(const std::vector<nlohmann::json>& blocks);

// object[key]["value"] as a 64-bit unsigned number (negative values wrap).
// False (out untouched) when absent or not an integer.
bool extractValueField(const nlohmann::json& object, const char* key, uint64_t& out);

// Non-empty and free of every runtime/library marker of the skip list.
bool isValidSymbol(const std::string& symbol);

// Appends the suspects of one thread's trimmed frames: frames of image 0
// with a non-empty symbol ("symbol(line)" when the line is known).
void collectSuspects(const nlohmann::json& frames, std::vector<std::string>& out, bool filter);

// Writes a label within the limit; false when it did not fit whole.
bool appendLabel(std::ostringstream& stream, std::size_t& used, bool& truncated, std::string_view label,
                 std::size_t limit);

// Writes "[index] a → b → c" within the limit. Lines are separated by one
// space; the first line follows its label directly ("[FTH][5] ...").
void appendThreadLine(int threadIndex, const std::vector<std::string>& suspects, std::ostringstream& stream,
                      std::size_t& used, bool& truncated, std::size_t limit, bool followsLabel = false);

// The suspect functions of the agent's own code, or an "error:..." value.
std::string findSuspectSymbol(const nlohmann::json& summary);

// The crashed thread's registers (with the image each points into), or
// "error:no_thread_state".
std::string crashThreadState(const nlohmann::json& summary);

// The first exception code as "0x..." hex; the raw text when unreadable,
// "unknown" when absent.
std::string findErrorCode(const nlohmann::json& summary);

// The version number after "macOS" and white space ("macOS 14.2.1 (23C71)"
// gives "14.2.1"); the whole text when there is none.
std::string osVersionOf(const std::string& osVersion);

// "time: app: image: offset: code" of the crash, "unknown" for each part
// the summary cannot give.
std::string apdataText(const nlohmann::json& summary);

}  // namespace crash::mac
