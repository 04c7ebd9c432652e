#include "fakes/TestCert.h"

#include <cstdlib>
#include <string>

#include <fmt/format.h>

namespace testsupport {

bool makeCertPair(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::string cmd = fmt::format("bash '{}/scripts/make-cert.sh' '{}'", AGENT_SOURCE_DIR, dir.string());
    return std::system(cmd.c_str()) == 0 && std::filesystem::exists(dir / "localhost.crt") &&
           std::filesystem::exists(dir / "localhost.key");
}

std::optional<TestCa> makeTestCa(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::string cmd = fmt::format("bash '{}/scripts/make-test-ca.sh' '{}'", AGENT_SOURCE_DIR, dir.string());
    TestCa ca{dir / "ca.crt", dir / "server.crt", dir / "server.key"};
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    for (const auto& p : {ca.caCert, ca.serverCert, ca.serverKey})
        if (!std::filesystem::exists(p)) return std::nullopt;
    return ca;
}

}  // namespace testsupport
