/*
 * Tests how YamlConfig finds, loads and reads YAML files, and how DefaultConfig::applyYamlConfig
 * carries the values into the global DefaultConfig::values. The usual path is to write files into
 * a temporary folder, point the working directory and HOME there, construct a YamlConfig, apply
 * it, then compare the values and the captured log. The redirection must come before construction,
 * because the constructor already searches for files. The values are global, so tests reset them
 * between cases. The last test runs a copy of this program to check lookup relative to the
 * executable.
 */
#include "core/YamlConfig.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "TestSupport.h"
#include "core/DefaultConfig.h"

namespace fs = std::filesystem;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Sets or clears an environment variable for one scope.
class ScopedEnv {
public:
    // The old value is copied into a string before the change, since setenv may invalidate the
    // pointer getenv returned. The name is kept as a pointer and must outlive this object; the
    // tests pass literals.
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that was unset is removed again rather than set to empty, since the two differ
    // for getenv.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// Runs the test body from another working directory.
class ScopedCwd {
public:
    // The initialiser saves the current directory before the body changes it. Inside a test,
    // declare this after the folder it enters, so that the process has left before the folder is
    // removed.
    explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

// True when one log line has both the level tag and the text.
bool hasLine(const std::string& log, const std::string& level, const std::string& text) {
    std::size_t start = 0;
    while (start < log.size()) {
        auto end = log.find('\n', start);
        // A last line without a newline is still checked.
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(start, end - start);
        // The tag has to open the line, while the text may stand anywhere in it; a level word
        // inside a message does not count.
        if (line.rfind("[" + level + "]", 0) == 0 && line.find(text) != std::string::npos) return true;
        start = end + 1;
    }
    return false;
}

// Holds three top-level sections, a number the root size check below relies on. The quoted numbers
// differ in which side the blank is on, and the unquoted words cover accepted and refused
// spellings of booleans.
const char* kCasesYaml = R"(ws:
  port: 0x81d2
cases:
  hex: 0x81d2
  oct: 010
  neg: -42
  trail: "12 "
  lead: " 12"
  big: 99999999999
  float: 1.5
  word: abc
  yes1: Yes
  yes2: yES
  on: ON
  off: off
  n: n
  empty: ""
  nul: ~
  map: {a: 1}
  seq: [10, 20, 30]
  str: hello world
list:
  - name: first
  - name: second
)";

TEST(YamlConfigGetters, TableOfKeysAndValues) {
    TempDir dir;
    writeFile(dir.path() / "cases.yaml", kCasesYaml);
    LogCapture log;
    YamlConfig config((dir.path() / "cases.yaml").string());
    ASSERT_TRUE(config.isLoaded());

    enum Kind { Int, Bool, Str };
    // Defaults and results are kept as text so that one table serves three getters; booleans are
    // written "1" and "0". A null logLine means the log is not checked for that row, not that it
    // must be silent.
    struct Case {
        const char* key;
        Kind kind;
        std::string def;
        std::string expected;
        const char* logLine;  // a line the lookup must log, or nullptr
    };
    // A failed conversion gives back the caller's default: 99999999999 does not fit an int, and "
    // 12" fails where "12 " passes. Integers take hex and octal, so 0x81d2 is 33234 and 010 is 8.
    // A path that breaks off is logged up to the part that was missing: "list.5.name" names
    // "list.5", and the empty part in "ws..port" gives "ws.".
    const Case cases[] = {
        {"ws.port", Int, "1", "33234", nullptr},
        {"cases.hex", Int, "1", "33234", nullptr},
        {"cases.oct", Int, "1", "8", nullptr},
        {"cases.neg", Int, "1", "-42", nullptr},
        {"cases.trail", Int, "1", "12", nullptr},
        {"cases.lead", Int, "7", "7", "getInt 실패 - key: cases.lead"},
        {"cases.big", Int, "7", "7", "getInt 실패 - key: cases.big"},
        {"cases.float", Int, "33234", "33234", "getInt 실패 - key: cases.float"},
        {"cases.word", Int, "33234", "33234", "getInt 실패 - key: cases.word"},
        {"cases.yes1", Bool, "0", "1", nullptr},
        {"cases.on", Bool, "0", "1", nullptr},
        {"cases.off", Bool, "1", "0", nullptr},
        {"cases.n", Bool, "1", "0", nullptr},
        {"cases.yes2", Bool, "0", "0", "getBool 실패 - path: cases.yes2"},
        {"cases.word", Bool, "1", "1", "getBool 실패 - path: cases.word"},
        {"cases.str", Str, "d", "hello world", nullptr},
        {"cases.hex", Str, "d", "0x81d2", nullptr},
        {"cases.empty", Str, "d", "", nullptr},
        {"cases.nul", Str, "d", "d", nullptr},
        {"cases.map", Int, "5", "5", nullptr},
        {"cases.seq", Str, "d", "d", nullptr},
        {"cases.seq.1", Int, "0", "20", nullptr},
        {"list.1.name", Str, "d", "second", nullptr},
        {"list.5.name", Str, "d", "d", "설정 'list.5' 찾을 수 없어 기본값 사용"},
        {"cases.missing", Int, "3", "3", "설정 'cases.missing' 찾을 수 없어 기본값 사용"},
        {"collector.production_domain", Str, "d", "d", "설정 'collector' 찾을 수 없어 기본값 사용"},
        {"ws.port.more", Int, "9", "9", "설정값 접근 중 오류 발생: ws.port.more"},
        {"ws..port", Int, "9", "9", "설정 'ws.' 찾을 수 없어 기본값 사용"},
        {"ws.port.", Int, "9", "33234", nullptr},  // a trailing dot adds no part
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " " + c.def);
        // The log gathers lines from all rows, so the check is that this lookup adds exactly one.
        const size_t before = c.logLine ? log.count(c.logLine) : 0;
        std::string got;
        switch (c.kind) {
            case Int: got = std::to_string(config.getInt(c.key, std::stoi(c.def))); break;
            case Bool: got = config.getBool(c.key, c.def == "1") ? "1" : "0"; break;
            case Str: got = config.getString(c.key, c.def); break;
        }
        EXPECT_EQ(got, c.expected);
        if (c.logLine) {
            EXPECT_EQ(log.count(c.logLine), before + 1) << log.text();
        }
    }
}

