// The "/dev/fs" stand-in. Each request is decoded from a snapshot of its input bytes, checked whole,
// and only then applied; outputs are written last.
#include "sim/fs_service.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>

#include "fs_client/fs.h"

namespace krnsim {

static_assert(int32_t(FS_ERR_EXISTS) == int32_t(ORVA_ERR_EXISTS), "the client relies on this answer");
static_assert(int32_t(FS_ERR_NOT_FOUND) == int32_t(ORVA_ERR_NOT_FOUND), "the client relies on this answer");

// Fields are filled by position in makeInitialTree and addEntry, so a new or moved field here must
// be matched there. A node knows neither its name nor its parent: the name is its key in the
// parent's children map. Tree and open handles share a node, so it lives until both have let go of
// it.
struct FsService::Node {
    bool directory = false;
    uint32_t uid = 0;
    uint16_t gid = 0;
    uint8_t own = 0, grp = 0, other = 0, attr = 0;
    std::vector<uint8_t> data;                               // files
    // Bytes set aside by the reserve command. It is not added to the size: charge takes the larger
    // of the two.
    uint32_t reserved = 0;                                   // files
    std::map<std::string, std::shared_ptr<Node>> children;   // directories, in name order
};

struct FsService::Handle {
    bool device = false;
    // Null for a handle on "/dev/fs", which is why fileHandle and ioctl sort out device handles
    // before this is followed.
    std::shared_ptr<Node> node;   // files
    uint32_t mode = 0;
    // Stays within 0 to the file's size: seek refuses anything beyond the end, read and write stop
    // at or extend the end, and nothing here shrinks a file's data.
    uint32_t position = 0;
};

// A resolved path: the entry (null when missing) and, for a path other than "/", its parent.
struct FsService::Lookup {
    std::shared_ptr<Node> node;
    std::shared_ptr<Node> parent;
    std::string name;
};

namespace {

const char kDevicePath[] = "/dev/fs";
constexpr uint32_t kMaxPathLength = ORVA_PATH_FIELD_SIZE - 1;
// One byte of a directory entry is kept for the NUL, so readDir can copy a name into its slot
// without checking its length.
constexpr uint32_t kMaxNameLength = ORVA_DIR_ENTRY_SIZE - 1;
constexpr uint8_t kRead = 0x01;
constexpr uint8_t kWrite = 0x02;
// Read and write for the owner, read for group and others. On a fresh tree that leaves creating
// entries, format and shutdown to the owner, as they need the write right on "/" or "vrd".
constexpr uint8_t kInitialOwn = 3, kInitialGrp = 1, kInitialOther = 1;

enum : uint32_t { kModeRead = 1, kModeWrite = 2 };
enum : uint32_t { kSeekSet = 0, kSeekCurrent = 1, kSeekEnd = 2 };

// OrvaAttrRecord offsets.
enum : size_t { kUid = 0, kGid = 4, kPath = 6, kOwn = 70, kGrp = 71, kOther = 72, kAttr = 73 };

struct IoctlShape {
    uint32_t command;
    uint32_t inLength;
    uint32_t outLength;
};

// The lengths must match exactly, which lets the commands index their records at fixed offsets
// without further checks. Each command here also needs its case in command(): one listed here
// alone answers FS_ERR_UNSUPPORTED, and one with a case alone is refused by ioctl before it gets
// there. ORVA_CMD_GET_FILE_STATS is absent because ioctl handles it before looking here.
const IoctlShape kIoctlShapes[] = {
    {ORVA_CMD_FORMAT, 0, 0},
    {ORVA_CMD_GET_STATS, 0, ORVA_STATS_SIZE},
    {ORVA_CMD_CREATE_DIR, ORVA_ATTR_RECORD_SIZE, 0},
    {ORVA_CMD_SET_ATTR, ORVA_ATTR_RECORD_SIZE, 0},
    {ORVA_CMD_GET_ATTR, ORVA_PATH_FIELD_SIZE, ORVA_ATTR_RECORD_SIZE},
    {ORVA_CMD_DELETE, ORVA_PATH_FIELD_SIZE, 0},
    {ORVA_CMD_RENAME, 2 * ORVA_PATH_FIELD_SIZE, 0},
    {ORVA_CMD_CREATE_FILE, ORVA_ATTR_RECORD_SIZE, 0},
    {ORVA_CMD_SET_FILE_VERSION_CONTROL, ORVA_ATTR_RECORD_SIZE, 0},
    {ORVA_CMD_SHUTDOWN, 0, 0},
};

const IoctlShape *ioctlShape(uint32_t command) {
    for (const IoctlShape &s : kIoctlShapes)
        if (s.command == command) return &s;
    return nullptr;
}

// The string in a 64-byte field up to its first NUL; a field without NUL gives 64 characters, which
// the path rule refuses.
std::string pathField(const std::vector<uint8_t> &bytes, size_t offset) {
    std::string path;
    for (size_t i = offset; i < offset + ORVA_PATH_FIELD_SIZE && i < bytes.size() && bytes[i] != 0; ++i)
        path.push_back(char(bytes[i]));
    return path;
}

// Splits an absolute path into its names; "/" gives an empty list and success. For "/a/b" the
// first pass takes "a" from position 1 and moves start to 3, the second finds no further slash,
// takes "b" and returns.
int32_t splitPath(const std::string &path, std::vector<std::string> &parts) {
    parts.clear();
    if (path.empty() || path.size() > kMaxPathLength || path[0] != '/') return FS_ERR_BAD_PATH;
    if (path == "/") return 0;
    size_t start = 1;
    for (;;) {
        size_t end = path.find('/', start);
        std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty part comes from a double or trailing slash: "/vrd/" yields "vrd" and then "",
        // and is refused. "." and ".." are refused rather than resolved, so a path cannot climb
        // and an entry has a single spelling.
        if (part.empty() || part == "." || part == ".." || part.size() > kMaxNameLength) return FS_ERR_BAD_PATH;
        parts.push_back(part);
        if (end == std::string::npos) return 0;
        start = end + 1;
    }
}

using Node = FsService::Node;

// The first class that matches decides, with no fallback to a wider one: an owner whose own bits
// are 0 gets nothing even when other is 3. The requester's group is cut to 16 bits because nodes
// store it that way.
uint8_t rightsOf(const Node &node, const Requester &who) {
    if (who.uid == node.uid) return node.own;
    if (uint16_t(who.gid) == node.gid) return node.grp;
    return node.other;
}

// Needs every bit asked for, not just one of them: with rights 1 and need 3, 1 & 3 gives 1, so
// opening for read and write is refused.
bool may(const Node &node, const Requester &who, uint8_t need) {
    return (rightsOf(node, who) & need) == need;
}

// What an entry costs against the byte capacity. A file of 100 bytes with 4096 reserved costs
// 4096, and one of 5000 bytes with the same reservation costs 5000, so writes inside a reservation
// do not raise the total. Directories cost entries, not bytes.
uint64_t charge(const Node &node) {
    return node.directory ? 0 : std::max<uint64_t>(node.data.size(), node.reserved);
}

// Visits the starting node itself before its descendants. Counts taken from the root therefore
// include "/", and rename relies on this to catch an entry being moved into itself.
void walk(const Node &node, const std::function<void(const Node &)> &visit) {
    visit(node);
    for (const auto &child : node.children) walk(*child.second, visit);
}

}  // namespace

FsService::FsService(uint32_t ownerUid, uint16_t ownerGid) : ownerUid_(ownerUid), ownerGid_(ownerGid) {
    makeInitialTree();
}

// Defined here rather than in the header because destroying the unique_ptr to Handle needs the
// complete type.
FsService::~FsService() = default;

// Drops the current tree and starts again with "/" and "/vrd", two entries, both owned by the
// configured owner. Handles and capacities are not touched, so a caller must first see that no
// open file still belongs to the old tree.
void FsService::makeInitialTree() {
    auto dir = [this] {
        return std::make_shared<Node>(
            Node{true, ownerUid_, ownerGid_, kInitialOwn, kInitialGrp, kInitialOther, 0, {}, 0, {}});
    };
    root_ = dir();
    root_->children["vrd"] = dir();
}

// ---- lookups and accounting ----

int32_t FsService::lookup(const std::string &path, Lookup &found) const {
    std::vector<std::string> parts;
    if (int32_t rc = splitPath(path, parts)) return rc;
    // The walk starts at the root, so "/" itself returns the root with a null parent. Code that
    // needs the parent uses lookupParent, which refuses "/".
    found = Lookup{root_, nullptr, ""};
    for (const std::string &part : parts) {
        // Tested before each step down, so "/file/x" answers wrong type rather than not found. The
        // last entry may be a file or a directory; callers that care check it themselves.
        if (!found.node->directory) return FS_ERR_WRONG_TYPE;
        auto it = found.node->children.find(part);
        if (it == found.node->children.end()) return FS_ERR_NOT_FOUND;
        found.parent = found.node;
        found.name = part;
        found.node = it->second;
    }
    return 0;
}

int32_t FsService::lookupParent(const std::string &path, Lookup &found) const {
    std::vector<std::string> parts;
    if (int32_t rc = splitPath(path, parts)) return rc;
    // "/" has no parent. Refusing it here keeps the root from being created over, removed or
    // renamed.
    if (parts.empty()) return FS_ERR_BAD_PATH;
    std::shared_ptr<Node> dir = root_;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        auto it = dir->children.find(parts[i]);
        if (it == dir->children.end()) return FS_ERR_NOT_FOUND;
        if (!it->second->directory) return FS_ERR_WRONG_TYPE;
        dir = it->second;
    }
    found.parent = dir;
    found.name = parts.back();
    auto it = dir->children.find(found.name);
    found.node = it == dir->children.end() ? nullptr : it->second;
    return 0;
}

