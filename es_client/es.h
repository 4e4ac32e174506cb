/* The ticket service client: every request to "/dev/es" is one KRN_Ioctlv laid out in the
 * 256-byte request area that __esBuf points at. Results: 0 or positive on success, ES_ERR_INVALID
 * and ES_ERR_UNSUPPORTED for the library's own refusals, any other negative value passed through
 * from the kernel or the service. All multi-byte fields are big-endian. */
#ifndef ES_CLIENT_ES_H
#define ES_CLIENT_ES_H

#include <stddef.h>
#include <stdint.h>

#include "kernel/krn.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    ES_ERR_INVALID = -1017,            /* library not open, or an argument failed a check */
    ES_ERR_UNSUPPORTED = -1019,        /* option word or mode not supported */
    ES_ERR_EMPTY_ACCESS_INFO = -1026,  /* the service's refusal of a stream key */
};

/* Record sizes and the fields that the library reads. */
#define ES_REQUEST_AREA_SIZE 256u
#define ES_TICKET_SIZE 676u
#define ES_TICKET_EXT_FLAG_OFFSET 444u     /* non-zero: an extension follows the ticket */
#define ES_TICKET_EXT_LENGTH_OFFSET 680u   /* 32-bit length of that extension */
#define ES_TICKET_VIEW_SIZE 216u
#define ES_TMD_HEADER_SIZE 484u
#define ES_TMD_CONTENT_SIZE 36u
#define ES_TMD_CONTENT_COUNT_OFFSET 478u
#define ES_TMD_MAX_CONTENTS 512u
#define ES_TMD_MAX_SIZE 18916u             /* ES_TMD_HEADER_SIZE + 512 * ES_TMD_CONTENT_SIZE */
#define ES_TMD_VIEW_CONTENT_COUNT_OFFSET 90u
#define ES_STREAM_IV_SIZE 16u
#define ES_STREAM_IV_FILL 0x00u            /* bytes 2 to 15 of a fresh stream IV */
#define ES_DEVICE_CERT_SIZE 384u
#define ES_SIGNATURE_SIZE 60u
#define ES_DATA_DIR_SIZE 30u
#define ES_SHARED_CONTENT_SIZE 20u
#define ES_CONSUMPTION_SIZE 8u
#define ES_PRIORITY_ENTRY_SIZE 8u
#define ES_MAX_PRIORITIES 20u

typedef uint64_t EsTitleId;           /* laid in requests high word first */
typedef uint32_t EsDeviceId;
typedef int32_t EsContentFd;          /* negative: an error code, not a descriptor */
typedef uint32_t EsStreamKeyHandle;
typedef uint8_t EsCertChain;          /* opaque byte string, passed with its length */

/* 676 bytes, opaque but for the extension flag; with the flag set, the extension's length is the
 * 32-bit word at ES_TICKET_EXT_LENGTH_OFFSET, past the end of this record. */
typedef struct EsTicket {
    uint8_t head[ES_TICKET_EXT_FLAG_OFFSET];
    uint8_t extended;
    uint8_t body[ES_TICKET_SIZE - ES_TICKET_EXT_FLAG_OFFSET - 1];
} EsTicket;

/* 216 bytes; the 64-bit ticket ID lies at offset 4 (4 mod 8), so it is kept as two words. */
typedef struct EsTicketView {
    uint32_t head;
    uint32_t ticketIdHigh;
    uint32_t ticketIdLow;
    uint8_t body[ES_TICKET_VIEW_SIZE - 12];
} EsTicketView;

/* The 484-byte TMD header; ES_TMD_CONTENT_SIZE bytes per content follow it. */
typedef struct EsTmd {
    uint8_t head[ES_TMD_CONTENT_COUNT_OFFSET];
    uint16_t contentCount;
    uint8_t tail[ES_TMD_HEADER_SIZE - ES_TMD_CONTENT_COUNT_OFFSET - 2];
} EsTmd;

/* The start of the service's TMD view, as far as the library reads it; the rest is the service's. */
typedef struct EsTmdView {
    uint8_t head[ES_TMD_VIEW_CONTENT_COUNT_OFFSET];
    uint16_t contentCount;
} EsTmdView;

