// The generated test vectors, read from the build's vectors directory: their storage, their
// fields, the relations the stream test relies on (checked through the ticket service itself),
// and their place in both images.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "sim/es_crypto.h"
#include "sim/es_records.h"
#include "sim/es_service.h"
#include "sim/simulator.h"
#include "support/es_guest.h"
#include "support/paths.h"

namespace {

namespace es = krnsim::es;
using krnsim::IoVec;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kTestTitle = 0x0001000021234567;

// A missing file fails the test but still returns an empty vector, so callers check the size
// before they index into the result.
Bytes readFile(const std::string &relative) {
    std::ifstream f(vrdtest::binaryPath(relative), std::ios::binary);
    EXPECT_TRUE(f) << "missing " << vrdtest::binaryPath(relative);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

Bytes vec(const std::string &name) { return readFile("vectors/" + name + ".bin"); }

Bytes sha1(const Bytes &b) {
    Bytes d(20);
    unsigned int n = 0;
    EVP_Digest(b.data(), b.size(), d.data(), &n, EVP_sha1(), nullptr);
    return d;
}

// True for n = 0, which is what the first vector of a set needs, having no gap before it.
bool zeros(const uint8_t *p, size_t n) { return std::all_of(p, p + n, [](uint8_t b) { return b == 0; }); }

std::string field(const Bytes &b, size_t at, size_t size) { return es::fieldString(&b[at], size); }

// Storage order and the sizes the sets count, as listed for the stream test.
struct Listed {
    const char *name;
    // Bytes the set counts for the vector, which can be fewer than its own file holds:
    // vrd_data1_raw counts 5969 while its file has 5984.
    uint32_t size;
};
struct ListedSet {
    const char *name;
    std::vector<Listed> vectors;
    // Sum of the sizes above, without the padding between vectors.
    uint32_t total;
};
// The order matters to the storage test, which works out each offset from the end of the vector
// before. The image test takes its symbol names from here too.
const ListedSet kSets[] = {
    {"es_stream_vrd_data",
     {{"ticket3_1", 676}, {"str_vrd_stream_data", 131072}, {"str_vrd_data1", 5984}, {"str_vrd_tmd", 556},
      {"vrd_stream_data_raw", 131072}, {"vrd_data1_raw", 5969}, {"ticket2_4", 676}, {"ticket2_3", 676},
      {"ticket2_2", 676}, {"ticket2_1", 676}, {"vrd_stream_data", 131072}, {"vrd_data1", 5984}, {"vrd_tmd", 556}},
     415645},
    {"es_stream_data",
     {{"nostream_data1", 5984}, {"nostream_ticket", 676}, {"nostream_tmd", 520}, {"stream_data_raw", 131072},
      {"data1_raw", 5969}, {"ticket1_4", 676}, {"ticket1_3", 676}, {"ticket1_2", 676}, {"ticket1_1", 676},
      {"stream_data", 131072}, {"data1", 5984}, {"stream_tmd", 556}},
     284537},
};

TEST(Vectors, StorageOnSixtyFourByteBoundariesWithZerosBetweenAndTheSetTotals) {
    for (const ListedSet &set : kSets) {
        SCOPED_TRACE(set.name);
        Bytes store = readFile(std::string("vectors/") + set.name + ".bin");
        size_t at = 0, end = 0, total = 0;
        for (const Listed &v : set.vectors) {
            SCOPED_TRACE(v.name);
            // Rounds up to the next multiple of 64: ticket3_1 ends at 676, so the next vector
            // starts at 704 with 28 zero bytes before it.
            at = (end + 63) / 64 * 64;
            // Has to stop the test on failure, since the comparisons below read the store up to
            // this point.
            ASSERT_LE(at + v.size, store.size());
            EXPECT_TRUE(zeros(&store[end], at - end)) << "zero bytes before it";
            Bytes own = vec(v.name);
            // At least, not exactly, the listed size: a vector's own file may carry zero bytes
            // beyond it.
            ASSERT_GE(own.size(), v.size);
            EXPECT_TRUE(std::equal(own.begin(), own.begin() + v.size, store.begin() + at));
            end = at + v.size;
            total += v.size;
        }
        EXPECT_EQ(end, store.size()) << "nothing after the last vector";
        EXPECT_EQ(total, set.total);
    }
    // Content 0's plain form is read 5984 bytes long: the zero bytes after it in storage.
    Bytes store = readFile("vectors/es_stream_vrd_data.bin"), raw = vec("vrd_data1_raw");
    ASSERT_EQ(raw.size(), 5984u);
    EXPECT_TRUE(zeros(&raw[5969], 15));
    // Finds the vector by its 5969 unpadded bytes, then compares all 5984 from there. The next
    // vector starts at a multiple of 64, which leaves 47 zero bytes after this one, more than the
    // 15 needed.
    auto pos = std::search(store.begin(), store.end(), raw.begin(), raw.begin() + 5969);
    ASSERT_NE(pos, store.end());
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), pos));
}