// Compares node identity, not paths, so a file is still found open after a rename. Device handles
// hold a null node and cannot match a real one.
bool FsService::isOpen(const Node *node) const {
    for (const auto &h : handles_)
        if (h.second->node.get() == node) return true;
    return false;
}

// Recounted from the tree on each call rather than kept as a running total, so no command has to
// maintain a counter. A file no longer in the tree is not counted, even while a handle keeps it
// alive.
uint64_t FsService::bytesUsed() const {
    uint64_t used = 0;
    walk(*root_, [&](const Node &n) { used += charge(n); });
    return used;
}

uint32_t FsService::entriesUsed() const {
    uint32_t count = 0;
    walk(*root_, [&](const Node &) { ++count; });
    return count;
}

// Leaves out device handles. Otherwise format, which is sent through one, would find itself busy.
size_t FsService::openFiles() const {
    size_t count = 0;
    for (const auto &h : handles_) count += h.second->device ? 0 : 1;
    return count;
}

// Expects a Lookup from lookupParent with a parent and a free name; it checks space but neither
// rights nor duplicates, and an existing name would be overwritten.
int32_t FsService::addEntry(Lookup &at, uint32_t uid, uint16_t gid, uint8_t own, uint8_t grp, uint8_t other,
                            uint8_t attr, bool directory, const std::vector<uint8_t> &data) {
    // The entry test uses >= because one more is about to be added: with a capacity of 2, the
    // initial "/" and "/vrd" already fill it. The byte test uses > because data.size() is already
    // in the sum.
    if (entriesUsed() >= capacityEntries_ || bytesUsed() + data.size() > capacityBytes_) return FS_ERR_NO_SPACE;
    at.parent->children[at.name] =
        std::make_shared<Node>(Node{directory, uid, gid, own, grp, other, attr, data, 0, {}});
    return 0;
}

