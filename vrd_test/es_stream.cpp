/* The ticket-service stream test. It removes any earlier copy of the test title, imports the
 * title's four tickets and its TMD from the built-in vectors, checks the ticket views and the TMD
 * read back, then checks stream-key set-up, chunked stream decryption, content encryption and a
 * 64 KiB round trip against the vectors' plain forms, and removes the title again.
 *
 * Storage: the working buffers come from heap 0 on the first run and live as long as the
 * process; each vector reaches the service as a heap-0 copy made just before its request and
 * freed after its stage. */
#include <stddef.h>
#include <stdint.h>

#include "es_client/es.h"
#include "fs_client/fs.h"
#include "kernel/krn.h"
#include "stdio.h"
#include "string.h"
#include "vrd_test/es_stream.h"
#include "vrd_test/es_vectors.h"

namespace {

constexpr HeapId SHARED_HEAP = 0;
constexpr uint32_t BUFFER_ALIGN = 32;
constexpr uint32_t COPY_ALIGN = 64;

constexpr EsTitleId TEST_TITLE_ID = 0x0001000021234567ull;
constexpr unsigned TITLE_HIGH = (unsigned)(TEST_TITLE_ID >> 32);
constexpr unsigned TITLE_LOW = (unsigned)(TEST_TITLE_ID & 0xffffffffu);

constexpr int32_t TEST_ERR_MISMATCH = -1;
constexpr int32_t TEST_ERR_NO_MEMORY = -5;

constexpr uint32_t VIEW_SIZE = ES_TICKET_VIEW_SIZE;
constexpr uint32_t TMD_BUFFER_SIZE = ES_TMD_MAX_SIZE;
constexpr uint32_t DATA_BUFFER_SIZE = 66560;
constexpr uint32_t CHUNK_SIZE = 65536;
constexpr uint32_t STREAM_CHUNKS = VRD_STREAM_SIZE / CHUNK_SIZE;
constexpr uint32_t ROUND_TRIP_SIZE = 65536;
constexpr uint32_t ROUND_TRIP_CHECKED = 10;  /* leading cipher bytes that must not stay 0xff */
constexpr uint8_t ROUND_TRIP_FILL = 0xff;

constexpr uint32_t EXPECTED_VIEWS = 4;
constexpr uint32_t STREAM_KEY_VIEW_REFUSED = 3;  /* ticket 4: empty access title info */
constexpr uint32_t STREAM_KEY_VIEW_GRANTED = 0;  /* ticket 1 */
constexpr uint16_t CONTENT_DATA1 = 0;
constexpr uint16_t CONTENT_STREAM = 1;

static_assert(VRD_SIZE_ticket2_2 == VRD_TICKET_SIZE && VRD_SIZE_ticket2_3 == VRD_TICKET_SIZE &&
                  VRD_SIZE_ticket2_4 == VRD_TICKET_SIZE,
              "ticket size");
static_assert(VRD_SIZE_vrd_stream_data_raw == VRD_STREAM_SIZE, "content 1 size");
static_assert(VRD_SIZE_vrd_data1_raw == VRD_DATA1_SIZE, "content 0 size");
static_assert(VRD_SIZE_cert > VRD_CERT_CHAIN_SENT, "certificate chain");
static_assert(VRD_STREAM_SIZE % CHUNK_SIZE == 0 && CHUNK_SIZE <= DATA_BUFFER_SIZE, "stream chunks");
static_assert(VRD_DATA1_SIZE <= DATA_BUFFER_SIZE && ROUND_TRIP_SIZE <= DATA_BUFFER_SIZE, "data buffer");
static_assert(sizeof(EsTicketView) == VIEW_SIZE, "ticket view");

/* The starting value of the round trip's IV; one whose cipher text of 0xff bytes under the test
 * title's key has no 0xff among its first ten bytes. */
const uint8_t DATA_IV_START[ES_STREAM_IV_SIZE] = VRD_DATA_IV_INIT;

/* The expected ticket IDs of views 0 to 3: ticket2_1 to ticket2_4. */
const uint64_t ticketIdList2[EXPECTED_VIEWS] = {0x5010, 0x5011, 0x5012, 0x5013};

}  // namespace