TEST(YamlConfigGetters, LookupsNeverChangeTheDocumentAndMissesLogEachTime) {
    TempDir dir;
    writeFile(dir.path() / "cases.yaml", kCasesYaml);
    LogCapture log;
    YamlConfig config((dir.path() / "cases.yaml").string());
    // In yaml-cpp, indexing a non-const node can add a missing key or turn a sequence into a
    // mapping. A lookup must avoid that, or reading would alter later results.
    config.getInt("cases.seq.1", 0);  // walks a sequence by index text
    config.getInt("absent.key", 0);
    config.getInt("absent.key", 0);
    EXPECT_EQ(log.count("설정 'absent' 찾을 수 없어 기본값 사용"), 2u);
    // The walk did not turn the sequence into a mapping or add keys.
    EXPECT_TRUE(config.getNode("cases.seq").IsSequence());
    EXPECT_FALSE(config.getNode("").IsNull());
    // An empty path yields the root. Its three sections are ws, cases and list; a miss that
    // inserted "absent" would make four.
    EXPECT_EQ(config.getNode("").size(), 3u);
    EXPECT_EQ(config.getInt("cases.seq.2", 0), 30);
}

// Gives each test a separate work and home folder, and resets the global values before and after,
// so that settings applied in one test do not reach the next.
class ConfigFolders : public ::testing::Test {
protected:
    void SetUp() override {
        DefaultConfig::values = DefaultConfig{};
        fs::create_directories(work());
        fs::create_directories(home());
    }
    void TearDown() override { DefaultConfig::values = DefaultConfig{}; }
    fs::path work() const { return dir.path() / "work"; }
    fs::path home() const { return dir.path() / "home"; }

    TempDir dir;
};

