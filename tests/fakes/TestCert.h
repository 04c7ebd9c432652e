#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

namespace testsupport {

// Writes a throwaway self-signed localhost pair (localhost.crt,
// localhost.key) into dir with scripts/make-cert.sh. Returns false when the
// script fails. Keys are made at test time and never kept in the tree.
bool makeCertPair(const std::filesystem::path& dir);

// Writes a self-signed localhost pair (localhost.crt, localhost.key) into
// dir whose certificate ends validFor from now (negative: already expired).
// Returns false when it cannot be made.
bool makeCertPairEndingIn(const std::filesystem::path& dir, std::chrono::seconds validFor);

// A throwaway certificate authority and a server pair it signed (for
// localhost and 127.0.0.1), made in dir with scripts/make-test-ca.sh: a TLS
// fake serves server.crt/server.key and the client under test trusts ca.crt
// alone, so its peer verification stays on.
struct TestCa {
    std::filesystem::path caCert;
    std::filesystem::path serverCert;
    std::filesystem::path serverKey;
};
// Nothing when the script fails.
std::optional<TestCa> makeTestCa(const std::filesystem::path& dir);

}  // namespace testsupport
