// make_vectors OUTPUT_DIR: writes the stream test's built-in vectors, checks them, and keeps the
// ticket service's key file.
//
// Written into OUTPUT_DIR:
//   es_stream_vrd_data.bin, es_stream_data.bin, cert.bin
//                   the storage as the image holds it: each vector on a 64-byte boundary of its
//                   set, zero bytes between, in the listed order
//   <vector>.bin    every vector on its own (vrd_data1_raw with its 15 zero bytes: 5984)
//   vrd_vectors.inc the vectors' symbols for vrd_test/vectors.S
//   vrd_vectors.h   their declarations, sizes, the set totals and the round trip's starting IV
//   es.key          the service key (mode 0600). Drawn from the system's random source the first
//                   time, and kept from then on: the tickets carry their title keys enciphered
//                   under it. Every other byte is deterministic from the fixed seed below.
//
// Signature fields and certificate keys hold digest-derived bytes of the right sizes, standing in
// for real ones: no private key exists, and the simulator's ticket service does not verify
// signatures. After writing, the tool reads its files back and checks the fields and relations
// the stream test relies on; if one does not hold it removes what it wrote and fails.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/es_crypto.h"
#include "sim/es_records.h"

namespace {

using namespace krnsim::es;
using krnsim::loadBe16;
using krnsim::loadBe32;
using krnsim::loadBe64;
using krnsim::storeBe16;
using krnsim::storeBe32;
using krnsim::storeBe64;
using Bytes = std::vector<uint8_t>;

constexpr char kSeed[] = "VRD-X stream test vectors, seed 1";

constexpr uint64_t kVrdTitle = 0x0001000021234567;
constexpr uint64_t kStrVrdTitle = 0x0001000031234567;
constexpr uint64_t kStreamTitle = 0x0001000012345678;
constexpr uint64_t kNoStreamTitle = 0x0001000041234567;

constexpr uint32_t kContent0Size = 5969;
constexpr uint32_t kContent1Size = 131072;
constexpr uint32_t kContent0Padded = 5984;
constexpr uint32_t kChunk = 65536;
constexpr uint32_t kSetAlignment = 64;
constexpr uint32_t kCertChainSent = 3136;

const char kTicketIssuer[] = "Root-CA00000002-XS00000006";
const char kTmdIssuer[] = "Root-CA00000002-CP00000007";

// ---- deterministic bytes ----

Bytes digest(const EVP_MD *md, const uint8_t *data, size_t size) {
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data, size, out.data(), &n, md, nullptr);
    out.resize(n);
    return out;
}

Bytes sha1(const uint8_t *data, size_t size) { return digest(EVP_sha1(), data, size); }

// SHA-256 blocks of (seed, label, input, counter), as many as `size` needs.
Bytes expand(const std::string &label, const Bytes &input, size_t size) {
    Bytes out;
    for (uint32_t counter = 0; out.size() < size; ++counter) {
        Bytes msg(kSeed, kSeed + sizeof kSeed);
        msg.insert(msg.end(), label.begin(), label.end());
        msg.push_back(0);
        msg.insert(msg.end(), input.begin(), input.end());
        uint8_t c[4];
        storeBe32(c, counter);
        msg.insert(msg.end(), c, c + 4);
        Bytes block = digest(EVP_sha256(), msg.data(), msg.size());
        out.insert(out.end(), block.begin(), block.end());
    }
    out.resize(size);
    return out;
}

std::string hex64(uint64_t v) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
    return buf;
}

void putString(Bytes &b, size_t at, const std::string &s) { std::memcpy(&b[at], s.data(), s.size()); }

// Fills a record's signature with bytes derived from everything after its signature block.
void sign(Bytes &record) {
    const SignatureKind *kind = signatureKind(loadBe32(record.data()));
    Bytes body(record.begin() + kind->blockSize, record.end());
    Bytes sig = expand("signature", digest(EVP_sha256(), body.data(), body.size()), kind->signatureSize);
    std::memcpy(&record[kSignatureOffset], sig.data(), sig.size());
}

// ---- plain contents ----

