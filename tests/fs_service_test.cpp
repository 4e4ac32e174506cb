// The simulator's "/dev/fs": its behaviour through the image's own client calls, and a table of
// malformed requests sent to it directly, each of which must fail and change nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/fs_service.h"
#include "sim/simulator.h"
#include "support/paths.h"

namespace {

using krnsim::FsEntryInfo;
using krnsim::FsService;
using krnsim::IoVec;

// Runs a simulated file service behind "/dev/fs" by two routes: the ORVA_ client functions of a
// loaded image, called inside the simulator, and the service object's own open, ioctl, ioctlv,
// read, write and seek. The fixture loads the image, sets aside shared memory for strings, cells
// and data, and puts a new service in place with fresh(). Its small helpers copy arguments into
// that memory, make the call and fetch results back, while the tests often look at the service
// directly to confirm what really happened. Two tables of captureless lambdas, one for access
// rights and one for refused requests, get a new service for each case, so no case depends on what
// another left behind.
constexpr uint32_t kOwnerUid = 0x1000;
constexpr uint16_t kOwnerGid = 0x0001;
// Nonzero on purpose: a refused request that cleared its output to zeros would still show up
// against this fill.
constexpr uint8_t kGuardFill = 0x5a;
constexpr uint32_t kGuardSize = 256;

// The characters alone, without a terminating NUL, so text("abc") is 3 bytes and can be compared
// with file contents directly.
std::vector<uint8_t> text(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }
// A path of n characters below "/vrd/no" (which does not exist), every name short enough.
std::string pathOf(size_t n) {
    // Starts with 7 characters and adds 12 at a time, a slash and an 11-character name, while that
    // still fits. For n = 63 the length goes 7, 19, 31, 43, 55, and the last step adds a slash and
    // 7 letters.
    std::string p = "/vrd/no";
    while (p.size() + 12 <= n) p += "/" + std::string(11, 'n');
    // The remainder is 1 to 11 characters here. A remainder of 1 would give a bare trailing slash,
    // a different kind of bad path, so choose n to avoid it: 63 leaves 8 and 64 leaves 9.
    if (p.size() < n) p += "/" + std::string(n - p.size() - 1, 'n');
    return p;
}

// Everything is public because the lambdas in the tables and the Bench struct are not members, yet
// call the helpers and reach sim, fs and guard.
class FsServiceTest : public ::testing::Test {
public:
    krnsim::Simulator sim;
    // Replaced by each fresh(), so file handles obtained earlier belong to the previous service
    // and must not be carried over.
    std::shared_ptr<FsService> fs;
    // The helpers share these by fixed use: getAttr() fills cells 0 to 5 and count() fills cell 7,
    // which leaves cell 6 for a listing's room. A new helper that reuses one of them overwrites an
    // earlier result.
    uint32_t cells = 0;    // 8 cells of 4 bytes
    // Shared by write(), read() and the statistics calls, so each of them overwrites what the one
    // before left. Copy results out before the next call.
    uint32_t buffer = 0;   // 4 KiB scratch
    uint32_t guard = 0;    // output buffer that refused requests must leave alone

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test goes on with an
        // image that did not load.
        std::string error;
        ASSERT_TRUE(sim.load(vrdtest::imagePath("vrd.elf"), error)) << error;
        cells = sim.allocShared(32, 4);
        buffer = sim.allocShared(4096, 32);
        guard = sim.allocShared(kGuardSize, 32);
        // Comes last because fresh() fills the guard, which has to be allocated by then.
        fresh();
    }

    // A new file system behind "/dev/fs" and the file paths, the process as its owner.
    void fresh() {
        // One object serves both registrations below. An entry created by a request to "/dev/fs"
        // can be opened by its path only if the two are the same service.
        fs = std::make_shared<FsService>(kOwnerUid, kOwnerGid);
        sim.mount("/dev/fs", fs);
        sim.setFileService(fs);
        // Needed on every renewal, because a test that loops over requesters leaves the last one's
        // identity set.
        as(kOwnerUid, kOwnerGid);
        // Refilled here so that a stray write in one table row is reported for that row and not
        // again for the rows after it.
        sim.memory().fill(guard, kGuardFill, kGuardSize);
    }
    // The group is taken 32 bits wide, which lets a test set bits above the low 16 and check that
    // they do not count. Bench uses the same first number, 19, in its own requester.
    void as(uint32_t uid, uint32_t gid) { sim.setIdentity(19, uid, gid); }

    // Each call allocates a new block, so two strings passed to one client call, as in rename(),
    // do not overlap. Nothing here releases them.
    uint32_t str(const std::string &s) {
        uint32_t a = sim.allocShared(uint32_t(s.size() + 1), 4);
        // Writes size + 1 bytes so that the terminating NUL from c_str() goes along.
        sim.memory().write(a, s.c_str(), uint32_t(s.size() + 1));
        return a;
    }
    // Valid for i from 0 to 7, as SetUp allocates 32 bytes; the index is not checked.
    uint32_t cell(uint32_t i) { return cells + 4 * i; }
    uint32_t cellValue(uint32_t i) {
        uint32_t v = 0;
        sim.memory().readU32(cell(i), v);
        return v;
    }
    // For results that are not whole 32-bit numbers, such as names, file data and 16-bit cells,
    // where the byte order itself is being tested.
    std::vector<uint8_t> bytes(uint32_t addr, uint32_t n) {
        std::vector<uint8_t> out;
        sim.memory().readBytes(addr, n, out);
        return out;
    }
    bool guardIntact() { return bytes(guard, kGuardSize) == std::vector<uint8_t>(kGuardSize, kGuardFill); }

    // Runs a function of the image by name. A call that yields no result is recorded as a test
    // failure with the simulator's message, and INT32_MIN is returned so that the caller's own
    // comparison fails too instead of taking 0 for success. EXPECT is used since ASSERT works only
    // in functions returning void.
    int32_t call(const std::string &fn, const std::vector<uint32_t> &args) {
        std::string error;
        auto r = sim.call(fn, args, &error);
        EXPECT_TRUE(r.has_value()) << fn << ": " << error;
        return r.value_or(INT32_MIN);
    }

