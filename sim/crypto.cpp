#include "sim/crypto.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

#include "sim/es_crypto.h"
#include "sim/guest_memory.h"

// The 96-byte context holds SHA-1's running state word by word, so the low-level API is needed.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace krnsim {

namespace {

constexpr uint32_t kContextWords = 5 + 2 + SHA_LBLOCK + 1;
static_assert(kContextWords * 4 == kHashContextSize, "SHA-1 state must fill the hash context");

void saveState(const SHA_CTX &c, std::array<uint8_t, kHashContextSize> &out) {
    uint32_t words[kContextWords] = {c.h0, c.h1, c.h2, c.h3, c.h4, c.Nl, c.Nh};
    for (int i = 0; i < SHA_LBLOCK; ++i) words[7 + i] = c.data[i];
    words[7 + SHA_LBLOCK] = c.num;
    for (uint32_t i = 0; i < kContextWords; ++i) storeBe32(out.data() + 4 * i, words[i]);
}

bool loadState(const std::array<uint8_t, kHashContextSize> &in, SHA_CTX &c) {
    uint32_t w[kContextWords];
    for (uint32_t i = 0; i < kContextWords; ++i) w[i] = loadBe32(in.data() + 4 * i);
    c.h0 = w[0]; c.h1 = w[1]; c.h2 = w[2]; c.h3 = w[3]; c.h4 = w[4];
    c.Nl = w[5]; c.Nh = w[6];
    for (int i = 0; i < SHA_LBLOCK; ++i) c.data[i] = w[7 + i];
    c.num = w[7 + SHA_LBLOCK];
    return c.num < SHA_CBLOCK;  // a context the caller did not start has no sane fill level
}

}  // namespace

int32_t Crypto::createObject(uint32_t &handle) {
    if (objects_.size() >= kMaxKeyObjects) return KRNC_ERR_TABLE_FULL;
    handle = nextHandle_++;
    objects_[handle] = KeyObject{};
    return 0;
}

int32_t Crypto::deleteObject(uint32_t handle) {
    return objects_.erase(handle) ? 0 : KRNC_ERR_NO_OBJECT;
}

int32_t Crypto::importSecretKey(uint32_t handle, const std::array<uint8_t, 16> &key) {
    auto it = objects_.find(handle);
    if (it == objects_.end()) return KRNC_ERR_NO_OBJECT;
    it->second.key = key;
    it->second.hasKey = true;
    return 0;
}

int32_t Crypto::cipherKey(uint32_t handle, uint64_t length, std::array<uint8_t, 16> &key) const {
    auto it = objects_.find(handle);
    if (it == objects_.end()) return KRNC_ERR_NO_OBJECT;
    if (!it->second.hasKey) return KRNC_ERR_NO_KEY;
    if (length % 16 != 0) return KRNC_ERR_INVALID;
    key = it->second.key;
    return 0;
}

std::optional<std::array<uint8_t, 16>> Crypto::keyOf(uint32_t handle) const {
    std::array<uint8_t, 16> key;
    if (cipherKey(handle, 0, key) != 0) return std::nullopt;
    return key;
}

int32_t Crypto::encrypt(uint32_t handle, const std::array<uint8_t, 16> &iv, std::vector<uint8_t> &data) {
    std::array<uint8_t, 16> key;
    if (int32_t rv = cipherKey(handle, data.size(), key)) return rv;
    es::Block chain = iv;
    return es::cbcEncrypt(key, chain, data.data(), data.data(), data.size()) ? 0 : KRNC_ERR_INTERNAL;
}

int32_t Crypto::hash(std::array<uint8_t, kHashContextSize> &context, uint64_t length, const DataReader &data,
                     uint32_t mode, std::array<uint8_t, kDigestSize> &digest) {
    SHA_CTX c;
    if (mode == 0) {
        SHA1_Init(&c);
    } else if (mode == 1 || mode == 2) {
        if (!loadState(context, c)) return KRNC_ERR_INVALID;
    } else {
        return KRNC_ERR_INVALID;
    }
    std::vector<uint8_t> chunk(size_t(std::min<uint64_t>(length, kGuestChunk)));
    for (uint64_t done = 0; done < length;) {
        uint32_t n = uint32_t(std::min<uint64_t>(length - done, kGuestChunk));
        if (!data(chunk.data(), n)) return KRNC_ERR_INVALID;
        SHA1_Update(&c, chunk.data(), n);
        done += n;
    }
    if (mode == 2) {
        SHA1_Final(digest.data(), &c);
        std::memset(&c, 0, sizeof c);
    }
    saveState(c, context);
    return 0;
}

int32_t Crypto::hash(std::array<uint8_t, kHashContextSize> &context, const std::vector<uint8_t> &data,
                     uint32_t mode, std::array<uint8_t, kDigestSize> &digest) {
    size_t at = 0;
    return hash(context, data.size(), [&](uint8_t *out, uint32_t n) {
        std::memcpy(out, data.data() + at, n);
        at += n;
        return true;
    }, mode, digest);
}

void Crypto::random(uint8_t *out, size_t length) {
    // SHA-256 over (seed, counter): repeatable for one seed, unrelated across seeds.
    while (length > 0) {
        uint8_t input[16], block[32];
        storeBe64(input, seed_);
        storeBe64(input + 8, counter_++);
        unsigned int n = 0;
        EVP_Digest(input, sizeof input, block, &n, EVP_sha256(), nullptr);
        size_t take = std::min<size_t>(length, sizeof block);
        std::memcpy(out, block, take);
        out += take;
        length -= take;
    }
}

}  // namespace krnsim
