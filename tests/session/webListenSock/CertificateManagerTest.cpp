/*
 * Exercises the certificate search and the TLS context setup that a listener needs. The search
 * tests run against a throwaway folder tree and compare the returned paths with the exact lines
 * the search logs, captured through a swapped-in logger. The context tests apply settings and
 * credentials to fresh server contexts and read the outcome back through the OpenSSL handle or
 * from the exception text. The working directory, the logger and the list of folders are
 * process-wide, so the tests that change them put them back.
 */
#include "session/webListenSock/CertificateManager.h"

#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "fakes/TestCert.h"
#include "TestSupport.h"
#include "core/Logger.h"

namespace fs = std::filesystem;
using testsupport::TempDir;

namespace {

// Layout under a temp root T, with the working directory at T/w:
//   "."            -> T/w
//   "./Resources"  -> T/w/Resources
//   "../Resources" -> T/Resources
//   "../mac"       -> T/mac
class CertificateSearchTest : public ::testing::Test {
protected:
    // The folders searched are relative, so the test moves the working directory into its own tree
    // and keeps the old one for TearDown. The "%v" pattern leaves only the message text, without
    // spdlog's own timestamp and level, so lines can be compared.
    void SetUp() override {
        oldCwd_ = fs::current_path();
        fs::create_directories(root_.path() / "w");
        fs::current_path(root_.path() / "w");
        sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(log_);
        sink_->set_pattern("%v");
        Logger::logger.store(std::make_shared<spdlog::logger>("captured", sink_));
    }
    // The sink writes into log_ by reference, so the logger has to be detached before the
    // fixture's members are destroyed. The working directory leaves the temp root while that still
    // exists.
    void TearDown() override {
        Logger::logger.store(nullptr);
        fs::current_path(oldCwd_);
    }
    // The ".." is left for the file system to resolve: "../mac" gives T/w/../mac, which is T/mac.
    fs::path dirFor(const std::string& folder) { return root_.path() / "w" / folder; }
    void put(const std::string& folder, const std::string& file) {
        testsupport::writeFile(dirFor(folder) / file, "x");
    }
    // Works on a copy of the captured text, so it can be called repeatedly; an empty log gives no
    // lines.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::istringstream in(log_.str());
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }

    TempDir root_;
    fs::path oldCwd_;
    std::ostringstream log_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// foldersTried is the winner's position in the search order, counted from 1, or the whole list of
// six when nothing wins.
struct SearchCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // folder, file name
    const char* winner;                                       // nullptr: the search fails
    int foldersTried;
};

TEST_F(CertificateSearchTest, FirstFolderHoldingBothFilesWins) {
    const std::vector<SearchCase> cases = {
        {"dot beats later folders",
         {{".", "localhost.crt"}, {".", "localhost.key"}, {"../mac", "localhost.crt"}, {"../mac", "localhost.key"}},
         ".", 1},
        {"./Resources", {{"./Resources", "localhost.crt"}, {"./Resources", "localhost.key"}}, "./Resources", 2},
        {"../Resources", {{"../Resources", "localhost.crt"}, {"../Resources", "localhost.key"}}, "../Resources", 3},
        {"../mac after a half-filled dot",
         {{".", "localhost.crt"}, {"../mac", "localhost.crt"}, {"../mac", "localhost.key"}}, "../mac", 6},
        {"missing key", {{".", "localhost.crt"}, {"./Resources", "localhost.crt"}}, nullptr, 6},
        {"missing certificate", {{".", "localhost.key"}, {"../Resources", "localhost.key"}}, nullptr, 6},
        {"pair split over two folders", {{"./Resources", "localhost.crt"}, {"../Resources", "localhost.key"}}, nullptr,
         6},
        {"nothing anywhere", {}, nullptr, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one temp root, so files of the previous case would decide this one.
        // Removing a file that isn't there is no error.
        for (const char* f : {".", "./Resources", "../Resources", "../mac"}) {
            fs::remove(dirFor(f) / "localhost.crt");
            fs::remove(dirFor(f) / "localhost.key");
        }
        log_.str("");
        for (const auto& [folder, file] : c.files) put(folder, file);

        std::vector<std::string> want;
        // One line is expected per folder tried, in list order. For "./Resources" that is two
        // check lines and then the line with both paths, three in all; a failed search gives six
        // and the failure line.
        for (int i = 0; i < c.foldersTried; ++i)
            want.push_back("인증서 파일 확인: \"" + CertificateManager::possibleLocations[i] + "/localhost.crt\"");
        if (c.winner) {
            auto [crt, key] = CertificateManager::findCertificateFiles();
            EXPECT_EQ(crt, std::string(c.winner) + "/localhost.crt");
            EXPECT_EQ(key, std::string(c.winner) + "/localhost.key");
            want.push_back("인증서 파일 경로 - crt: \"" + crt + "\", key: \"" + key + "\"");
        } else {
            try {
                CertificateManager::findCertificateFiles();
                ADD_FAILURE() << "search should fail";
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "인증서 파일을 찾을 수 없습니다");
            }
            want.push_back("인증서 파일을 찾을 수 없습니다");
        }
        // Each record carries a "[thread] [Class::fn(line)] " prefix.
        auto got = lines();
        // Must be fatal: the loop below indexes got by the size of want.
        ASSERT_EQ(got.size(), want.size()) << log_.str();
        for (size_t i = 0; i < want.size(); ++i)
            EXPECT_NE(got[i].find("] " + want[i]), std::string::npos) << got[i];
    }
}