TEST(Vectors, CertificateChain) {
    Bytes c = vec("cert");
    ASSERT_EQ(c.size(), 3712u);
    // The rows cover the chain without gaps: 1024 + 768 + 768 + 576 + 576 = 3712, and each offset
    // is the sum of the sizes before it.
    const struct {
        uint32_t offset, size, sigType;
        const char *issuer, *name;
    } rows[] = {
        {0, 1024, 0x00010000, "Root", "CA00000002"},
        {1024, 768, 0x00010001, "Root-CA00000002", "CP00000007"},
        {1792, 768, 0x00010001, "Root-CA00000002", "XS00000006"},
        {2560, 576, 0x00010001, "Root-CA00000002", "MS00000003"},
        {3136, 576, 0x00010001, "Root-CA00000002", "MS00000008"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(krnsim::loadBe32(&c[r.offset]), r.sigType);
        // The signature block's length depends on the signature type, so the issuer, name and key
        // type are found relative to its end and not at fixed offsets.
        uint32_t body = r.offset + es::signatureKind(r.sigType)->blockSize;
        EXPECT_EQ(field(c, body + es::kCertIssuerRel, 64), r.issuer);
        EXPECT_EQ(field(c, body + es::kCertNameRel, 64), r.name);
        // The key type comes from the certificate itself, so a wrong one shows up as a size that
        // disagrees with the row.
        EXPECT_EQ(es::certSize(r.sigType, krnsim::loadBe32(&c[body + es::kCertKeyTypeRel])), r.size);
    }
}

TEST(Vectors, TicketFieldsAndPerTicketValues) {
    const struct {
        const char *name;
        uint64_t ticketId, titleId;
        // Big-endian words expected at bytes 488 and 492.
        uint32_t w488, w492;
        // True when the 32 bytes at 546 are all 0xff; false when the first is 0x03 and the other
        // 31 are zero.
        bool maskAll;
    } rows[] = {
        {"ticket2_1", 0x5010, kTestTitle, 0, 0xffffffff, true},
        {"ticket2_2", 0x5011, kTestTitle, 0x30303030, 0, false},
        {"ticket2_3", 0x5012, kTestTitle, 0x10101010, 0, true},
        {"ticket2_4", 0x5013, kTestTitle, 0, 0, true},
        {"ticket1_1", 0x5000, 0x0001000012345678, 0, 0xffffffff, true},
        {"ticket1_2", 0x5001, 0x0001000012345678, 0x30303030, 0, false},
        {"ticket1_3", 0x5002, 0x0001000012345678, 0x10101010, 0, true},
        {"ticket1_4", 0x5003, 0x0001000012345678, 0, 0, true},
        {"ticket3_1", 0x5020, 0x0001000031234567, 0, 0xffffffff, true},
        {"nostream_ticket", 0x1000, 0x0001000041234567, 0, 0, true},
    };
    Bytes first = vec("ticket2_1");
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Bytes t = vec(r.name);
        ASSERT_EQ(t.size(), 676u);
        EXPECT_EQ(krnsim::loadBe32(&t[0]), 0x00010001u);
        EXPECT_EQ(field(t, 320, 64), "Root-CA00000002-XS00000006");
        // The issuer is 26 characters long; the other 38 bytes of its 64-byte field must be zero.
        EXPECT_TRUE(zeros(&t[320 + 26], 64 - 26));
        EXPECT_EQ(t[444], 0);
        EXPECT_EQ(krnsim::loadBe64(&t[464]), r.ticketId);
        EXPECT_EQ(krnsim::loadBe64(&t[476]), r.titleId);
        EXPECT_EQ(krnsim::loadBe32(&t[488]), r.w488);
        EXPECT_EQ(krnsim::loadBe32(&t[492]), r.w492);
        Bytes mask(32, r.maskAll ? 0xff : 0);
        if (!r.maskAll) mask[0] = 0x03;
        EXPECT_TRUE(std::equal(mask.begin(), mask.end(), &t[546]));
        if (r.titleId != kTestTitle) continue;
        // The test title's tickets differ only in the signature, the ticket ID and 488 to 577.
        for (size_t i = 0; i < 676; ++i) {
            // The signature is bytes 4 to 259 and the ticket ID 464 to 471. The last range ends
            // with the mask, 546 + 32 = 578. Bytes in these ranges may differ but need not.
            bool own = (i >= 4 && i < 260) || (i >= 464 && i < 472) || (i >= 488 && i < 578);
            if (!own) {
                EXPECT_EQ(t[i], first[i]) << "byte " << i;
            }
        }
    }
    Bytes second = vec("ticket2_2");
    EXPECT_FALSE(std::equal(&first[4], &first[260], &second[4])) << "signatures differ per ticket";
}

