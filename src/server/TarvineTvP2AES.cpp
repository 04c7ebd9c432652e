/*
 * Builds the authentication record of both logins by encrypting a short input twice, with a digest
 * in between. makeP2AuthBody packs the identity into a 45-byte record, hands it to a fresh
 * TarvineTvP2AES and puts the result behind two header words. EncryptHashP2 encrypts under the
 * configured key, digests that output and encrypts it again with the digest as key. The running
 * counter lives in the AES context, so AesSetKey has to come before each stage. Each object has
 * its own key state; the call number and its generator are shared by the process behind a lock.
 */
#include "server/TarvineTvP2AES.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <random>
#include <vector>

#include "core/Utils.h"

namespace {

// RIPEMD-128 message word order, rotations and constants of the left and
// right lines (ISO/IEC 10118-3).
constexpr uint8_t kR[64] = {0, 1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,  //
                            7, 4, 13, 1,  10, 6,  15, 3,  12, 0,  9,  5,  2,  14, 11, 8,   //
                            3, 10, 14, 4, 9,  15, 8,  1,  2,  7,  0,  6,  13, 11, 5,  12,  //
                            1, 9, 11, 10, 0,  8,  12, 4,  13, 3,  7,  15, 14, 5,  6,  2};
// Each row of 16 serves one round and holds each word index from 0 to 15 once, so a round of
// either line reads the whole block.
constexpr uint8_t kRp[64] = {5,  14, 7,  0, 9, 2,  11, 4,  13, 6,  15, 8,  1,  10, 3, 12,  //
                             6,  11, 3,  7, 0, 13, 5,  10, 14, 15, 8,  12, 4,  9,  1, 2,   //
                             15, 5,  1,  3, 7, 14, 6,  9,  11, 8,  12, 2,  10, 0,  4, 13,  //
                             8,  6,  4,  1, 3, 11, 15, 0,  5,  12, 2,  13, 9,  7,  10, 14};
constexpr uint8_t kS[64] = {11, 14, 15, 12, 5,  8,  7,  9,  11, 13, 14, 15, 6,  7,  9,  8,   //
                            7,  6,  8,  13, 11, 9,  7,  15, 7,  12, 15, 9,  11, 7,  13, 12,  //
                            11, 13, 6,  7,  14, 9,  13, 15, 14, 8,  13, 6,  5,  12, 7,  5,   //
                            11, 12, 14, 15, 14, 15, 9,  8,  9,  14, 5,  6,  8,  6,  5,  12};
constexpr uint8_t kSp[64] = {8,  9,  9,  11, 13, 15, 15, 5,  7,  7,  8,  11, 14, 14, 12, 6,   //
                             9,  13, 15, 7,  12, 8,  9,  11, 7,  7,  12, 7,  6,  15, 13, 11,  //
                             9,  7,  15, 11, 8,  6,  6,  14, 12, 13, 5,  14, 13, 13, 7,  5,   //
                             15, 5,  8,  11, 14, 14, 6,  14, 6,  9,  12, 9,  12, 5,  15, 8};
constexpr uint32_t kK[4] = {0x00000000, 0x5A827999, 0x6ED9EBA1, 0x8F1BBCDC};
constexpr uint32_t kKp[4] = {0x50A28BE6, 0x5C4DD124, 0x6D703EF3, 0x00000000};
constexpr uint32_t kRmdInit[4] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476};

// n has to stay within 1 to 31, since 0 would shift by the full 32 bits, which C++ leaves
// undefined; the rotation tables give 5 to 15.
inline uint32_t rol(uint32_t x, unsigned n) { return x << n | x >> (32 - n); }

// Boolean function of round `round` (0..3).
inline uint32_t rmdF(unsigned round, uint32_t x, uint32_t y, uint32_t z) {
    switch (round) {
        case 0: return x ^ y ^ z;
        case 1: return (x & y) | (~x & z);
        case 2: return (x | ~y) ^ z;
        default: return (x & z) | (y & ~z);
    }
}

// Each byte is widened before its shift, because a byte promoted to int could be shifted into the
// sign bit. The bytes 01 02 03 04 give 0x04030201 whatever the host's byte order.
inline uint32_t loadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void storeLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

void compressBytes(uint32_t* state, const uint8_t* bytes) {
    uint32_t block[16];
    for (int i = 0; i < 16; ++i) block[i] = loadLe32(bytes + 4 * i);
    compress(state, block);
}

