#pragma once

#include <filesystem>

namespace testsupport {

// Writes a throwaway self-signed localhost pair (localhost.crt,
// localhost.key) into dir with scripts/make-cert.sh. Returns false when the
// script fails. Keys are made at test time and never kept in the tree.
bool makeCertPair(const std::filesystem::path& dir);

}  // namespace testsupport
