// The "/dev/es" stand-in, driven request by request over guest memory: import and listing order,
// deletion, the stream key rules and handles, stream crypto, malformed requests, the key file.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <tuple>

#include "sim/es_crypto.h"
#include "sim/es_records.h"
#include "sim/es_service.h"
#include "sim/guest_cbc.h"
#include "support/address_space.h"
#include "support/es_guest.h"

namespace {

namespace es = krnsim::es;
using krnsim::EsService;
using krnsim::IoVec;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kTitle = 0x0001000021234567;  // its two words differ
constexpr uint64_t kOther = 0x0001000012345678;
constexpr uint64_t kGrant = 0x00000000ffffffff;  // access title info that grants stream keys

es::Key randomKey() {
    es::Key k;
    EXPECT_EQ(RAND_bytes(k.data(), int(k.size())), 1);
    return k;
}

void putString(Bytes &b, size_t at, const std::string &s) { std::memcpy(&b[at], s.data(), s.size()); }

Bytes makeCert(uint32_t sigType, const std::string &issuer, const std::string &name) {
    Bytes c(es::certSize(sigType, es::kCertKeyType2048), 0);
    krnsim::storeBe32(c.data(), sigType);
    uint32_t body = es::signatureKind(sigType)->blockSize;
    putString(c, body + es::kCertIssuerRel, issuer);
    putString(c, body + es::kCertNameRel, name);
    return c;
}

Bytes makeChain(bool withTicketIssuer = true) {
    Bytes chain = makeCert(es::kSigType4096, "Root", "CA00000002");
    Bytes cp = makeCert(es::kSigType2048, "Root-CA00000002", "CP00000007");
    chain.insert(chain.end(), cp.begin(), cp.end());
    if (withTicketIssuer) {
        Bytes xs = makeCert(es::kSigType2048, "Root-CA00000002", "XS00000006");
        chain.insert(chain.end(), xs.begin(), xs.end());
    }
    return chain;
}

Bytes makeTicket(const es::Key &serviceKey, const es::Key &titleKey, uint64_t titleId, uint64_t ticketId,
                 uint64_t access = kGrant) {
    Bytes t(es::kTicketSize, 0);
    krnsim::storeBe32(t.data(), es::kTicketSigType);
    putString(t, es::kTicketIssuerOffset, "Root-CA00000002-XS00000006");
    es::Key enc = es::encipherTitleKey(serviceKey, titleId, titleKey);
    std::memcpy(&t[es::kTicketTitleKeyOffset], enc.data(), enc.size());
    krnsim::storeBe64(&t[es::kTicketIdOffset], ticketId);
    krnsim::storeBe64(&t[es::kTicketTitleIdOffset], titleId);
    krnsim::storeBe64(&t[es::kTicketAccessInfoOffset], access);
    std::memset(&t[es::kTicketAccessMaskOffset], 0xff, es::kTicketAccessMaskSize);
    return t;
}

// A TMD with contents (ID, size), indexes 0 upward.
Bytes makeTmd(uint64_t titleId, const std::vector<std::pair<uint32_t, uint64_t>> &contents = {{0x3333, 5969},
                                                                                              {0x4444, 131072}}) {
    Bytes t(es::tmdSize(contents.size()), 0);
    krnsim::storeBe32(t.data(), es::kTmdSigType);
    putString(t, es::kTmdIssuerOffset, "Root-CA00000002-CP00000007");
    krnsim::storeBe64(&t[es::kTmdTitleIdOffset], titleId);
    krnsim::storeBe16(&t[es::kTmdContentCountOffset], uint16_t(contents.size()));
    for (size_t i = 0; i < contents.size(); ++i) {
        uint8_t *rec = &t[es::kTmdContentsOffset + i * es::kTmdContentSize];
        krnsim::storeBe32(rec + es::kContentIdRel, contents[i].first);
        krnsim::storeBe16(rec + es::kContentIndexRel, uint16_t(i));
        krnsim::storeBe64(rec + es::kContentSizeRel, contents[i].second);
    }
    return t;
}

Bytes ivBytes(uint16_t index) {
    es::Block iv = es::streamIv(index);
    return Bytes(iv.begin(), iv.end());
}

// AES-128-CBC encryption built block by block on the bare cipher, apart from sim/es_crypto:
// C[i] = AES(key, P[i] ^ C[i - 1]), with the IV as C[-1].
Bytes referenceCbcEncrypt(const es::Key &key, const Bytes &iv, const Bytes &plain) {
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr), 1);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    Bytes out(plain.size()), previous = iv;
    for (size_t at = 0; at + 16 <= plain.size(); at += 16) {
        uint8_t block[16];
        for (size_t i = 0; i < 16; ++i) block[i] = uint8_t(plain[at + i] ^ previous[i]);
        int n = 0;
        EXPECT_EQ(EVP_EncryptUpdate(ctx, &out[at], &n, block, 16), 1);
        previous.assign(out.begin() + at, out.begin() + at + 16);
    }
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

Bytes pattern(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 7 + (i >> 8));
    return b;
}

// What a malformed request must leave as it was.
struct Snapshot {
    std::vector<std::tuple<uint64_t, uint64_t, Bytes>> tickets;
    std::vector<std::pair<uint64_t, Bytes>> titles;
    std::vector<uint32_t> keys;
    bool importing = false;
    bool operator==(const Snapshot &o) const {
        return tickets == o.tickets && titles == o.titles && keys == o.keys && importing == o.importing;
    }
};

Snapshot snapshot(const EsService &s) {
    Snapshot snap;
    for (const auto &t : s.tickets()) snap.tickets.emplace_back(t.titleId, t.ticketId, t.bytes);
    for (uint64_t id : s.titles()) snap.titles.emplace_back(id, *s.tmd(id));
    snap.keys = s.streamKeyHandles();
    snap.importing = s.importing();
    return snap;
}