/* The test's storage, under its own names. */
extern "C" {

/* Working buffers: made on the first run, never freed. */
EsTicketView *ticketView;
EsTmd *tmd;
uint8_t *dataBuf;
EsStreamKeyHandle *hStreamKey;  /* 0: no stream key held */
EsStreamIv *iv;
EsStreamIv *dataIv;
uint8_t *sh_cert;

/* Copies of one run; NULL when not made. */
uint8_t *sh_ticket2_1;
uint8_t *sh_ticket2_2;
uint8_t *sh_ticket2_3;
uint8_t *sh_ticket2_4;
uint8_t *sh_vrd_tmd;
uint8_t *sh_vrd_stream_data;
uint8_t *sh_vrd_data1;
uint8_t *sh_vrd_data1_raw;

/* The view-list area: the views of the last listing, back to back; NULL when none is held. */
uint8_t *ticketViewList;

}  // extern "C"

namespace {

struct TicketImport {
    const uint8_t *vector;
    uint8_t **copy;
    const char *name;
};

const TicketImport TICKET_IMPORTS[EXPECTED_VIEWS] = {
    {ticket2_1, &sh_ticket2_1, "ticket2_1"},
    {ticket2_2, &sh_ticket2_2, "ticket2_2"},
    {ticket2_3, &sh_ticket2_3, "ticket2_3"},
    {ticket2_4, &sh_ticket2_4, "ticket2_4"},
};

/* One run's values. */
struct StreamRun {
    uint32_t viewCount;
    uint32_t tmdSize;
    int32_t savedStatus;  /* outcome of the ticket-4 check */
};

void freeShared(uint8_t **cell) {
    if (*cell == NULL) return;
    KRN_Free(SHARED_HEAP, *cell);
    *cell = NULL;
}

/* A copy of `size` bytes of a vector into *cell; false when it could not be made. */
bool copyVector(uint8_t **cell, const uint8_t *vector, uint32_t size) {
    *cell = (uint8_t *)dupToSharedAligned(vector, (int32_t)size);
    return *cell != NULL;
}

/* A one-time buffer, unless an earlier run already made it. */
template <typename T>
bool allocOnce(T **cell, uint32_t size) {
    if (*cell != NULL) return true;
    *cell = (T *)KRN_AllocAligned(SHARED_HEAP, size, BUFFER_ALIGN);
    if (*cell != NULL) return true;
    printf("ERROR: Alloc failed: %d bytes\n", (int)size);
    return false;
}

/* ---- views ---- */

/* The ticket ID of a view, read as two words: it lies at 4 mod 8. */
uint64_t viewTicketId(const uint8_t *view) {
    const EsTicketView *v = (const EsTicketView *)view;
    return ((uint64_t)v->ticketIdHigh << 32) | v->ticketIdLow;
}

const uint8_t *listedView(uint32_t index) { return ticketViewList + index * VIEW_SIZE; }

void releaseViewList(void) { freeShared(&ticketViewList); }

/* A fresh view-list area for `count` views (room for one at least, so that a count of 0 still
 * reaches the client, which refuses it). */
int32_t makeViewList(uint32_t count) {
    releaseViewList();
    uint64_t size = (uint64_t)(count == 0 ? 1 : count) * VIEW_SIZE;
    if (size <= 0xffffffffu) ticketViewList = (uint8_t *)KRN_AllocAligned(SHARED_HEAP, (uint32_t)size, BUFFER_ALIGN);
    if (ticketViewList != NULL) return 0;
    printf("ERROR: Alloc failed: %llu bytes\n", (unsigned long long)size);
    return TEST_ERR_NO_MEMORY;
}

/* Counting call, the count line, then the views into a fresh view-list area. A failed counting
 * call ends the listing before any fill. */
int32_t listTicketViews(EsTitleId titleId, uint32_t *count, bool blankOnFillFailure) {
    *count = 0;
    int32_t rv = ES_GetTicketViews(titleId, NULL, count);
    if (rv != 0) {
        printf("ERROR: GetTicketViews failed, rv=%d \n", (int)rv);
        return rv;
    }
    printf("Found %d ticket(s) for title ID 0x%08x/0x%08x\n", (int)*count, (unsigned)(titleId >> 32),
           (unsigned)titleId);
    rv = makeViewList(*count);
    if (rv == 0) rv = ES_GetTicketViews(titleId, (EsTicketView *)ticketViewList, count);
    if (rv != 0) {
        if (blankOnFillFailure)
            printf("ERROR: GetTicketViews failed, rv=%d \n", (int)rv);
        else
            printf("ERROR: GetTicketViews failed, rv=%d\n", (int)rv);
    }
    return rv;
}

/* Deletes the listed tickets in order; stops at the first failure. */
int32_t deleteListedTickets(uint32_t count) {
    for (uint32_t i = 0; i < count; i++) {
        memcpy(ticketView, listedView(i), VIEW_SIZE);
        int32_t rv = ES_DeleteTicket(ticketView);
        if (rv != 0) {
            printf("ERROR: Failed to delete ticket 0x%llx, rv=%d\n", (unsigned long long)viewTicketId(listedView(i)),
                   (int)rv);
            return rv;
        }
    }
    return 0;
}

/* ---- one-time set-up ---- */

bool allocWorkingBuffers(void) {
    if (!allocOnce(&ticketView, VIEW_SIZE) || !allocOnce(&tmd, TMD_BUFFER_SIZE) ||
        !allocOnce(&dataBuf, DATA_BUFFER_SIZE))
        return false;
    if (hStreamKey == NULL) {
        if (!allocOnce(&hStreamKey, sizeof(EsStreamKeyHandle))) return false;
        *hStreamKey = 0;
    }
    return allocOnce(&iv, sizeof(EsStreamIv)) && allocOnce(&dataIv, sizeof(EsStreamIv));
}

/* Everything that lives as long as the process; a later call makes only what is still missing. */
bool setUpOnce(void) {
    if (!allocWorkingBuffers()) return false;
    if (sh_cert == NULL && !copyVector(&sh_cert, cert, VRD_CERT_CHAIN_SENT)) return false;
    printf("Total size of cert: %d\n", (int)VRD_CERT_CHAIN_SENT);
    printf("Total size of es_stream_data: %d\n", (int)VRD_TOTAL_es_stream_data);
    printf("Total size of es_stream_vrd_data: %d\n", (int)VRD_TOTAL_es_stream_vrd_data);
    printf("Allocated memory for data buffers\n");
    return true;
}

/* ---- first half: import and ticket check ---- */

int32_t importTickets(void) {
    for (uint32_t i = 0; i < EXPECTED_VIEWS; i++) {
        const TicketImport &t = TICKET_IMPORTS[i];
        int32_t rv = TEST_ERR_NO_MEMORY;
        if (copyVector(t.copy, t.vector, VRD_TICKET_SIZE))
            rv = ES_ImportTicket((const EsTicket *)*t.copy, sh_cert, VRD_CERT_CHAIN_SENT, NULL, 0, 0);
        if (rv != 0) {
            printf("ERROR: Failed to import vrd %s, rv=%d\n", t.name, (int)rv);
            return rv;
        }
        printf("Imported %s\n", t.name);
    }
    return 0;
}

int32_t importTmd(void) {
    int32_t rv = TEST_ERR_NO_MEMORY;
    if (copyVector(&sh_vrd_tmd, vrd_tmd, VRD_TMD_SIZE))
        rv = ES_ImportTitleInit((const EsTmd *)sh_vrd_tmd, VRD_TMD_SIZE, sh_cert, VRD_CERT_CHAIN_SENT, NULL, 0, 0, 1);
    if (rv != 0) {
        printf("ERROR: Failed to import title init, rv=%d\n", (int)rv);
        return rv;
    }
    rv = ES_ImportTitleDone();
    if (rv != 0) {
        printf("ERROR: Failed to import title done, rv=%d\n", (int)rv);
        return rv;
    }
    printf("Imported tmd\n");
    return 0;
}

/* The TMD as the service holds it, into `tmd`; its size must fit the buffer. */
int32_t readTmd(StreamRun *run) {
    int32_t rv = ES_GetTmd(TEST_TITLE_ID, NULL, &run->tmdSize);
    if (rv != 0) {
        printf("ERROR: GetTmd failed, rv=%d\n", (int)rv);
        return rv;
    }
    if (run->tmdSize > TMD_BUFFER_SIZE) {
        printf("ERROR: GetTmd reported %u bytes, TMD buffer holds %u\n", (unsigned)run->tmdSize,
               (unsigned)TMD_BUFFER_SIZE);
        return ES_ERR_INVALID;
    }
    rv = ES_GetTmd(TEST_TITLE_ID, tmd, &run->tmdSize);
    if (rv != 0) {
        printf("ERROR: GetTmd failed, rv=%d\n", (int)rv);
        return rv;
    }
    return 0;
}

/* Views 0 to 3 must carry ticketIdList2 in order; any other number of views is a failure. */
int32_t checkTicketIds(const StreamRun *run) {
    printf("\n");
    if (run->viewCount != EXPECTED_VIEWS) {
        printf("ERROR: Expected %d ticket views, found %d\n", (int)EXPECTED_VIEWS, (int)run->viewCount);
        return ES_ERR_INVALID;
    }
    for (uint32_t i = 0; i < EXPECTED_VIEWS; i++) {
        uint64_t actual = viewTicketId(listedView(i));
        if (actual != ticketIdList2[i]) {
            printf("ERROR: Incorrect ticket ID %d: exp=0x%llx actual=0x%llx\n", (int)i,
                   (unsigned long long)ticketIdList2[i], (unsigned long long)actual);
            return ES_ERR_INVALID;
        }
    }
    printf("Verified ticket ID in %d ticket views\n", (int)run->viewCount);
    return 0;
}

int32_t importAndCheckTitle(StreamRun *run) {
    int32_t status = importTickets();
    if (status == 0) status = importTmd();
    if (status == 0) status = listTicketViews(TEST_TITLE_ID, &run->viewCount, false);
    if (status == 0) status = readTmd(run);
    if (status == 0) status = checkTicketIds(run);

    freeShared(&sh_vrd_tmd);
    for (uint32_t i = 0; i < EXPECTED_VIEWS; i++) freeShared(TICKET_IMPORTS[i].copy);
    return status;
}

/* ---- second half: stream keys and stream crypto ---- */

/* The listed view `index` into ticketView, then a stream key for it into *hStreamKey. */
int32_t setUpStreamKey(const StreamRun *run, uint32_t index) {
    memcpy(ticketView, listedView(index), VIEW_SIZE);
    return ES_SetupStreamKey(ticketView, tmd, run->tmdSize, hStreamKey);
}

/* Ticket 4 must be refused. Records the outcome in the saved status; a failure only when an
 * unexpectedly granted key cannot be deleted. */
int32_t checkTicket4(StreamRun *run) {
    printf("Setting up stream key using ticket 4 -> should fail\n");
    int32_t rv = setUpStreamKey(run, STREAM_KEY_VIEW_REFUSED);
    if (rv == ES_ERR_EMPTY_ACCESS_INFO) {
        printf("SetupStreamKey failed for empty access title info, rv=%d -> OK (as expected)\n", (int)rv);
        return 0;
    }
    if (rv != 0) {
        printf("ERROR: SetupStreamKey failed for empty access title info, rv=%d -> FAIL\n", (int)rv);
        run->savedStatus = rv;
        return 0;
    }
    printf("ERROR: SetupStreamKey succeeded, should fail due to empty accessed title info -> FAIL\n");
    run->savedStatus = ES_ERR_INVALID;
    printf("Setup stream key successfully, got handle %d\n", (int)*hStreamKey);
    rv = ES_DeleteStreamKey(*hStreamKey);
    if (rv != 0) {
        printf("ERROR: DeleteStreamKey failed, rv=%d\n", (int)rv);
        return rv;
    }
    printf("Deleted stream key handle %d\n", (int)*hStreamKey);
    *hStreamKey = 0;
    return 0;
}

int32_t checkTicket1(const StreamRun *run) {
    printf("Setting up stream key using ticket 1 -> should pass\n");
    int32_t rv = setUpStreamKey(run, STREAM_KEY_VIEW_GRANTED);
    if (rv != 0) {
        printf("ERROR: SetupStreamKey failed for ticket 1, rv=%d -> FAIL\n", (int)rv);
        return rv;
    }
    printf("Setup stream key successfully, got handle %d\n", (int)*hStreamKey);
    return 0;
}

int32_t setUpContentIv(uint16_t index) {
    int32_t rv = ES_SetupStreamIv(index, iv);
    if (rv != 0) {
        printf("ERROR: SetupStreamIv for content index %d failed, rv=%d\n", (int)index, (int)rv);
        return rv;
    }
    printf("Setup stream iv for content index %d\n", (int)index);
    return 0;
}

/* Offset of the first byte at which the two differ, or -1 when all `length` bytes agree. */
int32_t firstDifference(const uint8_t *actual, const uint8_t *expected, uint32_t length) {
    if (memcmp(actual, expected, length) == 0) return -1;
    for (uint32_t i = 0; i < length; i++)
        if (actual[i] != expected[i]) return (int32_t)i;
    return -1;
}

/* Content 1 in two chunks that form one stream: the IV carries on from chunk to chunk. */
int32_t decryptStream(void) {
    printf("Decrypting stream data...\n");
    bool copied = copyVector(&sh_vrd_stream_data, vrd_stream_data, VRD_STREAM_SIZE);
    for (uint32_t c = 0; c < STREAM_CHUNKS; c++) {
        printf("[%3d] Decrypting 64K chunk of data...\n", (int)c);
        int32_t rv = TEST_ERR_NO_MEMORY;
        if (copied) rv = ES_Decrypt(*hStreamKey, iv, sh_vrd_stream_data + c * CHUNK_SIZE, CHUNK_SIZE, dataBuf);
        if (rv != 0) {
            printf("ERROR: Decrypt of stream data failed, rv=%d\n", (int)rv);
            return rv;
        }
        const uint8_t *expected = vrd_stream_data_raw + c * CHUNK_SIZE;
        int32_t at = firstDifference(dataBuf, expected, CHUNK_SIZE);
        if (at >= 0) {
            printf("ERROR: Decrypt of data mismatch byte %d: 0x%x:0x%x\n", (int)at, (unsigned)dataBuf[at],
                   (unsigned)expected[at]);
            return TEST_ERR_MISMATCH;
        }
    }
    printf("Decrypted stream data successfully\n");
    return 0;
}

/* One pass over content 0: the cipher text decrypts to its plain form, and the plain form
 * encrypts back to the cipher text, both from content index 0's IV. */
typedef int32_t (*StreamCrypt)(EsStreamKeyHandle, EsStreamIv *, const void *, uint32_t, void *);

struct Data1Pass {
    bool clearBeforeIv;  /* the encryption clears dataBuf before its IV, the decryption after */
    StreamCrypt crypt;
    uint8_t **copy;
    const uint8_t *source;
    const uint8_t *expected;
    const char *failedLine;
    const char *doneLine;
    const char *mismatchLine;
    const char *comparedLine;
};

const Data1Pass DATA1_DECRYPT = {
    false, ES_Decrypt, &sh_vrd_data1, vrd_data1, vrd_data1_raw,
    "ERROR: Decrypt of data1 failed, rv=%d\n", "Decrypted data1 successfully\n",
    "ERROR: Decrypt of data1 mismatch byte %d: 0x%x:0x%x\n", "Compared decrypted data1 successfully\n",
};

const Data1Pass DATA1_ENCRYPT = {
    true, ES_Encrypt, &sh_vrd_data1_raw, vrd_data1_raw, vrd_data1,
    "ERROR: Encrypt of data1 failed, rv=%d\n", "Encrypted data1 successfully\n",
    "ERROR: Encrypt of data1 mismatch byte %d: 0x%x:0x%x\n", "Compared encrypted data1 successfully\n",
};

int32_t runData1Pass(const Data1Pass &pass) {
    if (pass.clearBeforeIv) memset(dataBuf, 0, DATA_BUFFER_SIZE);
    int32_t rv = setUpContentIv(CONTENT_DATA1);
    if (rv != 0) return rv;
    if (!pass.clearBeforeIv) memset(dataBuf, 0, DATA_BUFFER_SIZE);
    rv = TEST_ERR_NO_MEMORY;
    if (copyVector(pass.copy, pass.source, VRD_DATA1_SIZE))
        rv = pass.crypt(*hStreamKey, iv, *pass.copy, VRD_DATA1_SIZE, dataBuf);
    if (rv != 0) {
        printf(pass.failedLine, (int)rv);
        return rv;
    }
    printf("%s", pass.doneLine);
    int32_t at = firstDifference(dataBuf, pass.expected, VRD_DATA1_SIZE);
    if (at >= 0) {
        printf(pass.mismatchLine, (int)at, (unsigned)dataBuf[at], (unsigned)pass.expected[at]);
        return TEST_ERR_MISMATCH;
    }
    printf("%s", pass.comparedLine);
    return 0;
}

void setDataIv(void) {
    for (uint32_t i = 0; i < ES_STREAM_IV_SIZE; i++) dataIv->bytes[i] = DATA_IV_START[i];
}

/* 64 KiB of 0xff encrypted and decrypted in place, each from the same starting IV. */
int32_t roundTrip(void) {
    setDataIv();
    memset(dataBuf, ROUND_TRIP_FILL, DATA_BUFFER_SIZE);
    int32_t rv = ES_Encrypt(*hStreamKey, dataIv, dataBuf, ROUND_TRIP_SIZE, dataBuf);
    if (rv != 0) {
        printf("ERROR: Encrypt of 64K failed, rv=%d\n", (int)rv);
        return rv;
    }
    printf("Encrypted 64K successfully\n");
    for (uint32_t i = 0; i < ROUND_TRIP_CHECKED; i++) {
        if (dataBuf[i] == ROUND_TRIP_FILL) {
            printf("ERROR: 64K Encrypt incorrect byte %d\n", (int)i);
            return TEST_ERR_MISMATCH;
        }
    }

    setDataIv();
    rv = ES_Decrypt(*hStreamKey, dataIv, dataBuf, ROUND_TRIP_SIZE, dataBuf);
    if (rv != 0) {
        printf("ERROR: Decrypt of 64K failed, rv=%d\n", (int)rv);
        return rv;
    }
    printf("Decrypted 64K successfully\n");
    for (uint32_t i = 0; i < ROUND_TRIP_SIZE; i++) {
        if (dataBuf[i] != ROUND_TRIP_FILL) {
            printf("ERROR: 64K Encrypt/Decrypt data mismatch byte %d: 0x%x\n", (int)i, (unsigned)dataBuf[i]);
            return ES_ERR_INVALID;
        }
    }
    printf("Compared 64K successfully\n");
    return 0;
}

/* The stages after the ticket check; the saved status when all of them pass. */
int32_t streamStages(StreamRun *run) {
    int32_t status = checkTicket4(run);
    if (status == 0) status = checkTicket1(run);
    if (status == 0) status = setUpContentIv(CONTENT_STREAM);
    if (status == 0) status = decryptStream();
    if (status == 0) status = runData1Pass(DATA1_DECRYPT);
    if (status == 0) status = runData1Pass(DATA1_ENCRYPT);
    if (status == 0) status = roundTrip();
    return status != 0 ? status : run->savedStatus;
}

/* Title, copies and stream key go; the status is not changed here. */
void finalCleanUp(void) {
    printf("Removing title = %08x/%08x\n", TITLE_HIGH, TITLE_LOW);
    releaseViewList();
    removeTitle(TEST_TITLE_ID);
    freeShared(&sh_vrd_stream_data);
    freeShared(&sh_vrd_data1);
    freeShared(&sh_vrd_data1_raw);
    if (*hStreamKey == 0) return;
    int32_t rv = ES_DeleteStreamKey(*hStreamKey);
    if (rv != 0) {
        printf("ERROR: DeleteStreamKey failed, rv=%d\n", (int)rv);
        return;
    }
    printf("Deleted stream key handle %d\n", (int)*hStreamKey);
    *hStreamKey = 0;
}

}  // namespace