/* 16 bytes; keep it on a 32-byte boundary. */
typedef struct EsStreamIv {
    uint8_t bytes[ES_STREAM_IV_SIZE];
} EsStreamIv;

typedef struct EsSharedContentEntry {
    uint8_t bytes[ES_SHARED_CONTENT_SIZE];
} EsSharedContentEntry;

typedef struct EsConsumptionEntry {
    uint8_t bytes[ES_CONSUMPTION_SIZE];
} EsConsumptionEntry;

typedef struct EsPriorityEntry {
    uint8_t bytes[ES_PRIORITY_ENTRY_SIZE];
} EsPriorityEntry;

/* Where a request is laid: three scalar slots and the vector array (inputs, then outputs). */
typedef struct EsRequestArea {
    uint32_t slot0[2];      /* a title ID (high, low), or one word; also the service's answer */
    uint8_t unused0[24];
    uint32_t slot32;
    uint8_t unused1[28];
    uint32_t slot64;
    uint8_t unused2[140];
    IoVector vectors[6];    /* offset 208 */
} EsRequestArea;

/* The request area of every call; the program may point it at another 256-byte block between calls. */
extern EsRequestArea *__esBuf;

/* Library */
int32_t ES_InitLib(void);
int32_t ES_CloseLib(void);
int32_t ES_GetTmdSize(const EsTmd *tmd, uint32_t *size);
int32_t ES_GetTmdSizeFromView(const EsTmdView *view, uint32_t *size);
int32_t ES_GetDeviceId(EsDeviceId *id);

/* Ticket and title import */
int32_t ES_ImportTicket(const EsTicket *ticket, const EsCertChain *certs, uint32_t certsSize, const void *crl,
                        uint32_t crlSize, uint32_t option);
int32_t ES_ImportBoot(const void *in1, const void *in2, uint32_t len2, const void *in3, uint32_t len3,
                      const void *in4, uint32_t len4, const void *in5, uint32_t len5, const void *in6,
                      uint32_t len6);
int32_t ES_ImportTitleInit(const EsTmd *tmd, uint32_t tmdSize, const EsCertChain *certs, uint32_t certsSize,
                           const void *crl, uint32_t crlSize, uint32_t mode, uint32_t option);
int32_t ES_ImportContentBegin(EsTitleId titleId, uint32_t contentId);
int32_t ES_ImportContentData(EsContentFd cfd, const void *data, uint32_t size);
int32_t ES_ImportContentEnd(EsContentFd cfd);
int32_t ES_ImportTitleDone(void);
int32_t ES_ImportTitleCancel(void);

/* Title launch and content files */
int32_t ES_LaunchTitle(EsTitleId titleId, const EsTicketView *view);
int32_t ES_SwitchMode(void);
int32_t ES_OpenContentFile(uint32_t index);
int32_t ES_OpenTitleContentFile(EsTitleId titleId, const EsTicketView *view, uint32_t index);
int32_t ES_ReadContentFile(EsContentFd cfd, void *dst, uint32_t size);
int32_t ES_SeekContentFile(EsContentFd cfd, int32_t offset, uint32_t origin);
int32_t ES_CloseContentFile(EsContentFd cfd);

/* Listings (two phases: a null list asks for the count) */
int32_t ES_ListOwnedTitles(EsTitleId *list, uint32_t *count);
int32_t ES_ListTitlesOnCard(EsTitleId *list, uint32_t *count);
int32_t ES_ListTitleContentsOnCard(EsTitleId titleId, uint32_t *list, uint32_t *count);
int32_t ES_ListTmdContentsOnCard(const EsTmd *tmd, uint32_t tmdSize, uint32_t *list, uint32_t *count);
int32_t ES_ListSharedContents(uint32_t *count, EsSharedContentEntry *list);
int32_t ES_GetTicketViews(EsTitleId titleId, EsTicketView *views, uint32_t *count);

