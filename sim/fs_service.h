// The "/dev/fs" stand-in: a file system held in host memory, reached through the device handle
// ("/dev/fs", mode 0) for its commands and through file handles (any other absolute path) for
// read, write, seek, close and the file statistics.
//
// Entries. Directories and files, each with an owner UID, a 16-bit GID and the bytes own, grp,
// other and attr. A new entry's UID and GID are the requester's identity as the kernel gives it.
// "/" and "/vrd" exist from the start, owned by the identity given to the constructor, with own 3,
// grp 1, other 1, attr 0.
//
// Paths. Absolute, at most 63 characters (read from a 64-byte field up to its first NUL), with no
// empty, "." or ".." component and no component longer than 12 characters (a directory entry holds
// a name and its NUL in 13 bytes). "/" itself names the root, which cannot be created, deleted or
// renamed.
//
// Rights. The requester's class is owner (UID equal), else group (GID equal), else other; the
// class's byte grants read with bit 0x01 and write with bit 0x02. Checked: open (read for mode 1,
// write for mode 2, both for mode 3), create, delete and rename (write on the parent directory, on
// both parents for rename), set attributes, version control and reservation (write on the entry),
// format and shutdown (write on "/"). attr is stored and returned, never interpreted.
//
// Commands on the device handle (ioctl unless marked ioctlv; lengths must be exact):
//   1 format       in 0, out 0: every entry goes; "/" and "/vrd" are made again as at start.
//                  Refused with FS_ERR_BUSY while a file is open.
//   2 stats        in 0, out 28: seven big-endian words: capacity in bytes, bytes used, bytes free,
//                  entry capacity, entries used, directories, open files. Bytes used counts each
//                  file as the larger of its size and its reservation.
//   3 create dir   in 74 (OrvaAttrRecord: path at 6, own/grp/other/attr at 70-73; bytes 0-5 are
//                  not read).
//   4 read dir     ioctlv; count form 1 in (path, 64) + 1 out (count, 4): the number of entries;
//                  list form 2 in (path, 64; room, 4) + 2 out (names, room x 13; count, 4): the
//                  first `room` entries in name order, each its name NUL-padded to 13 bytes, and
//                  the number written.
//   5 set attr     in 74: UID, GID, own, grp, other and attr of the entry at the record's path.
//   6 get attr     in 64 (path), out 74: the entry's OrvaAttrRecord, path as asked.
//   7 delete       in 64 (path): a file, or a directory without entries.
//   8 rename       in 128 (old path at 0, new path at 64): the new path must not exist and must not
//                  lie inside the entry moved. Only the two paths are judged: a move may take entries
//                  below the one moved past the path limit, where they stay, counted, until a move of
//                  an ancestor nearer the root brings them back within reach (or a format).
//   9 create file  in 74, as 3. The file is empty.
//  10 version ctl  in 74 (path at 6, value at 73): sets a file's attr byte to the value.
//  12 usage        ioctlv, 1 in (path, 64) + 2 out (4, 4): bytes used at or below the path, and the
//                  number of entries at or below it, the path's own entry included.
//  13 shutdown     in 0, out 0: from then on every request but close is refused (FS_ERR_SHUT_DOWN).
//  14 reserve      ioctlv, n + 1 in (n from 1 to 31: path i with its NUL; then n values, 4 x n),
//                  0 out: sets each file's reservation to its value in bytes; all or nothing.
// On a file handle: 11 file stats, ioctl in 0, out 8: the file's size and the handle's position.
// Files: open modes 1 read, 2 write, 3 both; a file is not created by open. Writes overwrite from
// the position and extend the file. Seek whence 0 start, 1 position, 2 end; the new position must
// lie within the file. Read, write and seek return the byte count or the new position.
//
// Every request is checked whole before it changes anything: a refused request changes nothing
// and writes no output. The service reads and writes guest memory only inside the buffers and
// lengths it was given.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/service.h"

namespace krnsim {

enum FsError : int32_t {
    FS_ERR_ACCESS = -102,       // the requester lacks the read or write right
    FS_ERR_BAD_PATH = -103,     // not absolute, too long, empty/"."/".." component, a name over 12
                                // characters, the root where an entry is needed, a move into itself
    FS_ERR_NOT_EMPTY = -104,    // the directory to delete has entries
    FS_ERR_EXISTS = -105,       // the entry to create (or the new path of a rename) exists
    FS_ERR_NOT_FOUND = -106,    // the entry or one of its parents is missing
    FS_ERR_NO_SPACE = -107,     // the device is full: bytes or entries
    FS_ERR_MALFORMED = -108,    // wrong lengths or vector counts, a buffer outside guest memory, a
                                // path vector without its NUL, a bad open mode, seek whence or position
    FS_ERR_WRONG_TYPE = -109,   // a directory where a file is needed, or the reverse
    FS_ERR_BAD_HANDLE = -110,   // unknown handle, or a request the handle's kind does not take
    FS_ERR_BUSY = -111,         // the entry (for format: any file) is open
    FS_ERR_UNSUPPORTED = -112,  // unknown command, or a command sent by the wrong call
    FS_ERR_SHUT_DOWN = -113,    // the device was shut down
};

// Attributes of one entry, for host-side inspection.
struct FsEntryInfo {
    bool directory = false;
    uint32_t uid = 0;
    uint16_t gid = 0;
    uint8_t own = 0, grp = 0, other = 0, attr = 0;
    uint32_t size = 0;       // files: bytes held
    uint32_t reserved = 0;   // files: bytes reserved
};

class FsService : public Service {
public:
    static constexpr uint32_t kDefaultCapacityBytes = 8u << 20;
    static constexpr uint32_t kDefaultCapacityEntries = 1024;

