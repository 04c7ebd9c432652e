/*
 * Composes a fixed crash report as JSON values, turns it into the two-part text and stores it
 * under a given home folder. Header and body are built separately, so a test can alter either
 * value before passing both to ipsText. Addresses, thread order and image order in the body depend
 * on one another and must be changed together.
 */
#include "fakes/SyntheticCrashReport.h"

#include <fstream>
#include <stdexcept>

namespace fakes {

using nlohmann::json;

json crashHeader() {
    // Each item is a two-element list that starts with a string, which is why the JSON library
    // reads the outer braces as an object and not as an array.
    return {{"app_name", "VOZARUVAroduzez"},
            {"timestamp", "2024-05-10 14:23:45.00 +0900"},
            {"app_version", "1.0.3"},
            {"build_version", "103"},
            {"os_version", "macOS 14.2.1 (23C71)"},
            {"bundleID", "com.example.agent"},
            {"bug_type", "309"},
            {"incident_id", "00000000-0000-0000-0000-000000000000"}};
}

json crashBody() {
    // The pc is the base of image 1 plus 0x40, the same offset as in the thread's only frame.
    const json idleThread = {
        {"id", 101},
        {"threadState", {{"pc", {{"value", 6442450944ULL + 0x40}}}}},
        {"frames", json::array({{{"imageIndex", 1}, {"imageOffset", 0x40}, {"symbol", "mach_msg2_trap"}}})}};
    // Registers and frames agree: pc is the base of image 0 plus 0x1234, the offset of the first
    // frame, and lr is that base plus 0x2000, the offset of the second. Changing an image base
    // means changing these sums as well.
    const json crashedThread = {
        {"id", 102},
        {"triggered", true},
        {"threadState",
         {{"pc", {{"value", 4294967296ULL + 0x1234}}},
          {"lr", {{"value", 4294967296ULL + 0x2000}}},
          {"sp", {{"value", 0x16F000000ULL}}},
          {"fp", {{"value", 0x16F000010ULL}}},
          {"far", {{"value", 0}}},
          {"esr", {{"value", 0x92000006ULL}, {"description", "(Data Abort) byte read Translation fault"}}},
          {"cpsr", {{"value", 0x60001000}}}}},
        {"frames", json::array({{{"imageIndex", 0},
                                 {"imageOffset", 0x1234},
                                 {"symbol", "Agent::crashHere()"},
                                 {"symbolLocation", "20"},
                                 {"sourceLine", 42},
                                 {"sourceFile", "Agent.cpp"}},
                                {{"imageIndex", 0}, {"imageOffset", 0x2000}, {"symbol", "Agent::run()"}},
                                {{"imageIndex", 0},
                                 {"imageOffset", 0x3000},
                                 {"symbol", "boost::asio::detail::scheduler::run()"}},
                                {{"imageIndex", 1}, {"imageOffset", 0x50}, {"symbol", "_pthread_start"}}})}};
    // faultingThread is an index into threads, not an id: 1 picks the second entry, whose id is
    // 102. In the same way a frame's imageIndex counts from 0 in usedImages, so the order of both
    // arrays matters.
    return {{"procName", "VOZARUVAroduzez"},
            {"procPath", "/Applications/VOZARUVAroduzez.app/Contents/MacOS/VOZARUVAroduzez"},
            {"cpuType", "ARM-64"},
            {"parentPid", 1},
            {"uptime", 5000},
            {"faultingThread", 1},
            {"exception", {{"type", "EXC_BAD_ACCESS"}, {"signal", "SIGSEGV"}, {"codes", "0x0000000000000001, 0x0000000000000000"}}},
            {"termination", {{"namespace", "SIGNAL"}, {"code", 11}}},
            {"threadState", {{"esr", {{"value", 0x92000006ULL}, {"description", "(Data Abort) byte read Translation fault"}}}}},
            {"threads", json::array({idleThread, crashedThread})},
            {"usedImages",
             json::array({{{"name", "VOZARUVAroduzez"},
                           {"path", "/Applications/VOZARUVAroduzez.app/Contents/MacOS/VOZARUVAroduzez"},
                           {"base", 4294967296ULL},
                           {"size", 0x100000}},
                          {{"name", "libsystem_kernel.dylib"},
                           {"path", "/usr/lib/system/libsystem_kernel.dylib"},
                           {"base", 6442450944ULL},
                           {"size", 0x40000}}})}};
}

// dump() without an indent stays on one line, since line feeds inside strings are escaped; the
// first line feed in the text therefore ends the header.
std::string ipsText(const json& header, const json& body) { return header.dump() + "\n" + body.dump(2) + "\n"; }

std::string defaultIpsText() { return ipsText(crashHeader(), crashBody()); }

std::filesystem::path crashReportDir(const std::filesystem::path& home) {
    return home / "Library" / "Logs" / "DiagnosticReports";
}

std::filesystem::path writeCrashReport(const std::filesystem::path& home, const std::string& timestamp,
                                       const std::string& text) {
    const auto dir = crashReportDir(home);
    std::filesystem::create_directories(dir);
    const auto path = dir / ("VOZARUVAroduzez-" + timestamp + ".ips");
    // A second report with the same timestamp replaces the first one.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // A failed open is caught here too, because the stream keeps its error state through the
    // write.
    if (!out) throw std::runtime_error("cannot write " + path.string());
    return path;
}

}  // namespace fakes