// Adds one to a 16-byte big-endian counter, carrying from the last byte.
void incrementCounter(std::array<uint8_t, 16>& counter) {
    // Only a byte that wraps from FF to 00 carries on to the one before it: a counter ending in 00
    // FF ends in 01 00 afterwards, and sixteen FF bytes become all zeros.
    for (int i = 15; i >= 0; --i)
        if (++counter[i] != 0) break;
}

}  // namespace

void compress(uint32_t* state, const uint32_t* block) {
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Both lines start from the same state and exchange nothing until the final additions.
    uint32_t ap = a, bp = b, cp = c, dp = d;
    for (unsigned j = 0; j < 64; ++j) {
        const unsigned round = j / 16;
        // Step 17 falls in round 1: the left line adds message word kR[17] = 4 and kK[1], then
        // rotates by kS[17] = 6, with sums modulo 2^32.
        uint32_t t = rol(a + rmdF(round, b, c, d) + block[kR[j]] + kK[round], kS[j]);
        a = d;
        d = c;
        c = b;
        b = t;
        // The right line runs the boolean functions in reverse order.
        t = rol(ap + rmdF(3 - round, bp, cp, dp) + block[kRp[j]] + kKp[round], kSp[j]);
        ap = dp;
        dp = cp;
        cp = bp;
        bp = t;
    }
    // The new state[0] waits in t and is stored last, because state[3] still needs the old
    // state[0].
    const uint32_t t = state[1] + c + dp;
    state[1] = state[2] + d + ap;
    state[2] = state[3] + a + bp;
    state[3] = state[0] + b + cp;
    state[0] = t;
}

void GetRmdHash(unsigned char* digest, const unsigned char* data, unsigned int len) {
    uint32_t state[4] = {kRmdInit[0], kRmdInit[1], kRmdInit[2], kRmdInit[3]};
    unsigned int done = 0;
    for (; len - done >= 64; done += 64) compressBytes(state, data + done);

    uint8_t tail[64] = {0};
    const unsigned int rest = len - done;
    // An empty input may come with a null pointer, so nothing is copied for it; its only block is
    // the 0x80 mark followed by zeros.
    if (rest > 0) std::memcpy(tail, data + done, rest);
    tail[rest] = 0x80;
    // The last 8 bytes of the closing block belong to the length. With 55 bytes left the mark sits
    // at 55 and one block is enough; with 56 it sits at 56, so this block goes through first and
    // the length follows in a zeroed one.
    if (rest >= 56) {
        compressBytes(state, tail);
        std::memset(tail, 0, sizeof(tail));
    }
    // Widened before the multiplication, since an input of 512 MiB or more has a bit count beyond
    // 32 bits.
    const uint64_t bits = uint64_t(len) * 8;
    storeLe32(tail + 56, uint32_t(bits));
    storeLe32(tail + 60, uint32_t(bits >> 32));
    compressBytes(state, tail);

    for (int i = 0; i < 4; ++i) storeLe32(digest + 4 * i, state[i]);
}

std::array<uint8_t, 45> makeP2HashInput(uint32_t kind, uint32_t second, std::string_view identity) {
    std::array<uint8_t, 45> record{};
    storeLe32(record.data(), kind);
    storeLe32(record.data() + 4, second);
    storeLe32(record.data() + 8, 0);
    unsigned char digest[16];
    // The identity enters as a digest, so the record keeps its 45 bytes however long the identity
    // is: 12 bytes of words, 32 digits and the final zero.
    GetRmdHash(digest, reinterpret_cast<const unsigned char*>(identity.data()),
               static_cast<unsigned int>(identity.size()));
    const std::string hex = toHexUpper(digest, sizeof(digest));
    std::memcpy(record.data() + 12, hex.data(), hex.size());  // the NUL at 44 is already there
    return record;
}

std::optional<std::vector<uint8_t>> makeP2AuthBody(uint32_t kind, uint32_t second, std::string_view identity,
                                                   int& hashResult) {
    const std::array<uint8_t, 45> input = makeP2HashInput(kind, second, identity);
    // Large enough for the longest output EncryptHashP2 can return. The 45-byte record gives 128
    // bytes, so the body comes to 136 with 128 in its second word.
    std::array<unsigned char, 2048> output{};
    TarvineTvP2AES hash;
    hashResult = hash.EncryptHashP2(input.data(), static_cast<uint32_t>(input.size()), output.data());
    if (hashResult <= 0) return std::nullopt;
    const auto n = static_cast<std::size_t>(hashResult);
    std::vector<uint8_t> body(8 + n);
    storeLe32(body.data(), 6);
    storeLe32(body.data() + 4, static_cast<uint32_t>(n));
    std::memcpy(body.data() + 8, output.data(), n);
    return body;
}