TEST_F(ConfigFolders, NoFilesAtAllGivesTheDefaults) {
    // Both search places are empty folders here, so a config file in the real working or home
    // directory cannot affect the test.
    ScopedCwd cwd(work());
    ScopedEnv env("HOME", home().string());
    LogCapture log;
    YamlConfig config;
    EXPECT_FALSE(config.isLoaded());
    DefaultConfig::applyYamlConfig(config);

    const DefaultConfig& v = DefaultConfig::values;
    EXPECT_EQ(v.wsPort, 33234);
    EXPECT_EQ(v.wssPort, 33235);
    EXPECT_EQ(v.shutdownIdleTimeoutSeconds, 60);
    EXPECT_EQ(v.featureLoadBalancerPort, 10035);
    EXPECT_EQ(v.certificate.certPath, "cert/localhost.crt");
    EXPECT_EQ(v.logging.file, "logs/streamer.log");
    EXPECT_FALSE(v.logging.useFile);
    EXPECT_EQ(v.collectorProductionDomain.rfind("http://", 0), 0u);
    EXPECT_NE(v.collectorProductionDomain.find(".invalid"), std::string::npos);
    EXPECT_EQ(v.collectorTestDomain.substr(v.collectorTestDomain.size() - 5), ":8080");
    EXPECT_FALSE(v.forDebugIsISSMode || v.forDebugIsNonP2P || v.forDebugIsParentEndpoint);
    EXPECT_EQ(v.forDebugUploadSpeed, 0);
    EXPECT_EQ(v.forDebugParentIp, "0.0.0.0");
    EXPECT_EQ(v.aliveCheckDomain, "alivecheck.invalid");
    // Equal to 67108864, the figure that the range warning prints in a later test.
    EXPECT_EQ(v.speedCheckMaxTotalBytes, 64 * 1024 * 1024);
    EXPECT_EQ(v.streamStallTimeoutMs, 5000);
    EXPECT_EQ(v.wsHandshakeTimeoutSeconds, 30);
    EXPECT_EQ(v.peerFirstPacketTimeoutSeconds, 10);
    EXPECT_TRUE(v.wsAllowedOrigins.empty());

    const std::string text = log.text();
    EXPECT_TRUE(log.contains("설정 파일을 찾을 수 없어 기본값을 사용합니다"));
    // integrationAddress, aliveCheck, speedCheck, streamStatus, collector x3, p2hash
    EXPECT_EQ(log.count("찾을 수 없어 기본값 사용"), 1u + 1u + 1u + 1u + 3u + 1u) << text;
    EXPECT_EQ(log.count("설정 'integrationAddress' 찾을 수 없어 기본값 사용"), 1u);
    // The section is missing from the default tree too, so each of its three lookups stops at
    // "collector" and logs the same line.
    EXPECT_EQ(log.count("설정 'collector' 찾을 수 없어 기본값 사용"), 3u);
    EXPECT_TRUE(log.contains("설정 파일을 찾을 수 없습니다. 기본 설정을 사용합니다."));
    EXPECT_FALSE(log.contains("DEBUG CONFIG MODE ENABLED"));
}

TEST_F(ConfigFolders, ValuesAreAppliedAndTheProofWordIsNeverLogged) {
    writeFile(work() / "config.yaml", R"(ws: {port: 4001}
wss: {port: 4002}
shutdown: {idle_timeout_seconds: 2}
logging: {use_file: Yes, level: info}
integrationAddress: {domain: assign.test}
aliveCheck: {domain: alive.test}
speedCheck: {max_total_bytes: 1000}
streamStatus: {stall_timeout_ms: 7000}
collector: {production_domain: "http://127.0.0.1:9", proof_word: sekretw}
)");
    ScopedCwd cwd(work());
    ScopedEnv env("HOME", home().string());
    // Capturing starts before construction, so the check for the proof word covers loading as well
    // as applying.
    LogCapture log;
    YamlConfig config;
    EXPECT_TRUE(config.isLoaded());
    DefaultConfig::applyYamlConfig(config);
    const DefaultConfig& v = DefaultConfig::values;
    EXPECT_EQ(v.wsPort, 4001);
    EXPECT_EQ(v.wssPort, 4002);
    EXPECT_EQ(v.shutdownIdleTimeoutSeconds, 2);
    EXPECT_TRUE(v.logging.useFile);
    EXPECT_EQ(v.logging.level, "info");
    EXPECT_EQ(v.integrationAddressDomain, "assign.test");
    EXPECT_EQ(v.aliveCheckDomain, "alive.test");
    EXPECT_EQ(v.speedCheckMaxTotalBytes, 1000);
    EXPECT_EQ(v.streamStallTimeoutMs, 7000);
    // The quotes in the file keep the address one string; its colons are not taken as YAML mapping
    // signs.
    EXPECT_EQ(v.collectorProductionDomain, "http://127.0.0.1:9");
    EXPECT_EQ(v.collectorProofWord, "sekretw");
    EXPECT_FALSE(log.contains("sekretw"));
}