class EsServiceTest : public ::testing::Test {
protected:
    es::Key serviceKey = randomKey();
    es::Key titleKey = randomKey();
    EsService service{serviceKey, 0x0badcafe};
    vrdtest::EsGuest g{service};
    Bytes chain = makeChain();

    Bytes ticket(uint64_t titleId, uint64_t ticketId, uint64_t access = kGrant) {
        return makeTicket(serviceKey, titleKey, titleId, ticketId, access);
    }
    IoVec buf(const Bytes &b) { return {g.put(b), uint32_t(b.size())}; }
    IoVec word(uint32_t v) { return {g.word(v), 4}; }
    IoVec title(uint64_t id) { return {g.titleId(id), 8}; }

    int32_t importTicket(const Bytes &t) { return g.send(1, {buf(t), buf(chain), {0, 0}}, {}); }
    int32_t importTitle(const Bytes &tmd) {
        int32_t rv = g.send(2, {buf(tmd), buf(chain), {0, 0}, word(1)}, {});
        return rv ? rv : g.send(6, {}, {});
    }
    Bytes views(uint64_t titleId) {
        IoVec count{g.alloc(4), 4};
        EXPECT_EQ(g.send(18, {title(titleId)}, {count}), 0);
        uint32_t n = g.getWord(count.addr);
        if (n == 0) return {};
        IoVec list{g.alloc(n * 216), n * 216};
        EXPECT_EQ(g.send(19, {title(titleId), word(n)}, {list}), 0);
        return g.get(list.addr, list.length);
    }
    Bytes view(uint64_t titleId, uint32_t i) {
        Bytes all = views(titleId);
        EXPECT_GE(all.size(), (i + 1) * 216u);
        return Bytes(all.begin() + i * 216, all.begin() + (i + 1) * 216);
    }
    // The service's result; the handle it wrote (0 when none) in `handle`.
    int32_t setupKey(const Bytes &view, const Bytes &tmd, uint32_t &handle) {
        IoVec out{g.alloc(4), 4};
        int32_t rv = g.send(60, {buf(view), buf(tmd)}, {out});
        handle = g.getWord(out.addr);
        return rv;
    }
    uint32_t grantedKey() {
        EXPECT_EQ(importTicket(ticket(kTitle, 0x5010)), 0);
        uint32_t h = 0;
        EXPECT_EQ(setupKey(view(kTitle, 0), makeTmd(kTitle), h), 0);
        return h;
    }
    // One stream call: IV and data in guest buffers; `iv` and the result bytes come back.
    int32_t crypt(uint32_t command, uint32_t handle, uint32_t ivAddr, uint32_t src, uint32_t length, uint32_t dst) {
        return g.send(command, {word(handle), {ivAddr, 16}, {src, length}}, {{ivAddr, 16}, {dst, length}});
    }
};

TEST_F(EsServiceTest, TicketsListedByTheirTitleInImportOrderAndReplacedInPlace) {
    ASSERT_EQ(importTicket(ticket(kTitle, 0x5010)), 0);
    ASSERT_EQ(importTicket(ticket(kTitle, 0x5011)), 0);
    ASSERT_EQ(importTicket(ticket(kOther, 0x5000)), 0);
    ASSERT_EQ(importTicket(ticket(kTitle, 0x5012)), 0);
    ASSERT_EQ(importTicket(ticket(kTitle, 0x5011, 0x3030303000000000)), 0) << "re-import of a ticket ID";

    Bytes v = views(kTitle);
    ASSERT_EQ(v.size(), 3 * 216u);
    const uint64_t ids[] = {0x5010, 0x5011, 0x5012};
    for (int i = 0; i < 3; ++i) {
        const uint8_t *entry = &v[i * 216];
        EXPECT_EQ(krnsim::loadBe64(entry + es::kViewTicketIdOffset), ids[i]) << "view " << i;
        EXPECT_EQ(krnsim::loadBe64(entry + es::kViewTitleIdOffset), kTitle);
    }
    EXPECT_EQ(krnsim::loadBe64(&v[216 + es::kViewAccessInfoOffset]), 0x3030303000000000u) << "replaced in place";
    for (size_t i = 0; i < 3; ++i) {
        Bytes tail(v.begin() + i * 216 + es::kViewUsedSize, v.begin() + (i + 1) * 216);
        EXPECT_EQ(tail, Bytes(216 - es::kViewUsedSize, 0)) << "a view carries nothing past its fields";
    }
    es::Key enciphered = es::encipherTitleKey(serviceKey, kTitle, titleKey);
    for (const es::Key *secret : {&titleKey, &enciphered})
        EXPECT_EQ(std::search(v.begin(), v.end(), secret->begin(), secret->end()), v.end())
            << "a view carries the title key, plain or enciphered";
    EXPECT_EQ(views(kOther).size(), 216u);
    EXPECT_TRUE(views(0x0001000099999999).empty()) << "a title without tickets counts 0";
    EXPECT_EQ(service.tickets().size(), 4u);
}