TEST(Vectors, TmdFieldsAndContentDigests) {
    Bytes c0 = vec("vrd_data1_raw");
    // The file is padded to 5984 bytes, while the TMD gives the length and digest of the 5969
    // bytes without padding.
    c0.resize(5969);
    Bytes c1 = vec("vrd_stream_data_raw");
    const struct {
        const char *name;
        uint64_t titleId;
        uint32_t word404;
        std::vector<uint32_t> contentIds;
    } rows[] = {
        {"vrd_tmd", kTestTitle, 0x21, {0x3333, 0x4444}},
        {"str_vrd_tmd", 0x0001000031234567, 0x25, {0x5555, 0x6666}},
        {"stream_tmd", 0x0001000012345678, 0x05, {0x1111, 0x2222}},
        {"nostream_tmd", 0x0001000041234567, 0x01, {0xaaaa}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        Bytes t = vec(r.name);
        // A 484-byte header and 36 bytes per content: two contents make 556, one makes 520.
        ASSERT_EQ(t.size(), 484 + 36 * r.contentIds.size());
        EXPECT_EQ(krnsim::loadBe32(&t[0]), 0x00010001u);
        EXPECT_EQ(field(t, 320, 64), "Root-CA00000002-CP00000007");
        EXPECT_EQ(krnsim::loadBe64(&t[396]), r.titleId);
        EXPECT_EQ(krnsim::loadBe32(&t[404]), r.word404);
        EXPECT_EQ(krnsim::loadBe16(&t[408]), 1);
        EXPECT_EQ(krnsim::loadBe16(&t[478]), r.contentIds.size());
        // Starts after the signature and requires zero wherever the checks above name no field:
        // the issuer text, bytes 396 to 409 and the content count at 478 are exempt.
        for (size_t i = 260; i < 484; ++i) {
            bool named = (i >= 320 && i < 320 + 26) || (i >= 396 && i < 410) || i == 478 || i == 479;
            if (!named) {
                EXPECT_EQ(t[i], 0) << "header byte " << i;
            }
        }
        for (size_t i = 0; i < r.contentIds.size(); ++i) {
            const uint8_t *rec = &t[484 + 36 * i];
            // The four TMDs describe the same plain data: record 0 is the executable, record 1 the
            // stream.
            const Bytes &plain = i == 0 ? c0 : c1;
            EXPECT_EQ(krnsim::loadBe32(rec), r.contentIds[i]);
            EXPECT_EQ(krnsim::loadBe16(rec + 4), i);
            EXPECT_EQ(krnsim::loadBe16(rec + 6), 1);
            EXPECT_EQ(krnsim::loadBe64(rec + 8), plain.size());
            // The 20-byte SHA-1 digest fills the record from byte 16 to its end at 36.
            EXPECT_EQ(Bytes(rec + 16, rec + 36), sha1(plain)) << "content " << i;
        }
    }
}

TEST(Vectors, PlainForms) {
    Bytes c1 = vec("vrd_stream_data_raw");
    ASSERT_EQ(c1.size(), 131072u);
    // Every word holds its own byte offset, so a misplaced block shows where it came from. The
    // assertion stops at the first mismatch instead of reporting up to 32768 of them.
    for (uint32_t k = 0; k < 32768; ++k) ASSERT_EQ(krnsim::loadBe32(&c1[4 * k]), 4 * k) << "word " << k;
    EXPECT_EQ(krnsim::loadBe32(&c1[131068]), 0x0001fffcu);
    EXPECT_EQ(vec("stream_data_raw"), c1);

    Bytes raw = vec("vrd_data1_raw"), e = vec("data1_raw");
    ASSERT_EQ(e.size(), 5969u);
    // The two files hold the same executable; data1_raw lacks the 15 zero bytes, so the comparison
    // runs over its length.
    EXPECT_TRUE(std::equal(e.begin(), e.end(), raw.begin()));
    // A 32-bit little-endian ARM executable whose one segment loads the whole file.
    auto le16 = [&](size_t at) { return uint32_t(e[at] | e[at + 1] << 8); };
    auto le32 = [&](size_t at) { return le16(at) | le16(at + 2) << 16; };
    // After the magic, the three ones mean 32-bit, little-endian and ELF version 1.
    EXPECT_EQ(Bytes(e.begin(), e.begin() + 7), (Bytes{0x7f, 'E', 'L', 'F', 1, 1, 1}));
    EXPECT_EQ(le16(16), 2u) << "ET_EXEC";
    EXPECT_EQ(le16(18), 40u) << "EM_ARM";
    EXPECT_EQ(le16(44), 1u);
    // The program header's offset is at 28 and the entry point at 24; the segment's load address
    // is 8 bytes into the program header.
    uint32_t ph = le32(28), vaddr = le32(ph + 8), entry = le32(24);
    EXPECT_EQ(le32(ph), 1u) << "PT_LOAD";
    EXPECT_EQ(le32(ph + 16), 5969u);
    EXPECT_TRUE(entry >= vaddr && entry < vaddr + 5969);
    // Table offset plus 40 bytes for each section header must not pass the end of the file.
    EXPECT_LE(le32(32) + 40 * le16(48), 5969u) << "section headers inside the file";
}

// The stream test's path through the service: import, views, TMD, stream keys and every relation.
TEST(Vectors, StreamTestRelationsHoldUnderTheTicketService) {
    std::string error;
    auto key = krnsim::EsService::loadKeyFile(vrdtest::binaryPath("vectors/es.key"), error);
    ASSERT_TRUE(key) << error;
    krnsim::EsService service(key);
    vrdtest::EsGuest g(service);
    // Copies the bytes into a fresh guest buffer on each use, so requests built with it do not
    // share memory.
    auto buf = [&](const Bytes &b) { return IoVec{g.put(b), uint32_t(b.size())}; };
    auto slot = [&](uint32_t v) { return IoVec{g.word(v), 4}; };
    Bytes cert = vec("cert");
    // The whole file is placed in memory but the vector covers the first four certificates,
    // leaving out the last at 3136.
    IoVec chain{g.put(cert), 3136};

    for (const char *t : {"ticket2_1", "ticket2_2", "ticket2_3", "ticket2_4"})
        ASSERT_EQ(g.send(1, {buf(vec(t)), chain, {0, 0}}, {}), 0) << t;
    Bytes tmd = vec("vrd_tmd");
    ASSERT_EQ(g.send(2, {buf(tmd), chain, {0, 0}, slot(1)}, {}), 0);
    ASSERT_EQ(g.send(6, {}, {}), 0);

    IoVec count{g.alloc(4), 4}, title{g.titleId(kTestTitle), 8};
    // The count returned here sizes the next request: 4 views of 216 bytes make 864.
    ASSERT_EQ(g.send(18, {title}, {count}), 0);
    ASSERT_EQ(g.getWord(count.addr), 4u);
    IoVec list{g.alloc(864), 864};
    ASSERT_EQ(g.send(19, {title, slot(4)}, {list}), 0);
    Bytes views = g.get(list.addr, 864);
    // The ticket ID sits 4 bytes into each view, and the views must come back in the order of
    // import, 0x5010 to 0x5013.
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(krnsim::loadBe64(&views[216 * i + 4]), 0x5010u + i) << "view " << i;
    IoVec size{g.alloc(4), 4}, back{g.alloc(556), 556};
    ASSERT_EQ(g.send(52, {title}, {size}), 0);
    ASSERT_EQ(g.getWord(size.addr), 556u);
    ASSERT_EQ(g.send(53, {title, slot(556)}, {back}), 0);
    // The TMD must come back byte for byte, signature included. The same buffer then serves as
    // input to the requests for a stream key.
    EXPECT_EQ(g.get(back.addr, 556), tmd);

    IoVec handle{g.alloc(4), 4};
    Bytes view3(views.begin() + 648, views.end()), view0(views.begin(), views.begin() + 216);
    // The last view starts at 3 * 216 = 648 and belongs to ticket2_4, whose words at 488 and 492
    // are both zero. The first view, from ticket2_1 with 0xffffffff at 492, must be accepted.
    EXPECT_EQ(g.send(60, {buf(view3), back}, {handle}), krnsim::ES_ERR_EMPTY_ACCESS_INFO);
    ASSERT_EQ(g.send(60, {buf(view0), back}, {handle}), 0);
    uint32_t h = g.getWord(handle.addr);
    // The buffer was zeroed by alloc, so a nonzero value also shows that the service wrote a
    // handle.
    EXPECT_NE(h, 0u);
    // Puts the starting IV for a content index in a new guest buffer; a run from the beginning
    // needs one because crypt() changes the buffer it is given.
    auto ivAt = [&](uint16_t index) {
        es::Block iv = es::streamIv(index);
        return g.put(Bytes(iv.begin(), iv.end()));
    };
    // Command 45 decrypts and 44 encrypts. The IV buffer is both input and output, so the service
    // leaves there the IV with which the next chunk goes on.
    auto crypt = [&](uint32_t cmd, uint32_t iv, uint32_t src, uint32_t len, uint32_t dst) {
        return g.send(cmd, {slot(h), {iv, 16}, {src, len}}, {{iv, 16}, {dst, len}});
    };

    uint32_t stream = g.put(vec("vrd_stream_data")), out = g.alloc(131072);
    uint32_t iv = ivAt(1);
    ASSERT_EQ(crypt(45, iv, stream, 65536, out), 0);
    // Passes the same IV buffer without resetting it; the second half decrypts correctly only if
    // the first call updated it.
    ASSERT_EQ(crypt(45, iv, stream + 65536, 65536, out + 65536), 0);
    EXPECT_EQ(g.get(out, 131072), vec("vrd_stream_data_raw")) << "two chunks, the IV carried on";
    iv = ivAt(1);
    ASSERT_EQ(crypt(45, iv, stream, 131072, out), 0);
    EXPECT_EQ(g.get(out, 131072), vec("vrd_stream_data_raw")) << "one call";

    uint32_t data1 = g.put(vec("vrd_data1")), raw = g.put(vec("vrd_data1_raw"));
    iv = ivAt(0);
    ASSERT_EQ(crypt(45, iv, data1, 5984, out), 0);
    EXPECT_EQ(g.get(out, 5984), vec("vrd_data1_raw"));
    iv = ivAt(0);
    // Encrypting the padded plain form must give the stored ciphertext exactly. The 15 zero bytes
    // bring 5969 up to 5984, which is 374 blocks of 16.
    ASSERT_EQ(crypt(44, iv, raw, 5984, out), 0);
    EXPECT_EQ(g.get(out, 5984), vec("vrd_data1"));

    // The round trip from the starting IV that the generated header gives the stream test.
    Bytes header = readFile("vectors/vrd_vectors.h");
    std::string text(header.begin(), header.end());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, std::regex("#define VRD_DATA_IV_INIT \\{([^}]*)\\}")));
    Bytes start;
    std::string list16 = m[1];
    const std::regex hexByte("0x[0-9a-f]{2}");
    // Takes two-digit lower-case hex bytes and skips whatever else is between the braces; the size
    // check below catches a byte written in another form.
    for (std::sregex_iterator it(list16.begin(), list16.end(), hexByte), e; it != e; ++it)
        start.push_back(uint8_t(std::stoul(it->str(), nullptr, 16)));
    ASSERT_EQ(start.size(), 16u);
    uint32_t dataIv = g.put(start), block = g.put(Bytes(65536, 0xff));
    // Source and destination are the same buffer, so this also covers encryption in place.
    ASSERT_EQ(crypt(44, dataIv, block, 65536, block), 0);
    Bytes cipher = g.get(block, 10);
    EXPECT_TRUE(std::none_of(cipher.begin(), cipher.end(), [](uint8_t b) { return b == 0xff; }));
    // The encryption above advanced the IV in guest memory, so the starting value has to be put
    // back before decrypting from the beginning.
    g.memory().write(dataIv, start.data(), 16);
    ASSERT_EQ(crypt(45, dataIv, block, 65536, block), 0);
    EXPECT_EQ(g.get(block, 65536), Bytes(65536, 0xff));
}

