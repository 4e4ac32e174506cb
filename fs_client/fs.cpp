// The file system client. Every service request opens "/dev/fs" when it is not open, checks its
// arguments, lays its request into *__orvaBuf, makes one kernel call and, except for format,
// statistics and shutdown, closes the handle again. The area is never cleared: bytes a request does
// not write go out as earlier requests left them. Area fields are written byte by byte, since the
// area need not be aligned.
#include "fs_client/fs.h"

extern "C" {
// Turns each file system call into a single kernel request. The exported functions open the device
// handle, pass their arguments to a helper in the unnamed namespace that checks and encodes them,
// and hand its result through closeDevice. Plain requests send a fixed-size block from the start
// of the area; listing, usage and reservation put an array of vectors there instead. Handle and
// area are shared by these requests and no lock is taken, so one request has to end before the
// next begins. Reads, writes, seeks and closes on a file's own handle touch neither.
ResourceHandle __orvaFd = -1;
alignas(32) OrvaRequestArea __orvaInternalBuf;
OrvaRequestArea *__orvaBuf = &__orvaInternalBuf;
}

namespace {

const char kDevicePath[] = "/dev/fs";

// Offsets in the request area.
enum : uint32_t {
    kRecordUid = 0,
    kRecordGid = 4,
    kRecordPath = 6,
    kRecordOwn = 70,
    kRecordGrp = 71,
    kRecordOther = 72,
    kRecordAttr = 73,
    kPathField = 0,
    kSecondPathField = 64,
    kAttrOutput = 64,
    // The path starts behind room for four 8-byte vectors, 4 x 8 = 32, the number a listing with
    // names needs. Its 64 bytes end at 96, where the count word begins, so these offsets can only
    // be moved together.
    kVectorPathField = 32,
    kCountWord = 96,
    kSecondUsageWord = 128,
    kVectorSize = 8,
};

void putBe32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void putBe16(uint8_t *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

uint32_t getBe32(const uint8_t *p) {
    // Each byte is widened to uint32_t before its shift: left as a promoted int, a first byte of
    // 0x80 or more shifted by 24 would reach the sign bit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

uint16_t getBe16(const uint8_t *p) { return uint16_t(p[0] << 8 | p[1]); }

uint8_t *area() { return __orvaBuf->bytes; }

// The path rule: at most 63 characters. On success *length is the character count.
bool pathFits(const char *path, uint32_t *length) {
    // The bound is tested before the character, so at most 64 characters are read even from a
    // string without a NUL. 63 characters stop at n = 63 and pass; 64 stop at n = 64 and fail, as
    // the NUL would have no room.
    uint32_t n = 0;
    while (n < ORVA_PATH_FIELD_SIZE && path[n] != '\0') ++n;
    *length = n;
    return n < ORVA_PATH_FIELD_SIZE;
}

bool checkPath(const char *path, uint32_t *length) { return path != nullptr && pathFits(path, length); }

// Copies the characters and the NUL; the rest of the field keeps its contents.
void copyPath(uint8_t *field, const char *path, uint32_t length) {
    // The <= takes the NUL along. With length at most 63, as pathFits guarantees, the last write
    // is to field[63], the end of a 64-byte field.
    for (uint32_t i = 0; i <= length; ++i) field[i] = uint8_t(path[i]);
}

void putVector(uint8_t *a, uint32_t index, const void *base, uint32_t length) {
    putBe32(a + index * kVectorSize, uint32_t(uintptr_t(base)));
    putBe32(a + index * kVectorSize + 4, length);
}

// Vector 0 of a listing or usage request: the path field in the area.
void putPathVector(uint8_t *a, const char *path, uint32_t length) {
    copyPath(a + kVectorPathField, path, length);
    putVector(a, 0, a + kVectorPathField, ORVA_PATH_FIELD_SIZE);
}

void openDevice() {
    // A handle left open by a device-wide request is reused. A failed open stores its negative
    // code, which still counts as not open, so the next request tries again.
    if (__orvaFd < 0) __orvaFd = KRN_Open(kDevicePath, 0);
}

// Callers nest the request in the argument, which is evaluated first, so the request has finished
// before the handle goes. The result of KRN_Close is dropped, so a caller sees the outcome of its
// request alone.
int32_t closeDevice(int32_t result) {
    if (__orvaFd >= 0) {
        KRN_Close(__orvaFd);
        __orvaFd = -1;
    }
    return result;
}

int32_t ioctlIn(uint32_t command, uint32_t inLength) {
    return KRN_Ioctl(__orvaFd, command, area(), inLength, nullptr, 0);
}

int32_t ioctlv(uint32_t command, uint32_t inputs, uint32_t outputs) {
    return KRN_Ioctlv(__orvaFd, command, inputs, outputs, reinterpret_cast<IoVector *>(area()));
}

// The record's path and its four access and attribute bytes.
void putRecord(uint8_t *record, const char *path, uint32_t length, uint8_t attr, uint8_t own, uint8_t grp,
               uint8_t other) {
    copyPath(record + kRecordPath, path, length);
    record[kRecordOwn] = own;
    record[kRecordGrp] = grp;
    record[kRecordOther] = other;
    record[kRecordAttr] = attr;
}

// CreateDir and CreateFile: the record but bytes 0-5 (UID, GID), which go out as the area holds them.
int32_t createEntry(uint32_t command, const char *path, uint8_t attr, uint8_t own, uint8_t grp, uint8_t other) {
    uint32_t length;
    if (!checkPath(path, &length)) return ORVA_ERR_INVALID;
    putRecord(area(), path, length, attr, own, grp, other);
    return ioctlIn(command, ORVA_ATTR_RECORD_SIZE);
}

int32_t setAttr(const char *path, uint32_t uid, uint16_t gid, uint8_t attr, uint8_t own, uint8_t grp,
                uint8_t other) {
    uint32_t length;
    if (!checkPath(path, &length)) return ORVA_ERR_INVALID;
    uint8_t *a = area();
    putBe32(a + kRecordUid, uid);
    putBe16(a + kRecordGid, gid);
    putRecord(a, path, length, attr, own, grp, other);
    return ioctlIn(ORVA_CMD_SET_ATTR, ORVA_ATTR_RECORD_SIZE);
}

int32_t getAttr(const char *path, uint32_t *uid, uint16_t *gid, uint32_t *attr, uint32_t *own, uint32_t *grp,
                uint32_t *other) {
    uint32_t length;
    if (!checkPath(path, &length)) return ORVA_ERR_INVALID;
    // The output pointers are checked before the kernel call, so a null one is refused without a
    // request and the decoding below can store without further tests.
    if (!uid || !gid || !attr || !own || !grp || !other) return ORVA_ERR_INVALID;
    uint8_t *a = area();
    copyPath(a + kPathField, path, length);
    int32_t result = KRN_Ioctl(__orvaFd, ORVA_CMD_GET_ATTR, a, ORVA_PATH_FIELD_SIZE, a + kAttrOutput,
                               ORVA_ATTR_RECORD_SIZE);
    if (result != 0) return result;
    const uint8_t *record = a + kAttrOutput;
    *uid = getBe32(record + kRecordUid);
    *gid = getBe16(record + kRecordGid);
    *own = record[kRecordOwn];
    *grp = record[kRecordGrp];
    *other = record[kRecordOther];
    *attr = record[kRecordAttr];
    return 0;
}

int32_t setFileVersionControl(const char *path, uint8_t value) {
    uint32_t length;
    if (!checkPath(path, &length)) return ORVA_ERR_INVALID;
    uint8_t *a = area();
    copyPath(a + kRecordPath, path, length);
    // The value travels in the record's attribute byte. Only the path and this byte are set, so
    // UID, GID and the three access bytes are whatever the area holds.
    a[kRecordAttr] = value;
    return ioctlIn(ORVA_CMD_SET_FILE_VERSION_CONTROL, ORVA_ATTR_RECORD_SIZE);
}

int32_t deleteEntry(const char *path) {
    uint32_t length;
    if (!checkPath(path, &length)) return ORVA_ERR_INVALID;
    copyPath(area() + kPathField, path, length);
    return ioctlIn(ORVA_CMD_DELETE, ORVA_PATH_FIELD_SIZE);
}

int32_t rename(const char *from, const char *to) {
    if (!from || !to) return ORVA_ERR_INVALID;
    uint32_t fromLength, toLength;
    if (!pathFits(from, &fromLength) || !pathFits(to, &toLength)) return ORVA_ERR_INVALID;
    uint8_t *a = area();
    copyPath(a + kPathField, from, fromLength);
    copyPath(a + kSecondPathField, to, toLength);
    return ioctlIn(ORVA_CMD_RENAME, 2 * ORVA_PATH_FIELD_SIZE);
}

// The names vector is count x 13 bytes in 32 bits: a count that would wrap is refused.
const uint32_t kMaxDirEntries = 0xFFFFFFFFu / ORVA_DIR_ENTRY_SIZE;

int32_t readDir(const char *path, OrvaDirEntry *names, uint32_t *count) {
    if (!path || !count) return ORVA_ERR_INVALID;
    uint32_t length;
    if (!pathFits(path, &length)) return ORVA_ERR_INVALID;
    // For a count query *count is not read, so the caller need not set it. With a name array a
    // room of 0 is allowed and gives an empty names vector.
    const uint32_t room = names ? *count : 0;
    // The limit is 4294967295 / 13 = 330382099 entries, whose 4294967287 bytes still fit; one more
    // entry would wrap the 32-bit vector length.
    if (names && room > kMaxDirEntries) return ORVA_ERR_INVALID;
    uint8_t *a = area();
    putPathVector(a, path, length);
    int32_t result;
    if (!names) {
        putVector(a, 1, a + kCountWord, 4);
        result = ioctlv(ORVA_CMD_READ_DIR, 1, 1);
    } else {
        // The word at 96 is both input and output: it carries the room to the service and is then
        // overwritten by the returned count, so the room is lost once the call is made.
        putBe32(a + kCountWord, room);
        putVector(a, 1, a + kCountWord, 4);
        putVector(a, 2, names, room * ORVA_DIR_ENTRY_SIZE);
        putVector(a, 3, a + kCountWord, 4);
        result = ioctlv(ORVA_CMD_READ_DIR, 2, 2);
    }
    if (result == 0) *count = getBe32(a + kCountWord);
    return result;
}

int32_t getUsage(const char *path, uint32_t *first, uint32_t *second) {
    if (!path || !first || !second) return ORVA_ERR_INVALID;
    uint32_t length;
    if (!pathFits(path, &length)) return ORVA_ERR_INVALID;
    uint8_t *a = area();
    putPathVector(a, path, length);
    putVector(a, 1, a + kCountWord, 4);
    putVector(a, 2, a + kSecondUsageWord, 4);
    int32_t result = ioctlv(ORVA_CMD_GET_USAGE, 1, 2);
    if (result == 0) {
        *first = getBe32(a + kCountWord);
        *second = getBe32(a + kSecondUsageWord);
    }
    return result;
}

// Vector i is laid as soon as path i passes, so a bad path leaves the vectors before it.
int32_t reserveSpace(const char *const *paths, const uint32_t *values, uint32_t n) {
    // With n = 31 the values vector takes index 31, offsets 248 to 255, the last eight bytes of
    // the area; a larger n would write past it. That leaves no room for copies of the paths, so
    // the vectors point at the caller's strings, which have to stay valid during the call.
    if (!paths || !values || n == 0 || n > ORVA_MAX_RESERVE_PATHS) return ORVA_ERR_INVALID;
    uint8_t *a = area();
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t length;
        if (!checkPath(paths[i], &length)) return ORVA_ERR_INVALID;
        // The extra byte sends the NUL too: "/tmp" gives a vector of 5 bytes.
        putVector(a, i, paths[i], length + 1);
    }
    putVector(a, n, values, 4 * n);
    return ioctlv(ORVA_CMD_RESERVE_SPACE, n + 1, 0);
}

int32_t deviceIoctl(uint32_t command, void *output, uint32_t outputLength) {
    // The handle stays open afterwards; the next path request reuses and closes it, even when that
    // request is refused for its arguments.
    openDevice();
    return KRN_Ioctl(__orvaFd, command, nullptr, 0, output, outputLength);
}

}  // namespace

extern "C" {

int32_t ORVA_CreateDir(const char *path, uint8_t attr, uint8_t own, uint8_t grp, uint8_t other) {
    openDevice();
    return closeDevice(createEntry(ORVA_CMD_CREATE_DIR, path, attr, own, grp, other));
}

int32_t ORVA_CreateFile(const char *path, uint8_t attr, uint8_t own, uint8_t grp, uint8_t other) {
    openDevice();
    return closeDevice(createEntry(ORVA_CMD_CREATE_FILE, path, attr, own, grp, other));
}

int32_t ORVA_SetAttr(const char *path, uint32_t uid, uint16_t gid, uint8_t attr, uint8_t own, uint8_t grp,
                     uint8_t other) {
    openDevice();
    return closeDevice(setAttr(path, uid, gid, attr, own, grp, other));
}

int32_t ORVA_GetAttr(const char *path, uint32_t *uid, uint16_t *gid, uint32_t *attr, uint32_t *own,
                     uint32_t *grp, uint32_t *other) {
    openDevice();
    return closeDevice(getAttr(path, uid, gid, attr, own, grp, other));
}

int32_t ORVA_SetFileVersionControl(const char *path, uint8_t value) {
    openDevice();
    return closeDevice(setFileVersionControl(path, value));
}

int32_t ORVA_Delete(const char *path) {
    openDevice();
    return closeDevice(deleteEntry(path));
}

int32_t ORVA_Rename(const char *from, const char *to) {
    openDevice();
    return closeDevice(rename(from, to));
}

int32_t ORVA_ReadDir(const char *path, OrvaDirEntry *names, uint32_t *count) {
    openDevice();
    return closeDevice(readDir(path, names, count));
}

int32_t ORVA_GetUsage(const char *path, uint32_t *first, uint32_t *second) {
    openDevice();
    return closeDevice(getUsage(path, first, second));
}

int32_t ORVA_ReserveSpace(const char *const *paths, const uint32_t *values, uint32_t n) {
    openDevice();
    return closeDevice(reserveSpace(paths, values, n));
}

int32_t ORVA_Format(void) { return deviceIoctl(ORVA_CMD_FORMAT, nullptr, 0); }

int32_t ORVA_GetStats(void *stats) { return deviceIoctl(ORVA_CMD_GET_STATS, stats, ORVA_STATS_SIZE); }

int32_t ORVA_Shutdown(void) { return deviceIoctl(ORVA_CMD_SHUTDOWN, nullptr, 0); }

ResourceHandle ORVA_Open(const char *path, uint32_t mode) {
    uint32_t length;
    if (!checkPath(path, &length)) return ORVA_ERR_INVALID;
    uint8_t *field = area() + kPathField;
    // The kernel gets the copy in the area, not the caller's pointer. The handle returned is
    // separate from __orvaFd and stays open until the caller passes it to ORVA_Close.
    copyPath(field, path, length);
    return KRN_Open(reinterpret_cast<const char *>(field), mode);
}

int32_t ORVA_GetFileStats(ResourceHandle fd, void *stats) {
    return KRN_Ioctl(fd, ORVA_CMD_GET_FILE_STATS, nullptr, 0, stats, ORVA_FILE_STATS_SIZE);
}

int32_t ORVA_Seek(ResourceHandle fd, int32_t offset, uint32_t whence) { return KRN_Seek(fd, offset, whence); }

int32_t ORVA_Read(ResourceHandle fd, void *buffer, uint32_t length) { return KRN_Read(fd, buffer, length); }

int32_t ORVA_Write(ResourceHandle fd, const void *buffer, uint32_t length) {
    return KRN_Write(fd, buffer, length);
}

int32_t ORVA_Close(ResourceHandle fd) { return KRN_Close(fd); }

}  // extern "C"