    FsService(uint32_t ownerUid, uint16_t ownerGid);
    ~FsService() override;

    int32_t open(RequestContext &ctx, const std::string &path, uint32_t mode) override;
    int32_t close(RequestContext &ctx, int32_t handle) override;
    int32_t read(RequestContext &ctx, int32_t handle, uint32_t addr, uint32_t length) override;
    int32_t write(RequestContext &ctx, int32_t handle, uint32_t addr, uint32_t length) override;
    int32_t seek(RequestContext &ctx, int32_t handle, int32_t offset, uint32_t whence) override;
    int32_t ioctl(RequestContext &ctx, int32_t handle, uint32_t command, uint32_t in, uint32_t inLength,
                  uint32_t out, uint32_t outLength) override;
    int32_t ioctlv(RequestContext &ctx, int32_t handle, uint32_t command, uint32_t inputCount,
                   uint32_t outputCount, const std::vector<IoVec> &vectors) override;

    // The whole tree, one entry a line (whatever its path's length) with type, owner, rights, attr and size.
    std::string tree() const;

    // Host-side helpers: inspect and seed the tree without rights checks. The seed calls follow the
    // path and capacity rules and return 0 or an FsError; the parent must exist.
    bool exists(const std::string &path) const;
    bool readFile(const std::string &path, std::vector<uint8_t> &data) const;
    bool entry(const std::string &path, FsEntryInfo &info) const;
    int32_t seedDir(const std::string &path, uint32_t uid, uint16_t gid, uint8_t own, uint8_t grp, uint8_t other,
                    uint8_t attr = 0);
    int32_t seedFile(const std::string &path, uint32_t uid, uint16_t gid, uint8_t own, uint8_t grp, uint8_t other,
                     uint8_t attr = 0, const std::vector<uint8_t> &data = {});
    // Removes an entry and everything below it; false for the root or a missing entry.
    bool remove(const std::string &path);
    void setCapacity(uint32_t bytes, uint32_t entries);
    size_t openFiles() const;

    struct Node;

private:
    struct Handle;
    struct Lookup;

    void makeInitialTree();
    int32_t command(RequestContext &ctx, uint32_t command, const std::vector<uint8_t> &in, uint32_t out);
    int32_t format(const Requester &who);
    int32_t stats(RequestContext &ctx, uint32_t out);
    int32_t createEntry(const Requester &who, const std::vector<uint8_t> &record, bool directory);
    int32_t setAttr(const Requester &who, const std::vector<uint8_t> &record);
    int32_t getAttr(RequestContext &ctx, const std::vector<uint8_t> &in, uint32_t out);
    int32_t remove(const Requester &who, const std::vector<uint8_t> &in);
    int32_t rename(const Requester &who, const std::vector<uint8_t> &in);
    int32_t setVersionControl(const Requester &who, const std::vector<uint8_t> &record);
    int32_t shutdown(const Requester &who);
    int32_t readDir(RequestContext &ctx, uint32_t inputs, uint32_t outputs, const std::vector<IoVec> &v);
    int32_t usage(RequestContext &ctx, uint32_t inputs, uint32_t outputs, const std::vector<IoVec> &v);
    int32_t reserve(RequestContext &ctx, uint32_t inputs, uint32_t outputs, const std::vector<IoVec> &v);
    int32_t fileStats(RequestContext &ctx, Handle &h, uint32_t inLength, uint32_t out, uint32_t outLength);

    int32_t fileHandle(int32_t handle, Handle *&found) const;
    int32_t lookup(const std::string &path, Lookup &found) const;
    int32_t lookupParent(const std::string &path, Lookup &found) const;
    int32_t addEntry(Lookup &parent, uint32_t uid, uint16_t gid, uint8_t own, uint8_t grp, uint8_t other,
                     uint8_t attr, bool directory, const std::vector<uint8_t> &data);
    int32_t seed(const std::string &path, uint32_t uid, uint16_t gid, uint8_t own, uint8_t grp, uint8_t other,
                 uint8_t attr, bool directory, const std::vector<uint8_t> &data);
    bool isOpen(const Node *node) const;
    uint64_t bytesUsed() const;
    uint32_t entriesUsed() const;

    uint32_t ownerUid_;
    uint16_t ownerGid_;
    uint32_t capacityBytes_ = kDefaultCapacityBytes;
    uint32_t capacityEntries_ = kDefaultCapacityEntries;
    bool shutDown_ = false;
    std::shared_ptr<Node> root_;
    std::map<int32_t, std::unique_ptr<Handle>> handles_;
    int32_t nextHandle_ = 1;
};

}  // namespace krnsim