// ---- resource requests ----

int32_t FsService::open(RequestContext &ctx, const std::string &path, uint32_t mode) {
    if (shutDown_) return FS_ERR_SHUT_DOWN;
    auto h = std::make_unique<Handle>();
    // Compared before any lookup, so this path means the device whatever the tree contains.
    if (path == kDevicePath) {
        if (mode != 0) return FS_ERR_MALFORMED;
        h->device = true;
    } else {
        if (mode < 1 || mode > 3) return FS_ERR_MALFORMED;
        Lookup found;
        if (int32_t rc = lookup(path, found)) return rc;
        if (found.node->directory) return FS_ERR_WRONG_TYPE;
        // Rights are judged here, once. Afterwards read and write look at the handle's mode, so a
        // later change of owner or rights does not affect a file already open.
        uint8_t need = (mode & kModeRead ? kRead : 0) | (mode & kModeWrite ? kWrite : 0);
        if (!may(*found.node, ctx.requester, need)) return FS_ERR_ACCESS;
        // Sharing ownership keeps the file's data alive for this handle even if the host side
        // removes the entry.
        h->node = found.node;
        h->mode = mode;
    }
    // Stops while the counter can still be stepped: going past INT32_MAX would overflow a signed
    // value.
    if (nextHandle_ == INT32_MAX) return KRN_ERR_NO_RESOURCE;
    int32_t id = nextHandle_++;
    handles_[id] = std::move(h);
    return id;
}

// Does not test shutDown_, so clients can still give their handles back after a shutdown.
int32_t FsService::close(RequestContext &, int32_t handle) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return FS_ERR_BAD_HANDLE;
    handles_.erase(it);
    return 0;
}

// Common gate for read, write and seek. An unknown or device handle is reported before a shutdown
// is, and found is set only on success. The pointer belongs to handles_ and is good until that
// handle is closed.
int32_t FsService::fileHandle(int32_t handle, Handle *&found) const {
    auto it = handles_.find(handle);
    if (it == handles_.end() || it->second->device) return FS_ERR_BAD_HANDLE;
    if (shutDown_) return FS_ERR_SHUT_DOWN;
    found = it->second.get();
    return 0;
}

int32_t FsService::read(RequestContext &ctx, int32_t handle, uint32_t addr, uint32_t length) {
    Handle *found;
    if (int32_t rc = fileHandle(handle, found)) return rc;
    Handle &h = *found;
    if (!(h.mode & kModeRead)) return FS_ERR_ACCESS;
    // The whole buffer must be valid, even when the file has fewer bytes left than were asked for.
    if (!ctx.memory.valid(addr, length)) return FS_ERR_MALFORMED;
    const std::vector<uint8_t> &data = h.node->data;
    // A short read at the end is not an error: with 10 bytes, position 8 and length 16, n is 2 and
    // the position becomes 10; the next read returns 0.
    uint32_t n = h.position >= data.size() ? 0 : std::min<uint32_t>(length, uint32_t(data.size() - h.position));
    if (n && !ctx.memory.write(addr, data.data() + h.position, n)) return FS_ERR_MALFORMED;
    // Moved only after the copy to guest memory succeeded, so a failed read can be repeated from
    // the same place.
    h.position += n;
    return int32_t(n);
}