TEST_F(ConfigFolders, P2HashSettingsAreReadAsHexAndNeverLogged) {
    EXPECT_EQ(DefaultConfig::values.p2Hash.keyMaterial, (std::array<uint8_t, 32>{}));  // placeholder
    // Each field takes a fixed number of hex digits, two per byte. The marker is wrong on purpose,
    // to show that one refused field does not stop the others from being applied.
    writeFile(work() / "config.yaml", R"(p2hash:
  key_material: "00112233445566778899aabbccddeeff0f1e2d3c4b5a69788796a5b4c3d2e1f0"
  marker_word: "1A2B3C4D"
  fixed_text: "5345435245545445585421AA"
  marker: "zz"
  marker_value: "BEEF"
)");
    ScopedCwd cwd(work());
    ScopedEnv env("HOME", home().string());
    LogCapture log;
    YamlConfig config;
    DefaultConfig::applyYamlConfig(config);
    const auto& p2 = DefaultConfig::values.p2Hash;
    // Bytes are stored in the order of the text; the samples are the first byte, the end of the
    // first half and the last byte.
    EXPECT_EQ(p2.keyMaterial[0], 0x00);
    EXPECT_EQ(p2.keyMaterial[15], 0xFF);
    EXPECT_EQ(p2.keyMaterial[31], 0xF0);
    EXPECT_EQ(p2.markerWord, 0x1A2B3C4Du);
    EXPECT_EQ(p2.fixedText[0], 0x53);
    EXPECT_EQ(p2.fixedText[11], 0xAA);
    // Read as hex although the text has no 0x prefix.
    EXPECT_EQ(p2.markerValue, 0xBEEF);
    EXPECT_EQ(p2.marker, (std::array<uint8_t, 16>{}));  // a bad value keeps the current one
    EXPECT_TRUE(log.contains("설정 'p2hash.marker' 값이 16진수 32자리가 아니어서 기존 값을 유지합니다"));
    // Looks for half of the key so that a shortened print is caught too, and for both letter cases
    // in case a number is printed in lower case. Even the refused marker text must not be
    // repeated.
    for (const char* secret : {"00112233445566778899aabbccddeeff", "1A2B3C4D", "5345435245545445585421AA", "BEEF", "beef", "zz"})
        EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST_F(ConfigFolders, HandshakeTimeoutAndAllowedOrigins) {
    struct Case {
        const char* ws;  // the ws section
        int timeout;
        std::vector<std::string> origins;
        const char* warning;  // expected warn line; nullptr: none
    };
    // Zero and negative timeouts fall back to 30 with a warning. A single string counts as a list
    // of one. In a mixed list the good entry survives while the mapping and the empty string are
    // left out; a mapping in place of the list gives no origins at all. An empty list is a valid
    // setting and causes no warning.
    const Case cases[] = {
        {"{handshake_timeout_seconds: 0}", 30, {}, "ws.handshake_timeout_seconds 0은(는) 사용할 수 없어 기본값 30초를 사용합니다"},
        {"{handshake_timeout_seconds: -5}", 30, {}, "ws.handshake_timeout_seconds -5은(는) 사용할 수 없어"},
        {"{handshake_timeout_seconds: 7, allowed_origins: [\"https://a.test\", \"http://b.test:8080\"]}", 7,
         {"https://a.test", "http://b.test:8080"}, nullptr},
        {"{allowed_origins: https://a.test}", 30, {"https://a.test"}, nullptr},
        {"{allowed_origins: [https://a.test, {x: 1}, \"\"]}", 30, {"https://a.test"}, "항목은 문자열이 아니어서 건너뜁니다"},
        {"{allowed_origins: {x: 1}}", 30, {}, "getStringList 실패 - key: ws.allowed_origins"},
        {"{allowed_origins: []}", 30, {}, nullptr},
    };
    ScopedCwd cwd(work());
    ScopedEnv env("HOME", home().string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ws);
        // Reset for every row: origins or a timeout taken from one row would otherwise hide a
        // missing fallback in the next.
        DefaultConfig::values = DefaultConfig{};
        writeFile(work() / "config.yaml", std::string("ws: ") + c.ws + "\n");
        LogCapture log;
        YamlConfig config;
        DefaultConfig::applyYamlConfig(config);
        EXPECT_EQ(DefaultConfig::values.wsHandshakeTimeoutSeconds, c.timeout);
        EXPECT_EQ(DefaultConfig::values.wsAllowedOrigins, c.origins);
        if (c.warning)
            EXPECT_TRUE(hasLine(log.text(), "warning", c.warning)) << log.text();
        else
            EXPECT_FALSE(log.contains("[warning]")) << log.text();
    }
}

TEST_F(ConfigFolders, PeerFirstPacketTimeout) {
    const std::pair<const char*, int> cases[] = {{"3", 3}, {"0", 10}, {"-1", 10}};
    ScopedCwd cwd(work());
    ScopedEnv env("HOME", home().string());
    for (const auto& [text, seconds] : cases) {
        SCOPED_TRACE(text);
        DefaultConfig::values = DefaultConfig{};
        writeFile(work() / "config.yaml", std::string("peer: {first_packet_timeout_seconds: ") + text + "}\n");
        LogCapture log;
        YamlConfig config;
        DefaultConfig::applyYamlConfig(config);
        EXPECT_EQ(DefaultConfig::values.peerFirstPacketTimeoutSeconds, seconds);
        // One comparison covers both directions: the warning must appear for 0 and -1 and must not
        // appear for the accepted 3.
        EXPECT_EQ(log.contains("peer.first_packet_timeout_seconds " + std::string(text) +
                               "은(는) 사용할 수 없어 기본값 10초를 사용합니다"),
                  seconds != 3);
    }
}