/* Ticket and TMD retrieval (the Ex and TMD calls in two phases: a null buffer asks for the size) */
int32_t ES_GetTicket(const EsTicketView *view, EsTicket *ticket);
int32_t ES_GetTicketEx(const EsTicketView *view, EsTicket *ticket, uint32_t *size);
int32_t ES_GetTmd(EsTitleId titleId, EsTmd *tmd, uint32_t *size);
int32_t ES_GetTmdView(EsTitleId titleId, EsTmdView *view, uint32_t *size);

/* Deletion */
int32_t ES_DeleteTitleContent(EsTitleId titleId);
int32_t ES_DeleteContent(EsTitleId titleId, uint32_t contentId);
int32_t ES_DeleteTitle(EsTitleId titleId);
int32_t ES_DeleteSharedContent(const EsSharedContentEntry *entry);
int32_t ES_DeleteTicket(const EsTicketView *view);

/* Title identity and device queries */
int32_t ES_GetDataDir(EsTitleId titleId, char *path);
int32_t ES_GetTitleId(EsTitleId *titleId);
int32_t ES_SetUid(EsTitleId titleId);
int32_t ES_GetConsumption(EsTitleId titleId, EsConsumptionEntry *list, uint32_t *count);
int32_t ES_GetDeviceCert(void *cert);

/* Di requests */
int32_t ES_DiVerify(const EsCertChain *certs, uint32_t certsSize, const void *crl, uint32_t crlSize,
                    const EsTicket *ticket, const EsTmd *tmd, uint32_t tmdSize, uint32_t *outWord,
                    void *hashList);
int32_t ES_DiVerifyWithTicketView(const EsCertChain *certs, uint32_t certsSize, const void *crl,
                                  uint32_t crlSize, const EsTicketView *view, const EsTmd *tmd, uint32_t tmdSize,
                                  uint32_t *outWord, void *hashList);
int32_t ES_DiGetTicketView(const EsTicket *ticket, EsTicketView *view);
int32_t ES_DiGetTmd(EsTmd *tmd, uint32_t *size);
int32_t ES_DiGetTmdView(const EsTmd *tmd, uint32_t tmdSize, EsTmdView *view, uint32_t *size);

/* Title export; of ES_ExportTitleInit's arguments only the title ID and the output travel, the mode
 * must be 2, the buffer pointers arg4, arg6 and arg9 are tested for alignment, the others are not
 * examined. */
int32_t ES_ExportTitleInit(EsTitleId titleId, uint32_t arg2, uint64_t arg3, const void *arg4, uint32_t arg5,
                           const void *arg6, uint32_t arg7, uint32_t mode, const void *arg9, void *out,
                           uint32_t outSize);
int32_t ES_ExportContentBegin(EsTitleId titleId, uint32_t contentId);
int32_t ES_ExportContentData(EsContentFd cfd, void *buffer, uint32_t size);
int32_t ES_ExportContentEnd(EsContentFd cfd);
int32_t ES_ExportTitleDone(void);

/* Stream crypto */
int32_t ES_SetupStreamKey(const EsTicketView *view, const EsTmd *tmd, uint32_t tmdSize, EsStreamKeyHandle *handle);
int32_t ES_SetupStreamIv(uint16_t index, EsStreamIv *iv);
int32_t ES_Encrypt(EsStreamKeyHandle handle, EsStreamIv *iv, const void *source, uint32_t length, void *destination);
int32_t ES_Decrypt(EsStreamKeyHandle handle, EsStreamIv *iv, const void *source, uint32_t length, void *destination);
int32_t ES_DeleteStreamKey(EsStreamKeyHandle handle);

/* Priorities, signing and system queries */
int32_t ES_ChangeKRNPriorities(const EsPriorityEntry *table, uint32_t count);
int32_t ES_GetMaxPriorities(EsPriorityEntry *table, uint32_t count);
int32_t ES_VerifyCK2(void);
int32_t ES_GetBoot2Version(uint32_t *version);
int32_t ES_Sign(const void *data, uint32_t dataSize, void *signature, void *cert);
int32_t ES_VerifySign(const void *data, uint32_t dataSize, const void *signature, const EsCertChain *certs,
                      uint32_t certsSize);

#ifdef __cplusplus
}
#endif

#endif