int32_t FsService::write(RequestContext &ctx, int32_t handle, uint32_t addr, uint32_t length) {
    Handle *found;
    if (int32_t rc = fileHandle(handle, found)) return rc;
    Handle &h = *found;
    if (!(h.mode & kModeWrite)) return FS_ERR_ACCESS;
    // The length is returned as a signed result, so anything above INT32_MAX would read as an
    // error.
    if (length > INT32_MAX || !ctx.memory.valid(addr, length)) return FS_ERR_MALFORMED;
    Node &file = *h.node;
    // Summed in 64 bits, since position plus length can pass 32 bits.
    uint64_t end = uint64_t(h.position) + length;
    uint64_t newSize = std::max<uint64_t>(file.data.size(), end);
    // Replaces this file's old charge with its new one. With 100 bytes, 256 reserved, position 90
    // and length 50, end and newSize are 140 but the charge stays 256, so the total does not move.
    uint64_t used = bytesUsed() - charge(file) + std::max<uint64_t>(newSize, file.reserved);
    // Keeping newSize within the 32-bit capacity is also what makes the later cast of end to the
    // position lossless. When the total is already over a lowered capacity, even a write that does
    // not grow the file is refused.
    if (newSize > capacityBytes_ || used > capacityBytes_) return FS_ERR_NO_SPACE;
    std::vector<uint8_t> bytes;
    // Fetched before the file is resized, so a failed read of guest memory leaves size, content
    // and position as they were.
    if (!ctx.memory.readBytes(addr, length, bytes)) return FS_ERR_MALFORMED;
    if (newSize > file.data.size()) file.data.resize(size_t(newSize));
    // The position is never past the old end, so the resize above leaves no gap of unwritten
    // bytes.
    std::copy(bytes.begin(), bytes.end(), file.data.begin() + h.position);
    h.position = uint32_t(end);
    return int32_t(length);
}

int32_t FsService::seek(RequestContext &, int32_t handle, int32_t offset, uint32_t whence) {
    Handle *found;
    if (int32_t rc = fileHandle(handle, found)) return rc;
    Handle &h = *found;
    int64_t base;
    switch (whence) {
    case kSeekSet: base = 0; break;
    case kSeekCurrent: base = h.position; break;
    case kSeekEnd: base = int64_t(h.node->data.size()); break;
    default: return FS_ERR_MALFORMED;
    }
    // Computed in 64 bits so that a negative offset or a large base cannot wrap. The end itself is
    // allowed, which is how a client appends: with 100 bytes, -10 from the end gives 90, 0 gives
    // 100, and +1 gives 101 and is refused.
    int64_t position = base + offset;
    if (position < 0 || position > int64_t(h.node->data.size())) return FS_ERR_MALFORMED;
    h.position = uint32_t(position);
    return int32_t(position);
}

int32_t FsService::ioctl(RequestContext &ctx, int32_t handle, uint32_t command, uint32_t in, uint32_t inLength,
                         uint32_t out, uint32_t outLength) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return FS_ERR_BAD_HANDLE;
    if (shutDown_) return FS_ERR_SHUT_DOWN;
    Handle &h = *it->second;
    // File statistics go only to a file handle, every other command only to the device handle.
    const bool fileCommand = command == ORVA_CMD_GET_FILE_STATS;
    // Equal means a mismatch: either the device handle with the file command (both true) or a file
    // handle with a device command (both false).
    if (h.device == fileCommand) return FS_ERR_BAD_HANDLE;
    if (fileCommand) return fileStats(ctx, h, inLength, out, outLength);
    const IoctlShape *shape = ioctlShape(command);
    if (!shape) return FS_ERR_UNSUPPORTED;
    if (inLength != shape->inLength || outLength != shape->outLength) return FS_ERR_MALFORMED;
    std::vector<uint8_t> input;
    // The output area is checked before the command runs, so a bad address is refused with nothing
    // done. The input is a copy, so it does not matter if the guest's input and output areas
    // overlap.
    if (!ctx.memory.valid(out, outLength) || !ctx.memory.readBytes(in, inLength, input)) return FS_ERR_MALFORMED;
    return this->command(ctx, command, input, out);
}