    // The client calls.
    int32_t createDir(const std::string &p, uint8_t own = 3, uint8_t grp = 0, uint8_t other = 0, uint8_t attr = 0) {
        // The attribute byte is this helper's last parameter but the client call's second
        // argument. createDir("/vrd/t", 2, 1, 0, 7) therefore passes the path, 7, 2, 1, 0.
        return call("ORVA_CreateDir", {str(p), attr, own, grp, other});
    }
    int32_t createFile(const std::string &p, uint8_t own = 3, uint8_t grp = 0, uint8_t other = 0, uint8_t attr = 0) {
        return call("ORVA_CreateFile", {str(p), attr, own, grp, other});
    }
    int32_t remove(const std::string &p) { return call("ORVA_Delete", {str(p)}); }
    int32_t rename(const std::string &a, const std::string &b) { return call("ORVA_Rename", {str(a), str(b)}); }
    int32_t setAttr(const std::string &p, uint32_t uid, uint16_t gid, uint8_t own, uint8_t grp, uint8_t other,
                    uint8_t attr) {
        // Here too the attribute byte moves ahead of the three rights bytes, after the user and
        // group.
        return call("ORVA_SetAttr", {str(p), uid, gid, attr, own, grp, other});
    }
    // UID, GID (16-bit cell), attr, own, grp, other into cells 0 to 5.
    int32_t getAttr(const std::string &p) {
        // The return value is just a status. Look at the cells only after it was 0, as they may
        // otherwise hold values from an earlier call.
        return call("ORVA_GetAttr", {str(p), cell(0), cell(1), cell(2), cell(3), cell(4), cell(5)});
    }
    // A names address of 0 asks for the number of entries alone. That number arrives in cell 7,
    // while the return value is the status, so an empty directory and a full one both return 0.
    int32_t count(const std::string &p) { return call("ORVA_ReadDir", {str(p), 0, cell(7)}); }
    int32_t open(const std::string &p, uint32_t mode) { return call("ORVA_Open", {str(p), mode}); }
    int32_t write(int32_t fd, const std::vector<uint8_t> &data) {
        // Copies the data into the shared scratch first, so it has to fit in 4 KiB.
        sim.memory().write(buffer, data.data(), uint32_t(data.size()));
        return call("ORVA_Write", {uint32_t(fd), buffer, uint32_t(data.size())});
    }
    int32_t read(int32_t fd, uint32_t n, std::vector<uint8_t> &out) {
        int32_t r = call("ORVA_Read", {uint32_t(fd), buffer, n});
        // Takes exactly the number of bytes reported as read. At the end of the file or on an
        // error, out becomes empty, so a test cannot mistake the previous read's bytes for new
        // ones.
        out = r > 0 ? bytes(buffer, uint32_t(r)) : std::vector<uint8_t>{};
        return r;
    }
    int32_t seek(int32_t fd, int32_t offset, uint32_t whence) {
        // The cast keeps the bits of a negative offset: -10 travels as 0xfffffff6.
        return call("ORVA_Seek", {uint32_t(fd), uint32_t(offset), whence});
    }
    int32_t closeFile(int32_t fd) { return call("ORVA_Close", {uint32_t(fd)}); }
    std::vector<uint32_t> words(uint32_t addr, uint32_t n) {
        std::vector<uint32_t> out(n);
        // Reads n consecutive 32-bit numbers out of simulated memory. The member of the same name
        // in Bench goes the other way and stores them.
        for (uint32_t i = 0; i < n; ++i) sim.memory().readU32(addr + 4 * i, out[i]);
        return out;
    }
};

// ---- creation, identity and listing ----

TEST_F(FsServiceTest, StartsWithRootAndVrdOwnedByTheProcess) {
    FsEntryInfo info;
    // Asks the service object, not the client calls, so this holds before any request has been
    // made.
    for (const char *p : {"/", "/vrd"}) {
        ASSERT_TRUE(fs->entry(p, info)) << p;
        EXPECT_TRUE(info.directory);
        EXPECT_EQ(info.uid, kOwnerUid);
        EXPECT_EQ(info.gid, kOwnerGid);
    }
    EXPECT_EQ(count("/vrd"), 0);
    EXPECT_EQ(cellValue(7), 0u);
}

TEST_F(FsServiceTest, TheTestDirectoryFlowCreatesEntriesWithTheRequestersIdentity) {
    // A requester other than the device's owner, in a "/vrd" that everybody may write.
    ASSERT_TRUE(fs->remove("/vrd"));
    // Rights of 3 for all three classes are needed because the requester set next matches neither
    // the owner nor the group of "/vrd" and still has to create entries in it.
    ASSERT_EQ(fs->seedDir("/vrd", kOwnerUid, kOwnerGid, 3, 3, 3), 0);
    as(0x12345678, 0x12345);  // every byte distinct; the GID's low 16 bits count
    // Stale bytes 0-5 of the area must not become the owner.
    sim.memory().fill(*sim.symbol("__orvaInternalBuf"), 0xee, 256);
    // Listing a missing directory gives -106, and the same listing gives 0 once the directory has
    // been created below. A second creation of the same file gives -105.
    EXPECT_EQ(count("/vrd/testdir"), -106);
    EXPECT_EQ(createDir("/vrd/testdir"), 0);
    EXPECT_EQ(count("/vrd/testdir"), 0);
    EXPECT_EQ(createFile("/vrd/testdir/test1.log", 3, 0, 0, 0), 0);
    EXPECT_EQ(createFile("/vrd/testdir/test1.log", 3, 0, 0, 0), -105);
    ASSERT_EQ(getAttr("/vrd/testdir/test1.log"), 0);
    EXPECT_EQ(cellValue(0), 0x12345678u);
    // The group 0x12345 is cut to its low 16 bits, 0x2345, and stored with the high byte first.
    // Only two bytes are compared because the cell's other two are not part of the result.
    EXPECT_EQ(bytes(cell(1), 2), (std::vector<uint8_t>{0x23, 0x45}));
    EXPECT_EQ(cellValue(2), 0u);  // attr
    EXPECT_EQ(cellValue(3), 3u);  // own
    EXPECT_EQ(cellValue(4), 0u);  // grp
    EXPECT_EQ(cellValue(5), 0u);  // other

    // The path ends at its NUL: the field's stale tail (from the longer path before) is not read.
    EXPECT_EQ(createDir("/vrd/t", 2, 1, 0, 7), 0);
    EXPECT_TRUE(fs->exists("/vrd/t"));
    FsEntryInfo info;
    ASSERT_TRUE(fs->entry("/vrd/t", info));
    // The four numbers 2, 1, 0 and 7 are all different, so a byte stored in the wrong field would
    // be noticed.
    EXPECT_EQ(info.attr, 7);
    EXPECT_EQ(info.own, 2);
    EXPECT_EQ(info.grp, 1);
    EXPECT_EQ(info.other, 0);
    EXPECT_EQ(createFile("/vrd/none/f"), -106);
    // The refused creation just above must not have made the missing parent on the way.
    EXPECT_EQ(getAttr("/vrd/none"), -106);
}

TEST_F(FsServiceTest, ReadDirCountsAndListsEntriesInNameOrder) {
    ASSERT_EQ(createDir("/vrd/l"), 0);
    // Created out of order on purpose, so a listing in creation order would fail the checks below.
    for (const char *name : {"/vrd/l/bravo", "/vrd/l/alpha", "/vrd/l/charlie12"}) ASSERT_EQ(createFile(name), 0);
    ASSERT_EQ(createDir("/vrd/l/delta"), 0);
    EXPECT_EQ(count("/vrd/l"), 0);
    EXPECT_EQ(cellValue(7), 4u);

    // A listed name takes 13 bytes: up to 12 characters and a NUL, with zeros filling the rest.
    auto entry = [](const std::string &name) {
        std::vector<uint8_t> e(13, 0);
        std::copy(name.begin(), name.end(), e.begin());
        return e;
    };
    // Marks the bytes the listing does not write, so the checks below can tell where it stopped.
    sim.memory().fill(buffer, 0xa5, 128);
    // Cell 6 is used in both directions: the room for names goes in, and the number of names
    // delivered comes out.
    sim.memory().writeU32(cell(6), 2);
    EXPECT_EQ(call("ORVA_ReadDir", {str("/vrd/l"), buffer, cell(6)}), 0);
    EXPECT_EQ(cellValue(6), 2u);
    std::vector<uint8_t> expected = entry("alpha");
    auto b = entry("bravo");
    expected.insert(expected.end(), b.begin(), b.end());
    // Two names take 2 * 13 = 26 bytes, so the 27th must still hold the fill although the
    // directory has four entries.
    expected.push_back(0xa5);
    EXPECT_EQ(bytes(buffer, 27), expected);

    // With room for 6 and just 4 entries, the cell must come back as 4.
    sim.memory().writeU32(cell(6), 6);
    EXPECT_EQ(call("ORVA_ReadDir", {str("/vrd/l"), buffer, cell(6)}), 0);
    EXPECT_EQ(cellValue(6), 4u);
    // The third and fourth names start at 2 * 13 = 26 and 3 * 13 = 39, and byte 52 must be
    // untouched. The fill from before still serves, as the first listing wrote only 26 bytes.
    EXPECT_EQ(bytes(buffer + 26, 13), entry("charlie12"));
    EXPECT_EQ(bytes(buffer + 39, 13), entry("delta"));
    EXPECT_EQ(bytes(buffer + 52, 1), std::vector<uint8_t>{0xa5});

    EXPECT_EQ(count("/vrd/l/alpha"), krnsim::FS_ERR_WRONG_TYPE);
}

