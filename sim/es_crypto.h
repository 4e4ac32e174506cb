// The ticket service's key schedule, shared by the "/dev/es" stand-in and the test-vector
// generator: AES-128-CBC stream crypto under a title key, the title key enciphered in its ticket
// under the service key, the first IV of a content, and the key file's text form.
// Plain host C++ over OpenSSL libcrypto; no simulator dependence.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace krnsim::es {

using Key = std::array<uint8_t, 16>;
using Block = std::array<uint8_t, 16>;

// The IV a content's stream starts from: the index big-endian in bytes 0-1, the fill byte after.
Block streamIv(uint16_t contentIndex);

// AES-128-CBC without padding over `length` bytes (a multiple of 16) from `in` to `out`, which may
// be the same buffer (not partly overlapping). `iv` is advanced to the last cipher block, so that
// consecutive calls on one IV equal one call. False (nothing changed) for a bad length.
bool cbcEncrypt(const Key &key, Block &iv, const uint8_t *in, uint8_t *out, size_t length);
bool cbcDecrypt(const Key &key, Block &iv, const uint8_t *in, uint8_t *out, size_t length);

// The title key as a ticket carries it: one CBC block under the service key, the IV being the
// title ID (big-endian) followed by eight zero bytes.
Key encipherTitleKey(const Key &serviceKey, uint64_t titleId, const Key &titleKey);
Key decipherTitleKey(const Key &serviceKey, uint64_t titleId, const Key &enciphered);
// The plain title key of a ticket (at least its 676 bytes), from its title ID and enciphered key.
Key ticketTitleKey(const Key &serviceKey, const uint8_t *ticket);

// Key file text: 32 hexadecimal digits, blanks and line ends around them allowed. The error text
// never holds any of the file's characters.
std::optional<Key> parseKeyText(const std::string &text, std::string &error);
std::string keyText(const Key &key);

// Overwrites secret bytes so that the compiler cannot drop the store.
void wipe(void *data, size_t length);

}  // namespace krnsim::es
