/*
 * Undoes two layers of AES-CTR so that tests can look at the plain record inside. The first 16
 * output bytes serve twice: as the key of the outer layer and as the digest expected over what
 * that layer yields. The inner layer uses the first half of the key material, and both layers
 * start from the counter in its second half. The checks are reported as flags, so the caller
 * decides what to assert.
 */
#include "fakes/P2HashOpener.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/Utils.h"
#include "server/TarvineTvP2AES.h"

namespace testsupport {

// CTR mode XORs a key stream over the data, so this one encrypt call also decrypts, and the output
// is as long as the input.
std::vector<uint8_t> opensslCtr(const uint8_t* key, const uint8_t* counter, const uint8_t* data, size_t len) {
    std::vector<uint8_t> out(len);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key, counter), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, data, static_cast<int>(len)), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

DefaultConfig::P2Hash p2TestKeys() {
    DefaultConfig::P2Hash k;
    const std::string material = "2B7E151628AED2A6ABF7158809CF4F3CF0F1F2F3F4F5F6F7F8F9FAFBFCFDFEFF";
    EXPECT_TRUE(parseHexBytes(material, k.keyMaterial.data(), k.keyMaterial.size()));
    k.markerWord = 0x10000000;
    std::memcpy(k.fixedText.data(), "TESTFIXEDTXT", 12);
    std::memcpy(k.marker.data(), "TEST-MARKER-16B!", 16);
    k.markerValue = 0xBEEF;
    return k;
}

OpenedP2Hash openP2Hash(const DefaultConfig::P2Hash& keys, const uint8_t* output, int len, uint32_t n) {
    OpenedP2Hash o;
    const uint8_t* counter = keys.keyMaterial.data() + 16;
    // len must be at least 48 (16 digest, 18 marker and value, 14 tail), because these sizes are
    // unsigned and would wrap. With len 80, h is 64, l is 50, and 32 bytes remain for the inner
    // layer: 28 header bytes and n = 4.
    const size_t h = static_cast<size_t>(len) - 16;
    o.stage = opensslCtr(output, counter, output + 16, h);
    const size_t l = h - 14;
    o.zeroTail = std::all_of(o.stage.begin() + static_cast<long>(l), o.stage.end(), [](uint8_t b) { return b == 0; });
    unsigned char digest[16];
    GetRmdHash(digest, o.stage.data(), static_cast<unsigned>(h));
    o.digestMatches = std::memcmp(digest, output, 16) == 0;
    o.plain = opensslCtr(keys.keyMaterial.data(), counter, o.stage.data() + 18, l - 18);
    o.plain.resize(n + 28);
    const uint8_t* p = o.plain.data();
    auto word = [](uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
        return uint32_t(b0) | uint32_t(b1) << 8 | uint32_t(b2) << 16 | uint32_t(b3) << 24;
    };
    // Each word's bytes lie scattered over the first 16 header bytes and are listed lowest first.
    // For o.n, p[7] = 4 and p[3] = 1 with the other two zero give 0x104, or 260.
    o.t = word(p[0], p[12], p[4], p[8]);
    o.m = word(p[13], p[5], p[9], p[1]);
    o.c = word(p[6], p[10], p[2], p[14]);
    o.n = word(p[7], p[3], p[15], p[11]);
    return o;
}

}  // namespace testsupport