TEST_F(ConfigFolders, BadFilesFallBackToTheDefaultTree) {
    struct Case {
        const char* text;
        const char* level;
        const char* line;
    };
    // The level depends on the kind of failure: a list or plain text at the root is a warning, an
    // empty or comment-only file is information, and an unclosed bracket that the parser rejects
    // is an error.
    const Case cases[] = {
        {"- 1\n- 2\n", "warning", "설정 파일이 올바른 형식이 아니어서 기본값을 사용합니다"},
        {"just text\n", "warning", "설정 파일이 올바른 형식이 아니어서 기본값을 사용합니다"},
        // Nothing but comments sets nothing: no mistake to warn about.
        {"", "info", "설정 파일이 올바른 형식이 아니어서 기본값을 사용합니다"},
        {"# ws:\n#   port: 1\n", "info", "설정 파일이 올바른 형식이 아니어서 기본값을 사용합니다"},
        {"ws: [1, 2\n", "error", "YAML 파일 로드 실패: "},
    };
    ScopedCwd cwd(work());
    ScopedEnv env("HOME", home().string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(work() / "config.yaml", c.text);
        // Must be set before construction, since the default tree is built there from the current
        // values. Getting 5555 below, and not the caller's 1, shows that the lookup was answered
        // by that tree.
        DefaultConfig::values.wsPort = 5555;  // the default tree mirrors the current values
        LogCapture log;
        YamlConfig config;
        EXPECT_FALSE(config.isLoaded());
        EXPECT_TRUE(hasLine(log.text(), c.level, c.line)) << log.text();
        EXPECT_EQ(config.getInt("ws.port", 1), 5555);
        // The tree's boolean reads back as text, in the lower-case YAML spelling.
        EXPECT_EQ(config.getString("logging.use_file", ""), "false");
        // Unlike the two above, this key is not in the default tree, so the caller's own default
        // comes back.
        EXPECT_EQ(config.getString("collector.production_domain", "none"), "none");
    }
}