TEST_F(EsServiceTest, TitleImportStoresTheTmdAndDeletionKeepsTheTickets) {
    Bytes tmd = makeTmd(kTitle);
    ASSERT_EQ(importTicket(ticket(kTitle, 0x5010)), 0);
    ASSERT_EQ(importTicket(ticket(kTitle, 0x5011)), 0);
    ASSERT_EQ(importTitle(tmd), 0);

    IoVec size{g.alloc(4), 4};
    ASSERT_EQ(g.send(52, {title(kTitle)}, {size}), 0);
    ASSERT_EQ(g.getWord(size.addr), 556u);
    IoVec out{g.alloc(556), 556};
    ASSERT_EQ(g.send(53, {title(kTitle), word(556)}, {out}), 0);
    EXPECT_EQ(g.get(out.addr, 556), tmd);

    EXPECT_EQ(g.send(23, {title(kTitle)}, {}), 0);
    EXPECT_EQ(g.send(23, {title(kTitle)}, {}), krnsim::ES_ERR_NOT_FOUND) << "no such title: -106";
    EXPECT_EQ(g.send(52, {title(kTitle)}, {size}), krnsim::ES_ERR_NOT_FOUND);
    ASSERT_EQ(views(kTitle).size(), 2 * 216u) << "the title's tickets remain listed";

    Bytes first = view(kTitle, 0);
    EXPECT_EQ(g.send(24, {buf(first)}, {}), 0);
    EXPECT_EQ(g.send(24, {buf(first)}, {}), krnsim::ES_ERR_NOT_FOUND);
    Bytes left = views(kTitle);
    ASSERT_EQ(left.size(), 216u);
    EXPECT_EQ(krnsim::loadBe64(&left[es::kViewTicketIdOffset]), 0x5011u);
}

TEST_F(EsServiceTest, TitleImportStepsAndTheirOrder) {
    EXPECT_EQ(g.send(6, {}, {}), krnsim::ES_ERR_STATE) << "done without init";
    EXPECT_EQ(g.send(47, {}, {}), krnsim::ES_ERR_STATE) << "cancel without init";
    Bytes tmd = makeTmd(kTitle, {{0x3333, 40}});
    ASSERT_EQ(g.send(2, {buf(tmd), buf(chain), {0, 0}, word(1)}, {}), 0);
    EXPECT_EQ(g.send(2, {buf(tmd), buf(chain), {0, 0}, word(1)}, {}), krnsim::ES_ERR_STATE) << "init twice";
    EXPECT_EQ(g.send(3, {title(kTitle), word(0x9999)}, {}), krnsim::ES_ERR_NOT_FOUND) << "content not in the TMD";
    int32_t fd = g.send(3, {title(kTitle), word(0x3333)}, {});
    ASSERT_GT(fd, 0);
    EXPECT_EQ(g.send(3, {title(kTitle), word(0x3333)}, {}), krnsim::ES_ERR_STATE) << "the content is open";
    Bytes data = pattern(48);  // 40 bytes padded to the cipher block
    EXPECT_EQ(g.send(4, {word(uint32_t(fd)), buf(Bytes(data.begin(), data.begin() + 32))}, {}), 0);
    EXPECT_EQ(g.send(5, {word(uint32_t(fd))}, {}), krnsim::ES_ERR_BAD_REQUEST) << "short content";
    EXPECT_EQ(g.send(6, {}, {}), krnsim::ES_ERR_STATE) << "done with an open content";
    EXPECT_EQ(g.send(4, {word(uint32_t(fd)), buf(Bytes(32, 0))}, {}), krnsim::ES_ERR_BAD_REQUEST) << "past its size";
    EXPECT_EQ(g.send(4, {word(uint32_t(fd)), buf(Bytes(data.begin() + 32, data.end()))}, {}), 0);
    EXPECT_EQ(g.send(5, {word(uint32_t(fd))}, {}), 0);
    EXPECT_EQ(g.send(5, {word(uint32_t(fd))}, {}), krnsim::ES_ERR_NO_HANDLE);
    EXPECT_TRUE(service.titles().empty()) << "nothing is held before done";
    ASSERT_EQ(g.send(6, {}, {}), 0);
    EXPECT_EQ(service.titles(), std::vector<uint64_t>{kTitle});
    EXPECT_EQ(service.contentIds(kTitle), std::vector<uint32_t>{0x3333});

    ASSERT_EQ(g.send(2, {buf(makeTmd(kOther)), buf(chain), {0, 0}, word(0)}, {}), 0);
    EXPECT_EQ(g.send(47, {}, {}), 0);
    EXPECT_FALSE(service.importing());
    EXPECT_EQ(service.titles(), std::vector<uint64_t>{kTitle}) << "a cancelled import leaves no title";
}

// -1026 exactly when the eight bytes at 488 of the stored ticket are zero; the view's other bytes
// play no part.
TEST_F(EsServiceTest, StreamKeyRefusedExactlyForEmptyAccessInfo) {
    const struct {
        uint64_t access;
        int32_t result;
    } rows[] = {
        {0, krnsim::ES_ERR_EMPTY_ACCESS_INFO},
        {0x00000000ffffffff, 0},
        {0x3030303000000000, 0},
        {0x1010101000000000, 0},
        {0x0000000000000001, 0},
        {0x0100000000000000, 0},
    };
    Bytes tmd = makeTmd(kTitle);
    uint64_t id = 0x6000;
    for (const auto &row : rows) {
        SCOPED_TRACE(testing::Message() << std::hex << "access info 0x" << row.access);
        ASSERT_EQ(importTicket(ticket(kTitle, ++id, row.access)), 0);
        Bytes v = view(kTitle, uint32_t(id - 0x6001));
        uint32_t h = 0;
        EXPECT_EQ(setupKey(v, tmd, h), row.result);
        EXPECT_EQ(h != 0, row.result == 0) << "a handle only with 0";
        // The same view with its access bytes forged the other way: the stored ticket decides.
        if (row.access == 0) std::memset(&v[es::kViewAccessInfoOffset], 0xff, 8);
        else std::memset(&v[es::kViewAccessInfoOffset], 0, 8);
        std::memset(&v[es::kViewAccessMaskOffset], 0, es::kTicketAccessMaskSize);
        EXPECT_EQ(setupKey(v, tmd, h), row.result);
    }
    Bytes unknown = view(kTitle, 0);
    krnsim::storeBe64(&unknown[es::kViewTicketIdOffset], 0x7777);
    uint32_t h = 0;
    EXPECT_EQ(setupKey(unknown, tmd, h), krnsim::ES_ERR_NOT_FOUND) << "a view of no stored ticket";
}