void putLe16(uint8_t *p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
void putLe32(uint8_t *p, uint32_t v) { putLe16(p, uint16_t(v)); putLe16(p + 2, uint16_t(v >> 16)); }

// Content 0: a 32-bit little-endian ARM executable that prints a line through semihosting and
// exits; its read-only section is padded out with deterministic bytes to the content's size.
Bytes content0() {
    constexpr uint32_t kBase = 0x8000, kPhOff = 52, kShOff = 84, kShNum = 4, kStrOff = kShOff + kShNum * 40;
    constexpr uint32_t kTextOff = 272;
    static const char kNames[] = "\0.text\0.rodata\0.shstrtab";  // names at 1, 7 and 15
    static const uint32_t kCode[] = {
        0xe28f1018,  // add r1, pc, #24     the line, right after the code
        0xe3a00004,  // mov r0, #4          SYS_WRITE0
        0xef123456,  // svc 0x123456
        0xe59f1008,  // ldr r1, [pc, #8]    ADP_Stopped_ApplicationExit
        0xe3a00018,  // mov r0, #0x18       SYS_EXIT
        0xef123456,  // svc 0x123456
        0xeafffffe,  // b .
        0x00020026,
    };
    static const char kLine[] = "content 0 of the stream test title\n";
    constexpr uint32_t kTextSize = sizeof kCode, kRodataOff = kTextOff + kTextSize;
    static_assert(kStrOff + sizeof kNames <= kTextOff);

    Bytes f(kContent0Size, 0);
    uint8_t *h = f.data();
    const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1 /*32-bit*/, 1 /*little-endian*/, 1 /*version*/};
    std::memcpy(h, ident, sizeof ident);
    putLe16(h + 16, 2);                     // ET_EXEC
    putLe16(h + 18, 40);                    // EM_ARM
    putLe32(h + 20, 1);                     // EV_CURRENT
    putLe32(h + 24, kBase + kTextOff);      // entry
    putLe32(h + 28, kPhOff);
    putLe32(h + 32, kShOff);
    putLe32(h + 36, 0x05000200);            // EABI version 5, soft float
    putLe16(h + 40, 52);
    putLe16(h + 42, 32);
    putLe16(h + 44, 1);
    putLe16(h + 46, 40);
    putLe16(h + 48, kShNum);
    putLe16(h + 50, kShNum - 1);            // .shstrtab

    uint8_t *ph = h + kPhOff;               // one PT_LOAD over the whole file, read and execute
    const uint32_t phdr[] = {1, 0, kBase, kBase, kContent0Size, kContent0Size, 5, 0x1000};
    for (size_t i = 0; i < 8; ++i) putLe32(ph + 4 * i, phdr[i]);

    struct Section { uint32_t name, type, flags, addr, offset, size, align; };
    const Section sections[kShNum] = {
        {0, 0, 0, 0, 0, 0, 0},
        {1, 1, 6, kBase + kTextOff, kTextOff, kTextSize, 4},                                // .text
        {7, 1, 2, kBase + kRodataOff, kRodataOff, kContent0Size - kRodataOff, 4},           // .rodata
        {15, 3, 0, 0, kStrOff, uint32_t(sizeof kNames), 1},                                 // .shstrtab
    };
    for (uint32_t i = 0; i < kShNum; ++i) {
        uint8_t *s = h + kShOff + 40 * i;
        const Section &x = sections[i];
        const uint32_t words[] = {x.name, x.type, x.flags, x.addr, x.offset, x.size, 0, 0, x.align, 0};
        for (size_t w = 0; w < 10; ++w) putLe32(s + 4 * w, words[w]);
    }
    std::memcpy(h + kStrOff, kNames, sizeof kNames);
    for (size_t i = 0; i < kTextSize / 4; ++i) putLe32(h + kTextOff + 4 * i, kCode[i]);
    std::memcpy(h + kRodataOff, kLine, sizeof kLine);
    size_t fillAt = kRodataOff + sizeof kLine;
    Bytes fill = expand("content 0 data", {}, kContent0Size - fillAt);
    std::memcpy(h + fillAt, fill.data(), fill.size());
    return f;
}

// Content 1: 32768 big-endian words, word k holding its own byte offset 4 x k.
Bytes content1() {
    Bytes c(kContent1Size);
    for (uint32_t k = 0; k < kContent1Size / 4; ++k) storeBe32(&c[4 * k], 4 * k);
    return c;
}

// ---- certificates ----

struct CertDef {
    uint32_t sigType;
    const char *issuer;
    const char *name;
    uint32_t keyType;
};

const CertDef kCerts[] = {
    {kSigType4096, "Root", "CA00000002", kCertKeyType2048},
    {kSigType2048, "Root-CA00000002", "CP00000007", kCertKeyType2048},
    {kSigType2048, "Root-CA00000002", "XS00000006", kCertKeyType2048},
    {kSigType2048, "Root-CA00000002", "MS00000003", kCertKeyTypeCompact},
    {kSigType2048, "Root-CA00000002", "MS00000008", kCertKeyTypeCompact},
};
const uint32_t kCertOffsets[] = {0, 1024, 1792, 2560, 3136};
constexpr uint32_t kCertChainSize = 3712;

Bytes makeCert(const CertDef &def) {
    Bytes c(certSize(def.sigType, def.keyType), 0);
    storeBe32(c.data(), def.sigType);
    uint32_t body = signatureKind(def.sigType)->blockSize;
    putString(c, body + kCertIssuerRel, def.issuer);
    putString(c, body + kCertNameRel, def.name);
    storeBe32(&c[body + kCertKeyTypeRel], def.keyType);
    uint8_t *key = &c[body + kCertKeyRel];
    if (def.keyType == kCertKeyType2048) {
        Bytes modulus = expand(std::string("certificate key ") + def.name, {}, 256);
        modulus[0] |= 0x80;
        modulus[255] |= 1;
        std::memcpy(key, modulus.data(), modulus.size());
        storeBe32(key + kCertKey2048ExponentRel, 0x00010001);
    } else {
        Bytes k = expand(std::string("certificate key ") + def.name, {}, kCertKeyCompactUsed);
        std::memcpy(key, k.data(), k.size());
    }
    sign(c);
    return c;
}

