/*
 * Makes throwaway TLS files in a folder, creating it first when needed. Two of the functions run a
 * shell script and then check that the expected files exist; the third builds the key and
 * certificate in memory with OpenSSL, because it needs an end time chosen by the caller.
 */
#include "fakes/TestCert.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace testsupport {

bool makeCertPair(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::string cmd = fmt::format("bash '{}/scripts/make-cert.sh' '{}'", AGENT_SOURCE_DIR, dir.string());
    return std::system(cmd.c_str()) == 0 && std::filesystem::exists(dir / "localhost.crt") &&
           std::filesystem::exists(dir / "localhost.key");
}

bool makeCertPairEndingIn(const std::filesystem::path& dir, std::chrono::seconds validFor) {
    std::filesystem::create_directories(dir);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    if (!key || !cert) return false;
    // The field counts from zero, so 2 means X.509 version 3.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    // Valid since two days ago, whatever the end.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -2 * 24 * 3600);
    // The offset is counted from now: -3600 gives a certificate that ended an hour ago but began
    // two days ago.
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validFor.count()));
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    // Using the subject as issuer and signing with the certificate's own key makes it self-signed.
    // The signature covers the fields set above, so signing must come last.
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), key.get());
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return false;

    const auto write = [](const std::filesystem::path& path, auto&& writer) {
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (!f) return false;
        const bool ok = writer(f) == 1;
        // fclose comes first in the test so that the file is closed even when the writer failed;
        // it also reports errors from flushing buffered data.
        return std::fclose(f) == 0 && ok;
    };
    return write(dir / "localhost.crt", [&](std::FILE* f) { return PEM_write_X509(f, cert.get()); }) &&
           write(dir / "localhost.key", [&](std::FILE* f) {
               // No cipher and no passphrase: the key is written unencrypted, so a server can load
               // it without a prompt.
               return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
           });
}

std::optional<TestCa> makeTestCa(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    const std::string cmd = fmt::format("bash '{}/scripts/make-test-ca.sh' '{}'", AGENT_SOURCE_DIR, dir.string());
    TestCa ca{dir / "ca.crt", dir / "server.crt", dir / "server.key"};
    if (std::system(cmd.c_str()) != 0) return std::nullopt;
    // A script that exits with 0 but leaves out a file still counts as a failure.
    for (const auto& p : {ca.caCert, ca.serverCert, ca.serverKey})
        if (!std::filesystem::exists(p)) return std::nullopt;
    return ca;
}

}  // namespace testsupport
