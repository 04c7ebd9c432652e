/*
 * Fills the process-wide settings from two YAML readers and logs which debug switches are in
 * force. Ordinary settings are read with their current value as the fallback, while secrets are
 * read with an empty one and handled apart, so that their text stays out of the log. Values from
 * config.yaml go in first, then the forDebug switches from the debug file, and the notices come
 * last because they describe the final state. Nothing here takes a lock, so the settings must be
 * applied before other threads read them.
 */
#include "core/DefaultConfig.h"

#include "core/Logger.h"
#include "core/Utils.h"
#include "core/YamlConfig.h"

// The single shared instance. Its member initialisers supply the compiled-in defaults, which
// remain wherever a setting is not overwritten.
DefaultConfig DefaultConfig::values;

namespace {

// Reads a secret hexadecimal setting of exactly len bytes. The value never
// reaches a log line: it is read with an empty default, and a bad one is
// reported by key and expected size only, keeping the current bytes.
void readSecretHex(const YamlConfig& config, const std::string& key, uint8_t* out, size_t len) {
    const std::string text = config.getString(key, "");
    if (text.empty()) return;
    // Two hexadecimal digits make one byte, so a 32-byte field asks for 64 digits. The warning
    // names that count and the key, never the text itself.
    if (!parseHexBytes(text, out, len))
        LOG_WARN("설정 '{}' 값이 16진수 {}자리가 아니어서 기존 값을 유지합니다", key, len * 2);
}

void applyP2HashSettings(const YamlConfig& config, DefaultConfig::P2Hash& p2) {
    const YAML::Node section = config.getNode("p2hash");
    // Without a map there are no subkeys to read, so all five values stay as they are. A missing
    // or null section is normal and passes silently; a scalar or a list, such as "p2hash: 5", gets
    // a warning.
    if (!section.IsMap()) {
        if (section.IsDefined() && !section.IsNull())
            LOG_WARN("설정 '{}'은(는) 하위 키를 담은 섹션이어야 해서 무시합니다", "p2hash");
        return;
    }
    // The expected length comes from each array's own size, so resizing a field also changes how
    // many digits its setting must have.
    readSecretHex(config, "p2hash.key_material", p2.keyMaterial.data(), p2.keyMaterial.size());
    readSecretHex(config, "p2hash.fixed_text", p2.fixedText.data(), p2.fixedText.size());
    readSecretHex(config, "p2hash.marker", p2.marker.data(), p2.marker.size());
    // The number is split into bytes, most significant first, so that it can go through the same
    // reader as the arrays. Starting from the current value matters: if the setting is not given,
    // the bytes are put back together into the same number. The text "01020304" becomes the bytes
    // 1, 2, 3, 4 and then 0x01020304.
    uint8_t word[4] = {uint8_t(p2.markerWord >> 24), uint8_t(p2.markerWord >> 16), uint8_t(p2.markerWord >> 8),
                       uint8_t(p2.markerWord)};
    readSecretHex(config, "p2hash.marker_word", word, sizeof(word));
    p2.markerWord = uint32_t(word[0]) << 24 | uint32_t(word[1]) << 16 | uint32_t(word[2]) << 8 | word[3];
    uint8_t value[2] = {uint8_t(p2.markerValue >> 8), uint8_t(p2.markerValue)};
    readSecretHex(config, "p2hash.marker_value", value, sizeof(value));
    // The shift is done in int, hence the cast back to 16 bits: bytes 0x12 and 0x34 give 0x1234.
    p2.markerValue = static_cast<uint16_t>(value[0] << 8 | value[1]);
}

// Reads an integer setting that must lie in [min, max]; a value outside is
// refused with a line naming the key, and the current value stays.
int32_t readIntInRange(const YamlConfig& config, const std::string& key, int32_t current, int64_t min, int64_t max) {
    const int32_t value = config.getInt(key, current);
    // Both ends are included. With the port limits, 1 and 65535 are accepted, while 0 and 65536
    // leave the current port in place.
    if (value >= min && value <= max) return value;
    LOG_WARN("설정 '{}' 값 {}은(는) 허용 범위({}~{})를 벗어나 기본값 {}을(를) 사용합니다", key, value, min, max, current);
    return current;
}

constexpr int64_t kPortMin = 1;
constexpr int64_t kPortMax = 65535;
// The largest int32_t. A value read as int32_t cannot exceed it, so a range ending here checks the
// lower end only.
constexpr int64_t kIntMax = 2147483647;

}  // namespace