TEST_F(EsServiceTest, WithoutAServiceKeyOnlyStreamKeysFail) {
    EsService keyless(std::nullopt);
    vrdtest::EsGuest k(keyless);
    auto send = [&](uint32_t cmd, const Bytes &a, const Bytes &b) {
        return k.send(cmd, {{k.put(a), uint32_t(a.size())}, {k.put(b), uint32_t(b.size())}, {0, 0}}, {});
    };
    ASSERT_EQ(send(1, ticket(kTitle, 0x5010), chain), 0);
    ASSERT_EQ(send(1, ticket(kTitle, 0x5013, 0), chain), 0);
    ASSERT_EQ(keyless.tickets().size(), 2u);
    Bytes tmd = makeTmd(kTitle);
    auto setup = [&](const Bytes &t) {
        Bytes v(216, 0);
        std::memcpy(&v[es::kViewTicketIdOffset], &t[es::kTicketIdOffset], 8);
        std::memcpy(&v[es::kViewTitleIdOffset], &t[es::kTicketTitleIdOffset], 8);
        return k.send(60, {{k.put(v), 216}, {k.put(tmd), uint32_t(tmd.size())}}, {{k.alloc(4), 4}});
    };
    EXPECT_EQ(setup(ticket(kTitle, 0x5010)), krnsim::ES_ERR_NO_KEY);
    EXPECT_EQ(setup(ticket(kTitle, 0x5013, 0)), krnsim::ES_ERR_EMPTY_ACCESS_INFO);
    IoVec id{k.alloc(4), 4};
    EXPECT_EQ(k.send(7, {}, {id}), 0);
    EXPECT_EQ(k.getWord(id.addr), EsService::kDefaultDeviceId);
}

TEST_F(EsServiceTest, HandlesStartAtOneAndKeysOutliveTheirTicketAndTitle) {
    ASSERT_EQ(importTicket(ticket(kTitle, 0x5010)), 0);
    ASSERT_EQ(importTitle(makeTmd(kTitle)), 0);
    Bytes v = view(kTitle, 0);
    uint32_t h1 = 0, h2 = 0, h3 = 0;
    ASSERT_EQ(setupKey(v, makeTmd(kTitle), h1), 0);
    ASSERT_EQ(setupKey(v, makeTmd(kTitle), h2), 0);
    EXPECT_EQ(h1, 1u);
    EXPECT_EQ(h2, 2u);
    EXPECT_EQ(g.send(61, {word(h1)}, {}), 0);
    EXPECT_EQ(g.send(61, {word(h1)}, {}), krnsim::ES_ERR_NO_HANDLE) << "a key is released once";
    EXPECT_EQ(g.send(61, {word(0)}, {}), krnsim::ES_ERR_NO_HANDLE) << "0 is never a handle";
    ASSERT_EQ(setupKey(v, makeTmd(kTitle), h3), 0);
    EXPECT_NE(h3, 0u);
    EXPECT_NE(h3, h2);

    ASSERT_EQ(g.send(23, {title(kTitle)}, {}), 0);
    ASSERT_EQ(g.send(24, {buf(v)}, {}), 0);
    Bytes plain = pattern(64), expect = referenceCbcEncrypt(titleKey, ivBytes(1), plain);
    uint32_t ivAddr = g.put(ivBytes(1)), data = g.put(plain);
    EXPECT_EQ(crypt(44, h2, ivAddr, data, 64, data), 0) << "the key holds its own title key";
    EXPECT_EQ(g.get(data, 64), expect);
    EXPECT_EQ(crypt(44, h1, ivAddr, data, 64, data), krnsim::ES_ERR_NO_HANDLE);
}

TEST_F(EsServiceTest, TwoChunkedDecryptsEqualOne) {
    uint32_t h = grantedKey();
    Bytes plain = pattern(131072), cipher = referenceCbcEncrypt(titleKey, ivBytes(1), plain);
    uint32_t src = g.put(cipher);

    uint32_t ivOne = g.put(ivBytes(1));
    uint32_t one = g.alloc(131072);
    ASSERT_EQ(crypt(45, h, ivOne, src, 131072, one), 0);
    EXPECT_EQ(g.get(one, 131072), plain);
    EXPECT_EQ(g.get(ivOne, 16), Bytes(cipher.end() - 16, cipher.end())) << "the IV is the last cipher block";

    uint32_t ivTwo = g.put(ivBytes(1));
    uint32_t chunk = g.alloc(65536);
    ASSERT_EQ(crypt(45, h, ivTwo, src, 65536, chunk), 0);
    EXPECT_EQ(g.get(chunk, 65536), Bytes(plain.begin(), plain.begin() + 65536));
    ASSERT_EQ(crypt(45, h, ivTwo, src + 65536, 65536, chunk), 0);
    EXPECT_EQ(g.get(chunk, 65536), Bytes(plain.begin() + 65536, plain.end()));
    EXPECT_EQ(g.get(ivTwo, 16), g.get(ivOne, 16));
}