// ---- titles, TMDs and tickets ----

struct ContentDef {
    uint32_t id;
    uint16_t index;
};

struct TitleDef {
    uint64_t titleId;
    uint32_t flags;  // the TMD's word at 404
    std::vector<ContentDef> contents;
    const char *tmdName;
    std::vector<const char *> cipherNames;  // by content index
};

const TitleDef kTitles[] = {
    {kVrdTitle, 0x21, {{0x3333, 0}, {0x4444, 1}}, "vrd_tmd", {"vrd_data1", "vrd_stream_data"}},
    {kStrVrdTitle, 0x25, {{0x5555, 0}, {0x6666, 1}}, "str_vrd_tmd", {"str_vrd_data1", "str_vrd_stream_data"}},
    {kStreamTitle, 0x05, {{0x1111, 0}, {0x2222, 1}}, "stream_tmd", {"data1", "stream_data"}},
    {kNoStreamTitle, 0x01, {{0xaaaa, 0}}, "nostream_tmd", {"nostream_data1"}},
};
constexpr uint16_t kTmdGroup = 1;
constexpr uint16_t kContentType = 0x0001;

// The per-ticket values at 488 to 577.
struct Access {
    uint32_t word488;
    uint32_t word492;
    bool maskAll;  // 32 bytes of 0xff, else 0x03 and 31 zero bytes
};
const Access kAccess[] = {
    {0, 0xffffffff, true},        // like ticket2_1: stream keys granted
    {0x30303030, 0, false},       // like ticket2_2
    {0x10101010, 0, true},        // like ticket2_3
    {0, 0, true},                 // like ticket2_4: access title info empty
};

struct TicketDef {
    const char *name;
    uint64_t titleId;
    uint64_t ticketId;
    const Access *access;
};

const TicketDef kTickets[] = {
    {"ticket2_1", kVrdTitle, 0x5010, &kAccess[0]},
    {"ticket2_2", kVrdTitle, 0x5011, &kAccess[1]},
    {"ticket2_3", kVrdTitle, 0x5012, &kAccess[2]},
    {"ticket2_4", kVrdTitle, 0x5013, &kAccess[3]},
    {"ticket1_1", kStreamTitle, 0x5000, &kAccess[0]},
    {"ticket1_2", kStreamTitle, 0x5001, &kAccess[1]},
    {"ticket1_3", kStreamTitle, 0x5002, &kAccess[2]},
    {"ticket1_4", kStreamTitle, 0x5003, &kAccess[3]},
    {"ticket3_1", kStrVrdTitle, 0x5020, &kAccess[0]},
    {"nostream_ticket", kNoStreamTitle, 0x1000, &kAccess[3]},
};

// A title's first ticket in the list: the one whose key the checks decipher.
const TicketDef &firstTicketOf(uint64_t titleId) {
    return *std::find_if(std::begin(kTickets), std::end(kTickets), [&](const TicketDef &x) { return x.titleId == titleId; });
}

Key titleKey(uint64_t titleId) {
    Bytes b = expand("title key " + hex64(titleId), {}, 16);
    Key k;
    std::memcpy(k.data(), b.data(), k.size());
    return k;
}

const Bytes &plainContent(uint16_t index, const Bytes &c0, const Bytes &c1) { return index == 0 ? c0 : c1; }

Bytes makeTmd(const TitleDef &t, const Bytes &c0, const Bytes &c1) {
    Bytes tmd(tmdSize(t.contents.size()), 0);
    storeBe32(tmd.data(), kTmdSigType);
    putString(tmd, kTmdIssuerOffset, kTmdIssuer);
    storeBe64(&tmd[kTmdTitleIdOffset], t.titleId);
    storeBe32(&tmd[kTmdFlagsOffset], t.flags);
    storeBe16(&tmd[kTmdGroupOffset], kTmdGroup);
    storeBe16(&tmd[kTmdContentCountOffset], uint16_t(t.contents.size()));
    for (size_t i = 0; i < t.contents.size(); ++i) {
        uint8_t *rec = &tmd[kTmdContentsOffset + i * kTmdContentSize];
        const Bytes &plain = plainContent(t.contents[i].index, c0, c1);
        storeBe32(rec + kContentIdRel, t.contents[i].id);
        storeBe16(rec + kContentIndexRel, t.contents[i].index);
        storeBe16(rec + kContentTypeRel, kContentType);
        storeBe64(rec + kContentSizeRel, plain.size());
        Bytes d = sha1(plain.data(), plain.size());
        std::memcpy(rec + kContentDigestRel, d.data(), d.size());
    }
    sign(tmd);
    return tmd;
}

