// The kernel's crypto: key objects with AES-128-CBC, SHA-1 with its state in the caller's
// 96-byte context, and random bytes repeatable from a seed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "sim/guest_memory.h"

namespace krnsim {

enum CryptoError : int32_t {
    KRNC_ERR_INVALID = -2001,     // bad argument (length, mode)
    KRNC_ERR_NO_OBJECT = -2002,   // no such key object
    KRNC_ERR_NO_KEY = -2003,      // the object holds no key yet
    KRNC_ERR_TABLE_FULL = -2004,  // too many key objects
    KRNC_ERR_INTERNAL = -2005,
};

constexpr uint32_t kHashContextSize = 96;
constexpr uint32_t kDigestSize = 20;
constexpr uint32_t kMaxKeyObjects = 32;

// Supplies a call's data in order: the next `length` bytes into `out`; false when they cannot be read.
using DataReader = std::function<bool(uint8_t *out, uint32_t length)>;

class Crypto {
public:
    explicit Crypto(uint64_t seed) : seed_(seed) {}

    int32_t createObject(uint32_t &handle);
    int32_t deleteObject(uint32_t handle);
    int32_t importSecretKey(uint32_t handle, const std::array<uint8_t, 16> &key);
    // The key a cipher call over `length` bytes uses: 0, or the error for an unknown object, one
    // without a key, or a length that is not a multiple of 16 (in that order).
    int32_t cipherKey(uint32_t handle, uint64_t length, std::array<uint8_t, 16> &key) const;
    // AES-128-CBC without padding; `data` is transformed in place; length a multiple of 16.
    int32_t encrypt(uint32_t handle, const std::array<uint8_t, 16> &iv, std::vector<uint8_t> &data);

    // One step of a hash sequence on the caller's serialised context, over `length` bytes taken from
    // `data` in pieces of at most kGuestChunk. Mode 0 starts it (and hashes the data if any), 1
    // continues, 2 finishes and fills `digest`. Nothing is read from `data` for a refused step.
    int32_t hash(std::array<uint8_t, kHashContextSize> &context, uint64_t length, const DataReader &data,
                 uint32_t mode, std::array<uint8_t, kDigestSize> &digest);
    int32_t hash(std::array<uint8_t, kHashContextSize> &context, const std::vector<uint8_t> &data, uint32_t mode,
                 std::array<uint8_t, kDigestSize> &digest);

    void random(uint8_t *out, size_t length);

    size_t liveObjects() const { return objects_.size(); }
    bool exists(uint32_t handle) const { return objects_.count(handle) != 0; }
    std::optional<std::array<uint8_t, 16>> keyOf(uint32_t handle) const;

private:
    struct KeyObject {
        bool hasKey = false;
        std::array<uint8_t, 16> key{};
    };
    std::map<uint32_t, KeyObject> objects_;
    uint32_t nextHandle_ = 1;
    uint64_t seed_;
    uint64_t counter_ = 0;
};

}  // namespace krnsim