// ---- attributes and rights ----

TEST_F(FsServiceTest, SetAttrAndVersionControlChangeTheEntry) {
    ASSERT_EQ(createFile("/vrd/f"), 0);
    // Gives every field a different value and hands the file to another user and group, which
    // changes the class the process falls into for the next request.
    EXPECT_EQ(setAttr("/vrd/f", 0x4444, 0x0055, 1, 2, 3, 9), 0);
    ASSERT_EQ(getAttr("/vrd/f"), 0);
    EXPECT_EQ(cellValue(0), 0x4444u);
    EXPECT_EQ(bytes(cell(1), 2), (std::vector<uint8_t>{0x00, 0x55}));
    EXPECT_EQ((std::vector<uint32_t>{cellValue(2), cellValue(3), cellValue(4), cellValue(5)}),
              (std::vector<uint32_t>{9, 1, 2, 3}));
    // The process is now "other" to the file, with write right (3): version control still works.
    EXPECT_EQ(call("ORVA_SetFileVersionControl", {str("/vrd/f"), 0x21}), 0);
    FsEntryInfo info;
    ASSERT_TRUE(fs->entry("/vrd/f", info));
    EXPECT_EQ(info.attr, 0x21);
    // Only the attribute byte may change; the owner's right set above is still 1.
    EXPECT_EQ(info.own, 1);
    EXPECT_EQ(call("ORVA_SetFileVersionControl", {str("/vrd"), 1}), krnsim::FS_ERR_WRONG_TYPE);
}

// The values index uids, gids and RightsCase::allowed, so all four must keep the same order.
enum Who { Owner, Group, Other };
struct RightsCase {
    const char *op;
    // A plain function pointer is enough because the lambdas capture nothing and get the fixture
    // as their argument.
    int32_t (*run)(FsServiceTest &);
    bool isOpen;   // success is a handle, not 0
    bool allowed[3];   // owner, group, other, for own 3, grp 1, other 0
};

// Right 1 permits reading and 2 writing, so 3 is both. The directory "/vrd/r" and its file carry
// the same rights 3, 1, 0: the owner may do everything here, the group may only open to read, and
// the others nothing. Because both entries carry the same rights, a refusal does not tell which of
// the two was consulted.
const RightsCase kRights[] = {
    {"open to read", [](FsServiceTest &t) { return t.open("/vrd/r/f", 1); }, true, {true, true, false}},
    {"open to write", [](FsServiceTest &t) { return t.open("/vrd/r/f", 2); }, true, {true, false, false}},
    {"open for both", [](FsServiceTest &t) { return t.open("/vrd/r/f", 3); }, true, {true, false, false}},
    {"create", [](FsServiceTest &t) { return t.createFile("/vrd/r/new"); }, false, {true, false, false}},
    {"create dir", [](FsServiceTest &t) { return t.createDir("/vrd/r/sub"); }, false, {true, false, false}},
    {"delete", [](FsServiceTest &t) { return t.remove("/vrd/r/f"); }, false, {true, false, false}},
    {"rename", [](FsServiceTest &t) { return t.rename("/vrd/r/f", "/vrd/r/g"); }, false, {true, false, false}},
    {"set attributes", [](FsServiceTest &t) { return t.setAttr("/vrd/r/f", 0x300, 0x30, 3, 3, 3, 0); }, false,
     {true, false, false}},
    {"version control",
     [](FsServiceTest &t) { return t.call("ORVA_SetFileVersionControl", {t.str("/vrd/r/f"), 1}); }, false,
     {true, false, false}},
};

TEST_F(FsServiceTest, RightsFollowTheRequestersClass) {
    // The others differ from the owner in one byte only; the group ID counts by its low 16 bits.
    const uint32_t uids[] = {0x12345678, 0x92345678, 0x12345679};
    // The second group, 0x12345, has the low 16 bits 0x2345 and so matches the group stored with
    // the entries. The third, 0x3345, does not, which leaves that requester in the last class.
    const uint32_t gids[] = {0x2345, 0x12345, 0x3345};
    for (const RightsCase &c : kRights) {
        for (int who : {Owner, Group, Other}) {
            SCOPED_TRACE(std::string(c.op) + " as " + (who == Owner ? "owner" : who == Group ? "group" : "other"));
            // Renewed for each requester, since an allowed delete or rename uses up the file the
            // next one needs. It also sets the identity back, so as() has to come later.
            fresh();
            // Seeding works while the process is neither the owner nor in the group given here;
            // the requester under test is set only after the entries exist.
            ASSERT_EQ(fs->seedDir("/vrd/r", uids[Owner], uint16_t(gids[Owner]), 3, 1, 0), 0);
            ASSERT_EQ(fs->seedFile("/vrd/r/f", uids[Owner], uint16_t(gids[Owner]), 3, 1, 0, 0, text("abc")), 0);
            // Taken after seeding and before the request, so any difference later is the request's
            // doing.
            const std::string before = fs->tree();
            as(uids[who], gids[who]);
            int32_t r = c.run(*this);
            if (c.allowed[who]) {
                EXPECT_GE(r, 0);
                // An open returns a handle, which may be any number from 0 up, while the other
                // operations must return exactly 0.
                if (!c.isOpen) {
                    EXPECT_EQ(r, 0);
                }
            } else {
                EXPECT_EQ(r, krnsim::FS_ERR_ACCESS);
                EXPECT_EQ(fs->tree(), before);
            }
            if (c.isOpen && r >= 0) {
                EXPECT_EQ(closeFile(r), 0);
            }
        }
    }
}

TEST_F(FsServiceTest, TheOwnersByteDecidesForTheOwnerEvenWhenOthersMayMore) {
    // Rights 0, 0, 3: the owner has none and the others have both. A service that added the
    // classes together, or took the best one, would let the owner in.
    ASSERT_EQ(fs->seedFile("/vrd/h", 0x100, 0x10, 0, 0, 3), 0);
    as(0x100, 0x10);
    EXPECT_EQ(open("/vrd/h", 1), krnsim::FS_ERR_ACCESS);
    as(0x999, 0x99);
    int32_t fd = open("/vrd/h", 3);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(closeFile(fd), 0);
}

// ---- rename and delete ----