// Relies on ioctl having matched the input length to the table: the commands below index the
// record without checking its size.
int32_t FsService::command(RequestContext &ctx, uint32_t command, const std::vector<uint8_t> &in, uint32_t out) {
    const Requester &who = ctx.requester;
    switch (command) {
    case ORVA_CMD_FORMAT: return format(who);
    case ORVA_CMD_GET_STATS: return stats(ctx, out);
    case ORVA_CMD_CREATE_DIR: return createEntry(who, in, true);
    case ORVA_CMD_CREATE_FILE: return createEntry(who, in, false);
    case ORVA_CMD_SET_ATTR: return setAttr(who, in);
    case ORVA_CMD_GET_ATTR: return getAttr(ctx, in, out);
    case ORVA_CMD_DELETE: return remove(who, in);
    case ORVA_CMD_RENAME: return rename(who, in);
    case ORVA_CMD_SET_FILE_VERSION_CONTROL: return setVersionControl(who, in);
    case ORVA_CMD_SHUTDOWN: return shutdown(who);
    default: return FS_ERR_UNSUPPORTED;
    }
}

int32_t FsService::ioctlv(RequestContext &ctx, int32_t handle, uint32_t command, uint32_t inputCount,
                          uint32_t outputCount, const std::vector<IoVec> &vectors) {
    auto it = handles_.find(handle);
    if (it == handles_.end()) return FS_ERR_BAD_HANDLE;
    if (shutDown_) return FS_ERR_SHUT_DOWN;
    if (!it->second->device) return FS_ERR_BAD_HANDLE;
    // This filter is what lets the switch below treat its default as the reserve command. A new
    // vector command has to be added in both places.
    if (command != ORVA_CMD_READ_DIR && command != ORVA_CMD_GET_USAGE && command != ORVA_CMD_RESERVE_SPACE)
        return FS_ERR_UNSUPPORTED;
    // Added in 64 bits: counts of 0xffffffff and 2 would wrap to 1 in 32 bits and match a single
    // vector, after which the handlers would index past the end.
    if (uint64_t(inputCount) + outputCount != vectors.size()) return FS_ERR_MALFORMED;
    // Addresses are checked here for all three commands, so the handlers only have to check counts
    // and lengths.
    for (const IoVec &v : vectors)
        if (!ctx.memory.valid(v.addr, v.length)) return FS_ERR_MALFORMED;
    switch (command) {
    case ORVA_CMD_READ_DIR: return readDir(ctx, inputCount, outputCount, vectors);
    case ORVA_CMD_GET_USAGE: return usage(ctx, inputCount, outputCount, vectors);
    default: return reserve(ctx, inputCount, outputCount, vectors);
    }
}

// ---- commands ----

int32_t FsService::format(const Requester &who) {
    if (!may(*root_, who, kWrite)) return FS_ERR_ACCESS;
    // An open file would be left attached to the discarded tree, so files must be closed first.
    // Device handles do not stand in the way.
    if (openFiles()) return FS_ERR_BUSY;
    makeInitialTree();
    return 0;
}

// Answers seven big-endian words, 28 bytes. Use can exceed the capacity once setCapacity has
// lowered it, so both derived words are clamped: 1200 bytes used of 1000 is reported as 1000 used
// and 0 free, where a plain subtraction would wrap.
int32_t FsService::stats(RequestContext &ctx, uint32_t out) {
    uint64_t used = bytesUsed();
    uint32_t dirs = 0;
    walk(*root_, [&](const Node &n) { dirs += n.directory ? 1 : 0; });
    const uint32_t words[7] = {capacityBytes_,
                               uint32_t(std::min<uint64_t>(used, capacityBytes_)),
                               uint32_t(used >= capacityBytes_ ? 0 : capacityBytes_ - used),
                               capacityEntries_,
                               entriesUsed(),
                               dirs,
                               uint32_t(openFiles())};
    uint8_t bytes[ORVA_STATS_SIZE];
    for (size_t i = 0; i < 7; ++i) storeBe32(bytes + 4 * i, words[i]);
    return ctx.memory.write(out, bytes, sizeof bytes) ? 0 : FS_ERR_MALFORMED;
}

int32_t FsService::createEntry(const Requester &who, const std::vector<uint8_t> &record, bool directory) {
    Lookup at;
    if (int32_t rc = lookupParent(pathField(record, kPath), at)) return rc;
    // Tested before the rights, so a requester who may not write to the parent still learns that
    // the name is taken.
    if (at.node) return FS_ERR_EXISTS;
    if (!may(*at.parent, who, kWrite)) return FS_ERR_ACCESS;
    // The new entry belongs to the requester; the uid and gid fields of the record are not read
    // here, unlike in setAttr.
    return addEntry(at, who.uid, uint16_t(who.gid), record[kOwn], record[kGrp], record[kOther], record[kAttr],
                    directory, {});
}

