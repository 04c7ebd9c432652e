/*
 * Locates localhost.crt and localhost.key on disk and prepares a TLS server context with them.
 * WebListenSock's constructor drives it in order: findCertificateFiles picks the pair,
 * applyTlsSettings limits what the context negotiates, and applyCredentials loads the pair into
 * that same context. The results live in the caller's context; the class itself holds only the
 * folder list. Failing to find, load or configure throws, while an expired certificate is only
 * logged.
 */
#include "session/webListenSock/CertificateManager.h"

#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include <boost/asio/ssl/error.hpp>
#include <boost/system/system_error.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/Logger.h"

std::vector<std::string> CertificateManager::possibleLocations = {
    ".",
    "./Resources",
    "../Resources",
    "/Applications/DEZEDAZUdivari.app/Contents/Resources/VOZARUVAroduzez.app/Contents/Resources",
    "/Applications/DEZEDAZUdivari.app/Contents/Resources/VOZARUVAroduzez.app/Contents/MacOS/../Resources",
    "../mac",
};

namespace {

// True for anything of that name, even a directory; whether the file can be read shows only when
// applyCredentials opens it.
bool pathExists(const std::string& path) {
    // An unreadable parent is the same as "not here": the search goes on.
    std::error_code ec;
    return std::filesystem::exists(path, ec);
}

// Takes the oldest entry from this thread's OpenSSL error queue, so a stale entry left by an
// earlier call would be reported instead.
[[noreturn]] void throwSslError(const char* what) {
    boost::system::error_code ec(static_cast<int>(::ERR_get_error()), boost::asio::error::get_ssl_category());
    if (what)
        throw boost::system::system_error(ec, what);
    throw boost::system::system_error(ec);
}

}  // namespace

// Both files must sit in the same folder: with only localhost.crt in "." and both in
// "./Resources", the result is the "./Resources" pair.
std::pair<std::string, std::string> CertificateManager::findCertificateFiles() {
    for (const auto& folder : possibleLocations) {
        std::string crt = folder + "/localhost.crt";
        std::string key = folder + "/localhost.key";
        LOG_INFO("인증서 파일 확인: \"{}\"", crt);
        if (pathExists(crt) && pathExists(key)) {
            LOG_INFO("인증서 파일 경로 - crt: \"{}\", key: \"{}\"", crt, key);
            return {crt, key};
        }
    }
    LOG_ERROR("인증서 파일을 찾을 수 없습니다");
    throw std::runtime_error("인증서 파일을 찾을 수 없습니다");
}

void CertificateManager::applyTlsSettings(boost::asio::ssl::context& ctx) {
    SSL_CTX* handle = ctx.native_handle();

    // SSL_OP_NO_COMPRESSION stays set: TLS compression leaks secrets (CRIME).
    ::SSL_CTX_set_options(handle, SSL_OP_ALL | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);

    if (::SSL_CTX_set_min_proto_version(handle, TLS1_VERSION) != 1) throwSslError("min_proto_version");
    if (::SSL_CTX_set_max_proto_version(handle, TLS1_3_VERSION) != 1) throwSslError("max_proto_version");

    ::ERR_clear_error();
    // The queue was emptied just above, so a failure here reports its own error. The list governs
    // TLS 1.2 and below; TLS 1.3 suites are configured separately.
    if (::SSL_CTX_set_cipher_list(handle, kCipherList) != 1) throwSslError(nullptr);

    ::SSL_CTX_set_max_send_fragment(handle, kMaxSendFragment);
}

void CertificateManager::applyCredentials(boost::asio::ssl::context& ctx,
                                          const std::pair<std::string, std::string>& files) {
    const auto& [crtPath, keyPath] = files;

    // Logged because relative entries of possibleLocations resolve against this directory; failing
    // to read it does not stop the setup.
    char cwd[1024];
    if (::getcwd(cwd, sizeof(cwd)) == nullptr) {
        LOG_ERROR("현재 작업 디렉토리를 가져올 수 없음");
    } else {
        LOG_INFO("현재 작업 디렉토리: \"{}\"", cwd);
    }

    // Being found does not mean being readable: opening each file first gives an error that names
    // its path.
    if (!std::ifstream(crtPath).is_open()) {
        LOG_ERROR("인증서 파일을 찾을 수 없음: \"{}\"", crtPath);
        throw std::runtime_error("인증서 파일을 찾을 수 없음: " + crtPath);
    }
    if (!std::ifstream(keyPath).is_open()) {
        LOG_ERROR("키 파일을 찾을 수 없음: \"{}\"", keyPath);
        throw std::runtime_error("키 파일을 찾을 수 없음: " + keyPath);
    }

    // With the chain loaded first, OpenSSL checks the key against its certificate, so a mismatched
    // pair throws here. warnIfExpiring also needs the certificate in place.
    ctx.use_certificate_chain_file(crtPath);
    ctx.use_private_key_file(keyPath, boost::asio::ssl::context::pem);
    warnIfExpiring(ctx, crtPath);

    SSL_CTX* handle = ctx.native_handle();
    ::SSL_CTX_set_session_cache_mode(handle, SSL_SESS_CACHE_SERVER | SSL_SESS_CACHE_NO_AUTO_CLEAR);
    ::SSL_CTX_set_timeout(handle, kSessionTimeoutSeconds);

    // No client certificate is asked for; the callback only matters if one
    // is ever offered.
    ctx.set_verify_mode(boost::asio::ssl::verify_none);
    ctx.set_verify_callback([](bool, boost::asio::ssl::verify_context&) { return true; });

    LOG_INFO("SSL 컨텍스트 설정 완료");
}

void CertificateManager::warnIfExpiring(boost::asio::ssl::context& ctx, const std::string& crtPath) {
    // Borrowed from the context, so it must not be freed here.
    const X509* cert = ::SSL_CTX_get0_certificate(ctx.native_handle());
    if (cert == nullptr) return;
    const ASN1_TIME* notAfter = ::X509_get0_notAfter(cert);
    int days = 0;
    int seconds = 0;
    std::tm expiry{};
    // From now to the end of validity; both parts carry the same sign.
    if (::ASN1_TIME_diff(&days, &seconds, nullptr, notAfter) != 1 || ::ASN1_TIME_to_tm(notAfter, &expiry) != 1) return;
    char when[32];
    std::strftime(when, sizeof(when), "%Y-%m-%d %H:%M:%S UTC", &expiry);
    // Expired two hours ago gives days 0 and seconds -7200, so days alone would miss it.
    if (days < 0 || seconds < 0 || (days == 0 && seconds == 0)) {
        LOG_WARN("인증서가 만료되었습니다: \"{}\" (만료 시각 {}) - 브라우저가 wss 연결을 거부하므로 인증서를 새로 만드세요",
                 crtPath, when);
    } else if (days < kExpiryWarningDays) {
        // seconds is the remainder below one day: 6 days and 7300 seconds logs 6 days 2 hours.
        // Exactly 7 days left logs nothing.
        LOG_WARN("인증서가 곧 만료됩니다: \"{}\" (만료 시각 {}, {}일 {}시간 남음) - 만료 전에 인증서를 새로 만드세요",
                 crtPath, when, days, seconds / 3600);
    }
}