TEST_F(FsServiceTest, RenameMovesAnEntryWithItsContentsAndAttributes) {
    ASSERT_EQ(createDir("/vrd/a"), 0);
    ASSERT_EQ(createDir("/vrd/b"), 0);
    // Seeded with a foreign user and an attribute of 4, so a rename done by creating a new entry
    // under the requester, 0x1000, would be caught.
    ASSERT_EQ(fs->seedFile("/vrd/a/f", 0x77, 0x7, 3, 1, 0, 4, text("payload")), 0);
    EXPECT_EQ(rename("/vrd/a/f", "/vrd/b/g"), 0);
    EXPECT_FALSE(fs->exists("/vrd/a/f"));
    std::vector<uint8_t> data;
    ASSERT_TRUE(fs->readFile("/vrd/b/g", data));
    EXPECT_EQ(data, text("payload"));
    FsEntryInfo info;
    ASSERT_TRUE(fs->entry("/vrd/b/g", info));
    EXPECT_EQ(info.uid, 0x77u);
    EXPECT_EQ(info.attr, 4);

    // A directory moves with everything below it.
    EXPECT_EQ(rename("/vrd/b", "/vrd/a/b"), 0);
    // The file was not named in the last rename, so finding it here shows that the directory took
    // its contents along.
    EXPECT_TRUE(fs->exists("/vrd/a/b/g"));

    EXPECT_EQ(rename("/vrd/a/b", "/vrd/a"), -105);
    // The target's parent "/vrd/a/b" exists at this point, so what rules the move out is that the
    // target lies below the entry being moved.
    EXPECT_EQ(rename("/vrd/a", "/vrd/a/b/x"), krnsim::FS_ERR_BAD_PATH);
    // Both return -106, for different reasons: first the source is missing, then the target's
    // parent.
    EXPECT_EQ(rename("/vrd/nothing", "/vrd/x"), -106);
    EXPECT_EQ(rename("/vrd/a", "/vrd/nothing/x"), -106);
}

// A move is judged by its two paths alone: it may take what lies below the entry moved past the
// 63-character limit. Those entries stay counted and listed, one a line, and moving an ancestor
// nearer the root brings them back within reach, with no format.
TEST_F(FsServiceTest, EntriesMovedPastThePathLimitStayListedAndComeBackByMoves) {
    // Gives 11-character names such as "level000001", so each level adds 12 characters to a path,
    // its slash included.
    auto level = [](int i) {
        char name[16];
        std::snprintf(name, sizeof name, "level%06d", i);
        return std::string(name);
    };
    ASSERT_EQ(createDir("/vrd/" + level(1)), 0);
    ASSERT_EQ(createFile("/vrd/" + level(1) + "/leaf"), 0);
    std::string deepest = "/leaf";  // below "/vrd"
    // Builds the chain from the bottom up: each round creates a new top directory and moves the
    // previous one, with all that hangs below it, inside. The paths passed stay short, at most 5 +
    // 11 + 1 + 11 = 28 characters, so no call names a path near the limit while the chain itself
    // grows past it.
    for (int i = 2; i <= 10; ++i) {
        deepest = "/" + level(i - 1) + deepest;
        ASSERT_EQ(createDir("/vrd/" + level(i)), 0);
        ASSERT_EQ(rename("/vrd/" + level(i - 1), "/vrd/" + level(i) + "/" + level(i - 1)), 0) << i;
    }
    // The length is 5 + 11 for "/vrd/" and the top level, 9 * 12 for the levels below and 5 for
    // "/leaf", 129 in all, which is more than twice the limit.
    deepest = "/vrd/" + level(10) + deepest;
    ASSERT_GT(deepest.size(), 2 * 63u);
    // The entry is there, but a path this long cannot be looked up. The tree text is therefore
    // what the next checks go by.
    EXPECT_FALSE(fs->exists(deepest));

    const std::string tree = fs->tree();
    // The 13 entries are "/", "/vrd", the ten levels and the leaf.
    EXPECT_EQ(std::count(tree.begin(), tree.end(), '\n'), 1 + 13 + 1) << "heading, 13 entries, summary";
    // The line breaks at both ends make this match one whole line, so a path that was shortened or
    // split would not pass.
    EXPECT_NE(tree.find("\nfile  0x00001000  0x0001  3   0   0     0             0  " + deepest + "\n"), std::string::npos)
        << tree;
    EXPECT_NE(tree.find("13 entries"), std::string::npos) << tree;

    // Each move takes the deepest reachable ancestor to the root.
    std::string moved = "/vrd/" + level(10) + "/" + level(9) + "/" + level(8) + "/" + level(7);
    // The path moved has 16 + 3 * 12 = 52 characters. One level more would make 64, just over the
    // limit, so level 7 is the deepest that can be named here.
    ASSERT_EQ(rename(moved, "/x"), 0);
    // Level 7 is now called "/x", which puts level 6 directly below it and makes this path 2 + 3 *
    // 12 = 38 characters long.
    ASSERT_EQ(rename("/x/" + level(6) + "/" + level(5) + "/" + level(4), "/y"), 0);
    // With "/leaf" added this comes to 43 characters, so the file can be named again and removed
    // like any other.
    const std::string back = "/y/" + level(3) + "/" + level(2) + "/" + level(1);
    EXPECT_TRUE(fs->exists(back + "/leaf"));
    EXPECT_EQ(remove(back + "/leaf"), 0);
    EXPECT_EQ(remove(back), 0);
    EXPECT_EQ(fs->tree().find("leaf"), std::string::npos);
}

TEST_F(FsServiceTest, DeleteRemovesFilesAndEmptyDirectoriesOnly) {
    ASSERT_EQ(createDir("/vrd/d"), 0);
    ASSERT_EQ(createFile("/vrd/d/f"), 0);
    EXPECT_EQ(remove("/vrd/d"), krnsim::FS_ERR_NOT_EMPTY);
    EXPECT_TRUE(fs->exists("/vrd/d/f"));

    int32_t fd = open("/vrd/d/f", 1);
    ASSERT_GE(fd, 0);
    // An open handle blocks deletion even if it was opened only for reading. Once it is closed the
    // same request succeeds, and the directory can go after its file.
    EXPECT_EQ(remove("/vrd/d/f"), krnsim::FS_ERR_BUSY);
    EXPECT_EQ(closeFile(fd), 0);

    EXPECT_EQ(remove("/vrd/d/f"), 0);
    EXPECT_FALSE(fs->exists("/vrd/d/f"));
    EXPECT_EQ(remove("/vrd/d"), 0);
    EXPECT_FALSE(fs->exists("/vrd/d"));
    EXPECT_EQ(remove("/vrd/d"), -106);
}

// ---- file access ----

