/*
 * Runs the `ip` tool once for each step of making a veth pair and stops at the first step that
 * fails. The failed command with its exit code and output becomes the problem text; an empty text
 * is success, both for a single step and for the object.
 */
#include "fakes/LanInterface.h"

#include <chrono>
#include <filesystem>
#include <vector>

#include "PrivateNetwork.h"
#include "TestSupport.h"
#include "fakes/UpnpGatewayLab.h"

namespace testsupport {

namespace {

// Runs ip with these arguments; the failure's text, or nothing.
std::string ip(const std::vector<std::string>& args) {
    const auto r =
        runProcess(findProgram("ip"), std::filesystem::temp_directory_path(), {}, std::chrono::seconds(20), args);
    if (r.exitCode == 0) return {};
    std::string cmd = "ip";
    for (const auto& a : args) cmd += " " + a;
    return "`" + cmd + "` exit " + std::to_string(r.exitCode) + ": " + r.err + r.out;
}

}  // namespace

LanInterface::LanInterface() {
    // Both early returns leave made_ false, so the destructor runs no command.
    if (!inPrivateNetwork()) {
        problem_ = "not in a private network namespace (the tests need root for one)";
        return;
    }
    if (findProgram("ip").empty()) {
        problem_ = "'ip' is not installed (iproute2)";
        return;
    }
    problem_ = ip({"link", "add", kName, "type", "veth", "peer", "name", std::string(kName) + "p"});
    if (!problem_.empty()) return;
    // Set before the remaining steps, so the destructor removes the pair even when one of them
    // fails.
    made_ = true;
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"addr", "add", std::string(kAddress) + "/24", "dev", kName},
          std::vector<std::string>{"link", "set", kName, "up"},
          std::vector<std::string>{"link", "set", std::string(kName) + "p", "up"}}) {
        problem_ = ip(step);
        if (!problem_.empty()) return;
    }
}

LanInterface::~LanInterface() {
    // Removing one end removes the pair.
    if (made_) ip({"link", "del", kName});
}

}  // namespace testsupport