// Over more than the service holds at once, source and destination overlapping either way: each
// direction gives the one-pass result and leaves the last cipher block as the IV.
TEST_F(EsServiceTest, StreamCryptOverOverlappingRangesIsOnePass) {
    uint32_t h = grantedKey();
    constexpr uint32_t kLength = 2 * krnsim::kGuestChunk + 64, kSlack = krnsim::kGuestChunk + 16;
    const Bytes plain = pattern(kLength), cipher = referenceCbcEncrypt(titleKey, ivBytes(2), plain);
    uint32_t window = g.alloc(kLength + 2 * kSlack), src = window + kSlack;
    for (uint32_t command : {44u, 45u}) {
        const Bytes &in = command == 44 ? plain : cipher, &out = command == 44 ? cipher : plain;
        for (int64_t shift : {int64_t(0), int64_t(16), int64_t(-16), int64_t(kSlack), -int64_t(kSlack)}) {
            SCOPED_TRACE(std::to_string(command) + " shifted " + std::to_string(shift));
            g.memory().write(src, in.data(), kLength);
            uint32_t ivAddr = g.put(ivBytes(2)), dst = uint32_t(int64_t(src) + shift);
            ASSERT_EQ(crypt(command, h, ivAddr, src, kLength, dst), 0);
            EXPECT_TRUE(g.get(dst, kLength) == out);
            EXPECT_EQ(g.get(ivAddr, 16), Bytes(cipher.end() - 16, cipher.end()));
        }
    }
}

TEST_F(EsServiceTest, EncryptAndDecryptInPlaceWithOneIvBuffer) {
    uint32_t h = grantedKey();
    const Bytes plain(65536, 0xff), start = pattern(16);
    const Bytes expect = referenceCbcEncrypt(titleKey, start, plain);

    uint32_t ivAddr = g.put(start), data = g.put(plain);
    ASSERT_EQ(crypt(44, h, ivAddr, data, 65536, data), 0);
    EXPECT_EQ(g.get(data, 65536), expect);
    EXPECT_EQ(g.get(ivAddr, 16), Bytes(expect.end() - 16, expect.end()));
    g.memory().write(ivAddr, start.data(), 16);
    ASSERT_EQ(crypt(45, h, ivAddr, data, 65536, data), 0);
    EXPECT_EQ(g.get(data, 65536), plain);
    EXPECT_EQ(crypt(44, h, ivAddr, data, 0, data), 0) << "no bytes is no error";
}

// The program's requests and the rest of the title import are served; every other command of 1
// to 69 answers the service's own code, neither of the client's two.
TEST_F(EsServiceTest, CommandsNotServedAnswerTheServicesOwnCode) {
    const std::set<uint32_t> served = {1, 2, 3, 4, 5, 6, 7, 18, 19, 23, 24, 44, 45, 47, 52, 53, 60, 61};
    EXPECT_NE(krnsim::ES_ERR_UNKNOWN_COMMAND, -1017);
    EXPECT_NE(krnsim::ES_ERR_UNKNOWN_COMMAND, -1019);
    Snapshot before = snapshot(service);
    for (uint32_t command = 1; command <= 69; ++command) {
        int32_t rv = g.send(command, {}, {});
        if (served.count(command))
            EXPECT_NE(rv, krnsim::ES_ERR_UNKNOWN_COMMAND) << "command " << command;
        else
            EXPECT_EQ(rv, krnsim::ES_ERR_UNKNOWN_COMMAND) << "command " << command;
    }
    EXPECT_TRUE(snapshot(service) == before);
}