TEST_F(FsServiceTest, WriteSeekReadRoundTrip) {
    ASSERT_EQ(createFile("/vrd/data"), 0);
    int32_t fd = open("/vrd/data", 3);
    ASSERT_GE(fd, 0);
    std::vector<uint8_t> content(100);
    // The product wraps at 256, but 7 is odd, so the 100 bytes are all different and a read from a
    // wrong offset cannot match by chance.
    for (size_t i = 0; i < content.size(); ++i) content[i] = uint8_t(i * 7);
    EXPECT_EQ(write(fd, content), 100);

    EXPECT_EQ(call("ORVA_GetFileStats", {uint32_t(fd), buffer}), 0);
    // The two numbers are the size and the position, equal here as the write ended at the end of
    // the file.
    EXPECT_EQ(words(buffer, 2), (std::vector<uint32_t>{100, 100}));

    std::vector<uint8_t> got;
    EXPECT_EQ(seek(fd, 0, 0), 0);
    EXPECT_EQ(read(fd, 40, got), 40);
    EXPECT_EQ(got, std::vector<uint8_t>(content.begin(), content.begin() + 40));
    // Whence 1 counts from the current position: 40 bytes were read, plus 10 gives 50, and the
    // position does not affect the size.
    EXPECT_EQ(seek(fd, 10, 1), 50);
    EXPECT_EQ(call("ORVA_GetFileStats", {uint32_t(fd), buffer}), 0);
    EXPECT_EQ(words(buffer, 2), (std::vector<uint32_t>{100, 50}));
    // Whence 2 counts from the end, 100 - 10 = 90. Only 10 bytes remain there, so the read of 40
    // is cut short, and the next one returns 0 and no error.
    EXPECT_EQ(seek(fd, -10, 2), 90);
    EXPECT_EQ(read(fd, 40, got), 10);
    EXPECT_EQ(got, std::vector<uint8_t>(content.begin() + 90, content.end()));
    EXPECT_EQ(read(fd, 40, got), 0);

    // Overwrite inside, then extend past the end.
    EXPECT_EQ(seek(fd, 5, 0), 5);
    EXPECT_EQ(write(fd, text("xyz")), 3);
    // The end is still at 100, so the three bytes written at offset 5 replaced others and inserted
    // nothing. The next write then grows the file to 104.
    EXPECT_EQ(seek(fd, 0, 2), 100);
    EXPECT_EQ(write(fd, text("tail")), 4);
    EXPECT_EQ(closeFile(fd), 0);

    std::vector<uint8_t> expected = content;
    // The vector that text() returns lives until the end of the statement, long enough for the
    // copy.
    std::copy_n(text("xyz").begin(), 3, expected.begin() + 5);
    for (uint8_t c : text("tail")) expected.push_back(c);
    std::vector<uint8_t> stored;
    ASSERT_TRUE(fs->readFile("/vrd/data", stored));
    EXPECT_EQ(stored, expected);

    // The handle's mode limits what it may do.
    fd = open("/vrd/data", 2);
    // The owner holds both rights to this file, so the refusal comes from the mode given at open,
    // 2 for writing alone.
    EXPECT_EQ(read(fd, 4, got), krnsim::FS_ERR_ACCESS);
    EXPECT_EQ(closeFile(fd), 0);
    fd = open("/vrd/data", 1);
    EXPECT_EQ(write(fd, text("no")), krnsim::FS_ERR_ACCESS);
    EXPECT_EQ(closeFile(fd), 0);
    EXPECT_EQ(open("/vrd/missing", 1), -106);
    EXPECT_EQ(open("/vrd", 1), krnsim::FS_ERR_WRONG_TYPE);
}

// ---- device-wide requests and a full device ----

TEST_F(FsServiceTest, StatsAndUsageCountBytesAndEntries) {
    ASSERT_EQ(createDir("/vrd/u"), 0);
    ASSERT_EQ(fs->seedFile("/vrd/u/a", kOwnerUid, kOwnerGid, 3, 0, 0, 0, std::vector<uint8_t>(300, 1)), 0);
    ASSERT_EQ(fs->seedFile("/vrd/u/b", kOwnerUid, kOwnerGid, 3, 0, 0, 0, std::vector<uint8_t>(20, 1)), 0);

    EXPECT_EQ(call("ORVA_GetUsage", {str("/vrd/u"), cell(0), cell(1)}), 0);
    EXPECT_EQ(cellValue(0), 320u);
    // The directory asked about counts as well: "/vrd/u" and its two files make 3, with 300 + 20
    // bytes.
    EXPECT_EQ(cellValue(1), 3u);

    // Reserving 500 bytes for a and 1000 for b charges each file as its own value.
    const uint32_t paths = sim.allocShared(8, 4);
    // The client call takes an array of string addresses and an array of values, matched by
    // position.
    sim.memory().writeU32(paths, str("/vrd/u/a"));
    sim.memory().writeU32(paths + 4, str("/vrd/u/b"));
    const uint32_t values = sim.allocShared(8, 4);
    sim.memory().writeU32(values, 500);
    sim.memory().writeU32(values + 4, 1000);
    EXPECT_EQ(call("ORVA_ReserveSpace", {paths, values, 2}), 0);
    EXPECT_EQ(call("ORVA_GetUsage", {str("/vrd/u/b"), cell(0), cell(1)}), 0);
    // The reserved 1000 replaces the file's 20 bytes in the sum and is not added to them, which
    // would give 1020.
    EXPECT_EQ(cellValue(0), 1000u);
    EXPECT_EQ(cellValue(1), 1u);

    EXPECT_EQ(call("ORVA_GetStats", {buffer}), 0);
    const uint32_t capacity = FsService::kDefaultCapacityBytes;
    // Used space is 500 + 1000 = 1500 and what is left is the capacity minus that. The 5 entries
    // are "/", "/vrd", "/vrd/u" and the two files.
    EXPECT_EQ(words(buffer, 7), (std::vector<uint32_t>{capacity, 1500, capacity - 1500,
                                                       FsService::kDefaultCapacityEntries, 5, 3, 0}));
    // The device handle stays open after the statistics; the next closing request closes it.
    EXPECT_EQ(count("/vrd"), 0);
}

TEST_F(FsServiceTest, AFullDeviceRefusesWritesCreatesAndReservationsWholly) {
    fs->setCapacity(100, 5);   // "/" and "/vrd" take two entries
    ASSERT_EQ(createFile("/vrd/f"), 0);
    int32_t fd = open("/vrd/f", 2);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(write(fd, std::vector<uint8_t>(80, 1)), 80);
    // 80 + 21 = 101 is one byte over the capacity. Nothing of it may be stored, which the next
    // write proves by filling exactly the 20 bytes left.
    EXPECT_EQ(write(fd, std::vector<uint8_t>(21, 2)), krnsim::FS_ERR_NO_SPACE);
    EXPECT_EQ(write(fd, std::vector<uint8_t>(20, 3)), 20);
    EXPECT_EQ(closeFile(fd), 0);
    std::vector<uint8_t> stored;
    ASSERT_TRUE(fs->readFile("/vrd/f", stored));
    EXPECT_EQ(stored.size(), 100u);

    ASSERT_EQ(createDir("/vrd/d"), 0);
    ASSERT_EQ(createDir("/vrd/e"), 0);
    // With "/", "/vrd", f, d and e all 5 entries are taken, so the sixth is refused although a
    // directory brings no file data. Deleting e makes room for g.
    EXPECT_EQ(createDir("/vrd/x"), krnsim::FS_ERR_NO_SPACE);
    EXPECT_FALSE(fs->exists("/vrd/x"));
    EXPECT_EQ(remove("/vrd/e"), 0);
    ASSERT_EQ(createFile("/vrd/g"), 0);

    // Reservations: all or nothing.
    const uint32_t paths = sim.allocShared(8, 4);
    // The file g comes first and asks for a single byte, but f already accounts for all 100, so
    // the total would be 101. Booking the files one after another would leave 1 reserved for g,
    // and the check at the end looks for exactly that.
    sim.memory().writeU32(paths, str("/vrd/g"));
    sim.memory().writeU32(paths + 4, str("/vrd/f"));
    const uint32_t values = sim.allocShared(8, 4);
    sim.memory().writeU32(values, 1);
    sim.memory().writeU32(values + 4, 100);
    EXPECT_EQ(call("ORVA_ReserveSpace", {paths, values, 2}), krnsim::FS_ERR_NO_SPACE);
    FsEntryInfo info;
    ASSERT_TRUE(fs->entry("/vrd/g", info));
    EXPECT_EQ(info.reserved, 0u);
}

