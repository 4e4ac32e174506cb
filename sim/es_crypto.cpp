#include "sim/es_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstring>

#include "sim/es_records.h"

namespace krnsim::es {

namespace {

// One CBC pass with OpenSSL, in place allowed. The caller has checked the length.
bool cbc(bool encrypt, const Key &key, const Block &iv, const uint8_t *in, uint8_t *out, size_t length) {
    if (length == 0) return true;
    if (length > size_t(INT32_MAX)) return false;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, tail = 0;
    bool ok = ctx && EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
              EVP_CipherUpdate(ctx, out, &n, in, int(length)) == 1 && size_t(n) == length &&
              EVP_CipherFinal_ex(ctx, out + n, &tail) == 1 && tail == 0;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

Block titleKeyIv(uint64_t titleId) {
    Block iv{};
    storeBe64(iv.data(), titleId);
    return iv;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Block streamIv(uint16_t contentIndex) {
    Block iv;
    iv.fill(kStreamIvFill);
    storeBe16(iv.data(), contentIndex);
    return iv;
}

bool cbcEncrypt(const Key &key, Block &iv, const uint8_t *in, uint8_t *out, size_t length) {
    if (length % 16 != 0) return false;
    if (!cbc(true, key, iv, in, out, length)) return false;
    if (length) std::memcpy(iv.data(), out + length - 16, 16);
    return true;
}

bool cbcDecrypt(const Key &key, Block &iv, const uint8_t *in, uint8_t *out, size_t length) {
    if (length % 16 != 0) return false;
    Block next = iv;
    if (length) std::memcpy(next.data(), in + length - 16, 16);  // before an in-place pass overwrites it
    if (!cbc(false, key, iv, in, out, length)) return false;
    iv = next;
    return true;
}

Key encipherTitleKey(const Key &serviceKey, uint64_t titleId, const Key &titleKey) {
    Block iv = titleKeyIv(titleId);
    Key out{};
    cbcEncrypt(serviceKey, iv, titleKey.data(), out.data(), out.size());
    return out;
}

Key decipherTitleKey(const Key &serviceKey, uint64_t titleId, const Key &enciphered) {
    Block iv = titleKeyIv(titleId);
    Key out{};
    cbcDecrypt(serviceKey, iv, enciphered.data(), out.data(), out.size());
    return out;
}

Key ticketTitleKey(const Key &serviceKey, const uint8_t *ticket) {
    Key enciphered;
    std::memcpy(enciphered.data(), ticket + kTicketTitleKeyOffset, enciphered.size());
    return decipherTitleKey(serviceKey, loadBe64(ticket + kTicketTitleIdOffset), enciphered);
}

std::optional<Key> parseKeyText(const std::string &text, std::string &error) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    if (end - begin != 2 * sizeof(Key)) {
        error = "the key file must hold 32 hexadecimal digits";
        return std::nullopt;
    }
    Key key{};
    for (size_t i = 0; i < key.size(); ++i) {
        int hi = hexValue(text[begin + 2 * i]), lo = hexValue(text[begin + 2 * i + 1]);
        if (hi < 0 || lo < 0) {
            wipe(key.data(), key.size());
            error = "the key file must hold 32 hexadecimal digits";
            return std::nullopt;
        }
        key[i] = uint8_t(hi << 4 | lo);
    }
    return key;
}

std::string keyText(const Key &key) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : key) {
        text += digits[b >> 4];
        text += digits[b & 15];
    }
    return text + "\n";
}

void wipe(void *data, size_t length) { OPENSSL_cleanse(data, length); }

}  // namespace krnsim::es