// Each row lays one bad request; the service answers its code and changes nothing: no record,
// no key, no output byte.
TEST_F(EsServiceTest, MalformedRequestsChangeNothing) {
    ASSERT_EQ(importTicket(ticket(kTitle, 0x5010)), 0);
    ASSERT_EQ(importTitle(makeTmd(kTitle)), 0);
    uint32_t h = grantedKey();
    Bytes goodView = view(kTitle, 0);
    // Source and destination hold different bytes: a refusal that copies one into the other shows.
    uint32_t outA = g.alloc(1024, 0xaa), outB = g.alloc(1024, 0xbb);
    uint32_t iv = g.alloc(16, 0xaa);
    uint32_t unmapped = 0x30000000;

    auto badTicket = [&](const std::function<void(Bytes &)> &change) {
        Bytes t = ticket(kTitle, 0x5099);
        change(t);
        return t;
    };
    Bytes otherTmd = makeTmd(kOther);
    Bytes countMismatch = makeTmd(kTitle);
    countMismatch.resize(countMismatch.size() - 1);

    const struct Row {
        const char *what;
        std::function<int32_t()> request;
        int32_t result;
    } rows[] = {
        {"command 8, never served", [&] { return g.send(8, {}, {}); }, krnsim::ES_ERR_UNKNOWN_COMMAND},
        {"command 63", [&] { return g.send(63, {}, {}); }, krnsim::ES_ERR_UNKNOWN_COMMAND},
        {"command 70", [&] { return g.send(70, {}, {}); }, krnsim::ES_ERR_UNKNOWN_COMMAND},
        {"device ID with an input", [&] { return g.send(7, {word(1)}, {{outA, 4}}); }, krnsim::ES_ERR_BAD_REQUEST},
        {"device ID into 8 bytes", [&] { return g.send(7, {}, {{outA, 8}}); }, krnsim::ES_ERR_BAD_REQUEST},
        {"device ID to address 0", [&] { return g.send(7, {}, {{0, 4}}); }, krnsim::ES_ERR_BAD_REQUEST},
        {"device ID to unmapped memory", [&] { return g.send(7, {}, {{unmapped, 4}}); }, krnsim::ES_ERR_BAD_REQUEST},
        {"vector running past the address space", [&] { return g.send(7, {}, {{0xfffffffe, 4}}); },
         krnsim::ES_ERR_BAD_REQUEST},
        {"ticket import with two inputs", [&] { return g.send(1, {buf(ticket(kTitle, 0x5099)), buf(chain)}, {}); },
         krnsim::ES_ERR_BAD_REQUEST},
        {"ticket of 675 bytes",
         [&] { return importTicket(badTicket([](Bytes &t) { t.pop_back(); })); },
         krnsim::ES_ERR_BAD_REQUEST},
        {"ticket of an unknown signature type",
         [&] { return importTicket(badTicket([](Bytes &t) { krnsim::storeBe32(t.data(), 0x00010005); })); },
         krnsim::ES_ERR_BAD_REQUEST},
        {"ticket flagged extended, no extension",
         [&] { return importTicket(badTicket([](Bytes &t) { t[es::kTicketExtensionFlagOffset] = 1; })); },
         krnsim::ES_ERR_BAD_REQUEST},
        {"ticket extension length past the bytes sent",
         [&] {
             return importTicket(badTicket([](Bytes &t) {
                 t[es::kTicketExtensionFlagOffset] = 1;
                 t.resize(716, 0);
                 krnsim::storeBe32(&t[es::kTicketExtensionLengthOffset], 0xffffffd8);
             }));
         },
         krnsim::ES_ERR_BAD_REQUEST},
        {"chain without the ticket's issuer",
         [&] { return g.send(1, {buf(ticket(kTitle, 0x5099)), buf(makeChain(false)), {0, 0}}, {}); },
         krnsim::ES_ERR_BAD_CHAIN},
        {"chain cut short",
         [&] { return g.send(1, {buf(ticket(kTitle, 0x5099)), buf(Bytes(chain.begin(), chain.end() - 1)), {0, 0}}, {}); },
         krnsim::ES_ERR_BAD_CHAIN},
        {"TMD one byte short of its count",
         [&] { return g.send(2, {buf(countMismatch), buf(chain), {0, 0}, word(1)}, {}); }, krnsim::ES_ERR_BAD_REQUEST},
        {"title import option word 2",
         [&] { return g.send(2, {buf(makeTmd(kOther)), buf(chain), {0, 0}, word(2)}, {}); },
         krnsim::ES_ERR_BAD_REQUEST},
        {"content begin without an import", [&] { return g.send(3, {title(kTitle), word(0x3333)}, {}); },
         krnsim::ES_ERR_STATE},
        {"title ID of 4 bytes", [&] { return g.send(23, {word(1)}, {}); }, krnsim::ES_ERR_BAD_REQUEST},
        {"views: more than held", [&] { return g.send(19, {title(kTitle), word(2)}, {{outA, 432}}); },
         krnsim::ES_ERR_BAD_REQUEST},
        {"views: room for another count", [&] { return g.send(19, {title(kTitle), word(1)}, {{outA, 215}}); },
         krnsim::ES_ERR_BAD_REQUEST},
        {"views: count x 216 wrapping to 8", [&] { return g.send(19, {title(kTitle), word(0x084bda13)}, {{outA, 8}}); },
         krnsim::ES_ERR_BAD_REQUEST},
        {"TMD: a size other than its own", [&] { return g.send(53, {title(kTitle), word(520)}, {{outA, 520}}); },
         krnsim::ES_ERR_BAD_REQUEST},
        {"delete ticket: a view of 215 bytes", [&] { return g.send(24, {{g.put(goodView), 215}}, {}); },
         krnsim::ES_ERR_BAD_REQUEST},
        {"stream key: the TMD of another title",
         [&] { return g.send(60, {buf(goodView), buf(otherTmd)}, {{outA, 4}}); }, krnsim::ES_ERR_BAD_REQUEST},
        {"stream key: a TMD shorter than its header",
         [&] { return g.send(60, {buf(goodView), buf(Bytes(100, 0))}, {{outA, 4}}); }, krnsim::ES_ERR_BAD_REQUEST},
        {"stream key: handle out of 8 bytes",
         [&] { return g.send(60, {buf(goodView), buf(makeTmd(kTitle))}, {{outA, 8}}); }, krnsim::ES_ERR_BAD_REQUEST},
        {"decrypt: 8 bytes", [&] { return crypt(45, h, iv, outA, 8, outB); }, krnsim::ES_ERR_BAD_REQUEST},
        {"decrypt: 17 bytes", [&] { return crypt(45, h, iv, outA, 17, outB); }, krnsim::ES_ERR_BAD_REQUEST},
        {"encrypt: destination shorter than the source",
         [&] { return g.send(44, {word(h), {iv, 16}, {outA, 32}}, {{iv, 16}, {outB, 16}}); },
         krnsim::ES_ERR_BAD_REQUEST},
        {"encrypt: IV of 8 bytes", [&] { return g.send(44, {word(h), {iv, 8}, {outA, 32}}, {{iv, 8}, {outB, 32}}); },
         krnsim::ES_ERR_BAD_REQUEST},
        {"encrypt: destination unmapped", [&] { return crypt(44, h, iv, outA, 32, unmapped); },
         krnsim::ES_ERR_BAD_REQUEST},
        {"encrypt: source at address 0", [&] { return crypt(44, h, iv, 0, 32, outB); }, krnsim::ES_ERR_BAD_REQUEST},
        {"encrypt: unknown handle", [&] { return crypt(44, h + 7, iv, outA, 32, outB); }, krnsim::ES_ERR_NO_HANDLE},
        {"encrypt: handle 0", [&] { return crypt(44, 0, iv, outA, 32, outB); }, krnsim::ES_ERR_NO_HANDLE},
        {"delete key: unknown handle", [&] { return g.send(61, {word(h + 7)}, {}); }, krnsim::ES_ERR_NO_HANDLE},
        {"a service handle never opened",
         [&] {
             krnsim::RequestContext ctx{g.memory(), {}};
             return service.ioctlv(ctx, g.handle + 5, 7, 0, 1, {{outA, 4}});
         },
         krnsim::ES_ERR_NO_HANDLE},
    };
    Snapshot before = snapshot(service);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.request(), row.result);
        EXPECT_TRUE(snapshot(service) == before);
        EXPECT_EQ(g.get(outA, 1024), Bytes(1024, 0xaa));
        EXPECT_EQ(g.get(outB, 1024), Bytes(1024, 0xbb));
        EXPECT_EQ(g.get(iv, 16), Bytes(16, 0xaa));
    }
}