Bytes makeTicket(const TicketDef &t, const Key &serviceKey) {
    Bytes ticket(kTicketSize, 0);
    storeBe32(ticket.data(), kTicketSigType);
    putString(ticket, kTicketIssuerOffset, kTicketIssuer);
    Key enciphered = encipherTitleKey(serviceKey, t.titleId, titleKey(t.titleId));
    std::memcpy(&ticket[kTicketTitleKeyOffset], enciphered.data(), enciphered.size());
    storeBe64(&ticket[kTicketIdOffset], t.ticketId);
    storeBe64(&ticket[kTicketTitleIdOffset], t.titleId);
    storeBe32(&ticket[kTicketAccessInfoOffset], t.access->word488);
    storeBe32(&ticket[kTicketAccessInfoOffset + 4], t.access->word492);
    if (t.access->maskAll)
        std::memset(&ticket[kTicketAccessMaskOffset], 0xff, kTicketAccessMaskSize);
    else
        ticket[kTicketAccessMaskOffset] = 0x03;
    sign(ticket);
    return ticket;
}

Bytes cipherContent(uint64_t titleId, uint16_t index, Bytes plain) {
    plain.resize(contentCipherSize(plain.size()), 0);
    Block iv = streamIv(index);
    cbcEncrypt(titleKey(titleId), iv, plain.data(), plain.data(), plain.size());
    return plain;
}

// ---- sets and storage ----

struct SetDef {
    const char *name;
    std::vector<const char *> vectors;  // storage order
    uint32_t total;
};

const SetDef kSets[] = {
    {"es_stream_vrd_data",
     {"ticket3_1", "str_vrd_stream_data", "str_vrd_data1", "str_vrd_tmd", "vrd_stream_data_raw", "vrd_data1_raw",
      "ticket2_4", "ticket2_3", "ticket2_2", "ticket2_1", "vrd_stream_data", "vrd_data1", "vrd_tmd"},
     415645},
    {"es_stream_data",
     {"nostream_data1", "nostream_ticket", "nostream_tmd", "stream_data_raw", "data1_raw", "ticket1_4", "ticket1_3",
      "ticket1_2", "ticket1_1", "stream_data", "data1", "stream_tmd"},
     284537},
};

// A vector's bytes as the test reads them; `stored` of them lie in the set (vrd_data1_raw's last
// 15 bytes are the zero bytes that follow it in storage).
struct Vector {
    Bytes bytes;
    size_t stored = 0;
};
using Vectors = std::map<std::string, Vector>;

Vectors makeVectors(const Key &serviceKey) {
    Vectors v;
    auto add = [&](const std::string &name, Bytes bytes) {
        size_t n = bytes.size();
        v[name] = {std::move(bytes), n};
    };
    Bytes c0 = content0(), c1 = content1();
    Bytes chain;
    for (const CertDef &c : kCerts) {
        Bytes cert = makeCert(c);
        chain.insert(chain.end(), cert.begin(), cert.end());
    }
    add("cert", chain);
    for (const TitleDef &t : kTitles) {
        add(t.tmdName, makeTmd(t, c0, c1));
        for (const ContentDef &c : t.contents)
            add(t.cipherNames[c.index], cipherContent(t.titleId, c.index, plainContent(c.index, c0, c1)));
    }
    for (const TicketDef &t : kTickets) add(t.name, makeTicket(t, serviceKey));
    add("vrd_stream_data_raw", c1);
    add("stream_data_raw", c1);
    add("data1_raw", c0);
    Bytes padded = c0;
    padded.resize(kContent0Padded, 0);
    v["vrd_data1_raw"] = {padded, c0.size()};
    return v;
}

size_t alignUp(size_t n) { return (n + kSetAlignment - 1) / kSetAlignment * kSetAlignment; }

// Offsets of a set's vectors in storage, and the storage's length.
std::vector<size_t> layout(const SetDef &set, const Vectors &v, size_t &length) {
    std::vector<size_t> offsets;
    length = 0;
    for (const char *name : set.vectors) {
        length = alignUp(length);
        offsets.push_back(length);
        length += v.at(name).stored;
    }
    return offsets;
}

Bytes storage(const SetDef &set, const Vectors &v) {
    size_t length = 0;
    std::vector<size_t> offsets = layout(set, v, length);
    Bytes out(length, 0);
    for (size_t i = 0; i < offsets.size(); ++i) {
        const Vector &vec = v.at(set.vectors[i]);
        std::memcpy(&out[offsets[i]], vec.bytes.data(), vec.stored);
    }
    return out;
}

// ---- the round trip's starting IV ----

// The first of a deterministic series of IVs under which 64 KiB of 0xff encrypt to a cipher text
// with no 0xff among its first ten bytes.
Block roundTripIv() {
    Key key = titleKey(kVrdTitle);
    for (uint32_t i = 0;; ++i) {
        Bytes b = expand("round trip iv", {uint8_t(i >> 24), uint8_t(i >> 16), uint8_t(i >> 8), uint8_t(i)}, 16);
        Block iv, start;
        std::memcpy(iv.data(), b.data(), 16);
        start = iv;
        Bytes block(16, 0xff);
        cbcEncrypt(key, iv, block.data(), block.data(), 16);
        if (std::none_of(block.begin(), block.begin() + 10, [](uint8_t x) { return x == 0xff; })) return start;
    }
}

// ---- files ----

bool writeFile(const std::string &path, const void *data, size_t size, mode_t mode = 0644) {
    std::string tmp = path + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
    if (fd < 0) return false;
    bool ok = ::fchmod(fd, mode) == 0 && ::write(fd, data, size) == ssize_t(size);
    ok = ::close(fd) == 0 && ok;
    if (ok) ok = ::rename(tmp.c_str(), path.c_str()) == 0;
    if (!ok) ::unlink(tmp.c_str());
    return ok;
}

