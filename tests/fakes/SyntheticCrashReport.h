#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace fakes {

// Small macOS crash reports (".ips") made up for tests: one header line of
// JSON followed by a pretty-printed JSON body, as macOS writes them.
//
// The default report: the agent crashed on thread 1 in image 0 (the agent's
// own executable), with registers, an exception code and two images.
nlohmann::json crashHeader();
nlohmann::json crashBody();
// Header line, line feed, body spread over many lines.
std::string ipsText(const nlohmann::json& header, const nlohmann::json& body);
std::string defaultIpsText();

// ~/Library/Logs/DiagnosticReports under the given home folder.
std::filesystem::path crashReportDir(const std::filesystem::path& home);
// Writes text as VOZARUVAroduzez-<timestamp>.ips into the report folder
// (created when missing); returns the file's path.
std::filesystem::path writeCrashReport(const std::filesystem::path& home, const std::string& timestamp,
                                       const std::string& text);

}  // namespace fakes
