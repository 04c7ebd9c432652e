// The wss certificate's end of validity: the pair scripts/make-cert.sh keeps
// or replaces (run.sh calls it at every start), and the warning the real
// agent gives at start for an expired or nearly expired certificate.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "TestSupport.h"
#include "fakes/AgentProcess.h"
#include "fakes/TestCert.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::AgentProcess;
using testsupport::countOf;

namespace {

constexpr std::chrono::seconds kDay{24 * 3600};

// Whole hours from now until the certificate ends; nothing when unreadable.
std::optional<long> hoursLeft(const fs::path& crt) {
    std::FILE* f = std::fopen(crt.c_str(), "r");
    if (!f) return std::nullopt;
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_X509(f, nullptr, nullptr, nullptr), X509_free);
    std::fclose(f);
    if (!cert) return std::nullopt;
    int days = 0, seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, nullptr, X509_get0_notAfter(cert.get())) != 1) return std::nullopt;
    return days * 24L + seconds / 3600;
}

TEST(MakeCertScript, KeepsAGoodPairAndReplacesOneThatEndsWithinADay) {
    struct Case {
        const char* name;
        std::optional<std::chrono::seconds> existing;  // the pair already there, ending in this
        bool brokenCert;                               // the certificate file is not one
        bool replaced;
    };
    const Case cases[] = {
        {"no pair", std::nullopt, false, true},
        {"30 days left", 30 * kDay, false, false},
        {"2 days left", 2 * kDay, false, false},
        {"12 hours left", 12h, false, true},
        {"expired yesterday", -kDay, false, true},
        {"unreadable certificate", 30 * kDay, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        if (c.existing) {
            ASSERT_TRUE(testsupport::makeCertPairEndingIn(dir.path(), *c.existing));
        }
        if (c.brokenCert) testsupport::writeFile(dir.path() / "localhost.crt", "not a certificate\n");
        const std::string before = c.existing ? testsupport::readFile(dir.path() / "localhost.crt") : "";

        const auto result = testsupport::runProcess("/bin/bash", dir.path(), {}, 60s,
                                                    {std::string(AGENT_SOURCE_DIR) + "/scripts/make-cert.sh", "."});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const auto left = hoursLeft(dir.path() / "localhost.crt");
        ASSERT_TRUE(left);
        ASSERT_TRUE(fs::exists(dir.path() / "localhost.key"));
        if (c.replaced) {
            EXPECT_NE(testsupport::readFile(dir.path() / "localhost.crt"), before);
            EXPECT_GE(*left, 29 * 24);  // a fresh 30-day certificate
        } else {
            EXPECT_EQ(testsupport::readFile(dir.path() / "localhost.crt"), before);
        }
        // Replacing a pair the user had is said; making the first one is not.
        EXPECT_EQ(countOf(result.err, "has expired or expires within a day: making a new pair"),
                  c.replaced && c.existing ? 1u : 0u)
            << result.err;
    }
}

TEST(CertificateExpiry, TheAgentWarnsAtStartWhenItsCertificateHasEndedOrEndsWithinAWeek) {
    struct Case {
        std::chrono::seconds validFor;
        const char* warning;  // nullptr: no warning
    };
    const Case cases[] = {
        {-kDay, "인증서가 만료되었습니다: \"./localhost.crt\" (만료 시각 "},
        {-1h, "인증서가 만료되었습니다: \"./localhost.crt\" (만료 시각 "},
        // Half an hour off the full hour, so the time left reads the same
        // however long the start takes.
        {3 * kDay + 90min, "인증서가 곧 만료됩니다: \"./localhost.crt\" (만료 시각 "},
        {8 * kDay, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.validFor.count());
        AgentProcess agent;
        ASSERT_TRUE(testsupport::makeCertPairEndingIn(agent.dir(), c.validFor));
        // Browsers refuse such a certificate, but the agent still serves.
        ASSERT_TRUE(agent.start()) << agent.out();
        const std::string out = agent.out();
        const size_t warnings = countOf(out, "인증서가 만료되었습니다") + countOf(out, "인증서가 곧 만료됩니다");
        if (c.warning) {
            EXPECT_EQ(countOf(out, c.warning), 1u) << out;
            EXPECT_EQ(warnings, 1u);
        } else {
            EXPECT_EQ(warnings, 0u) << out;
        }
        if (c.validFor == 3 * kDay + 90min) {
            EXPECT_NE(out.find(", 3일 1시간 남음) - 만료 전에 인증서를 새로 만드세요"), std::string::npos) << out;
        }
        auto result = agent.stop();
        EXPECT_EQ(result.exitCode, 0) << result.out;
    }
}

}  // namespace
