// Record formats of the ticket service: certificates, tickets, TMDs and the two views the service
// hands out. Every multi-byte field is big-endian. Plain host C++ with no simulator dependence:
// shared by the "/dev/es" stand-in, the test-vector generator and the tests.
//
// Certificates, tickets and TMDs are signed records. Each opens with a signature block:
//   [0, 4)        signature type
//   [4, 4 + n)    signature of n bytes (n set by the type)
//   up to block   zero bytes; the block size is a multiple of 64
// and the 64-byte NUL-padded issuer follows the block.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/byte_order.h"

namespace krnsim::es {

// ---- signature block ----

constexpr uint32_t kSigType4096 = 0x00010000;  // 512-byte signature
constexpr uint32_t kSigType2048 = 0x00010001;  // 256-byte signature
constexpr uint32_t kSignatureTypeOffset = 0;
constexpr uint32_t kSignatureOffset = 4;
constexpr uint32_t kIssuerSize = 64;

struct SignatureKind {
    uint32_t type;
    uint32_t signatureSize;
    uint32_t blockSize;  // where the issuer starts
};

constexpr SignatureKind kSignatureKinds[] = {
    {kSigType4096, 512, 576},
    {kSigType2048, 256, 320},
};

// Null for an unknown signature type.
constexpr const SignatureKind *signatureKind(uint32_t type) {
    for (const SignatureKind &k : kSignatureKinds)
        if (k.type == type) return &k;
    return nullptr;
}

// A NUL-padded text field (issuer, name): its bytes up to the first NUL.
inline std::string fieldString(const uint8_t *p, size_t size) { return std::string(p, std::find(p, p + size, uint8_t(0))); }

static_assert(signatureKind(kSigType4096)->blockSize % 64 == 0 && signatureKind(kSigType2048)->blockSize % 64 == 0);
static_assert(kSignatureOffset + 512 <= 576 && kSignatureOffset + 256 <= 320);

// ---- certificate ----
// After the signature block: issuer (64), name (64), key type (4), key area (size by key type).

constexpr uint32_t kCertIssuerRel = 0;
constexpr uint32_t kCertNameRel = 64;
constexpr uint32_t kCertNameSize = 64;
constexpr uint32_t kCertKeyTypeRel = 128;
constexpr uint32_t kCertKeyRel = 132;

constexpr uint32_t kCertKeyType2048 = 0;     // 256-byte modulus, 4-byte exponent, 56 zero bytes
constexpr uint32_t kCertKeyTypeCompact = 1;  // 60-byte key, 64 zero bytes
constexpr uint32_t kCertKey2048Size = 316;
constexpr uint32_t kCertKey2048ExponentRel = 256;
constexpr uint32_t kCertKeyCompactSize = 124;
constexpr uint32_t kCertKeyCompactUsed = 60;

// 0 for an unknown key type.
constexpr uint32_t certKeyAreaSize(uint32_t keyType) {
    return keyType == kCertKeyType2048 ? kCertKey2048Size : keyType == kCertKeyTypeCompact ? kCertKeyCompactSize : 0;
}
constexpr uint32_t certSize(uint32_t sigType, uint32_t keyType) {
    return signatureKind(sigType)->blockSize + kCertKeyRel + certKeyAreaSize(keyType);
}

static_assert(certSize(kSigType4096, kCertKeyType2048) == 1024);
static_assert(certSize(kSigType2048, kCertKeyType2048) == 768);
static_assert(certSize(kSigType2048, kCertKeyTypeCompact) == 576);

// ---- ticket (676 bytes; an extension may follow) ----

constexpr uint32_t kTicketSize = 676;
constexpr uint32_t kTicketSigType = kSigType2048;
constexpr uint32_t kTicketIssuerOffset = 320;
constexpr uint32_t kTicketTitleKeyOffset = 384;     // the title key, enciphered under the service key
constexpr uint32_t kTitleKeySize = 16;
constexpr uint32_t kTicketExtensionFlagOffset = 444; // non-zero: an extension follows the 676 bytes
constexpr uint32_t kTicketIdOffset = 464;
constexpr uint32_t kTicketTitleIdOffset = 476;
constexpr uint32_t kTicketAccessInfoOffset = 488;   // access title information: empty when all zero
constexpr uint32_t kTicketAccessInfoSize = 8;
constexpr uint32_t kTicketAccessMaskOffset = 546;   // content access mask, carried into the view
constexpr uint32_t kTicketAccessMaskSize = 32;
constexpr uint32_t kTicketExtensionOffset = kTicketSize;
constexpr uint32_t kTicketExtensionLengthOffset = 680;  // length of the whole extension, from offset 676
constexpr uint32_t kTicketExtensionMinSize = kTicketExtensionLengthOffset + 4 - kTicketExtensionOffset;

static_assert(kTicketIssuerOffset == 320 && kTicketIssuerOffset + kIssuerSize <= kTicketTitleKeyOffset);
static_assert(kTicketTitleKeyOffset + kTitleKeySize <= kTicketExtensionFlagOffset);
static_assert(kTicketExtensionFlagOffset < kTicketIdOffset && kTicketIdOffset + 8 <= kTicketTitleIdOffset);
static_assert(kTicketTitleIdOffset + 8 <= kTicketAccessInfoOffset);
static_assert(kTicketAccessInfoOffset + kTicketAccessInfoSize <= kTicketAccessMaskOffset);
static_assert(kTicketAccessMaskOffset + kTicketAccessMaskSize == 578 && 578 <= kTicketSize);

// ---- TMD (484-byte header, 36 bytes per content) ----

constexpr uint32_t kTmdHeaderSize = 484;
constexpr uint32_t kTmdSigType = kSigType2048;
constexpr uint32_t kTmdIssuerOffset = 320;
constexpr uint32_t kTmdTitleIdOffset = 396;
constexpr uint32_t kTmdFlagsOffset = 404;          // 32-bit word of the service's, carried into the view
constexpr uint32_t kTmdGroupOffset = 408;          // 16-bit word of the service's, carried into the view
constexpr uint32_t kTmdContentCountOffset = 478;
constexpr uint32_t kTmdContentsOffset = kTmdHeaderSize;
constexpr uint32_t kTmdContentSize = 36;
constexpr uint32_t kTmdMaxContents = 512;
// A content record: ID, index, type, size, SHA-1 digest of the plain bytes.
constexpr uint32_t kContentIdRel = 0;
constexpr uint32_t kContentIndexRel = 4;
constexpr uint32_t kContentTypeRel = 6;
constexpr uint32_t kContentSizeRel = 8;
constexpr uint32_t kContentDigestRel = 16;
constexpr uint32_t kDigestSize = 20;

// A content's cipher text: its plain bytes padded with zero bytes to whole cipher blocks.
constexpr uint64_t contentCipherSize(uint64_t plainSize) { return (plainSize + 15) / 16 * 16; }

constexpr uint64_t tmdSize(uint64_t contentCount) { return kTmdHeaderSize + kTmdContentSize * contentCount; }
constexpr uint32_t kTmdMaxSize = uint32_t(tmdSize(kTmdMaxContents));

static_assert(kTmdTitleIdOffset == kTmdIssuerOffset + kIssuerSize + 12);
static_assert(kTmdGroupOffset + 2 <= kTmdContentCountOffset && kTmdContentCountOffset + 2 <= kTmdHeaderSize);
static_assert(kContentDigestRel + kDigestSize == kTmdContentSize);
static_assert(tmdSize(2) == 556 && tmdSize(1) == 520 && kTmdMaxSize == 18916);

// ---- ticket view (216 bytes): what the service tells of a ticket; no key material ----

constexpr uint32_t kTicketViewSize = 216;
constexpr uint32_t kViewVersionOffset = 0;         // 0
constexpr uint32_t kViewTicketIdOffset = 4;
constexpr uint32_t kViewTitleIdOffset = 12;        // with the ticket ID, names the stored ticket
constexpr uint32_t kViewAccessInfoOffset = 20;
constexpr uint32_t kViewAccessMaskOffset = 28;
constexpr uint32_t kViewUsedSize = kViewAccessMaskOffset + kTicketAccessMaskSize;  // zero bytes follow

static_assert(kViewTicketIdOffset == 4 && kViewTitleIdOffset == kViewTicketIdOffset + 8);
static_assert(kViewAccessInfoOffset == kViewTitleIdOffset + 8);
static_assert(kViewAccessMaskOffset == kViewAccessInfoOffset + kTicketAccessInfoSize);
static_assert(kViewUsedSize <= kTicketViewSize);

// ---- TMD view: 92-byte header, 16 bytes per content ----

constexpr uint32_t kTmdViewTitleIdOffset = 0;
constexpr uint32_t kTmdViewFlagsOffset = 8;
constexpr uint32_t kTmdViewGroupOffset = 12;
constexpr uint32_t kTmdViewContentCountOffset = 90;
constexpr uint32_t kTmdViewHeaderSize = 92;
constexpr uint32_t kTmdViewContentSize = 16;       // ID, index, type, size: as in the TMD's record
constexpr uint64_t tmdViewSize(uint64_t contentCount) { return kTmdViewHeaderSize + kTmdViewContentSize * contentCount; }

static_assert(kTmdViewGroupOffset + 2 <= kTmdViewContentCountOffset);
static_assert(kTmdViewContentCountOffset + 2 == kTmdViewHeaderSize);
static_assert(kContentSizeRel + 8 == kTmdViewContentSize);

// ---- stream IV ----

constexpr uint32_t kStreamIvSize = 16;
constexpr uint8_t kStreamIvFill = 0x00;  // bytes 2 to 15 of a content's first IV; bytes 0-1: the index

}  // namespace krnsim::es