TEST_F(FsServiceTest, FormatEmptiesTheDeviceButNotWhileAFileIsOpen) {
    ASSERT_EQ(createDir("/vrd/d"), 0);
    ASSERT_EQ(createFile("/vrd/d/f"), 0);
    int32_t fd = open("/vrd/d/f", 1);
    ASSERT_GE(fd, 0);
    // The handle is only for reading, yet it is enough to hold off a format.
    EXPECT_EQ(call("ORVA_Format", {}), krnsim::FS_ERR_BUSY);
    EXPECT_TRUE(fs->exists("/vrd/d/f"));
    EXPECT_EQ(closeFile(fd), 0);

    as(0x999, 0x99);   // "/" gives others no write right
    EXPECT_EQ(call("ORVA_Format", {}), krnsim::FS_ERR_ACCESS);
    as(kOwnerUid, kOwnerGid);
    EXPECT_EQ(call("ORVA_Format", {}), 0);
    EXPECT_FALSE(fs->exists("/vrd/d"));
    // "/vrd" is there again after a format without being created by the client, and it is empty.
    EXPECT_TRUE(fs->exists("/vrd"));
    EXPECT_EQ(count("/vrd"), 0);
    EXPECT_EQ(cellValue(7), 0u);
}

TEST_F(FsServiceTest, AfterShutdownEveryRequestButCloseIsRefused) {
    ASSERT_EQ(createFile("/vrd/f"), 0);
    // Opened before the shutdown, since no file can be opened after it. The handle then serves to
    // show that writing is refused and closing is not.
    int32_t fd = open("/vrd/f", 3);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(call("ORVA_Shutdown", {}), 0);
    EXPECT_EQ(write(fd, text("late")), krnsim::FS_ERR_SHUT_DOWN);
    EXPECT_EQ(createFile("/vrd/g"), krnsim::FS_ERR_SHUT_DOWN);
    EXPECT_EQ(open("/vrd/f", 1), krnsim::FS_ERR_SHUT_DOWN);
    EXPECT_EQ(closeFile(fd), 0);
    // Asked of the service object itself, which still answers after the shutdown.
    EXPECT_FALSE(fs->exists("/vrd/g"));
}

TEST_F(FsServiceTest, TreeShowsEveryEntryWithOwnerRightsAndSize) {
    ASSERT_EQ(createDir("/vrd/testdir"), 0);
    ASSERT_EQ(fs->seedFile("/vrd/testdir/test1.log", 0x1234, 0x56, 3, 0, 0, 0, std::vector<uint8_t>(64, 0)), 0);
    const std::string tree = fs->tree();
    // The column spacing is part of the check. A directory shows a dash for its size, and "/vrd"
    // starts with rights 3, 1, 1.
    EXPECT_NE(tree.find("dir   0x00001000  0x0001  3   1   1     0             -  /vrd\n"), std::string::npos) << tree;
    EXPECT_NE(tree.find("file  0x00001234  0x0056  3   0   0     0            64  /vrd/testdir/test1.log\n"),
              std::string::npos)
        << tree;
    // The 4 entries are "/", "/vrd", the directory and the file, and 8388608 bytes is 8 MiB.
    EXPECT_NE(tree.find("4 entries, 64 of 8388608 bytes used"), std::string::npos) << tree;
}

// ---- malformed requests sent straight to the service: each fails and changes nothing ----

// A request bench over the simulator's memory, with the device handle open.
struct Bench {
    FsServiceTest &t;
    // Carries its own requester with the owner's numbers, so as() has no effect on requests made
    // through the bench.
    krnsim::RequestContext ctx;
    // Must stay declared after ctx: members are initialised in order of declaration, and opening
    // the device uses ctx.
    int32_t device;

    Bench(FsServiceTest &test)
        : t(test), ctx{test.sim.memory(), krnsim::Requester{19, kOwnerUid, kOwnerGid}},
          device(test.fs->open(ctx, "/dev/fs", 0)) {}

    // Allocates 4 bytes more than the data, so an empty block still asks for a nonzero size.
    uint32_t block(const std::vector<uint8_t> &b) {
        uint32_t a = t.sim.allocShared(uint32_t(b.size() + 4), 4);
        t.sim.memory().write(a, b.data(), uint32_t(b.size()));
        return a;
    }
    // A 64-byte path field, NUL-padded (raw: exactly these 64 bytes).
    std::vector<uint8_t> field(const std::string &path) {
        // A path of 64 characters or more fills the field and leaves no NUL in it, which is how
        // the row with pathOf(64) gets its unterminated path. With 63 characters one zero remains.
        std::vector<uint8_t> f(64, 0);
        std::copy(path.begin(), path.begin() + std::min<size_t>(64, path.size()), f.begin());
        return f;
    }
    // Lays out 74 bytes: 6 zeros, the 64-byte path from offset 6, then 3, 0, 0, 0.
    uint32_t record(const std::string &path) {
        std::vector<uint8_t> r(6, 0);
        auto f = field(path);
        r.insert(r.end(), f.begin(), f.end());
        r.insert(r.end(), {3, 0, 0, 0});
        return block(r);
    }
    uint32_t words(const std::vector<uint32_t> &w) {
        uint32_t a = t.sim.allocShared(uint32_t(4 * w.size() + 4), 4);
        for (size_t i = 0; i < w.size(); ++i) t.sim.memory().writeU32(a + uint32_t(4 * i), w[i]);
        return a;
    }
    // Sends the request on the device handle. Rows that need another handle call the service
    // directly.
    int32_t ioctl(uint32_t command, uint32_t in, uint32_t inLength, uint32_t out = 0, uint32_t outLength = 0) {
        return t.fs->ioctl(ctx, device, command, in, inLength, out, outLength);
    }
    // The numbers of inputs and outputs are passed apart from the vectors, so a row can make them
    // disagree.
    int32_t ioctlv(uint32_t command, uint32_t inputs, uint32_t outputs, const std::vector<IoVec> &v) {
        return t.fs->ioctlv(ctx, device, command, inputs, outputs, v);
    }
    // The length is the full 74 bytes, so the path is the only thing that can be wrong.
    int32_t create(const std::string &path) { return ioctl(3, record(path), 74); }
    // Two 64-byte fields, source first, make up the 128-byte input.
    int32_t rename(const std::string &from, const std::string &to) {
        auto in = field(from), second = field(to);
        in.insert(in.end(), second.begin(), second.end());
        return ioctl(8, block(in), 128);
    }
    // Opens a new handle on each call. Rows leave it open, since the next row works on a new
    // service.
    int32_t file(uint32_t mode) { return t.fs->open(ctx, "/vrd/d/f", mode); }
    uint32_t guard() const { return t.guard; }
};

// Nonzero, so refusing it takes a range check and not just a comparison with 0.
constexpr uint32_t kUnmapped = 0x10;

// The exact error is part of each row. A request refused for another reason than the one intended
// fails the test, even though it changed nothing.
struct Malformed {
    const char *what;
    int32_t expected;
    int32_t (*run)(Bench &);
};

using krnsim::FS_ERR_BAD_HANDLE;
using krnsim::FS_ERR_BAD_PATH;
using krnsim::FS_ERR_EXISTS;
using krnsim::FS_ERR_MALFORMED;
using krnsim::FS_ERR_NOT_EMPTY;
using krnsim::FS_ERR_NOT_FOUND;
using krnsim::FS_ERR_NO_SPACE;
using krnsim::FS_ERR_UNSUPPORTED;
using krnsim::FS_ERR_WRONG_TYPE;

