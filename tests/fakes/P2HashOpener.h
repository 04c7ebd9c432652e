#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/DefaultConfig.h"

// Opens what the P2 hash routine hid, with OpenSSL as the reference, so that
// tests can check the records both links authenticate with.
namespace testsupport {

// AES-128-CTR straight from OpenSSL (its counter runs as one 128-bit
// big-endian number, like ours).
std::vector<uint8_t> opensslCtr(const uint8_t* key, const uint8_t* counter, const uint8_t* data, size_t len);

// Test key material and fixed inputs: key 2B7E1516..., counter F0F1...FF
// (the NIST SP 800-38A pair), marker word 0x10000000, fixed text
// "TESTFIXEDTXT", marker "TEST-MARKER-16B!", marker value 0xBEEF.
DefaultConfig::P2Hash p2TestKeys();

struct OpenedP2Hash {
    bool digestMatches = false;
    bool zeroTail = false;       // the 14 bytes behind the stage-one record
    std::vector<uint8_t> stage;  // stage-one buffer Q (marker, value, ciphertext, zero tail)
    std::vector<uint8_t> plain;  // plain record P: 28 header bytes, then the n input bytes
    uint32_t t = 0, m = 0, c = 0, n = 0;
};

// Decrypts len bytes of routine output made under keys from an n-byte input.
OpenedP2Hash openP2Hash(const DefaultConfig::P2Hash& keys, const uint8_t* output, int len, uint32_t n);

}  // namespace testsupport
