#pragma once

#include <cstddef>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Finding and reading the agent's own crash reports in
// ~/Library/Logs/DiagnosticReports. Report names carry their local time as
// "VOZARUVAroduzez-YYYY-MM-DD-hhmmss.ips".
namespace crash::mac {

// A report bigger than this is refused unread: real ones are well below a
// megabyte, and the whole report is held in memory while it is summarised.
constexpr std::size_t kMaxCrashReportBytes = 16u * 1024 * 1024;
// Objects and arrays nested deeper than this are refused: copying and
// writing JSON recurse once per level.
constexpr std::size_t kMaxJsonNesting = 256;

// The report folder under the home folder.
std::filesystem::path crashReportFolder(const std::string& home);

// Full paths of all crash reports of the agent, oldest first. Throws a
// filesystem error when the folder exists but cannot be read.
std::vector<std::string> getAllCrashFiles();

// The paths (in input order) whose report time is later than lastTimestamp;
// all of them when lastTimestamp is empty.
std::vector<std::string> filterCrashFilesAfter(const std::vector<std::string>& files,
                                               const std::string& lastTimestamp);

// True when the entry's file name is a crash report name; its time goes to
// `time` (untouched otherwise).
bool isTargetCrashLog(const std::filesystem::directory_entry& entry, std::tm& time);

// Calendar fields of "YYYY-MM-DD-hhmmss"; fields the text does not supply
// stay zero.
std::tm parseTimestamp(const std::string& text);
// The same fields written back as "YYYY-MM-DD-hhmmss".
std::string formatTimestamp(const std::tm& time);

// Every top-level JSON object of the file, in order. Throws
// std::runtime_error when the file cannot be opened or is not a regular
// file, is larger than maxBytes, nests too deep, ends inside an object,
// holds an object that does not parse, or holds none.
std::vector<nlohmann::json> readJsonBlocks(const std::string& path, std::size_t maxBytes = kMaxCrashReportBytes);

}  // namespace crash::mac