TEST_F(ConfigFolders, TyposAndRefusedValuesAreNamedOnceWithTheValueKept) {
    // The predicate looks at the values after applying, so a row checks both what was said and
    // what was kept.
    struct Case {
        const char* text;
        std::vector<std::string> warnings;  // every warning line, each once
        std::function<bool(const DefaultConfig&)> kept;
    };
    // Gathers the defaults for the settings that the refused rows try to change, so a value that
    // slips through makes the row fail.
    const auto defaults = [](const DefaultConfig& v) {
        return v.wsPort == 33234 && v.wssPort == 33235 && v.shutdownIdleTimeoutSeconds == 60 &&
               v.featureLoadBalancerPort == 10035 && v.streamStallTimeoutMs == 5000 &&
               v.speedCheckMaxTotalBytes == 64 * 1024 * 1024 && !v.logging.useFile &&
               v.collectorProductionDomain == "http://collector.invalid" && !v.forDebugIsISSMode;
    };
    // An unknown section is named once and its children are not: "shutdwn" gives one line, with
    // none for the key inside. A section of the wrong shape also gives a single line. The hint
    // needs a close match, so "prot" suggests "ws.port" while "porters" suggests nothing. A
    // refused value does not affect its neighbours: with "porters" ignored, port 4001 is still
    // applied.
    const Case cases[] = {
        // Unknown keys, named with the key they were likely meant as.
        {"ws: {prot: 4000}\n", {"알 수 없는 설정 'ws.prot'은(는) 무시합니다 (혹시 'ws.port'?)"}, defaults},
        {"shutdwn: {idle_timeout_seconds: 5}\n", {"알 수 없는 설정 'shutdwn'은(는) 무시합니다 (혹시 'shutdown'?)"}, defaults},
        {"p2hash: {key_materal: \"00\"}\n",
         {"알 수 없는 설정 'p2hash.key_materal'은(는) 무시합니다 (혹시 'p2hash.key_material'?)"}, defaults},
        {"something_else: 1\nws: {port: 4001, porters: 2}\n",
         {"알 수 없는 설정 'something_else'은(는) 무시합니다", "알 수 없는 설정 'ws.porters'은(는) 무시합니다"},
         [](const DefaultConfig& v) { return v.wsPort == 4001; }},
        // Debug switches belong in debugConfig.yaml.
        {"forDebug: {isISSMode: true}\n", {"알 수 없는 설정 'forDebug'은(는) 무시합니다"}, defaults},
        // Values of the wrong shape.
        {"wss: {port: {a: 1}}\n",
         {"설정 'wss.port' 값이 하나의 값이 아니어서(목록 또는 섹션) 기본값 33235을(를) 사용합니다"}, defaults},
        {"logging: {use_file: [true]}\n",
         {"설정 'logging.use_file' 값이 하나의 값이 아니어서(목록 또는 섹션) 기본값 false을(를) 사용합니다"}, defaults},
        {"collector: {production_domain: [a, b]}\n",
         {"설정 'collector.production_domain' 값이 하나의 값이 아니어서(목록 또는 섹션) 기본값 http://collector.invalid을(를) "
          "사용합니다"},
         defaults},
        {"p2hash: 5\n", {"설정 'p2hash'은(는) 하위 키를 담은 섹션이어야 해서 무시합니다"}, defaults},
        {"shutdown: [1, 2]\n", {"설정 'shutdown'은(는) 하위 키를 담은 섹션이어야 해서 무시합니다"}, defaults},
        // Values out of their range.
        {"shutdown: {idle_timeout_seconds: -5}\n",
         {"설정 'shutdown.idle_timeout_seconds' 값 -5은(는) 허용 범위(0~2147483647)를 벗어나 기본값 60을(를) 사용합니다"},
         defaults},
        {"ws: {port: 70000}\nwss: {port: 0}\nfeatureLoadBalancer: {port: -1}\n",
         {"설정 'ws.port' 값 70000은(는) 허용 범위(1~65535)를 벗어나 기본값 33234을(를) 사용합니다",
          "설정 'wss.port' 값 0은(는) 허용 범위(1~65535)를 벗어나 기본값 33235을(를) 사용합니다",
          "설정 'featureLoadBalancer.port' 값 -1은(는) 허용 범위(1~65535)를 벗어나 기본값 10035을(를) 사용합니다"},
         defaults},
        {"streamStatus: {stall_timeout_ms: 1501}\nspeedCheck: {max_total_bytes: -1}\n",
         {"설정 'streamStatus.stall_timeout_ms' 값 1501은(는) 허용 범위(1502~2147483647)를 벗어나 기본값 5000을(를) 사용합니다",
          "설정 'speedCheck.max_total_bytes' 값 -1은(는) 허용 범위(0~2147483647)를 벗어나 기본값 67108864을(를) 사용합니다"},
         defaults},
        // The edges are taken; an empty value is as good as none.
        {"ws: {port: 1, handshake_timeout_seconds: ~}\nwss: {port: 65535}\nshutdown: {idle_timeout_seconds: 0}\n"
         "streamStatus: {stall_timeout_ms: 1502}\nspeedCheck: {max_total_bytes: 0}\ncert:\n",
         {},
         [](const DefaultConfig& v) {
             return v.wsPort == 1 && v.wssPort == 65535 && v.shutdownIdleTimeoutSeconds == 0 &&
                    v.streamStallTimeoutMs == 1502 && v.speedCheckMaxTotalBytes == 0 && v.wsHandshakeTimeoutSeconds == 30;
         }},
    };
    ScopedCwd cwd(work());
    ScopedEnv env("HOME", home().string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        DefaultConfig::values = DefaultConfig{};
        writeFile(work() / "config.yaml", c.text);
        LogCapture log;
        YamlConfig config;
        // A wrong key or value does not make the file count as unloaded; it is dealt with later,
        // when the values are applied.
        ASSERT_TRUE(config.isLoaded());
        DefaultConfig::applyYamlConfig(config);
        EXPECT_TRUE(c.kept(DefaultConfig::values));
        for (const auto& warning : c.warnings) {
            EXPECT_TRUE(hasLine(log.text(), "warning", warning)) << warning << "\n" << log.text();
            EXPECT_EQ(log.count(warning), 1u) << warning;
        }
        // Together with the single count per expected line, this total rules out further warnings
        // that the table does not list.
        EXPECT_EQ(log.count("[warning]"), c.warnings.size()) << log.text();
        // A line names the nearest key only when there is one.
        if (std::string(c.text).rfind("something_else", 0) == 0) {
            EXPECT_FALSE(log.contains("(혹시")) << log.text();
        }
    }
}