void EvpCipherCtxFree::operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }

int AesSetKey(_AesCtx_* ctx, const unsigned char* key, const unsigned char* counter) {
    if (ctx == nullptr || key == nullptr) return -1;
    // The OpenSSL context is allocated once and rekeyed by later calls, so both stages share it.
    if (!ctx->cipher) ctx->cipher.reset(EVP_CIPHER_CTX_new());
    if (!ctx->cipher) return -1;
    // Counter mode needs only the forward cipher of single blocks: ECB
    // without padding encrypts the counter blocks, the XOR is ours.
    if (EVP_EncryptInit_ex(ctx->cipher.get(), EVP_aes_128_ecb(), nullptr, key, nullptr) != 1) return -1;
    EVP_CIPHER_CTX_set_padding(ctx->cipher.get(), 0);
    if (counter != nullptr)
        std::memcpy(ctx->counter.data(), counter, ctx->counter.size());
    else
        ctx->counter.fill(0);
    ctx->blockLen = 16;
    ctx->keyWords = 4;
    ctx->rounds = 10;
    return 0;
}

int AesEncryptCRT(_AesCtx_* ctx, void* out, void* in, int len) {
    // The upper limit keeps len + 15 from overflowing an int.
    if (ctx == nullptr || !ctx->cipher || len < 0 || len > INT_MAX - 15) return -1;
    if (len == 0) return 0;
    if (out == nullptr || in == nullptr) return -1;
    auto* src = static_cast<uint8_t*>(in);
    auto* dst = static_cast<uint8_t*>(out);
    const int padded = (len + 15) / 16 * 16;
    // This writes into the caller's input: for 73 bytes, padded is 80 and the 7 bytes behind the
    // data are zeroed, so they have to belong to the buffer.
    std::memset(src + len, 0, static_cast<size_t>(padded - len));

    // Key stream: the encrypted counter blocks, one per input block.
    std::vector<uint8_t> stream(static_cast<size_t>(padded));
    // Remembered so that a cipher failure can put the counter back and use up no counter blocks.
    const std::array<uint8_t, 16> start = ctx->counter;
    for (int off = 0; off < padded; off += 16) {
        std::memcpy(stream.data() + off, ctx->counter.data(), 16);
        incrementCounter(ctx->counter);
    }
    int produced = 0;
    if (EVP_EncryptUpdate(ctx->cipher.get(), stream.data(), &produced, stream.data(), padded) != 1 ||
        produced != padded) {
        ctx->counter = start;
        return -1;
    }
    for (int i = 0; i < padded; ++i) dst[i] = src[i] ^ stream[static_cast<size_t>(i)];
    return padded;
}

// Zero makes nextCallNumber draw a random number instead of counting on.
std::atomic<uint32_t> TarvineTvP2AES::call_cnt{0};

// keys is copied, so the caller's object need not outlive this one. The first 16 bytes of
// keyMaterial are the key, the next 16 the starting counter block.
TarvineTvP2AES::TarvineTvP2AES(const DefaultConfig::P2Hash& keys, int chunkSize)
    : keys_(keys), chunkSize_(chunkSize) {
    std::memcpy(key_.data(), keys_.keyMaterial.data(), 16);
    std::memcpy(counter_.data(), keys_.keyMaterial.data() + 16, 16);
}

uint32_t TarvineTvP2AES::nextCallNumber() {
    // Read-and-advance under one lock: gateway and center links of every
    // session call from their own strands. The generator is seeded once.
    static std::mutex mutex;
    static std::optional<std::mt19937> random;
    std::lock_guard<std::mutex> lock(mutex);
    uint32_t c;
    // Counting past 0xFFFFFFFF wraps to 0; that 0 is handed out and the call after it draws
    // afresh. The generator survives between draws, so it continues its sequence.
    if (call_cnt.load() == 0) {
        if (!random) random.emplace(static_cast<uint32_t>(std::time(nullptr)));
        c = static_cast<uint32_t>((*random)());
    } else {
        c = call_cnt.load() + 1;
    }
    call_cnt.store(c);
    return c;
}