bool writeText(const std::string &path, const std::string &text) { return writeFile(path, text.data(), text.size()); }

bool readFile(const std::string &path, Bytes &out) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return false;
    out.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    return true;
}

// The existing key, or a new one from the system's random source. Fails on an unreadable key.
bool serviceKey(const std::string &path, Key &key, std::string &error) {
    Bytes text;
    if (readFile(path, text)) {
        auto parsed = parseKeyText(std::string(text.begin(), text.end()), error);
        wipe(text.data(), text.size());
        if (!parsed) {
            error = path + ": " + error + " (remove it to have a new key made)";
            return false;
        }
        key = *parsed;
    } else if (RAND_bytes(key.data(), int(key.size())) != 1) {
        error = "no random bytes for a new service key";
        return false;
    }
    std::string out = keyText(key);
    bool ok = writeFile(path, out.data(), out.size(), 0600);
    wipe(&out[0], out.size());
    if (!ok) error = "cannot write " + path + ": " + std::strerror(errno);
    return ok;
}

std::string generatedInclude(const Vectors &v) {
    std::ostringstream s;
    s << "/* Generated by make_vectors: the symbols of the built-in test vectors, inside the storage\n"
         "   that vrd_test/vectors.S places. Do not edit. */\n";
    for (const SetDef &set : kSets) {
        size_t length = 0;
        std::vector<size_t> offsets = layout(set, v, length);
        for (size_t i = 0; i < offsets.size(); ++i) {
            const char *name = set.vectors[i];
            s << "    .global " << name << "\n    .type " << name << ", %object\n    .set " << name << ", "
              << set.name << " + " << offsets[i] << "\n    .size " << name << ", " << v.at(name).bytes.size() << "\n";
        }
    }
    return s.str();
}

std::string generatedHeader(const Vectors &v, const Block &iv) {
    std::ostringstream s;
    s << "/* Generated by make_vectors: the built-in test vectors (placed by vrd_test/vectors.S). Do not edit. */\n"
         "#ifndef VRD_VECTORS_H\n#define VRD_VECTORS_H\n\n#include <stdint.h>\n\n"
         "#ifdef __cplusplus\nextern \"C\" {\n#endif\n\n";
    s << "extern const uint8_t cert[];\n";
    for (const SetDef &set : kSets) {
        s << "extern const uint8_t " << set.name << "[];\n";
        for (const char *name : set.vectors) s << "extern const uint8_t " << name << "[];\n";
    }
    s << "\n#ifdef __cplusplus\n}\n#endif\n\n/* Bytes of each vector as the test reads it. */\n";
    s << "#define VRD_SIZE_cert " << v.at("cert").bytes.size() << "u\n";
    for (const SetDef &set : kSets)
        for (const char *name : set.vectors) s << "#define VRD_SIZE_" << name << " " << v.at(name).bytes.size() << "u\n";
    s << "\n/* The sums of the vectors' sizes in each set, content 0's plain forms counted at 5969 bytes. */\n";
    for (const SetDef &set : kSets) s << "#define VRD_TOTAL_" << set.name << " " << set.total << "u\n";
    s << "\n/* A starting value of the 64 KiB round trip's IV whose cipher text of 0xff bytes has no 0xff\n"
         "   among its first ten bytes under the test title's key. */\n#define VRD_DATA_IV_INIT {";
    for (size_t i = 0; i < iv.size(); ++i) {
        char b[8];
        std::snprintf(b, sizeof b, "0x%02x", iv[i]);
        s << (i ? ", " : " ") << b;
    }
    s << " }\n\n#endif\n";
    return s.str();
}

// ---- checks of what was written ----

class Checker {
public:
    std::vector<std::string> failures;

    void expect(bool ok, const std::string &what) {
        if (!ok) failures.push_back(what);
    }
};

bool zeros(const uint8_t *p, size_t n) { return std::all_of(p, p + n, [](uint8_t b) { return b == 0; }); }

// A NUL-padded string field that holds exactly `s`.
bool holdsString(const Bytes &b, size_t at, size_t size, const std::string &s) {
    return fieldString(&b[at], size) == s && zeros(&b[at + s.size()], size - s.size());
}

uint32_t le32(const uint8_t *p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const uint8_t *p) { return uint16_t(p[0] | p[1] << 8); }