// All rows start from the directory "/vrd/d" and its 10-byte file "/vrd/d/f", and most differ from
// a good request in one point. The two with a 63-character path mark the limit from the inside:
// the path is accepted as well formed and then simply not found. Seeking to 11 is likewise one
// past the last position allowed, the end at 10.
const Malformed kMalformed[] = {
    // lengths, buffers, commands, handles
    {"record one byte short", FS_ERR_MALFORMED, [](Bench &b) { return b.ioctl(3, b.record("/vrd/x"), 73); }},
    {"record outside guest memory", FS_ERR_MALFORMED, [](Bench &b) { return b.ioctl(3, kUnmapped, 74); }},
    {"record running off the end of memory", FS_ERR_MALFORMED, [](Bench &b) { return b.ioctl(3, 0xfffffff0, 74); }},
    {"rename of 127 bytes", FS_ERR_MALFORMED, [](Bench &b) { return b.ioctl(8, b.block(std::vector<uint8_t>(128)), 127); }},
    {"attributes into 73 bytes", FS_ERR_MALFORMED,
     [](Bench &b) { return b.ioctl(6, b.block(b.field("/vrd/d")), 64, b.guard(), 73); }},
    {"attributes into unmapped memory", FS_ERR_MALFORMED,
     [](Bench &b) { return b.ioctl(6, b.block(b.field("/vrd/d")), 64, kUnmapped, 74); }},
    {"format with an input", FS_ERR_MALFORMED, [](Bench &b) { return b.ioctl(1, b.guard(), 4); }},
    {"statistics into 27 bytes", FS_ERR_MALFORMED, [](Bench &b) { return b.ioctl(2, 0, 0, b.guard(), 27); }},
    {"statistics into unmapped memory", FS_ERR_MALFORMED, [](Bench &b) { return b.ioctl(2, 0, 0, kUnmapped, 28); }},
    {"command 0", FS_ERR_UNSUPPORTED, [](Bench &b) { return b.ioctl(0, 0, 0); }},
    {"command 15", FS_ERR_UNSUPPORTED, [](Bench &b) { return b.ioctl(15, 0, 0); }},
    {"listing by ioctl", FS_ERR_UNSUPPORTED, [](Bench &b) { return b.ioctl(4, b.block(b.field("/vrd")), 64); }},
    {"create by ioctlv", FS_ERR_UNSUPPORTED,
     [](Bench &b) { return b.ioctlv(3, 1, 0, {{b.record("/vrd/x"), 74}}); }},
    {"file statistics on the device", FS_ERR_BAD_HANDLE, [](Bench &b) { return b.ioctl(11, 0, 0, b.guard(), 8); }},
    {"unknown handle", FS_ERR_BAD_HANDLE,
     [](Bench &b) { return b.t.fs->ioctl(b.ctx, 999, 3, b.record("/vrd/x"), 74, 0, 0); }},
    {"create on a file handle", FS_ERR_BAD_HANDLE,
     [](Bench &b) { return b.t.fs->ioctl(b.ctx, b.file(1), 3, b.record("/vrd/x"), 74, 0, 0); }},
    {"file statistics into 7 bytes", FS_ERR_MALFORMED,
     [](Bench &b) { return b.t.fs->ioctl(b.ctx, b.file(1), 11, 0, 0, b.guard(), 7); }},
    // paths
    {"relative path", FS_ERR_BAD_PATH, [](Bench &b) { return b.create("vrd/x"); }},
    {"empty path", FS_ERR_BAD_PATH, [](Bench &b) { return b.create(""); }},
    {"empty component", FS_ERR_BAD_PATH, [](Bench &b) { return b.create("/vrd//x"); }},
    {"trailing slash", FS_ERR_BAD_PATH, [](Bench &b) { return b.create("/vrd/x/"); }},
    {"dot component", FS_ERR_BAD_PATH, [](Bench &b) { return b.create("/vrd/./x"); }},
    {"dot-dot component", FS_ERR_BAD_PATH, [](Bench &b) { return b.create("/vrd/d/../x"); }},
    {"name of 13 characters", FS_ERR_BAD_PATH, [](Bench &b) { return b.create("/vrd/abcdefghijklm"); }},
    {"path of 63 characters reaches the lookup", FS_ERR_NOT_FOUND, [](Bench &b) { return b.create(pathOf(63)); }},
    {"field without NUL", FS_ERR_BAD_PATH, [](Bench &b) { return b.create(pathOf(64)); }},
    {"create the root", FS_ERR_BAD_PATH, [](Bench &b) { return b.create("/"); }},
    {"delete the root", FS_ERR_BAD_PATH, [](Bench &b) { return b.ioctl(7, b.block(b.field("/")), 64); }},
    {"rename the root", FS_ERR_BAD_PATH, [](Bench &b) { return b.rename("/", "/vrd/x"); }},
    {"move a directory into itself", FS_ERR_BAD_PATH, [](Bench &b) { return b.rename("/vrd/d", "/vrd/d/g"); }},
    // entries
    {"create below a file", FS_ERR_WRONG_TYPE, [](Bench &b) { return b.create("/vrd/d/f/x"); }},
    {"create below a missing directory", FS_ERR_NOT_FOUND, [](Bench &b) { return b.create("/vrd/no/x"); }},
    {"create what exists", FS_ERR_EXISTS, [](Bench &b) { return b.create("/vrd/d"); }},
    {"delete a directory with entries", FS_ERR_NOT_EMPTY,
     [](Bench &b) { return b.ioctl(7, b.block(b.field("/vrd/d")), 64); }},
    {"delete a missing entry", FS_ERR_NOT_FOUND, [](Bench &b) { return b.ioctl(7, b.block(b.field("/vrd/no")), 64); }},
    {"attributes of a missing entry", FS_ERR_NOT_FOUND,
     [](Bench &b) { return b.ioctl(6, b.block(b.field("/vrd/no")), 64, b.guard(), 74); }},
    {"set attributes of a missing entry", FS_ERR_NOT_FOUND, [](Bench &b) { return b.ioctl(5, b.record("/vrd/no"), 74); }},
    {"version control of a directory", FS_ERR_WRONG_TYPE, [](Bench &b) { return b.ioctl(10, b.record("/vrd/d"), 74); }},
    // listing
    {"names vector of a wrapped room", FS_ERR_MALFORMED,
     [](Bench &b) {
         // Times 13 bytes a name this is 4294967300, which is 4 more than 2^32. Computed in 32
         // bits it would come out as 4, just the length of the names vector, so the service must
         // not let the product wrap.
         uint32_t room = b.words({0x13b13b14});
         return b.ioctlv(4, 2, 2, {{b.block(b.field("/vrd")), 64}, {room, 4}, {b.guard(), 4}, {b.guard() + 8, 4}});
     }},
    {"names vector one entry short", FS_ERR_MALFORMED,
     [](Bench &b) {
         // Room for 2 names needs 26 bytes and the vector offers 13. The count goes to offset 32,
         // clear of the names.
         uint32_t room = b.words({2});
         return b.ioctlv(4, 2, 2, {{b.block(b.field("/vrd")), 64}, {room, 4}, {b.guard(), 13}, {b.guard() + 32, 4}});
     }},
    {"listing with 2 inputs and 1 output", FS_ERR_MALFORMED,
     [](Bench &b) {
         // A listing takes either a path and a count, 1 and 1, or a path, a room, names and a
         // count, 2 and 2. This mix is neither.
         return b.ioctlv(4, 2, 1, {{b.block(b.field("/vrd")), 64}, {b.words({1}), 4}, {b.guard(), 4}});
     }},
    {"vector count not matching", FS_ERR_MALFORMED,
     [](Bench &b) { return b.ioctlv(4, 1, 1, {{b.block(b.field("/vrd")), 64}}); }},
    {"count into unmapped memory", FS_ERR_MALFORMED,
     [](Bench &b) { return b.ioctlv(4, 1, 1, {{b.block(b.field("/vrd")), 64}, {kUnmapped, 4}}); }},
    {"path vector of 63 bytes", FS_ERR_MALFORMED,
     [](Bench &b) { return b.ioctlv(4, 1, 1, {{b.block(b.field("/vrd")), 63}, {b.guard(), 4}}); }},
    {"listing a file", FS_ERR_WRONG_TYPE,
     [](Bench &b) { return b.ioctlv(4, 1, 1, {{b.block(b.field("/vrd/d/f")), 64}, {b.guard(), 4}}); }},
    {"usage with one output", FS_ERR_MALFORMED,
     [](Bench &b) { return b.ioctlv(12, 1, 1, {{b.block(b.field("/vrd")), 64}, {b.guard(), 4}}); }},
    {"usage of a missing path", FS_ERR_NOT_FOUND,
     [](Bench &b) {
         // The vectors are well formed, so the missing path alone causes the refusal, and neither
         // of the two outputs may be written.
         return b.ioctlv(12, 1, 2, {{b.block(b.field("/vrd/no")), 64}, {b.guard(), 4}, {b.guard() + 4, 4}});
     }},
    // reservation
    {"reservation of no paths", FS_ERR_MALFORMED, [](Bench &b) { return b.ioctlv(14, 1, 0, {{b.words({}), 0}}); }},
    {"reservation of 32 paths", FS_ERR_MALFORMED,
     [](Bench &b) {
         // One stored path is used 32 times; its length 9 is 8 characters and the NUL. With the 32
         // * 4 = 128 bytes of values that makes 33 inputs with consistent lengths, so only the
         // number of paths is at fault.
         std::vector<IoVec> v(32, IoVec{b.block(b.field("/vrd/d/f")), 9});
         v.push_back({b.words(std::vector<uint32_t>(32, 1)), 128});
         return b.ioctlv(14, 33, 0, v);
     }},
    {"reservation values too short", FS_ERR_MALFORMED,
     [](Bench &b) { return b.ioctlv(14, 2, 0, {{b.block(b.field("/vrd/d/f")), 9}, {b.words({1}), 3}}); }},
    {"reservation path without its NUL", FS_ERR_MALFORMED,
     [](Bench &b) { return b.ioctlv(14, 2, 0, {{b.block(b.field("/vrd/d/f")), 8}, {b.words({1}), 4}}); }},
    {"reservation with an output", FS_ERR_MALFORMED,
     [](Bench &b) {
         // The inputs alone would make a proper reservation of 1 byte; the additional output is
         // what must be refused.
         return b.ioctlv(14, 2, 1, {{b.block(b.field("/vrd/d/f")), 9}, {b.words({1}), 4}, {b.guard(), 4}});
     }},
    {"reservation for a directory", FS_ERR_WRONG_TYPE,
     [](Bench &b) { return b.ioctlv(14, 2, 0, {{b.block(b.field("/vrd/d")), 7}, {b.words({1}), 4}}); }},
    {"reservation whose second path is missing", FS_ERR_NOT_FOUND,
     [](Bench &b) {
         // The good path comes first, so the service has to find the missing one before it accepts
         // anything for the first. The lengths are 8 + 1 and 7 + 1, and the 8 bytes of values hold
         // one number for each path.
         return b.ioctlv(14, 3, 0,
                         {{b.block(b.field("/vrd/d/f")), 9}, {b.block(b.field("/vrd/no")), 8}, {b.words({5, 6}), 8}});
     }},
    {"reservation beyond the device", FS_ERR_NO_SPACE,
     [](Bench &b) { return b.ioctlv(14, 2, 0, {{b.block(b.field("/vrd/d/f")), 9}, {b.words({0xffffffff}), 4}}); }},
    // files
    {"open the device with mode 1", FS_ERR_MALFORMED, [](Bench &b) { return b.t.fs->open(b.ctx, "/dev/fs", 1); }},
    {"open a file with mode 0", FS_ERR_MALFORMED, [](Bench &b) { return b.file(0); }},
    {"open a file with mode 4", FS_ERR_MALFORMED, [](Bench &b) { return b.file(4); }},
    {"open a path with a dot-dot component", FS_ERR_BAD_PATH,
     [](Bench &b) { return b.t.fs->open(b.ctx, "/vrd/d/../d/f", 1); }},
    {"open a path of 63 characters reaches the lookup", FS_ERR_NOT_FOUND,
     [](Bench &b) { return b.t.fs->open(b.ctx, pathOf(63), 1); }},
    {"open a path of 64 characters", FS_ERR_BAD_PATH, [](Bench &b) { return b.t.fs->open(b.ctx, pathOf(64), 1); }},
    {"write from unmapped memory", FS_ERR_MALFORMED,
     [](Bench &b) { return b.t.fs->write(b.ctx, b.file(2), kUnmapped, 4); }},
    {"read into unmapped memory", FS_ERR_MALFORMED,
     [](Bench &b) { return b.t.fs->read(b.ctx, b.file(1), kUnmapped, 4); }},
    {"write on the device handle", FS_ERR_BAD_HANDLE,
     [](Bench &b) { return b.t.fs->write(b.ctx, b.device, b.guard(), 4); }},
    {"seek with whence 3", FS_ERR_MALFORMED, [](Bench &b) { return b.t.fs->seek(b.ctx, b.file(1), 0, 3); }},
    {"seek before the start", FS_ERR_MALFORMED, [](Bench &b) { return b.t.fs->seek(b.ctx, b.file(1), -1, 0); }},
    {"seek past the end", FS_ERR_MALFORMED, [](Bench &b) { return b.t.fs->seek(b.ctx, b.file(1), 11, 0); }},
};

