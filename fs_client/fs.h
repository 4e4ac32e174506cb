/* The file system client: requests to "/dev/fs" laid out in the 256-byte request area that
 * __orvaBuf points at, and file access on a file's own handle. Results: 0 (or a handle, a byte
 * count) on success, ORVA_ERR_INVALID for the library's own refusals, any other negative value
 * passed through from the kernel or the service. All multi-byte fields are big-endian; records are
 * byte arrays, since the area need not be aligned. */
#ifndef FS_CLIENT_FS_H
#define FS_CLIENT_FS_H

#include <stddef.h>
#include <stdint.h>

#include "kernel/krn.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ORVA_ERR_INVALID = -101,    /* an argument failed a check; nothing was sent */
    ORVA_ERR_EXISTS = -105,     /* the service: the entry to create is already there */
    ORVA_ERR_NOT_FOUND = -106,  /* the service: no such entry or directory */
};

/* Commands of "/dev/fs". */
enum {
    ORVA_CMD_FORMAT = 1,
    ORVA_CMD_GET_STATS = 2,
    ORVA_CMD_CREATE_DIR = 3,
    ORVA_CMD_READ_DIR = 4,
    ORVA_CMD_SET_ATTR = 5,
    ORVA_CMD_GET_ATTR = 6,
    ORVA_CMD_DELETE = 7,
    ORVA_CMD_RENAME = 8,
    ORVA_CMD_CREATE_FILE = 9,
    ORVA_CMD_SET_FILE_VERSION_CONTROL = 10,
    ORVA_CMD_GET_FILE_STATS = 11,
    ORVA_CMD_GET_USAGE = 12,
    ORVA_CMD_SHUTDOWN = 13,
    ORVA_CMD_RESERVE_SPACE = 14,
};

#define ORVA_REQUEST_AREA_SIZE 256u
#define ORVA_PATH_FIELD_SIZE 64u     /* a path: at most 63 characters and its NUL */
#define ORVA_ATTR_RECORD_SIZE 74u
#define ORVA_DIR_ENTRY_SIZE 13u
#define ORVA_STATS_SIZE 28u
#define ORVA_FILE_STATS_SIZE 8u
#define ORVA_MAX_RESERVE_PATHS 31u   /* 31 paths and the values: 32 vectors, the whole area */

/* The 256-byte area in which the client lays its requests. */
typedef struct OrvaRequestArea {
    uint8_t bytes[ORVA_REQUEST_AREA_SIZE];
} OrvaRequestArea;

/* Attributes of a file or directory as "/dev/fs" takes and returns them (74 bytes, no padding). */
typedef struct OrvaAttrRecord {
    uint8_t uid[4];                      /* owner's user ID, big-endian */
    uint8_t gid[2];                      /* group ID, big-endian */
    char path[ORVA_PATH_FIELD_SIZE];     /* NUL-terminated */
    uint8_t own;                         /* access byte for the owner */
    uint8_t grp;                         /* access byte for the group */
    uint8_t other;                       /* access byte for everybody else */
    uint8_t attr;                        /* attribute byte */
} OrvaAttrRecord;

/* One directory entry as the service writes it into a name array; the client never reads it. */
typedef struct OrvaDirEntry {
    char name[ORVA_DIR_ENTRY_SIZE];
} OrvaDirEntry;

#ifdef __cplusplus
static_assert(sizeof(OrvaRequestArea) == 256, "OrvaRequestArea is 256 bytes");
static_assert(sizeof(OrvaAttrRecord) == 74, "OrvaAttrRecord is 74 bytes");
static_assert(offsetof(OrvaAttrRecord, path) == 6, "path at 6");
static_assert(offsetof(OrvaAttrRecord, own) == 70, "own at 70");
static_assert(offsetof(OrvaAttrRecord, attr) == 73, "attr at 73");
static_assert(sizeof(OrvaDirEntry) == 13, "OrvaDirEntry is 13 bytes");
#endif

/* The request area in use; a program may point it at a block of at least 256 bytes of its own
 * between two calls. */
extern OrvaRequestArea *__orvaBuf;

/* Path requests: 0 on success. */
int32_t ORVA_CreateDir(const char *path, uint8_t attr, uint8_t own, uint8_t grp, uint8_t other);
int32_t ORVA_CreateFile(const char *path, uint8_t attr, uint8_t own, uint8_t grp, uint8_t other);
int32_t ORVA_SetAttr(const char *path, uint32_t uid, uint16_t gid, uint8_t attr, uint8_t own, uint8_t grp,
                     uint8_t other);
/* The six cells are written only when the result is 0; attr, own, grp and other zero-extended. */
int32_t ORVA_GetAttr(const char *path, uint32_t *uid, uint16_t *gid, uint32_t *attr, uint32_t *own,
                     uint32_t *grp, uint32_t *other);
int32_t ORVA_SetFileVersionControl(const char *path, uint8_t value);
int32_t ORVA_Delete(const char *path);
int32_t ORVA_Rename(const char *from, const char *to);

/* Listing, usage and reservation. With names null ORVA_ReadDir asks for the entry count; with a
 * name array *count is its room in entries. *count is written only when the result is 0. */
int32_t ORVA_ReadDir(const char *path, OrvaDirEntry *names, uint32_t *count);
int32_t ORVA_GetUsage(const char *path, uint32_t *first, uint32_t *second);
/* n (1 to 31) paths, one 32-bit value each; both stay in the caller's memory. */
int32_t ORVA_ReserveSpace(const char *const *paths, const uint32_t *values, uint32_t n);

/* Device-wide requests: they leave "/dev/fs" open for the next request. */
int32_t ORVA_Format(void);
int32_t ORVA_GetStats(void *stats);   /* ORVA_STATS_SIZE bytes */
int32_t ORVA_Shutdown(void);

/* File access on a file's own handle. */
ResourceHandle ORVA_Open(const char *path, uint32_t mode);
int32_t ORVA_GetFileStats(ResourceHandle fd, void *stats);   /* ORVA_FILE_STATS_SIZE bytes */
int32_t ORVA_Seek(ResourceHandle fd, int32_t offset, uint32_t whence);
int32_t ORVA_Read(ResourceHandle fd, void *buffer, uint32_t length);
int32_t ORVA_Write(ResourceHandle fd, const void *buffer, uint32_t length);
int32_t ORVA_Close(ResourceHandle fd);

#ifdef __cplusplus
}
#endif

#endif