void checkElf(Checker &c, const Bytes &e) {
    c.expect(e.size() == kContent0Size, "content 0 is 5969 bytes");
    static const uint8_t ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
    c.expect(std::memcmp(e.data(), ident, sizeof ident) == 0, "content 0 is a 32-bit little-endian ELF");
    c.expect(le16(&e[16]) == 2 && le16(&e[18]) == 40 && le32(&e[20]) == 1, "content 0 is an ARM executable");
    uint32_t phoff = le32(&e[28]), shoff = le32(&e[32]), phnum = le16(&e[44]), shnum = le16(&e[48]);
    c.expect(le16(&e[40]) == 52 && le16(&e[42]) == 32 && le16(&e[46]) == 40, "content 0's header sizes");
    c.expect(phnum == 1 && phoff + 32 <= e.size() && shoff + 40 * shnum <= e.size() && le16(&e[50]) < shnum,
             "content 0's header tables lie in the file");
    const uint8_t *ph = &e[phoff];
    uint32_t vaddr = le32(ph + 8), filesz = le32(ph + 16), entry = le32(&e[24]);
    c.expect(le32(ph) == 1 && le32(ph + 4) == 0 && filesz == e.size() && le32(ph + 20) == filesz,
             "content 0's segment loads the whole file");
    c.expect(entry >= vaddr && entry + 4 <= vaddr + filesz && entry % 4 == 0, "content 0's entry lies in its segment");
}

void checkCerts(Checker &c, const Bytes &chain) {
    c.expect(chain.size() == kCertChainSize, "cert is 3712 bytes");
    if (chain.size() != kCertChainSize) return;
    for (size_t i = 0; i < std::size(kCerts); ++i) {
        const CertDef &def = kCerts[i];
        size_t at = kCertOffsets[i], body = at + signatureKind(def.sigType)->blockSize;
        size_t end = i + 1 < std::size(kCerts) ? kCertOffsets[i + 1] : chain.size();
        std::string which = std::string("certificate ") + def.name;
        c.expect(loadBe32(&chain[at]) == def.sigType, which + ": signature type");
        c.expect(holdsString(chain, body + kCertIssuerRel, kIssuerSize, def.issuer), which + ": issuer");
        c.expect(holdsString(chain, body + kCertNameRel, kCertNameSize, def.name), which + ": name");
        c.expect(end - at == certSize(def.sigType, loadBe32(&chain[body + kCertKeyTypeRel])), which + ": size");
    }
    c.expect(kCertOffsets[4] == kCertChainSent, "the chain's first four certificates end at the fifth");
}

void checkStorage(Checker &c, const SetDef &set, const Bytes &store, const Vectors &v) {
    size_t length = 0, sum = 0;
    std::vector<size_t> offsets = layout(set, v, length);
    c.expect(store.size() == length, std::string(set.name) + ": storage length");
    if (store.size() != length) return;
    size_t end = 0;
    for (size_t i = 0; i < offsets.size(); ++i) {
        const Vector &vec = v.at(set.vectors[i]);
        std::string which = std::string(set.name) + "/" + set.vectors[i];
        c.expect(offsets[i] % kSetAlignment == 0, which + ": on a 64-byte boundary");
        c.expect(zeros(&store[end], offsets[i] - end), which + ": zero bytes before it");
        size_t readable = std::min(vec.bytes.size(), store.size() - offsets[i]);
        c.expect(readable == vec.bytes.size() && std::memcmp(&store[offsets[i]], vec.bytes.data(), readable) == 0,
                 which + ": its bytes in storage, as the test reads them");
        end = offsets[i] + vec.stored;
        sum += vec.stored;
    }
    c.expect(sum == set.total, std::string(set.name) + ": total " + std::to_string(sum) + ", not " +
                                   std::to_string(set.total));
}

void checkTmd(Checker &c, const TitleDef &t, const Bytes &tmd, const Bytes &c0, const Bytes &c1) {
    std::string which = t.tmdName;
    c.expect(tmd.size() == tmdSize(t.contents.size()), which + ": size");
    if (tmd.size() != tmdSize(t.contents.size())) return;
    c.expect(loadBe32(tmd.data()) == kTmdSigType, which + ": signature type");
    c.expect(holdsString(tmd, kTmdIssuerOffset, kIssuerSize, kTmdIssuer), which + ": issuer");
    c.expect(loadBe64(&tmd[kTmdTitleIdOffset]) == t.titleId, which + ": title ID");
    c.expect(loadBe32(&tmd[kTmdFlagsOffset]) == t.flags && loadBe16(&tmd[kTmdGroupOffset]) == kTmdGroup,
             which + ": the words at 404 and 408");
    c.expect(loadBe16(&tmd[kTmdContentCountOffset]) == t.contents.size(), which + ": content count");
    Bytes header(tmd.begin(), tmd.begin() + kTmdHeaderSize);
    std::memset(&header[kSignatureOffset], 0, 256);
    std::memset(&header[kTmdIssuerOffset], 0, kIssuerSize);
    std::memset(&header[kTmdTitleIdOffset], 0, 8 + 4 + 2);
    std::memset(&header[kTmdContentCountOffset], 0, 2);
    header[3] = header[2] = header[1] = header[0] = 0;
    c.expect(zeros(header.data(), header.size()), which + ": every other header byte zero");
    for (size_t i = 0; i < t.contents.size(); ++i) {
        const uint8_t *rec = &tmd[kTmdContentsOffset + i * kTmdContentSize];
        const Bytes &plain = plainContent(t.contents[i].index, c0, c1);
        Bytes d = sha1(plain.data(), plain.size());
        std::string r = which + ": content record " + std::to_string(i);
        c.expect(loadBe32(rec + kContentIdRel) == t.contents[i].id && loadBe16(rec + kContentIndexRel) == t.contents[i].index &&
                     loadBe16(rec + kContentTypeRel) == kContentType && loadBe64(rec + kContentSizeRel) == plain.size(),
                 r + ": ID, index, type and size");
        c.expect(std::memcmp(rec + kContentDigestRel, d.data(), kDigestSize) == 0, r + ": SHA-1 of the plain bytes");
    }
}