TEST_F(FsServiceTest, MalformedRequestsFailAndChangeNothing) {
    for (const Malformed &m : kMalformed) {
        SCOPED_TRACE(m.what);
        // Also refills the guard and drops the handles the row before left open.
        fresh();
        ASSERT_EQ(fs->seedDir("/vrd/d", kOwnerUid, kOwnerGid, 3, 0, 0), 0);
        ASSERT_EQ(fs->seedFile("/vrd/d/f", kOwnerUid, kOwnerGid, 3, 0, 0, 0, text("0123456789")), 0);
        const std::string before = fs->tree();
        // Has to follow fresh(), because its constructor opens the device on whichever service fs
        // points to at that moment.
        Bench bench(*this);
        // Without a valid device handle, the rows that expect a bad-handle error could pass for
        // the wrong reason.
        ASSERT_GE(bench.device, 0);
        EXPECT_EQ(m.run(bench), m.expected);
        EXPECT_EQ(fs->tree(), before);
        // The tree shows a file's size but not its bytes, so the contents are compared separately
        // to catch an overwrite of equal length.
        std::vector<uint8_t> data;
        ASSERT_TRUE(fs->readFile("/vrd/d/f", data));
        EXPECT_EQ(data, text("0123456789"));
        // Covers the output side: a refused request must not have written even part of a result.
        EXPECT_TRUE(guardIntact());
    }
}

}  // namespace
