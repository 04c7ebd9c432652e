#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ssl/context.hpp>

// Finds the wss endpoint's certificate chain and key, and sets up the one TLS
// server context the process serves them with. Never instantiated.
class CertificateManager {
public:
    CertificateManager() = delete;

    // Folders that may hold "localhost.crt" and "localhost.key", searched in
    // order; relative ones are taken from the working directory.
    static std::vector<std::string> possibleLocations;

    // {chain path, key path} of the first folder that holds both files.
    // Throws std::runtime_error when none does.
    static std::pair<std::string, std::string> findCertificateFiles();

    // Protocol range, options, cipher list and record size. Throws on failure.
    static void applyTlsSettings(boost::asio::ssl::context& ctx);

    // Chain, key, session cache and verification. Throws on failure.
    static void applyCredentials(boost::asio::ssl::context& ctx, const std::pair<std::string, std::string>& files);

    // Warns when the certificate the context serves has expired or expires
    // within kExpiryWarningDays: browsers refuse it then, and tell us nothing.
    static void warnIfExpiring(boost::asio::ssl::context& ctx, const std::string& crtPath);
    static constexpr int kExpiryWarningDays = 7;

    static constexpr const char* kCipherList =
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
        "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384";
    static constexpr long kMaxSendFragment = 4096;
    static constexpr long kSessionTimeoutSeconds = 300;
};