int32_t FsService::setAttr(const Requester &who, const std::vector<uint8_t> &record) {
    Lookup found;
    if (int32_t rc = lookup(pathField(record, kPath), found)) return rc;
    Node &n = *found.node;
    // Judged on the entry itself, and before its owner and rights are overwritten. The requester
    // may hand the entry over and thereby lose the right to change it again.
    if (!may(n, who, kWrite)) return FS_ERR_ACCESS;
    n.uid = loadBe32(&record[kUid]);
    n.gid = loadBe16(&record[kGid]);
    n.own = record[kOwn];
    n.grp = record[kGrp];
    n.other = record[kOther];
    n.attr = record[kAttr];
    return 0;
}

int32_t FsService::getAttr(RequestContext &ctx, const std::vector<uint8_t> &in, uint32_t out) {
    std::string path = pathField(in, 0);
    Lookup found;
    if (int32_t rc = lookup(path, found)) return rc;
    const Node &n = *found.node;
    uint8_t record[ORVA_ATTR_RECORD_SIZE] = {};
    storeBe32(record + kUid, n.uid);
    storeBe16(record + kGid, n.gid);
    // The path comes back as it was sent. Having passed lookup it is at most 63 characters, so in
    // the zeroed 64-byte field it keeps a NUL and does not reach the rights at offset 70.
    std::copy(path.begin(), path.end(), record + kPath);
    record[kOwn] = n.own;
    record[kGrp] = n.grp;
    record[kOther] = n.other;
    record[kAttr] = n.attr;
    return ctx.memory.write(out, record, sizeof record) ? 0 : FS_ERR_MALFORMED;
}

int32_t FsService::remove(const Requester &who, const std::vector<uint8_t> &in) {
    Lookup at;
    if (int32_t rc = lookupParent(pathField(in, 0), at)) return rc;
    if (!at.node) return FS_ERR_NOT_FOUND;
    // Removing changes the directory, so the write right is needed on the parent, not on the
    // entry.
    if (!may(*at.parent, who, kWrite)) return FS_ERR_ACCESS;
    if (at.node->directory && !at.node->children.empty()) return FS_ERR_NOT_EMPTY;
    // In effect a test for files, since directories cannot be opened.
    if (isOpen(at.node.get())) return FS_ERR_BUSY;
    at.parent->children.erase(at.name);
    return 0;
}

// Looks up both ends and makes each check before touching the tree, so a refused rename changes
// nothing. It moves the node itself: contents, owner and rights stay, a directory takes its
// subtree along, and open handles go on working.
int32_t FsService::rename(const Requester &who, const std::vector<uint8_t> &in) {
    Lookup from, to;
    if (int32_t rc = lookupParent(pathField(in, 0), from)) return rc;
    if (!from.node) return FS_ERR_NOT_FOUND;
    if (int32_t rc = lookupParent(pathField(in, ORVA_PATH_FIELD_SIZE), to)) return rc;
    // An existing target is never replaced. Renaming an entry to its own path also ends here.
    if (to.node) return FS_ERR_EXISTS;
    // The new parent must not be the entry itself or lie below it.
    bool inside = false;
    // Moving "/a" to "/a/b/c" would hang "a" below itself, cut off from the root and kept alive by
    // its own cycle of shared pointers. The walk from "/a" meets the new parent "/a/b", and the
    // request is refused.
    walk(*from.node, [&](const Node &n) { inside = inside || &n == to.parent.get(); });
    if (inside) return FS_ERR_BAD_PATH;
    if (!may(*from.parent, who, kWrite) || !may(*to.parent, who, kWrite)) return FS_ERR_ACCESS;
    std::shared_ptr<Node> node = from.node;
    from.parent->children.erase(from.name);
    to.parent->children[to.name] = node;
    return 0;
}

int32_t FsService::setVersionControl(const Requester &who, const std::vector<uint8_t> &record) {
    Lookup found;
    if (int32_t rc = lookup(pathField(record, kPath), found)) return rc;
    if (found.node->directory) return FS_ERR_WRONG_TYPE;
    if (!may(*found.node, who, kWrite)) return FS_ERR_ACCESS;
    found.node->attr = record[kAttr];
    return 0;
}

int32_t FsService::shutdown(const Requester &who) {
    if (!may(*root_, who, kWrite)) return FS_ERR_ACCESS;
    // From here open and the file, ioctl and ioctlv requests answer FS_ERR_SHUT_DOWN for valid
    // handles. The host-side functions below do not look at the flag.
    shutDown_ = true;
    return 0;
}