void checkTicket(Checker &c, const TicketDef &t, const Bytes &ticket) {
    std::string which = t.name;
    c.expect(ticket.size() == kTicketSize, which + ": size");
    if (ticket.size() != kTicketSize) return;
    c.expect(loadBe32(ticket.data()) == kTicketSigType, which + ": signature type");
    c.expect(holdsString(ticket, kTicketIssuerOffset, kIssuerSize, kTicketIssuer), which + ": issuer");
    c.expect(ticket[kTicketExtensionFlagOffset] == 0, which + ": no extension");
    c.expect(loadBe64(&ticket[kTicketIdOffset]) == t.ticketId && loadBe64(&ticket[kTicketTitleIdOffset]) == t.titleId,
             which + ": ticket and title ID");
    c.expect(loadBe32(&ticket[kTicketAccessInfoOffset]) == t.access->word488 &&
                 loadBe32(&ticket[kTicketAccessInfoOffset + 4]) == t.access->word492,
             which + ": the words at 488 and 492");
    Bytes mask(kTicketAccessMaskSize, t.access->maskAll ? 0xff : 0x00);
    if (!t.access->maskAll) mask[0] = 0x03;
    c.expect(std::memcmp(&ticket[kTicketAccessMaskOffset], mask.data(), mask.size()) == 0, which + ": the bytes at 546");
}

// The bytes of a ticket that all tickets of a title share: all but the signature, the ticket ID
// and the per-ticket values at 488 to 577.
Bytes sharedPart(Bytes t) {
    std::memset(&t[kSignatureOffset], 0, 256);
    std::memset(&t[kTicketIdOffset], 0, 8);
    std::memset(&t[kTicketAccessInfoOffset], 0, kTicketAccessMaskOffset + kTicketAccessMaskSize - kTicketAccessInfoOffset);
    return t;
}

void checkCipher(Checker &c, const std::string &name, const Key &key, uint16_t index, const Bytes &cipher,
                 const Bytes &plain) {
    Bytes padded = plain;
    padded.resize(contentCipherSize(plain.size()), 0);
    c.expect(cipher.size() == padded.size(), name + ": length of the padded plain form");
    if (cipher.size() != padded.size()) return;
    Bytes out(cipher.size());
    Block iv = streamIv(index);
    c.expect(cbcDecrypt(key, iv, cipher.data(), out.data(), out.size()) && out == padded,
             name + ": decrypts in one call to its plain form");
    out.assign(cipher.size(), 0);
    iv = streamIv(index);
    bool ok = true;
    for (size_t at = 0; at < cipher.size(); at += kChunk) {
        size_t n = std::min<size_t>(kChunk, cipher.size() - at);
        ok = cbcDecrypt(key, iv, &cipher[at], &out[at], n) && ok;
    }
    c.expect(ok && out == padded, name + ": decrypts in 64 KiB chunks, the IV carried on, to its plain form");
    iv = streamIv(index);
    Bytes again = padded;
    c.expect(cbcEncrypt(key, iv, again.data(), again.data(), again.size()) && again == cipher,
             name + ": its plain form encrypts to it exactly");
}

void checkRoundTrip(Checker &c, const Key &key, const Block &start) {
    Bytes data(kChunk, 0xff);
    Block iv = start;
    cbcEncrypt(key, iv, data.data(), data.data(), data.size());
    c.expect(std::none_of(data.begin(), data.begin() + 10, [](uint8_t b) { return b == 0xff; }),
             "64 KiB of 0xff: no 0xff among the cipher text's first ten bytes");
    iv = start;
    cbcDecrypt(key, iv, data.data(), data.data(), data.size());
    c.expect(std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0xff; }),
             "64 KiB of 0xff: decrypts back from the same IV");
}