// Every byte but the service key comes from the generator's fixed seed: given the build's key,
// it writes the build's files again, byte for byte.
TEST(Vectors, GeneratorIsDeterministicUnderOneServiceKey) {
    namespace fs = std::filesystem;
    const fs::path built = vrdtest::binaryPath("vectors");
    // The process ID keeps test processes running at the same time out of each other's directory.
    const fs::path again = fs::path(testing::TempDir()) / ("vectors_again_" + std::to_string(::getpid()));
    // A run that stopped at a failed assertion leaves its directory behind, and stale files would
    // upset the comparison and the count.
    fs::remove_all(again);
    fs::create_directories(again);
    // The key has to be in place before the generator starts, since it is the one input that the
    // seed does not determine.
    fs::copy_file(built / "es.key", again / "es.key");
    const std::string command = "'" + vrdtest::binaryPath("tools/make_vectors") + "' '" + again.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    auto bytes = [](const fs::path &p) {
        std::ifstream f(p, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    };
    size_t files = 0;
    for (const fs::directory_entry &e : fs::directory_iterator(built)) {
        SCOPED_TRACE(e.path().filename().string());
        ASSERT_TRUE(fs::exists(again / e.path().filename()));
        // Compared inside EXPECT_TRUE so that a mismatch does not print both files' contents.
        EXPECT_TRUE(bytes(e.path()) == bytes(again / e.path().filename()));
        ++files;
    }
    // The loop finds files the second run failed to write; equal counts rule out extra ones. The
    // copied key is counted on both sides.
    EXPECT_EQ(size_t(std::distance(fs::directory_iterator(again), fs::directory_iterator())), files);
    fs::remove_all(again);
}

TEST(Vectors, BuiltIntoBothImagesAsGenerated) {
    // The two sets are looked up as symbols of their own, besides the vectors stored in them.
    std::vector<std::string> names{"cert", "es_stream_vrd_data", "es_stream_data"};
    for (const ListedSet &set : kSets)
        for (const Listed &v : set.vectors) names.push_back(v.name);
    for (const std::string &image : vrdtest::imageNames()) {
        SCOPED_TRACE(image);
        krnsim::Simulator sim;
        std::string error;
        ASSERT_TRUE(sim.load(vrdtest::imagePath(image), error)) << error;
        for (const std::string &name : names) {
            SCOPED_TRACE(name);
            auto addr = sim.symbol(name);
            // Has to stop the test when the symbol is absent, because the address is dereferenced
            // next.
            ASSERT_TRUE(addr);
            EXPECT_EQ(*addr % 64, 0u);
            Bytes expect = vec(name), got;
            // Reads as many bytes as the vector's file holds, so vrd_data1_raw is checked with its
            // 15 zero bytes.
            ASSERT_TRUE(sim.memory().readBytes(*addr, uint32_t(expect.size()), got));
            EXPECT_TRUE(got == expect);
        }
    }
}

}  // namespace