extern "C" void *dupToSharedAligned(const void *source, int32_t size) {
    void *block = KRN_AllocAligned(SHARED_HEAP, (uint32_t)size, COPY_ALIGN);
    if (block == NULL) {
        printf("Failed to allocate buffer %d bytes\n", (int)size);
        return NULL;
    }
    memcpy(block, source, (size_t)size);
    return block;
}

extern "C" int32_t removeTitle(uint64_t titleId) {
    int32_t rv = ES_DeleteTitle(titleId);
    if (rv == ORVA_ERR_NOT_FOUND) return rv;
    if (rv != 0) {
        printf("ERROR: Failed to delete title, rv=%d\n", (int)rv);
        return rv;
    }
    uint32_t count = 0;
    rv = listTicketViews(titleId, &count, true);
    if (rv == 0) {
        printf("Deleting %d tickets for title = %08x/%08x\n", (int)count, (unsigned)(titleId >> 32),
               (unsigned)titleId);
        rv = deleteListedTickets(count);
    }
    releaseViewList();
    return rv;
}

extern "C" int32_t TestVrdStream(void) {
    static bool initialized;
    if (!initialized) {
        if (!setUpOnce()) return TEST_ERR_NO_MEMORY;
        initialized = true;
    }

    StreamRun run = {0, 0, 0};
    printf("\n");
    printf("*** Testing VRD title = %08x/%08x\n", TITLE_HIGH, TITLE_LOW);
    printf("Deleting title = %08x/%08x\n", TITLE_HIGH, TITLE_LOW);
    removeTitle(TEST_TITLE_ID);

    int32_t status = importAndCheckTitle(&run);
    if (status != 0)
        printf("Test initialization failed, rv=%d\n", (int)status);
    else
        status = streamStages(&run);

    finalCleanUp();
    return status;
}