std::vector<std::string> checkOutput(const std::string &dir, const Block &dataIv) {
    Checker c;
    Bytes keyText;
    std::string why;
    std::optional<Key> serviceKey;
    if (readFile(dir + "/es.key", keyText)) serviceKey = parseKeyText(std::string(keyText.begin(), keyText.end()), why);
    wipe(keyText.data(), keyText.size());
    if (!serviceKey) return {"es.key cannot be read back"};

    // Every vector from its own file; the storage files must hold the same bytes where they belong.
    Vectors v;
    auto load = [&](const std::string &name) {
        Bytes b;
        c.expect(readFile(dir + "/" + name + ".bin", b), name + ".bin cannot be read back");
        size_t stored = name == "vrd_data1_raw" ? kContent0Size : b.size();
        c.expect(b.size() >= stored && zeros(b.data() + std::min(stored, b.size()), b.size() - std::min(stored, b.size())),
                 name + ": the bytes past those it stores are zero");
        v[name] = {b, std::min(stored, b.size())};
    };
    load("cert");
    for (const SetDef &set : kSets)
        for (const char *name : set.vectors) load(name);
    if (!c.failures.empty()) return c.failures;
    for (const SetDef &set : kSets) {
        Bytes store;
        c.expect(readFile(dir + "/" + set.name + ".bin", store), std::string(set.name) + ".bin cannot be read back");
        checkStorage(c, set, store, v);
    }
    checkCerts(c, v["cert"].bytes);

    // Plain forms.
    const Bytes &c1 = v["vrd_stream_data_raw"].bytes;
    bool counting = c1.size() == kContent1Size;
    for (uint32_t k = 0; counting && k < kContent1Size / 4; ++k) counting = loadBe32(&c1[4 * k]) == 4 * k;
    c.expect(counting, "vrd_stream_data_raw: word k holds 4 x k");
    c.expect(v["stream_data_raw"].bytes == c1, "stream_data_raw: the bytes of vrd_stream_data_raw");
    const Bytes &raw0 = v["vrd_data1_raw"].bytes;
    c.expect(raw0.size() == kContent0Padded && zeros(&raw0[kContent0Size], kContent0Padded - kContent0Size),
             "vrd_data1_raw: 5969 bytes and 15 zero bytes");
    Bytes c0(raw0.begin(), raw0.begin() + std::min<size_t>(raw0.size(), kContent0Size));
    c.expect(v["data1_raw"].bytes == c0, "data1_raw: the first 5969 bytes of vrd_data1_raw");
    checkElf(c, c0);

    for (const TitleDef &t : kTitles) checkTmd(c, t, v[t.tmdName].bytes, c0, c1);
    for (const TicketDef &t : kTickets) checkTicket(c, t, v[t.name].bytes);
    if (!c.failures.empty()) return c.failures;

    // Tickets of one title: one enciphered title key, the same bytes but for their own values.
    for (const TicketDef &t : kTickets) {
        const TicketDef &first = firstTicketOf(t.titleId);
        c.expect(sharedPart(v[t.name].bytes) == sharedPart(v[first.name].bytes),
                 std::string(t.name) + ": agrees with " + first.name + " in every shared byte");
    }
    for (int i = 1; i <= 4; ++i) {
        std::string a = "ticket1_" + std::to_string(i), b = "ticket2_" + std::to_string(i);
        c.expect(std::equal(&v[a].bytes[488], &v[a].bytes[578], &v[b].bytes[488]), a + ": bytes 488 to 577 of " + b);
    }
    int empty = 0;
    for (int i = 1; i <= 4; ++i) empty += zeros(&v["ticket2_" + std::to_string(i)].bytes[kTicketAccessInfoOffset], 8);
    c.expect(empty == 1 && zeros(&v["ticket2_4"].bytes[kTicketAccessInfoOffset], 8),
             "ticket2_4 alone has empty access title info");

    // The relations, under the title key that each title's ticket carries.
    for (const TitleDef &t : kTitles) {
        Key key = ticketTitleKey(*serviceKey, v[firstTicketOf(t.titleId).name].bytes.data());
        for (const ContentDef &content : t.contents)
            checkCipher(c, t.cipherNames[content.index], key, content.index, v[t.cipherNames[content.index]].bytes,
                        plainContent(content.index, c0, c1));
        if (t.titleId == kVrdTitle) checkRoundTrip(c, key, dataIv);
        wipe(key.data(), key.size());
    }
    wipe(serviceKey->data(), serviceKey->size());
    return c.failures;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_vectors OUTPUT_DIR\n");
        return 2;
    }
    std::string dir = argv[1];
    ::mkdir(dir.c_str(), 0755);
    Key key{};
    std::string error;
    if (!serviceKey(dir + "/es.key", key, error)) {
        std::fprintf(stderr, "make_vectors: %s\n", error.c_str());
        return 1;
    }
    Vectors v = makeVectors(key);
    wipe(key.data(), key.size());
    Block dataIv = roundTripIv();

    std::vector<std::string> written;
    bool ok = true;
    auto put = [&](const std::string &name, const Bytes &bytes) {
        written.push_back(dir + "/" + name);
        ok = writeFile(written.back(), bytes.data(), bytes.size()) && ok;
    };
    auto putText = [&](const std::string &name, const std::string &text) {
        written.push_back(dir + "/" + name);
        ok = writeText(written.back(), text) && ok;
    };
    for (const auto &entry : v) put(entry.first + ".bin", entry.second.bytes);
    for (const SetDef &set : kSets) put(std::string(set.name) + ".bin", storage(set, v));
    putText("vrd_vectors.inc", generatedInclude(v));
    putText("vrd_vectors.h", generatedHeader(v, dataIv));

    std::vector<std::string> failures;
    if (!ok) failures.push_back(std::string("cannot write into ") + dir + ": " + std::strerror(errno));
    if (failures.empty()) failures = checkOutput(dir, dataIv);
    if (!failures.empty()) {
        for (const std::string &f : failures) std::fprintf(stderr, "make_vectors: check failed: %s\n", f.c_str());
        for (const std::string &path : written) ::unlink(path.c_str());
        return 1;
    }
    return 0;
}