TEST_F(EsServiceTest, ScriptedFailureAnswersTheNthRequestOfACommand) {
    ASSERT_EQ(importTicket(ticket(kTitle, 0x5010)), 0);
    Bytes v = view(kTitle, 0);
    service.failRequest(60, -1234, 2);
    uint32_t h = 0;
    EXPECT_EQ(setupKey(v, makeTmd(kTitle), h), 0);
    EXPECT_EQ(setupKey(v, makeTmd(kTitle), h), -1234);
    EXPECT_EQ(h, 0u) << "a scripted answer does nothing";
    EXPECT_EQ(setupKey(v, makeTmd(kTitle), h), 0);
    EXPECT_EQ(service.streamKeyHandles().size(), 2u);
}

TEST_F(EsServiceTest, OpenCloseAndDeviceId) {
    krnsim::RequestContext ctx{g.memory(), {}};
    EXPECT_GE(g.handle, 0);
    EXPECT_EQ(service.open(ctx, "/dev/es", 1), krnsim::ES_ERR_BAD_REQUEST) << "mode 0 only";
    int32_t second = service.open(ctx, "/dev/es", 0);
    EXPECT_NE(second, g.handle);
    EXPECT_EQ(service.close(ctx, second), 0);
    EXPECT_EQ(service.close(ctx, second), krnsim::ES_ERR_NO_HANDLE);
    IoVec id{g.alloc(4), 4};
    ASSERT_EQ(g.send(7, {}, {id}), 0);
    EXPECT_EQ(g.getWord(id.addr), 0x0badcafeu);
}

TEST_F(EsServiceTest, OpenHandlesStopShortOfOverflow) {
    krnsim::RequestContext ctx{g.memory(), {}};
    service.setNextOpen(INT32_MAX - 1);
    EXPECT_EQ(service.open(ctx, "/dev/es", 0), INT32_MAX - 1);
    EXPECT_EQ(service.open(ctx, "/dev/es", 0), krnsim::ES_ERR_FULL);
    EXPECT_EQ(service.close(ctx, INT32_MAX - 1), 0);
}

// Tickets, TMDs and contents, imported or still importing, share one budget; a request past it
// answers "full" and leaves what is held as it was, and what is deleted or cancelled is given back.
TEST_F(EsServiceTest, HeldBytesStayWithinTheBudget) {
    constexpr uint64_t kBudget = 8192;
    constexpr uint32_t kContent = 4000;  // a whole number of cipher blocks
    EsService tight{serviceKey, 1, kBudget};
    vrdtest::EsGuest t{tight};
    auto put = [&](const Bytes &b) { return IoVec{t.put(b), uint32_t(b.size())}; };
    auto w = [&](uint32_t v) { return IoVec{t.word(v), 4}; };
    auto id = [&](uint64_t v) { return IoVec{t.titleId(v), 8}; };
    auto init = [&](uint64_t title) {
        return t.send(2, {put(makeTmd(title, {{0x3333, kContent}})), put(chain), {0, 0}, w(1)}, {});
    };
    auto content = [&](uint64_t title) {
        int32_t fd = t.send(3, {id(title), w(0x3333)}, {});
        if (fd <= 0) return fd;
        int32_t rv = t.send(4, {w(uint32_t(fd)), put(pattern(kContent))}, {});
        return rv ? rv : t.send(5, {w(uint32_t(fd))}, {});
    };
    const uint64_t oneTitle = es::tmdSize(1) + kContent;

    ASSERT_EQ(init(kTitle), 0);
    ASSERT_EQ(content(kTitle), 0);
    ASSERT_EQ(t.send(6, {}, {}), 0);
    EXPECT_EQ(tight.heldBytes(), oneTitle);
    ASSERT_EQ(init(kOther), 0);
    EXPECT_EQ(content(kOther), krnsim::ES_ERR_FULL) << "a second content passes the budget";
    EXPECT_EQ(tight.heldBytes(), oneTitle + es::tmdSize(1)) << "the refused bytes are not held";
    EXPECT_EQ(t.send(47, {}, {}), 0);
    EXPECT_EQ(tight.heldBytes(), oneTitle) << "a cancelled import gives its bytes back";
    EXPECT_EQ(t.send(23, {id(kTitle)}, {}), 0);
    EXPECT_EQ(tight.heldBytes(), 0u) << "so does a deleted title";
    ASSERT_EQ(init(kOther), 0);
    ASSERT_EQ(content(kOther), 0) << "room again";
    ASSERT_EQ(t.send(6, {}, {}), 0);

    uint32_t fit = uint32_t((kBudget - oneTitle) / es::kTicketSize), imported = 0;
    while (imported <= fit && t.send(1, {put(ticket(kTitle, 0x5000 + imported)), put(chain), {0, 0}}, {}) == 0)
        ++imported;
    EXPECT_EQ(imported, fit);
    EXPECT_EQ(t.send(1, {put(ticket(kTitle, 0x6000)), put(chain), {0, 0}}, {}), krnsim::ES_ERR_FULL);
    EXPECT_EQ(t.send(1, {put(ticket(kTitle, 0x5000)), put(chain), {0, 0}}, {}), 0) << "a same-size replacement fits";
    EXPECT_EQ(tight.heldBytes(), oneTitle + fit * es::kTicketSize);
    EXPECT_EQ(tight.tickets().size(), fit);
}