int32_t FsService::readDir(RequestContext &ctx, uint32_t inputs, uint32_t outputs, const std::vector<IoVec> &v) {
    // Two forms: path in and count out, or path and room in, names and count out. The count is the
    // last vector in both.
    const bool list = inputs == 2 && outputs == 2;
    if (!list && !(inputs == 1 && outputs == 1)) return FS_ERR_MALFORMED;
    const IoVec &pathVec = v[0];
    const IoVec &countOut = list ? v[3] : v[1];
    if (pathVec.length != ORVA_PATH_FIELD_SIZE || countOut.length != 4) return FS_ERR_MALFORMED;
    uint32_t room = 0;
    if (list) {
        if (v[1].length != 4 || !ctx.memory.readU32(v[1].addr, room)) return FS_ERR_MALFORMED;
        // The names buffer must be exactly room entries long. The product is taken in 64 bits so
        // that a huge room cannot wrap to a small matching length.
        if (uint64_t(room) * ORVA_DIR_ENTRY_SIZE != v[2].length) return FS_ERR_MALFORMED;
    }
    std::string path;
    if (!ctx.memory.readStringField(pathVec.addr, pathVec.length, path)) return FS_ERR_MALFORMED;
    Lookup found;
    if (int32_t rc = lookup(path, found)) return rc;
    if (!found.node->directory) return FS_ERR_WRONG_TYPE;
    const auto &children = found.node->children;
    uint32_t count = uint32_t(children.size());
    if (list) {
        // Listing is capped by the caller's room: with 5 children and room for 3, the first three
        // names are written and the count is 3, whereas the counting form answers 5.
        count = std::min(count, room);
        // Zero-filled, so each name is followed by a NUL and padding within its slot.
        std::vector<uint8_t> names(size_t(count) * ORVA_DIR_ENTRY_SIZE, 0);
        size_t i = 0;
        for (auto it = children.begin(); i < count; ++it, ++i)
            std::copy(it->first.begin(), it->first.end(), names.begin() + i * ORVA_DIR_ENTRY_SIZE);
        if (count && !ctx.memory.write(v[2].addr, names.data(), uint32_t(names.size()))) return FS_ERR_MALFORMED;
    }
    return ctx.memory.writeU32(countOut.addr, count) ? 0 : FS_ERR_MALFORMED;
}

int32_t FsService::usage(RequestContext &ctx, uint32_t inputs, uint32_t outputs, const std::vector<IoVec> &v) {
    if (inputs != 1 || outputs != 2) return FS_ERR_MALFORMED;
    if (v[0].length != ORVA_PATH_FIELD_SIZE || v[1].length != 4 || v[2].length != 4) return FS_ERR_MALFORMED;
    std::string path;
    if (!ctx.memory.readStringField(v[0].addr, v[0].length, path)) return FS_ERR_MALFORMED;
    Lookup found;
    if (int32_t rc = lookup(path, found)) return rc;
    uint64_t bytes = 0;
    uint32_t entries = 0;
    // The named entry counts too: an empty directory gives 0 bytes and 1 entry, and a file gives
    // its own charge and 1.
    walk(*found.node, [&](const Node &n) {
        bytes += charge(n);
        ++entries;
    });
    if (!ctx.memory.writeU32(v[1].addr, uint32_t(std::min<uint64_t>(bytes, UINT32_MAX))) ||
        !ctx.memory.writeU32(v[2].addr, entries))
        return FS_ERR_MALFORMED;
    return 0;
}

// Takes n paths followed by one vector of n words, where word i is the reservation for path i. The
// new value replaces the file's old one, so 0 drops a reservation.
int32_t FsService::reserve(RequestContext &ctx, uint32_t inputs, uint32_t outputs, const std::vector<IoVec> &v) {
    if (outputs != 0 || inputs < 2 || inputs > ORVA_MAX_RESERVE_PATHS + 1) return FS_ERR_MALFORMED;
    const uint32_t n = inputs - 1;
    if (v[n].length != 4 * n) return FS_ERR_MALFORMED;
    // Check every path first; a later path for the same file wins.
    std::map<Node *, uint32_t> wanted;
    for (uint32_t i = 0; i < n; ++i) {
        if (v[i].length == 0 || v[i].length > ORVA_PATH_FIELD_SIZE) return FS_ERR_MALFORMED;
        std::string path;   // its NUL within the vector
        // The length was checked to be nonzero, so the subtraction cannot wrap. A vector of 5
        // bytes holds a path of up to 4 characters.
        if (!ctx.memory.readString(v[i].addr, v[i].length - 1, path)) return FS_ERR_MALFORMED;
        Lookup found;
        if (int32_t rc = lookup(path, found)) return rc;
        if (found.node->directory) return FS_ERR_WRONG_TYPE;
        if (!may(*found.node, ctx.requester, kWrite)) return FS_ERR_ACCESS;
        uint32_t value;
        if (!ctx.memory.readU32(v[n].addr + 4 * i, value)) return FS_ERR_MALFORMED;
        // Keyed by node, so a file named twice is charged once in the sum below. The raw pointers
        // stay good because nothing changes the tree during the request.
        wanted[found.node.get()] = value;
    }
    uint64_t used = bytesUsed();
    // Swaps each file's present charge for its future one. For 100 bytes with 500 reserved, asking
    // for 300 lowers the total by 200; asking for 50 leaves a charge of 100, the file's own size.
    for (const auto &w : wanted)
        used = used - charge(*w.first) + std::max<uint64_t>(w.first->data.size(), w.second);
    if (used > capacityBytes_) return FS_ERR_NO_SPACE;
    // Reached only when all paths passed and the combined total fits, so the reservations are made
    // together or not at all.
    for (const auto &w : wanted) w.first->reserved = w.second;
    return 0;
}