TEST_F(CertificateSearchTest, EmptyListFails) {
    // The list is static and shared with the other tests. EXPECT_THROW doesn't leave the test on
    // failure, so the restoring line is still reached.
    auto saved = CertificateManager::possibleLocations;
    CertificateManager::possibleLocations.clear();
    EXPECT_THROW(CertificateManager::findCertificateFiles(), std::runtime_error);
    CertificateManager::possibleLocations = saved;
}

TEST(CertificateManagerContext, TlsSettingsKeepCompressionOff) {
    boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
    CertificateManager::applyTlsSettings(ctx);
    SSL_CTX* h = ctx.native_handle();
    const uint64_t opts = SSL_CTX_get_options(h);
    // The mask limits the comparison to these flags, so further options set on the context don't
    // matter.
    EXPECT_EQ(opts & (SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION),
              SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(h), TLS1_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(h), TLS1_3_VERSION);
}

// Pairs a and b are generated separately, so the key of one doesn't fit the certificate of the
// other.
TEST(CertificateManagerContext, CredentialsLoadAndMismatchFails) {
    TempDir dir;
    ASSERT_TRUE(testsupport::makeCertPair(dir.path() / "a"));
    ASSERT_TRUE(testsupport::makeCertPair(dir.path() / "b"));
    auto path = [&](const char* sub, const char* file) { return (dir.path() / sub / file).string(); };

    {
        boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
        CertificateManager::applyTlsSettings(ctx);
        CertificateManager::applyCredentials(ctx, {path("a", "localhost.crt"), path("a", "localhost.key")});
        SSL_CTX* h = ctx.native_handle();
        EXPECT_EQ(SSL_CTX_get_session_cache_mode(h), SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_AUTO_CLEAR);
        // In seconds: a cached session can be resumed for five minutes.
        EXPECT_EQ(SSL_CTX_get_timeout(h), 300);
        EXPECT_EQ(SSL_CTX_get_verify_mode(h), SSL_VERIFY_NONE);
        EXPECT_EQ(SSL_CTX_check_private_key(h), 1);
    }
    {
        boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
        try {
            // Both files exist and are well formed; only the match between them fails, which
            // OpenSSL notices when the key is loaded after the certificate.
            CertificateManager::applyCredentials(ctx, {path("a", "localhost.crt"), path("b", "localhost.key")});
            ADD_FAILURE() << "a key of another certificate must be refused";
        } catch (const boost::system::system_error& e) {
            EXPECT_NE(std::string(e.what()).find("use_private_key_file"), std::string::npos) << e.what();
        }
    }
    struct Missing {
        std::string crt, key, text;
    };
    // One file of the pair exists in each case, so the message has to name the one that is absent.
    for (const auto& m : std::vector<Missing>{
             {path("a", "none.crt"), path("a", "localhost.key"), "인증서 파일을 찾을 수 없음: " + path("a", "none.crt")},
             {path("a", "localhost.crt"), path("a", "none.key"), "키 파일을 찾을 수 없음: " + path("a", "none.key")}}) {
        boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
        try {
            CertificateManager::applyCredentials(ctx, {m.crt, m.key});
            ADD_FAILURE() << "must throw";
        } catch (const std::runtime_error& e) {
            // Boost's system_error is a runtime_error too and would also land here; the exact text
            // tells the two apart.
            EXPECT_EQ(std::string(e.what()), m.text);
        }
    }
    {
        // A file that is no certificate fails at loading the chain.
        testsupport::writeFile(dir.path() / "c" / "localhost.crt", "not a certificate");
        boost::asio::ssl::context ctx(boost::asio::ssl::context::tls_server);
        try {
            // The key is a good one, so the error can only come from the certificate step, and the
            // file exists, so it isn't the not-found message.
            CertificateManager::applyCredentials(ctx, {(dir.path() / "c" / "localhost.crt").string(),
                                                       path("a", "localhost.key")});
            ADD_FAILURE() << "must throw";
        } catch (const boost::system::system_error& e) {
            EXPECT_NE(std::string(e.what()).find("use_certificate_chain_file"), std::string::npos) << e.what();
        }
    }
}

}  // namespace