TEST_F(ConfigFolders, DebugFileSwitchesAndBanner) {
    // Sets switches that overlap, so the test shows which one takes precedence: ISS mode over the
    // parent endpoint, and isNonP2P over the upload speed. There is no config.yaml, so the debug
    // file must be found and applied by itself.
    writeFile(work() / "debugConfig.yaml", R"(forDebug:
  isISSMode: true
  isNonP2P: on
  uploadSpeed: 1500
  isParentEndpoint: true
  parentIp: 10.0.0.7
  parentPort: 10005
)");
    ScopedCwd cwd(work());
    ScopedEnv env("HOME", home().string());
    LogCapture log;
    YamlConfig config;
    DefaultConfig::applyYamlConfig(config);
    const DefaultConfig& v = DefaultConfig::values;
    EXPECT_TRUE(v.forDebugIsISSMode);
    EXPECT_TRUE(v.forDebugIsNonP2P);
    // The speed is stored even though the log says it will be ignored; applying does not clear it.
    EXPECT_EQ(v.forDebugUploadSpeed, 1500);
    EXPECT_TRUE(v.forDebugIsParentEndpoint);
    EXPECT_EQ(v.forDebugParentIp, "10.0.0.7");
    EXPECT_EQ(v.forDebugParentPort, 10005);

    const std::string text = log.text();
    // The leading bracket ties each text to the end of the log prefix, so the banner must stand at
    // the start of its message with exactly this indentation.
    for (const char* line : {"] ========================================", "]   DEBUG CONFIG MODE ENABLED",
                             "]   debugConfig.yaml 파일이 적용되었습니다"})
        EXPECT_TRUE(hasLine(text, "warning", line)) << line;
    for (const char* line :
         {"server 섹션이 없거나 잘못되었습니다",
          "현재 설정 전체 내용:", "파일 원본 내용:",
          "[For Debug] ISS 모드 강제 활성화 - 다른 조건을 무시하고 항상 ISS 연결을 시도합니다.",
          "[For Debug] 주의: ISS 모드가 우선순위가 높으므로, 설정된 '부모 노드 강제 연결(10.0.0.7:10005)'은 무시됩니다.",
          "[For Debug] 업로드 스피드가 1500로 지정되었습니다.",
          "[For Debug] isNonP2P 모드 활성화되어있으므로 uploadSpeed는 무시됩니다."})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The rule is printed above and below the banner, and not a second time by another step of
    // loading.
    EXPECT_EQ(log.count("] ========================================"), 2u);
    // With ISS mode on, only the notice that the parent is ignored may appear, not the one
    // announcing a connection to it.
    EXPECT_FALSE(log.contains("부모 노드 강제 설정 활성화"));
}

TEST_F(ConfigFolders, DebugFileParentOnlyAndNonP2POnly) {
    // The counterpart without ISS mode: now the parent endpoint is announced. No upload speed is
    // given, so isNonP2P logs its plain text rather than the one about an ignored speed. An empty
    // server mapping is enough for the section to count as found.
    writeFile(work() / "debugConfig.yaml", "server: {}\nforDebug: {isParentEndpoint: true, parentIp: 1.2.3.4, "
                                           "parentPort: 7, isNonP2P: true}\n");
    ScopedCwd cwd(work());
    ScopedEnv env("HOME", home().string());
    LogCapture log;
    YamlConfig config;
    DefaultConfig::applyYamlConfig(config);
    EXPECT_TRUE(log.contains("server 섹션 찾음:"));
    EXPECT_TRUE(log.contains(
        "[For Debug] 부모 노드 강제 설정 활성화 - 설정 파일에 지정된 부모(1.2.3.4:7)로 연결을 시도합니다."));
    EXPECT_TRUE(log.contains("[For Debug] isNonP2P 모드 활성화 - 업로드 속도를 0으로 설정합니다."));
    EXPECT_FALSE(log.contains("ISS 모드"));
}

TEST_F(ConfigFolders, BrokenDebugFilesAreNotLoaded) {
    struct Case {
        const char* text;
        const char* line;
    };
    for (const Case& c : {Case{"", "YAML 파일이 올바른 형식이 아닙니다"}, Case{"- a\n", "YAML 파일이 올바른 형식이 아닙니다"},
                          Case{"forDebug: {isISSMode: [\n", "YAML 파싱 오류: "}}) {
        SCOPED_TRACE(c.text);
        DefaultConfig::values = DefaultConfig{};
        writeFile(work() / "debugConfig.yaml", c.text);
        // Made anew in each round, so the process is back in its old directory before the next
        // file is written through the absolute path.
        ScopedCwd cwd(work());
        ScopedEnv env("HOME", home().string());
        LogCapture log;
        // Naming the file loads it directly, which exposes its own load state. The default
        // constructor below then has to go on without the debug settings.
        YamlConfig debug("debugConfig.yaml");
        EXPECT_FALSE(debug.isLoaded());
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        YamlConfig config;
        DefaultConfig::applyYamlConfig(config);
        EXPECT_FALSE(log.contains("DEBUG CONFIG MODE ENABLED"));
        EXPECT_FALSE(DefaultConfig::values.forDebugIsISSMode);
    }
}

TEST_F(ConfigFolders, WorkingDirectoryBeatsHome) {
    writeFile(work() / "config.yaml", "ws: {port: 2222}\n");
    writeFile(home() / "config.yaml", "ws: {port: 3333}\n");
    ScopedCwd cwd(work());
    ScopedEnv env("HOME", home().string());
    // Each temporary YamlConfig searches and reads afresh, so after the removal the same call
    // falls through to the home folder and 2222 becomes 3333.
    EXPECT_EQ(YamlConfig().getInt("ws.port", 0), 2222);
    fs::remove(work() / "config.yaml");
    EXPECT_EQ(YamlConfig().getInt("ws.port", 0), 3333);
}