void DefaultConfig::applyYamlConfig(const YamlConfig& config) {
    DefaultConfig& v = values;
    v.wsPort = readIntInRange(config, "ws.port", v.wsPort, kPortMin, kPortMax);
    v.wssPort = readIntInRange(config, "wss.port", v.wssPort, kPortMin, kPortMax);
    v.wsHandshakeTimeoutSeconds = config.getInt("ws.handshake_timeout_seconds", v.wsHandshakeTimeoutSeconds);
    // Checked after the assignment, so the warning can show the refused number before it is
    // replaced. The replacement is the named constant, not the value held before the call.
    if (v.wsHandshakeTimeoutSeconds <= 0) {
        LOG_WARN("ws.handshake_timeout_seconds {}은(는) 사용할 수 없어 기본값 {}초를 사용합니다", v.wsHandshakeTimeoutSeconds,
                 kDefaultHandshakeTimeoutSeconds);
        v.wsHandshakeTimeoutSeconds = kDefaultHandshakeTimeoutSeconds;
    }
    v.wsAllowedOrigins = config.getStringList("ws.allowed_origins", v.wsAllowedOrigins);
    v.certificate.certPath = config.getString("cert.cert_path", v.certificate.certPath);
    v.certificate.keyPath = config.getString("cert.key_path", v.certificate.keyPath);
    v.featureLoadBalancerDomain = config.getString("featureLoadBalancer.domain", v.featureLoadBalancerDomain);
    v.featureLoadBalancerPort =
        readIntInRange(config, "featureLoadBalancer.port", v.featureLoadBalancerPort, kPortMin, kPortMax);
    v.integrationAddressDomain = config.getString("integrationAddress.domain", v.integrationAddressDomain);
    // Zero is accepted here, unlike for the two timeouts that must be positive.
    v.shutdownIdleTimeoutSeconds =
        readIntInRange(config, "shutdown.idle_timeout_seconds", v.shutdownIdleTimeoutSeconds, 0, kIntMax);
    v.peerFirstPacketTimeoutSeconds =
        config.getInt("peer.first_packet_timeout_seconds", v.peerFirstPacketTimeoutSeconds);
    if (v.peerFirstPacketTimeoutSeconds <= 0) {
        LOG_WARN("peer.first_packet_timeout_seconds {}은(는) 사용할 수 없어 기본값 {}초를 사용합니다",
                 v.peerFirstPacketTimeoutSeconds, kDefaultPeerFirstPacketTimeoutSeconds);
        v.peerFirstPacketTimeoutSeconds = kDefaultPeerFirstPacketTimeoutSeconds;
    }
    v.aliveCheckDomain = config.getString("aliveCheck.domain", v.aliveCheckDomain);
    v.speedCheckMaxTotalBytes = readIntInRange(config, "speedCheck.max_total_bytes", v.speedCheckMaxTotalBytes, 0, kIntMax);
    // At or below the 1501 ms gap warning the stream checker would take its
    // own default anyway.
    v.streamStallTimeoutMs = readIntInRange(config, "streamStatus.stall_timeout_ms",
                                            static_cast<int32_t>(v.streamStallTimeoutMs), 1502, kIntMax);
    v.logging.level = config.getString("logging.level", v.logging.level);
    v.logging.file = config.getString("logging.file", v.logging.file);
    v.logging.useFile = config.getBool("logging.use_file", v.logging.useFile);
    v.collectorProductionDomain = config.getString("collector.production_domain", v.collectorProductionDomain);
    v.collectorTestDomain = config.getString("collector.test_domain", v.collectorTestDomain);
    // A secret: read with an empty default so no failure line can carry it;
    // an empty value keeps the current word.
    if (std::string word = config.getString("collector.proof_word", ""); !word.empty())
        v.collectorProofWord = std::move(word);
    applyP2HashSettings(config, v.p2Hash);
    config.warnUnknownKeys();

    YamlConfig debug("debugConfig.yaml");
    // If the debug file was not loaded, the switches keep the values they already have.
    if (debug.loaded_) {
        LOG_WARN("========================================");
        LOG_WARN("  DEBUG CONFIG MODE ENABLED");
        LOG_WARN("  debugConfig.yaml 파일이 적용되었습니다");
        LOG_WARN("========================================");
        v.forDebugIsISSMode = debug.getBool("forDebug.isISSMode", v.forDebugIsISSMode);
        v.forDebugIsNonP2P = debug.getBool("forDebug.isNonP2P", v.forDebugIsNonP2P);
        v.forDebugUploadSpeed = debug.getInt("forDebug.uploadSpeed", v.forDebugUploadSpeed);
        v.forDebugIsParentEndpoint = debug.getBool("forDebug.isParentEndpoint", v.forDebugIsParentEndpoint);
        v.forDebugParentIp = debug.getString("forDebug.parentIp", v.forDebugParentIp);
        v.forDebugParentPort = debug.getInt("forDebug.parentPort", v.forDebugParentPort);
        // The "server" section is only shown, never applied.
        debug.warnUnknownKeys({"server"});
    }

    // The notices look at the settings, not at the debug reader, so they are reached with or
    // without a debug file; with the compiled-in defaults none is logged. ISS mode is tested first
    // because it outranks a forced parent: with both set, the parent's address appears only in the
    // line saying it is ignored.
    if (v.forDebugIsISSMode) {
        LOG_WARN("[For Debug] ISS 모드 강제 활성화 - 다른 조건을 무시하고 항상 ISS 연결을 시도합니다.");
        if (v.forDebugIsParentEndpoint)
            LOG_WARN("[For Debug] 주의: ISS 모드가 우선순위가 높으므로, 설정된 '부모 노드 강제 연결({}:{})'은 무시됩니다.",
                     v.forDebugParentIp, v.forDebugParentPort);
    } else if (v.forDebugIsParentEndpoint) {
        LOG_WARN("[For Debug] 부모 노드 강제 설정 활성화 - 설정 파일에 지정된 부모({}:{})로 연결을 시도합니다.",
                 v.forDebugParentIp, v.forDebugParentPort);
    }
    // Zero means no forced speed. With a speed of 100 and isNonP2P on, two lines appear: the
    // speed, then the note that it is ignored. With isNonP2P alone, only the last message is
    // logged.
    if (v.forDebugUploadSpeed != 0) {
        LOG_WARN("[For Debug] 업로드 스피드가 {}로 지정되었습니다.", v.forDebugUploadSpeed);
        if (v.forDebugIsNonP2P) LOG_WARN("[For Debug] isNonP2P 모드 활성화되어있으므로 uploadSpeed는 무시됩니다.");
    } else if (v.forDebugIsNonP2P) {
        LOG_WARN("[For Debug] isNonP2P 모드 활성화 - 업로드 속도를 0으로 설정합니다.");
    }
}
