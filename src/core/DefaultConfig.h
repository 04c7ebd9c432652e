#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

class YamlConfig;

// The process's settings. Static initialisation fills `values` with the
// compiled-in defaults; SessionManager::start overwrites it once from
// config.yaml and debugConfig.yaml. After that it is only read.
struct DefaultConfig {
    struct Certificate {
        std::string certPath = "cert/localhost.crt";  // "cert.cert_path"
        std::string keyPath = "cert/localhost.key";   // "cert.key_path"
    };

    struct Logging {
        std::string level = "debug";             // "logging.level"
        std::string file = "logs/streamer.log";  // "logging.file"
        bool useFile = false;                    // "logging.use_file"
    };

    // Key material and fixed inputs of the P2 hash records that the gateway
    // and the center check. Secrets: never logged. The all-zero defaults are
    // placeholders; the real values come from config.yaml as hexadecimal text.
    struct P2Hash {
        std::array<uint8_t, 32> keyMaterial{};  // "p2hash.key_material" (64 digits)
        uint32_t markerWord = 0;                 // "p2hash.marker_word" (8 digits, most significant first)
        std::array<uint8_t, 12> fixedText{};     // "p2hash.fixed_text" (24 digits)
        std::array<uint8_t, 16> marker{};        // "p2hash.marker" (32 digits)
        uint16_t markerValue = 0;                // "p2hash.marker_value" (4 digits, most significant first)
    };

    // Ports are taken from 1 to 65535; another value keeps the default.
    int32_t wsPort = 33234;   // "ws.port"
    int32_t wssPort = 33235;  // "wss.port"
    // Time limit of a player's TLS handshake and WebSocket upgrade, each step.
    // A setting of its own so tests need not wait the full 30 s.
    // A value of 0 or less would fail every handshake: the apply step keeps
    // the default instead.
    static constexpr int32_t kDefaultHandshakeTimeoutSeconds = 30;
    int32_t wsHandshakeTimeoutSeconds = kDefaultHandshakeTimeoutSeconds;  // "ws.handshake_timeout_seconds"
    // Web origins ("https://host[:port]") of other sites whose pages may
    // open a player session on ws and wss, beside the pages served from this
    // machine; the player's messages decide which servers the agent connects
    // to, so any other site is refused.
    std::vector<std::string> wsAllowedOrigins;  // "ws.allowed_origins"
    Certificate certificate;
    // Unconfigured hosts sit under the reserved .invalid domain, so an agent
    // without config.yaml never reaches a real machine.
    std::string featureLoadBalancerDomain = "featurelb.invalid";  // "featureLoadBalancer.domain"
    int32_t featureLoadBalancerPort = 10035;                       // "featureLoadBalancer.port"
    std::string integrationAddressDomain = "integration.invalid";  // "integrationAddress.domain"
    int32_t shutdownIdleTimeoutSeconds = 60;                       // "shutdown.idle_timeout_seconds"
    // How long a child peer's connection may take to send its first packet
    // before the peer port closes it. 0 or less keeps the default.
    static constexpr int32_t kDefaultPeerFirstPacketTimeoutSeconds = 10;
    int32_t peerFirstPacketTimeoutSeconds = kDefaultPeerFirstPacketTimeoutSeconds;  // "peer.first_packet_timeout_seconds"
    // Host of the alive-check server (port 6000) that judges a lost center.
    std::string aliveCheckDomain = "alivecheck.invalid";  // "aliveCheck.domain"
    // Most bytes one upload measurement may queue, headers included,
    // whatever chunk size and count the speed-check server asks for.
    int32_t speedCheckMaxTotalBytes = 64 * 1024 * 1024;  // "speedCheck.max_total_bytes"
    Logging logging;
    std::string collectorProductionDomain = "http://collector.invalid";    // "collector.production_domain"
    std::string collectorTestDomain = "http://collector-test.invalid:8080";  // "collector.test_domain"
    // Word the collector shares with the agent to sign requests. A secret:
    // never logged. The real value comes from config.yaml.
    std::string collectorProofWord = "example";  // "collector.proof_word"
    P2Hash p2Hash;
    bool forDebugIsISSMode = false;               // "forDebug.isISSMode" (debugConfig.yaml only)
    bool forDebugIsNonP2P = false;                // "forDebug.isNonP2P"
    int32_t forDebugUploadSpeed = 0;              // "forDebug.uploadSpeed"
    bool forDebugIsParentEndpoint = false;        // "forDebug.isParentEndpoint"
    std::string forDebugParentIp = "0.0.0.0";     // "forDebug.parentIp"
    int32_t forDebugParentPort = 0;               // "forDebug.parentPort"
    // A newest stream-status record this old (milliseconds) means the
    // parent has stalled: the status checker asks for a new parent. Values
    // at or below the 1501 ms gap warning keep the default.
    static constexpr int64_t kDefaultStreamStallTimeoutMs = 5000;
    int64_t streamStallTimeoutMs = kDefaultStreamStallTimeoutMs;  // "streamStatus.stall_timeout_ms"

    static DefaultConfig values;

    // Overwrites `values` from the config.yaml reader, then from
    // debugConfig.yaml (its six forDebug switches), and logs the debug notices.
    static void applyYamlConfig(const YamlConfig& config);
};