TEST_F(ConfigFolders, UnreadableCandidateCountsAsAbsent) {
    // A self-referencing link fails with an error other than "not found".
    fs::create_symlink("config.yaml", home() / "config.yaml");
    ScopedCwd cwd(work());
    ScopedEnv env("HOME", home().string());
    LogCapture log;
    // A start value other than empty separates a search that returned nothing from one that threw
    // before assigning.
    std::string found = "unset";
    EXPECT_NO_THROW(found = YamlConfig().findConfigFile("config.yaml"));
    EXPECT_EQ(found, "");
    // The file system error is turned into a warning and the search goes on; it must not escape
    // from the search or from the constructor.
    EXPECT_TRUE(hasLine(log.text(), "warning", "설정 파일 경로 확인 실패: ")) << log.text();
    EXPECT_NO_THROW(YamlConfig());
}

// Runs in a copy of this program (see ExecutableFolders): reports what the
// reader finds from the copy's own place.
TEST(YamlConfigChild, DISABLED_ReportFound) {
    YamlConfig config;
    std::cout << "FOUND_PATH=" << config.findConfigFile("config.yaml") << "\n";
    // A port of -1 in the output means that no setting was found.
    std::cout << "FOUND_PORT=" << config.getInt("ws.port", -1) << "\n";
}

// Takes the text between "key=" and the line end: for "FOUND_PORT=1111" the key has 10 characters,
// so the value starts at 11 and is 4 long. A missing key gives a visible marker instead of an
// empty string, which would look like a search without a result.
std::string lineValue(const std::string& out, const std::string& key) {
    const auto pos = out.find(key + "=");
    if (pos == std::string::npos) return "<none>";
    const auto end = out.find('\n', pos);
    return out.substr(pos + key.size() + 1, end - pos - key.size() - 1);
}

// The search starts from where the program lies, which a running test cannot change for itself. So
// the test binary is copied into several folder layouts and each copy reports what it found.
TEST(YamlConfigFolders, ExecutableFolderResourcesAndBundleBeatTheWorkingDirectory) {
    TempDir dir;
    // On Linux this link points to the running binary, whatever path or directory it was started
    // from.
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    struct Case {
        const char* name;
        const char* exeDir;     // where the copy of the program lies
        const char* configDir;  // where the winning config.yaml lies (empty: none)
    };
    const Case cases[] = {
        {"exe folder", "a/bin", "a/bin"},
        {"Resources beside it", "b/bin", "b/Resources"},
        {"bundle resources", "T.app/Contents/MacOS", "T.app/Contents/Resources"},
        {"working directory", "c/bin", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path exeDir = dir.path() / c.exeDir;
        fs::create_directories(exeDir);
        const fs::path exe = exeDir / "agent_test_copy";
        fs::copy_file(self, exe, fs::copy_options::overwrite_existing);
        // The first letter of the layout keeps the working folders apart: work-a, work-b, work-T
        // and work-c. A new row needs a different first letter to get its own folder.
        const fs::path work = dir.path() / (std::string("work-") + c.exeDir[0]);
        // Each place has its own port: 1111 near the program, 2222 in the working folder, 3333 at
        // home. The reported port thus shows which file was read, apart from which path was
        // reported.
        writeFile(work / "config.yaml", "ws: {port: 2222}\n");
        writeFile(dir.path() / "home" / "config.yaml", "ws: {port: 3333}\n");
        std::string expectedPath = (work / "config.yaml").string();
        // The row without a folder leaves nothing near the program, so the working folder has to
        // win over home.
        if (*c.configDir) {
            writeFile(dir.path() / c.configDir / "config.yaml", "ws: {port: 1111}\n");
            expectedPath = (dir.path() / c.configDir / "config.yaml").string();
        }
        // The filter goes through the environment, so the copy runs just the reporting test and
        // does not reach this one again. HOME is replaced as well, to keep the real home folder
        // out of the search.
        auto result = testsupport::runProcess(exe.string(), work,
                                              {{"HOME", (dir.path() / "home").string()},
                                               {"GTEST_FILTER", "YamlConfigChild.*"},
                                               {"GTEST_ALSO_RUN_DISABLED_TESTS", "1"}},
                                              std::chrono::seconds(60));
        // Stops here on failure, since the output could not be trusted; the message carries both
        // streams of the child, which are not shown otherwise.
        ASSERT_EQ(result.exitCode, 0) << result.out << result.err;
        EXPECT_EQ(lineValue(result.out, "FOUND_PATH"), expectedPath);
        EXPECT_EQ(lineValue(result.out, "FOUND_PORT"), *c.configDir ? "1111" : "2222");
    }
}

}  // namespace