// Called from ioctl for file handles only, so h.node is set. Answers the size and then the
// position, as two big-endian words.
int32_t FsService::fileStats(RequestContext &ctx, Handle &h, uint32_t inLength, uint32_t out, uint32_t outLength) {
    if (inLength != 0 || outLength != ORVA_FILE_STATS_SIZE) return FS_ERR_MALFORMED;
    uint8_t bytes[ORVA_FILE_STATS_SIZE];
    storeBe32(bytes, uint32_t(h.node->data.size()));
    storeBe32(bytes + 4, h.position);
    return ctx.memory.write(out, bytes, sizeof bytes) ? 0 : FS_ERR_MALFORMED;
}

// ---- host side ----

bool FsService::exists(const std::string &path) const {
    Lookup found;
    return lookup(path, found) == 0;
}

bool FsService::readFile(const std::string &path, std::vector<uint8_t> &data) const {
    Lookup found;
    if (lookup(path, found) != 0 || found.node->directory) return false;
    data = found.node->data;
    return true;
}

bool FsService::entry(const std::string &path, FsEntryInfo &info) const {
    Lookup found;
    if (lookup(path, found) != 0) return false;
    const Node &n = *found.node;
    info = FsEntryInfo{n.directory, n.uid, n.gid, n.own, n.grp, n.other, n.attr, uint32_t(n.data.size()),
                       n.reserved};
    return true;
}

// Skips the rights checks but keeps the path rules and capacities. The parent must already exist,
// so directories have to be seeded from the top down.
int32_t FsService::seed(const std::string &path, uint32_t uid, uint16_t gid, uint8_t own, uint8_t grp,
                        uint8_t other, uint8_t attr, bool directory, const std::vector<uint8_t> &data) {
    Lookup at;
    if (int32_t rc = lookupParent(path, at)) return rc;
    if (at.node) return FS_ERR_EXISTS;
    return addEntry(at, uid, gid, own, grp, other, attr, directory, data);
}

int32_t FsService::seedDir(const std::string &path, uint32_t uid, uint16_t gid, uint8_t own, uint8_t grp,
                           uint8_t other, uint8_t attr) {
    return seed(path, uid, gid, own, grp, other, attr, true, {});
}

int32_t FsService::seedFile(const std::string &path, uint32_t uid, uint16_t gid, uint8_t own, uint8_t grp,
                            uint8_t other, uint8_t attr, const std::vector<uint8_t> &data) {
    return seed(path, uid, gid, own, grp, other, attr, false, data);
}

// Unlike the client's delete, this takes open files and whole directories with their contents.
// Handles on removed files keep working on data that is no longer in the tree.
bool FsService::remove(const std::string &path) {
    Lookup at;
    if (lookupParent(path, at) != 0 || !at.node) return false;
    at.parent->children.erase(at.name);
    return true;
}

// Existing contents are kept even when they exceed the new limits; requests that need space then
// fail until use drops or the capacity is raised.
void FsService::setCapacity(uint32_t bytes, uint32_t entries) {
    capacityBytes_ = bytes;
    capacityEntries_ = entries;
}

std::string FsService::tree() const {
    std::string text = "type  uid         gid     own grp other attr        size  path\n";
    std::function<void(const Node &, const std::string &)> list = [&](const Node &n, const std::string &path) {
        char size[32];
        if (n.directory)
            std::snprintf(size, sizeof size, "-");
        else if (n.reserved)
            std::snprintf(size, sizeof size, "%zu (reserved %u)", n.data.size(), n.reserved);
        else
            std::snprintf(size, sizeof size, "%zu", n.data.size());
        char columns[128];  // the path, which moves can take past any request's limit, follows
        std::snprintf(columns, sizeof columns, "%-4s  0x%08x  0x%04x  %-3u %-3u %-5u %-4u %10s  ",
                      n.directory ? "dir" : "file", n.uid, n.gid, n.own, n.grp, n.other, n.attr, size);
        text += columns + path + "\n";
        for (const auto &child : n.children)
            list(*child.second, (path == "/" ? "" : path) + "/" + child.first);
    };
    list(*root_, "/");
    char summary[128];
    std::snprintf(summary, sizeof summary, "%u entries, %llu of %u bytes used\n", entriesUsed(),
                  static_cast<unsigned long long>(bytesUsed()), capacityBytes_);
    return text + summary;
}

}  // namespace krnsim
