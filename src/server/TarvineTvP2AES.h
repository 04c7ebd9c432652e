#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/types.h>

#include "core/DefaultConfig.h"

// The P2 hash records of the gateway login and the center authentication:
// a two-stage AES-128 counter-mode encryption of a short record, bound by a
// RIPEMD-128 digest, under the key material of DefaultConfig::P2Hash.
// Pure computation: nothing here logs, since the inputs are secrets.

// RIPEMD-128 compression of one 64-byte block (16 little-endian words) into
// the four state words.
void compress(uint32_t* state, const uint32_t* block);

// RIPEMD-128 of len bytes; writes the 16-byte digest (the four state words,
// each little-endian).
void GetRmdHash(unsigned char* digest, const unsigned char* data, unsigned int len);

// The 45-byte input record both logins hash: {u32 kind, u32 second, u32 0,
// the RIPEMD-128 digest of identity as 32 upper-case hexadecimal digits,
// NUL}. The gateway passes (1, 45, guid), the center (2, 8, MAC text).
std::array<uint8_t, 45> makeP2HashInput(uint32_t kind, uint32_t second, std::string_view identity);

// The AUTH body of both links: {u32 6, u32 n, the n bytes of the P2 hash of
// makeP2HashInput(kind, second, identity)}, hashed with the settings' key
// material. Nothing when the routine returns 0 or less (its code in
// hashResult).
std::optional<std::vector<uint8_t>> makeP2AuthBody(uint32_t kind, uint32_t second, std::string_view identity,
                                                   int& hashResult);

struct EvpCipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const;
};

// AES-128 context: the key schedule (kept by OpenSSL's EVP, single-block
// encryption), the running counter block and the fixed AES-128 sizes.
struct _AesCtx_ {
    std::unique_ptr<EVP_CIPHER_CTX, EvpCipherCtxFree> cipher;  // AES-128-ECB, no padding
    std::array<uint8_t, 16> counter{};
    int blockLen = 16;
    int keyWords = 4;
    int rounds = 10;
};

// Expands the 16-byte key and copies the 16-byte counter block (zeros when
// counter is null). Returns 0, or -1 when the cipher cannot be set up.
int AesSetKey(_AesCtx_* ctx, const unsigned char* key, const unsigned char* counter);

// Counter-mode encryption of len bytes from in to out. A length that is not
// a multiple of 16 is rounded up after zeroing in's bytes up to it (in must
// have room). Each block's counter is incremented as one 128-bit big-endian
// number and the advanced counter stays in ctx. Returns the bytes written
// (len rounded up to 16), or -1 on a bad length or a cipher failure.
int AesEncryptCRT(_AesCtx_* ctx, void* out, void* in, int len);

class TarvineTvP2AES {
public:
    static constexpr uint32_t kMaxInput = 1970;
    static constexpr int kDefaultChunkSize = 1024;
    // Output length of EncryptHashP2 for an input of n bytes.
    static constexpr int outputLength(uint32_t n) { return static_cast<int>((n + 28 + 15) / 16 * 16 + 48); }

    // keys: the key material and fixed inputs (the settings by default);
    // chunkSize: bytes encrypted per step, a positive multiple of 16.
    explicit TarvineTvP2AES(const DefaultConfig::P2Hash& keys = DefaultConfig::values.p2Hash,
                            int chunkSize = kDefaultChunkSize);

    // Writes outputLength(n) bytes (at most 2,048) to output and returns that
    // count; -2 when n is 0 or above 1,970 (nothing written); -4 or -5 when
    // stage one or two fails (a chunk size that is not a positive multiple
    // of 16, or a cipher failure).
    int EncryptHashP2(const unsigned char* input, uint32_t n, unsigned char* output);

    // Running call number, one for the whole process.
    static std::atomic<uint32_t> call_cnt;

private:
    // Encrypts len bytes of in step by step into out; returns bytes written.
    int encryptStage(const uint8_t* in, size_t len, uint8_t* out);
    static uint32_t nextCallNumber();

    DefaultConfig::P2Hash keys_;
    std::array<uint8_t, 16> key_{};
    std::array<uint8_t, 16> counter_{};
    int chunkSize_;
    _AesCtx_ aesCtx_;
};