int TarvineTvP2AES::encryptStage(const uint8_t* in, size_t len, uint8_t* out) {
    // Only whole blocks per step keep the output within the callers' area.
    if (chunkSize_ <= 0 || chunkSize_ % 16 != 0) return -1;
    std::vector<uint8_t> scratch(static_cast<size_t>(chunkSize_) + 16);
    size_t done = 0;
    int written = 0;
    // The counter runs on in aesCtx_ from step to step, so the chunk size does not change the
    // result. With 1,024 per step, 1,998 bytes go as 1,024 and 974; the last step is padded to 976
    // and 2,000 is returned.
    while (done < len) {
        const size_t step = std::min(static_cast<size_t>(chunkSize_), len - done);
        // The copy takes the zeros that AesEncryptCRT writes behind its input; the plain record
        // has no room for them.
        std::memcpy(scratch.data(), in + done, step);
        const int n = AesEncryptCRT(&aesCtx_, out + written, scratch.data(), static_cast<int>(step));
        if (n < 0) return -1;
        written += n;
        done += step;
    }
    return written;
}

int TarvineTvP2AES::EncryptHashP2(const unsigned char* input, uint32_t n, unsigned char* output) {
    // Checked first, so a refused input uses up no call number.
    if (n == 0 || n > kMaxInput || input == nullptr || output == nullptr) return -2;
    // A call that failed in stage two returned with the digest still in key_, so the configured
    // key is loaded again each time.
    std::memcpy(key_.data(), keys_.keyMaterial.data(), 16);
    std::memcpy(counter_.data(), keys_.keyMaterial.data() + 16, 16);

    const uint32_t c = nextCallNumber();
    const uint32_t t = static_cast<uint32_t>(std::time(nullptr));

    // m mixes the length, the marker word and the input. Bytes with i % 4 of 0 and 2 are ORed in
    // at bits 0 and 16, those with 1 and 3 XORed at bits 8 and 24; byte 5 is XORed at bit 8, byte
    // 6 ORed at bit 16.
    uint32_t m = n | keys_.markerWord;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t b = input[i];
        if (i % 2 == 0)
            m |= b << (i % 4 == 0 ? 0 : 16);
        else
            m ^= b << (i % 4 == 1 ? 8 : 24);
    }

    // Plain record: the interleaved header, the fixed text, the input.
    std::vector<uint8_t> plain(n + 28);
    auto byteOf = [](uint32_t v, int k) { return static_cast<uint8_t>(v >> (8 * k)); };
    // Each column spreads one word, t, m, c or n, with each of its bytes appearing once. For n =
    // 45 the value sits at offset 7, with zeros at 3, 11 and 15.
    const uint8_t header[16] = {byteOf(t, 0), byteOf(m, 3), byteOf(c, 2), byteOf(n, 1),
                                byteOf(t, 2), byteOf(m, 1), byteOf(c, 0), byteOf(n, 0),
                                byteOf(t, 3), byteOf(m, 2), byteOf(c, 1), byteOf(n, 3),
                                byteOf(t, 1), byteOf(m, 0), byteOf(c, 3), byteOf(n, 2)};
    std::memcpy(plain.data(), header, sizeof(header));
    std::memcpy(plain.data() + 16, keys_.fixedText.data(), keys_.fixedText.size());
    std::memcpy(plain.data() + 28, input, n);

    // Stage one into Q behind an 18-byte lead; Q keeps room for the 14 zero
    // bytes that round the digest input up to a whole block.
    std::vector<uint8_t> stage(n + 78, 0);
    if (AesSetKey(&aesCtx_, key_.data(), counter_.data()) != 0) return -4;
    const int l1 = encryptStage(plain.data(), plain.size(), stage.data() + 18);
    if (l1 < 0) return -4;
    std::memcpy(stage.data(), keys_.marker.data(), keys_.marker.size());
    stage[16] = static_cast<uint8_t>(keys_.markerValue);
    stage[17] = static_cast<uint8_t>(keys_.markerValue >> 8);
    // For a 45-byte input the 73 plain bytes give l1 = 80, so l = 98 and h = 112.
    const int l = l1 + 18;
    const int h = l + 14;

    unsigned char digest[16];
    GetRmdHash(digest, stage.data(), static_cast<unsigned int>(h));

    // Stage two under the digest, from the same initial counter block.
    std::memcpy(key_.data(), digest, 16);
    if (AesSetKey(&aesCtx_, key_.data(), counter_.data()) != 0) return -5;
    // l is passed, not h: the padding in AesEncryptCRT adds the same 14 zeros, so stage two
    // encrypts exactly the bytes the digest covers. For 45 input bytes l2 is 112, and the digest
    // in front makes 128.
    const int l2 = encryptStage(stage.data(), static_cast<size_t>(l), output + 16);
    if (l2 < 0) return -5;
    std::memcpy(output, digest, 16);
    std::memcpy(key_.data(), keys_.keyMaterial.data(), 16);
    return l2 + 16;
}
