#include "fakes/TestCert.h"

#include <cstdlib>
#include <string>

namespace testsupport {

bool makeCertPair(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::string cmd = std::string("bash '") + AGENT_SOURCE_DIR + "/scripts/make-cert.sh' '" + dir.string() + "'";
    return std::system(cmd.c_str()) == 0 && std::filesystem::exists(dir / "localhost.crt") &&
           std::filesystem::exists(dir / "localhost.key");
}

}  // namespace testsupport