// Imports one whole content with the process's address space bounded to a little more than it
// holds now: exits 0 when a chunk the host has no memory for answers "full".
[[noreturn]] void importPastHostMemory(const es::Key &serviceKey, const Bytes &chain) {
    EsService roomy{serviceKey, 1, UINT64_MAX};
    vrdtest::EsGuest t{roomy};
    constexpr uint32_t kChunk = 8u << 20;
    Bytes tmd = makeTmd(kTitle, {{0x3333, EsService::kMaxContentSize}});
    IoVec chunk{t.alloc(kChunk, 0x5a), kChunk};
    IoVec init[] = {{t.put(tmd), uint32_t(tmd.size())}, {t.put(chain), uint32_t(chain.size())}, {0, 0}, {t.word(1), 4}};
    if (t.send(2, {init, init + 4}, {}) != 0) std::_Exit(2);
    int32_t fd = t.send(3, {{t.titleId(kTitle), 8}, {t.word(0x3333), 4}}, {});
    IoVec fdWord{t.word(uint32_t(fd)), 4};
    if (!vrdtest::boundAddressSpace(32u << 20)) std::_Exit(3);
    int32_t rv = 0;
    for (int i = 0; i < 8 && rv == 0; ++i) rv = t.send(4, {fdWord, chunk}, {});
    std::_Exit(rv == krnsim::ES_ERR_FULL ? 0 : 4);
}

// When the host has no memory left for a request, the request answers "full"; the run goes on.
TEST_F(EsServiceTest, HostOutOfMemoryAnswersFull) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator ends the process instead of failing an allocation";
#endif
    EXPECT_EXIT(importPastHostMemory(serviceKey, chain), ::testing::ExitedWithCode(0), "");
}

// A stream call over 12 MiB with the address space bounded to 4 MiB more than the process holds:
// the service holds a chunk of the range at a time, not the range.
TEST_F(EsServiceTest, StreamCryptHoldsAChunkNotTheRange) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator ends the process instead of failing an allocation";
#endif
    uint32_t h = grantedKey();
    constexpr uint32_t kLength = 12u << 20;
    uint32_t ivAddr = g.put(ivBytes(1)), data = g.alloc(kLength, 0x5a);
    EXPECT_EXIT(
        {
            if (!vrdtest::boundAddressSpace(4u << 20)) std::_Exit(3);
            std::_Exit(crypt(45, h, ivAddr, data, kLength, data) == 0 ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "");
}

// Requests whose vectors run to 12 MiB, with the address space bounded to 4 MiB more than the
// process holds: a chain is judged where it lies, and a record longer than any of its kind is
// refused unread.
TEST_F(EsServiceTest, LongVectorsAreJudgedWhereTheyLie) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer's allocator ends the process instead of failing an allocation";
#endif
    Bytes longChain = chain, filler = makeCert(es::kSigType2048, "Root", "CA00000099");
    while (longChain.size() < (12u << 20)) longChain.insert(longChain.end(), filler.begin(), filler.end());
    const IoVec huge = buf(longChain), none{0, 0}, option = word(1);
    ASSERT_EQ(importTicket(ticket(kTitle, 0x5010)), 0);
    const IoVec t = buf(ticket(kTitle, 0x5011)), tmd = buf(makeTmd(kTitle)), v = buf(view(kTitle, 0));
    const IoVec handle{g.alloc(4), 4};
    EXPECT_EXIT(
        {
            if (!vrdtest::boundAddressSpace(4u << 20)) std::_Exit(3);
            if (g.send(1, {t, huge, none}, {}) != 0) std::_Exit(4);
            if (g.send(1, {huge, buf(chain), none}, {}) != krnsim::ES_ERR_BAD_REQUEST) std::_Exit(5);
            if (g.send(2, {huge, buf(chain), none, option}, {}) != krnsim::ES_ERR_BAD_REQUEST) std::_Exit(6);
            if (g.send(60, {v, huge}, {handle}) != krnsim::ES_ERR_BAD_REQUEST) std::_Exit(7);
            std::_Exit(g.send(2, {tmd, huge, none, option}, {}) == 0 ? 0 : 8);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(EsServiceKeyFile, ReadsHexAndNeverEchoesTheFile) {
    const std::string path = testing::TempDir() + "es_service_test.key";
    auto load = [&](const std::string &text, std::string &error) {
        std::ofstream(path, std::ios::binary) << text;
        return EsService::loadKeyFile(path, error);
    };
    std::string error;
    auto key = load("  00112233445566778899AABBCCddeeff\n", error);
    ASSERT_TRUE(key) << error;
    EXPECT_EQ((*key)[0], 0x00);
    EXPECT_EQ((*key)[10], 0xaa);
    EXPECT_EQ((*key)[15], 0xff);
    for (const std::string &bad : std::vector<std::string>{"00112233445566778899aabbccddeef", "00112233445566778899aabbccddeeffx",
                                  "0011223344556677 8899aabbccddeeff", "g0112233445566778899aabbccddeeff",
                                  std::string(300, '0')}) {
        error.clear();
        EXPECT_FALSE(load(bad, error)) << bad;
        EXPECT_FALSE(error.empty());
        EXPECT_EQ(error.find("00112233"), std::string::npos) << "the error holds the file's text: " << error;
    }
    std::remove(path.c_str());
    EXPECT_FALSE(EsService::loadKeyFile(path, error));
    EXPECT_NE(error.find(path), std::string::npos);
}

}  // namespace
