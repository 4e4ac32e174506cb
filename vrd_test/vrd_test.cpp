/* VRD-X, the test resource manager: start-up, the "/dev/vrd" request loop, the timer-driven
 * self-test sequence, the test directory and the encryption self-test. One thread, no locks:
 * every step and every request runs to completion before the next message is taken. */
#include <stddef.h>
#include <stdint.h>

#include "es_client/es.h"
#include "fs_client/fs.h"
#include "kernel/krn.h"
#include "stdio.h"
#include "string.h"
#include "vrd_test/es_stream.h"

namespace {

// Start-up registers a request queue, puts the client libraries' request areas on the shared heap,
// prepares a test directory and reads the device ID. After that one loop takes both timer messages
// and client requests from the same queue. The first six timer messages each run one test step,
// and the next one stops the timer and removes the test directory, after which the loop goes on
// serving requests. The steps pass data through globals: the random value becomes key material,
// the key goes into a key object, and that object encrypts a buffer. A failed step is reported but
// does not stop the sequence.
constexpr uint32_t EXPECTED_PID = 19;
// Shares the queue with request pointers, so the loop tells the two apart by this value alone; it
// must never equal the address of a request.
constexpr QueueMessage TEST_TIMER_MSG = 0xbeefbeef;
constexpr int32_t TEST_ERR_INVALID = -4;
constexpr int32_t TEST_ERR_NO_MEMORY = -5;

constexpr HeapId SHARED_HEAP = 0;
constexpr uint32_t QUEUE_ENTRIES = 256;
constexpr uint32_t TIMER_DELAY = 0;
constexpr uint32_t TIMER_PERIOD = 700000;
constexpr uint32_t TEST_STEPS = 6;
constexpr uint32_t VRD_IOCTL_ENCRYPT_TEST = 1;

constexpr uint32_t REQUEST_AREA_SIZE = 256;
constexpr uint32_t DATA_BUFFER_SIZE = 1024;
constexpr uint32_t PATTERN_SIZE = 434176;
constexpr uint8_t PATTERN_FILL = 0x53;
constexpr uint32_t CRYPT_SIZE = 65536;
// The 64 spare bytes leave room to round the start up to a 64-byte boundary: at most 63 bytes are
// skipped, and 65536 + 63 still fits in 65600.
constexpr uint32_t CRYPT_BUFFER_SIZE = CRYPT_SIZE + 64;
constexpr uintptr_t CRYPT_WINDOW_ALIGN = 64;
constexpr uint32_t RAND_SIZE = 64;
constexpr uint32_t KEY_SIZE = 20;
constexpr uint32_t AES_BLOCK = 16;
constexpr uint32_t HASH_CONTEXT_SIZE = 96;
constexpr uint32_t STACK_SIZE = 8192;

constexpr uint32_t FILE_MODE_WRITE = 2;
constexpr uint8_t CREATE_ATTR = 0;
constexpr uint8_t CREATE_OWN = 3;
constexpr uint8_t CREATE_GRP = 0;
constexpr uint8_t CREATE_OTHER = 0;

const char VRD_PATH[] = "/dev/vrd";
const char TEST_DIR[] = "/vrd/testdir";
const char TEST_FILE[] = "/vrd/testdir/test1.log";

}  // namespace

/* The resource manager's globals: one instance each, zero at load (the loader clears bss). */
extern "C" {
// Backing storage for the queue main creates; it is global because the queue uses it for as long
// as the process runs.
QueueMessage _vrdMsgQ[QUEUE_ENTRIES];
// Set once by ReadIdentity. It decides whether a test directory failure ends start-up, whether a
// refused write is retried, and which failures are printed as expected.
uint8_t _realVrdPid;
uint32_t _mainPid;
uint32_t _mainUid;
uint16_t _mainGid;
// The three shared blocks stay NULL until AllocSharedBuffers fills them, which is how Quit knows
// what there is to free.
void *_shFsBuf;
void *_shEsBuf;
void *_shDataBuf;
EsDeviceId _devId;
// Becomes 1 only after the file's owner and access were read back and matched. While it is 0, the
// random file step fails at once and the clean-up deletes nothing.
uint8_t _testDirInitialized;
uint8_t _testDirRemoved;
// Filled by step 1, then changed and hashed by step 2. If step 1 stops before generating anything,
// step 2 hashes the zeros left from load plus the device ID.
uint8_t _randBuffer[RAND_SIZE] __attribute__((aligned(32)));
uint8_t _keyBuffer[KEY_SIZE] __attribute__((aligned(32)));
KeyObjectHandle _keyHandle;
// Set only after both creation and import succeed; Quit deletes _keyHandle only when this is set.
uint8_t _keyHandleValid;
// Input of TestKeyEncrypt and the in-place work area of TestEncrypt, so what the former encrypts
// depends on whether the latter has already run, for example through an ioctl.
uint8_t _buffer1[CRYPT_BUFFER_SIZE] __attribute__((aligned(32)));
uint8_t _buffer2[CRYPT_BUFFER_SIZE] __attribute__((aligned(32)));
uint8_t _buffer3[PATTERN_SIZE] __attribute__((aligned(32)));
uint8_t _initStack[STACK_SIZE] __attribute__((aligned(8)));

int32_t InitTestDir(void);
void RemoveTestDir(void);
int32_t TestRandomFile(void);
int32_t TestHashKey(void);
int32_t TestKeyImport(void);
int32_t TestKeyEncrypt(void);
int32_t TestEncrypt(void);
int main(void);
}

/* Start words read by the process entry, and the version tag. */
extern "C" const uint32_t _initStackSize = sizeof _initStack;
extern "C" const uint32_t _initPriority = 9;
extern "C" const char __version[] = "$KRNVersion: VRD-X : 04/04/10 16:57:20 128M $";

namespace {

/* main's own state; the token handler advances it. */
struct MainState {
    QueueId queue;
    TimerId timer;
    // Timer messages seen so far, which is also the number of the step to run.
    uint32_t tokens;
    // Result of start-up, then of the latest step. The loop never tests it, so a failing step does
    // not end the process.
    int32_t status;
};

/* ---- quit path ---- */

void FreeShared(void *block) {
    if (block != NULL) KRN_Free(SHARED_HEAP, block);
}

// Common exit once the queue exists. It may be called at any stage of start-up, since it releases
// only what the flag and the non-NULL pointers say was obtained, and it hands the status back for
// main to return.
int32_t Quit(int32_t status) {
    if (_keyHandleValid) KRNC_DeleteObject(_keyHandle);
    FreeShared(_shFsBuf);
    FreeShared(_shEsBuf);
    FreeShared(_shDataBuf);
    return status;
}

/* ---- start-up ---- */

void ReadIdentity(void) {
    _mainPid = (uint32_t)KRN_GetProcessId();
    _mainUid = (uint32_t)KRN_GetUid();
    _mainGid = (uint16_t)KRN_GetGid();
    printf("\nVRD-X: PID=0x%x UID=0x%x GID=0x%x\n", (unsigned)_mainPid, (unsigned)_mainUid, (unsigned)_mainGid);
    if (_mainPid == EXPECTED_PID) {
        _realVrdPid = 1;
        printf("VRD-X: Running with correct VRD Process Id (%d)\n", (int)_mainPid);
    } else {
        printf("VRD-X: Running with *** WRONG *** VRD Process Id (%d)\n", (int)_mainPid);
    }
}

bool OpenTicketService(int32_t *status) {
    int32_t rv = ES_InitLib();
    if (rv == 0) return true;
    printf("VRD-X: Failed to initialize ES library, rv=%d\n", (int)rv);
    printf("VRD-X: Failed to initialize shared buffers -> QUIT\n");
    *status = rv;
    return false;
}

// On failure the cell is left NULL, so Quit skips it, while blocks obtained earlier stay in their
// own cells for Quit to free. failFormat must take exactly one %d, the size.
bool AllocShared(void **cell, uint32_t size, const char *failFormat, int32_t *status) {
    *cell = KRN_Alloc(SHARED_HEAP, size);
    if (*cell != NULL) return true;
    printf(failFormat, (int)size);
    printf("VRD-X: Failed to initialize shared buffers -> QUIT\n");
    *status = TEST_ERR_NO_MEMORY;
    return false;
}

/* Both client libraries move onto request areas of the shared heap; the data buffer follows. */
bool AllocSharedBuffers(int32_t *status) {
    if (!AllocShared(&_shFsBuf, REQUEST_AREA_SIZE, "VRD-X: Failed to allocate ORVA buffer %d\n", status))
        return false;
    // Must happen before InitTestDir makes the first file call, so that the file library builds
    // its requests in the shared block.
    __orvaBuf = (OrvaRequestArea *)_shFsBuf;
    printf("VRD-X: Allocated memory for ORVA buffer\n");

    if (!AllocShared(&_shEsBuf, REQUEST_AREA_SIZE, "VRD-X: Failed to allocate ES buffer %d\n", status))
        return false;
    // Likewise needed before ReadDeviceId and the stream test use the ticket service.
    __esBuf = (EsRequestArea *)_shEsBuf;
    printf("VRD-X: Allocated memory for ES buffer\n");

    if (!AllocShared(&_shDataBuf, DATA_BUFFER_SIZE, "VRD-X: Failed to allocate memory %d for data buffer\n",
                     status))
        return false;
    printf("VRD-X: Allocated memory for data buffers\n");
    return true;
}

// The last four bytes, from offset 434172 on, are de ad be ef; everything before them is 0x53.
void LayMemoryPattern(void) {
    static const uint8_t tail[4] = {0xde, 0xad, 0xbe, 0xef};
    memset(_buffer3, PATTERN_FILL, PATTERN_SIZE);
    memcpy(_buffer3 + PATTERN_SIZE - sizeof tail, tail, sizeof tail);
}

bool ReadDeviceId(int32_t *status) {
    *status = ES_GetDeviceId(&_devId);
    if (*status != 0) {
        printf("VRD-X: Failed to get device Id, rv=%d -> QUIT\n", (int)*status);
        return false;
    }
    printf("VRD-X: Device Id = 0x%x\n", (unsigned)_devId);
    return true;
}

/* Set-up between the identity lines and the timer; false when start-up quits with *status. */
bool SetUpServices(int32_t *status) {
    // The order matters: the short circuit stops at the first failure, whose status is already in
    // *status, and the file and device ID calls below need the buffers.
    if (!OpenTicketService(status) || !AllocSharedBuffers(status)) return false;
    LayMemoryPattern();
    *status = 0;
    // Under another process ID a failure here is tolerated: start-up goes on, and ReadDeviceId
    // then overwrites the status with its own result.
    int32_t rc = InitTestDir();
    if (rc != 0) {
        *status = rc;
        if (_realVrdPid) return false;
    }
    return ReadDeviceId(status);
}

/* ---- test directory ---- */

/* The common end of a failed set-up: fatal only under the expected process ID. */
int32_t TestDirFailed(int32_t rc) {
    if (_realVrdPid)
        printf("VRD-X: Failed to initialize VRD test directory -> QUIT\n");
    else
        printf("VRD-X: Failed to initialize VRD test directory -> OK (expected)\n");
    return rc;
}

// The attr value is printed by the caller but not compared. The owner must be this process, and
// the three access values must be the ones InitTestDir passes at creation, 3, 0 and 0.
bool TestFileAttrsExpected(uint32_t uid, uint16_t gid, uint32_t own, uint32_t grp, uint32_t other) {
    return uid == _mainUid && gid == _mainGid && own == CREATE_OWN && grp == CREATE_GRP && other == CREATE_OTHER;
}

/* ---- the timer-driven steps ---- */

/* A step's closing line: `done` when it passed, else `failed` with its status. */
int32_t ReportOutcome(int32_t status, const char *done, const char *failed) {
    // done is printed as plain text, but failed is used as a format and must hold exactly one %d
    // for the status.
    if (status == 0)
        printf("%s", done);
    else
        printf(failed, (int)status);
    return status;
}

// Goes by saved rather than by status, because after a short write the status is a byte count and
// not an error code.
void ReportRandomFile(bool saved, int32_t status) {
    if (saved)
        printf("VRD-X: Generated and saved random value\n");
    else if (_realVrdPid)
        printf("VRD-X: Failed to generate and save random value, rv=%d\n", (int)status);
    else
        printf("VRD-X: Failed to generate and save random value, rv=%d -> OK (expected)\n", (int)status);
}

/* Writes the random value; under the expected process ID a write refused with -1 is retried once
 * from the shared data buffer. Returns the last write's result. */
int32_t WriteRandomValue(ResourceHandle fd) {
    int32_t rv = ORVA_Write(fd, _randBuffer, RAND_SIZE);
    if (rv == (int32_t)RAND_SIZE) return rv;
    printf("VRD-X: Failed to write %d bytes, rv=%d\n", (int)RAND_SIZE, (int)rv);
    // A short write, say 32 of 64 bytes, is not retried; only the exact result -1 is.
    if (!_realVrdPid || rv != -1) return rv;

    printf("VRD-X: Retrying writing to file (%s) using shared buffer\n", TEST_FILE);
    // The 1024-byte shared block easily holds the 64 bytes, and it was allocated before any step
    // could run.
    memcpy(_shDataBuf, _randBuffer, RAND_SIZE);
    rv = ORVA_Write(fd, _shDataBuf, RAND_SIZE);
    if (rv != (int32_t)RAND_SIZE) printf("VRD-X: Failed to write %d bytes (again), rv=%d\n", (int)RAND_SIZE, (int)rv);
    return rv;
}

/* True when the random value is in the file; otherwise *status holds the failing call's result. */
bool SaveRandomValue(int32_t *status) {
    // Also taken when InitTestDir returned 0 but found unexpected attributes, so a file owned by
    // someone else is never opened for writing.
    if (!_testDirInitialized) {
        printf("VRD-X: Test directory is not initialized!\n");
        *status = TEST_ERR_INVALID;
        return false;
    }
    ResourceHandle fd = ORVA_Open(TEST_FILE, FILE_MODE_WRITE);
    if (fd < 0) {
        printf("VRD-X: Failed to open file (%s), rv=%d\n", TEST_FILE, (int)fd);
        *status = fd;
        return false;
    }
    printf("VRD-X: Opened file (%s)\n", TEST_FILE);

    int32_t rv = KRNC_GenerateRand(_randBuffer, RAND_SIZE);
    if (rv != 0) {
        printf("VRD-X: Failed to generate random, rv=%d\n", (int)rv);
        *status = rv;
        // From here on, each failure path closes the file before it returns, and the close result
        // is ignored so that the original error is the one reported.
        ORVA_Close(fd);
        return false;
    }
    printf("VRD-X: Generated random number\n");

    rv = WriteRandomValue(fd);
    if (rv != (int32_t)RAND_SIZE) {
        *status = rv;
        ORVA_Close(fd);
        return false;
    }
    printf("VRD-X: Wrote %d bytes to file (%s)\n", (int)RAND_SIZE, TEST_FILE);

    rv = ORVA_Close(fd);
    if (rv != 0) {
        printf("VRD-X: Failed to close file (%d), rv=%d\n", (int)fd, (int)rv);
        // A failed close is tried once more; the status reported remains that of the first
        // attempt.
        ORVA_Close(fd);
        *status = rv;
        return false;
    }
    *status = 0;
    return true;
}

int32_t EncryptionTestStep(void) {
    return ReportOutcome(TestEncrypt(), "VRD-X: Test encryption\n", "VRD-X: Failed to run encryption test, rv=%d\n");
}

int32_t StreamTestStep(void) {
    return ReportOutcome(TestVrdStream(), "VRD-X: Test VRD stream\n", "VRD-X: Failed to run VRD stream test, rv=%d\n");
}

typedef int32_t (*TestStep)(void);

// Indexed by message number minus one. The order carries the data flow: the random value, its
// digest as a key, the import of that key, then encryption with it; the last two entries bring
// their own keys.
const TestStep TEST_SEQUENCE[TEST_STEPS] = {
    TestRandomFile, TestHashKey, TestKeyImport, TestKeyEncrypt, EncryptionTestStep, StreamTestStep,
};

/* ---- the request loop ---- */

void EndSequence(MainState *state) {
    // Stopping the timer ends the supply of messages, so from here on the loop wakes for client
    // requests.
    KRN_DestroyTimer(state->timer);
    RemoveTestDir();
    printf("\nVRD-X: Waiting for request...\n");
}

void HandleTimerToken(MainState *state) {
    state->tokens++;
    printf("VRD-X: Got timer message #%d\n", (int)state->tokens);
    // Message 1 runs entry 0 and message 6 runs entry 5; message 7 falls through to the end of the
    // sequence. The check keeps the index inside the table.
    if (state->tokens >= 1 && state->tokens <= TEST_STEPS)
        state->status = TEST_SEQUENCE[state->tokens - 1]();
    else
        EndSequence(state);
}

// The result goes back to the client as the reply. The encryption test makes and deletes its own
// key object, so a request arriving between two steps leaves _keyHandle alone.
int32_t AnswerIoctl(uint32_t ioctl) {
    if (ioctl == VRD_IOCTL_ENCRYPT_TEST) return TestEncrypt();
    printf("VRD-X: unknown IOCTL command %d\n", (int)ioctl);
    return TEST_ERR_INVALID;
}

// Sends exactly one reply on every path. Open and close succeed without any per-client state, and
// any type other than these and ioctl gets -4.
void AnswerRequest(ResourceRequest *request) {
    int32_t reply;
    uint32_t type = request->type;
    if (type == KRN_REQ_OPEN || type == KRN_REQ_CLOSE) {
        reply = 0;
    } else if (type == KRN_REQ_IOCTL) {
        reply = AnswerIoctl(request->ioctl);
    } else {
        printf("VRD-X: Error: unknown command %d\n", (int)type);
        reply = TEST_ERR_INVALID;
    }
    KRN_ResourceReply(request, reply);
}

/* Byte i of a run-time built test block: start + i * step. */
void FillSequence(uint8_t *out, uint32_t length, uint8_t start, uint8_t step) {
    // The cast keeps the low byte. Start 0x2b with step 7 gives 2b, 32, 39 and so on up to 94 at
    // index 15; start 0xf0 with step 1 ends at ff.
    for (uint32_t i = 0; i < length; i++) out[i] = (uint8_t)(start + i * step);
}

}  // namespace

/* ---- the system's names ---- */

extern "C" int32_t InitTestDir(void) {
    uint32_t count = 0;
    // With no name buffer this asks only whether the directory is there. Not-found alone leads to
    // creation; any other result moves on to the file, whose own creation then decides.
    int32_t rc = ORVA_ReadDir(TEST_DIR, NULL, &count);
    if (rc == ORVA_ERR_NOT_FOUND) {
        rc = ORVA_CreateDir(TEST_DIR, CREATE_ATTR, CREATE_OWN, CREATE_GRP, CREATE_OTHER);
        if (rc != 0) {
            if (_realVrdPid)
                printf("VRD-X: Failed to create directory (%s), rc=%d\n", TEST_DIR, (int)rc);
            else
                printf("VRD-X: Failed to create directory (%s), rc=%d -> OK (expected)\n", TEST_DIR, (int)rc);
            return TestDirFailed(rc);
        }
    }
    printf("VRD-X: Created directory (%s)\n", TEST_DIR);

    rc = ORVA_CreateFile(TEST_FILE, CREATE_ATTR, CREATE_OWN, CREATE_GRP, CREATE_OTHER);
    // A file left by an earlier run is accepted, which is why its attributes are read back below
    // instead of being assumed.
    if (rc != 0 && rc != ORVA_ERR_EXISTS) {
        printf("VRD-X: Failed to create file (%s), rc=%d\n", TEST_FILE, (int)rc);
        return TestDirFailed(rc);
    }
    printf("VRD-X: Created file (%s)\n", TEST_FILE);

    uint32_t uid = 0, attr = 0, own = 0, grp = 0, other = 0;
    uint16_t gid = 0;
    rc = ORVA_GetAttr(TEST_FILE, &uid, &gid, &attr, &own, &grp, &other);
    if (rc != 0) {
        printf("VRD-X: Failed to get attributes for file (%s), rc=%d\n", TEST_FILE, (int)rc);
        return TestDirFailed(rc);
    }
    printf("VRD-X: File: UID:0x%x, GID:0x%x, attr:0x%x, own:0x%x, grp:0x%x, other:0x%x\n", (unsigned)uid,
           (unsigned)gid, (unsigned)attr, (unsigned)own, (unsigned)grp, (unsigned)other);
    // A mismatch is printed but still returns 0, so start-up continues with the flag clear and the
    // random file step reports -4.
    if (TestFileAttrsExpected(uid, gid, own, grp, other))
        _testDirInitialized = 1;
    else
        printf("VRD-X: Incorrect attributes for file (%s), rc=%d\n", TEST_FILE, (int)rc);
    return 0;
}

extern "C" void RemoveTestDir(void) {
    if (!_testDirInitialized || _testDirRemoved) return;
    printf("VRD-X: Cleaning up VRD test directory\n");
    // The file goes first, so that the directory is empty when its own turn comes.
    int32_t rc = ORVA_Delete(TEST_FILE);
    if (rc != 0) printf("VRD-X: Failed to delete file (%s), rc=%d\n", TEST_FILE, (int)rc);
    rc = ORVA_Delete(TEST_DIR);
    if (rc != 0) printf("VRD-X: Failed to delete directory (%s), rc=%d\n", TEST_DIR, (int)rc);
    // Set even when a delete failed, so the clean-up is attempted once and not repeated.
    _testDirRemoved = 1;
}

extern "C" int32_t TestRandomFile(void) {
    int32_t status = 0;
    bool saved = SaveRandomValue(&status);
    ReportRandomFile(saved, status);
    return status;
}

/* The key is the digest of the random value with its first word replaced by the device ID. */
extern "C" int32_t TestHashKey(void) {
    uint32_t context[HASH_CONTEXT_SIZE / sizeof(uint32_t)];
    // Stored high byte first: an ID of 0x12345678 gives 12 34 56 78. The other 60 bytes keep their
    // random value, and the file written in step 1 still holds the original first four.
    _randBuffer[0] = (uint8_t)(_devId >> 24);
    _randBuffer[1] = (uint8_t)(_devId >> 16);
    _randBuffer[2] = (uint8_t)(_devId >> 8);
    _randBuffer[3] = (uint8_t)_devId;

    // The first call only prepares the context and takes no data; the last call feeds all 64 bytes
    // and writes the 20-byte digest to _keyBuffer. Both must use the same context.
    int32_t status = KRNC_GenerateHash(context, NULL, 0, KRNC_HASH_FIRST, NULL);
    if (status != 0) {
        printf("VRD-X: Failed to generate hash (first), rv=%d\n", (int)status);
    } else {
        status = KRNC_GenerateHash(context, _randBuffer, RAND_SIZE, KRNC_HASH_LAST, _keyBuffer);
        if (status != 0) printf("VRD-X: Failed to generate hash (last), rv=%d\n", (int)status);
    }
    return ReportOutcome(status, "VRD-X: Generated secret key\n", "VRD-X: Failed to generate secret key, rv=%d\n");
}

extern "C" int32_t TestKeyImport(void) {
    int32_t status = KRNC_CreateObject(&_keyHandle, 0, 0);
    if (status != 0) {
        printf("VRD-X: Failed to create key object, rv=%d\n", (int)status);
    } else {
        status = KRNC_ImportSecretKey(_keyHandle, 0, 0, 0, 0, 0, _keyBuffer);
        if (status != 0) printf("VRD-X: Failed to import secret key, rv=%d\n", (int)status);
    }
    if (status == 0) _keyHandleValid = 1;
    return ReportOutcome(status, "VRD-X: Imported secret key\n", "VRD-X: Failed to import secret key, rv=%d\n");
}

/* Runs on whatever step 3 left in _keyHandle, imported or not. */
extern "C" int32_t TestKeyEncrypt(void) {
    uint8_t iv[AES_BLOCK] __attribute__((aligned(4)));
    FillSequence(iv, AES_BLOCK, 0x00, 0x01);
    int32_t status = KRNC_Encrypt(_keyHandle, iv, _buffer1, CRYPT_SIZE, _buffer2);
    if (status != 0) printf("VRD-X: KRNC_Encrypt failed, rv=%d\n", (int)status);
    return ReportOutcome(status, "VRD-X: Encrypted data\n", "VRD-X: Failed to encrypt data, rv=%d\n");
}

/* A fixed encryption in place on the 64-byte aligned window of _buffer1, with a key object of its
 * own. When no object could be created, nothing else is called: no other object is ever touched. */
extern "C" int32_t TestEncrypt(void) {
    uint8_t key[AES_BLOCK] __attribute__((aligned(4)));
    uint8_t iv[AES_BLOCK] __attribute__((aligned(4)));
    FillSequence(key, AES_BLOCK, 0x2b, 0x07);
    FillSequence(iv, AES_BLOCK, 0xf0, 0x01);

    KeyObjectHandle handle = 0;
    int32_t rv = KRNC_CreateObject(&handle, 0, 0);
    // Nothing has been created yet, so there is nothing to delete on this path.
    if (rv != 0) return rv;
    KRNC_ImportSecretKey(handle, 0, 0, 0, 0, 0, key);

    // Rounds up to the next multiple of 64: an address ending in 0x20 moves to 0x40, and one
    // already aligned stays put.
    uint8_t *window = (uint8_t *)(((uintptr_t)_buffer1 + CRYPT_WINDOW_ALIGN - 1) & ~(CRYPT_WINDOW_ALIGN - 1));
    memset(window, 0xab, CRYPT_SIZE);
    rv = KRNC_Encrypt(handle, iv, window, CRYPT_SIZE, window);
    if (rv != 0) printf("VRD-X: Error: KRNC_Encrypt() failed, rv=%d\n", (int)rv);
    // Runs whether or not the encryption worked, so repeated ioctls do not pile up key objects.
    KRNC_DeleteObject(handle);
    return rv;
}

/* The whole life of the process. It leaves its loop only when the queue fails. */
extern "C" int main(void) {
    MainState state = {-1, -1, 0, 0};

    state.queue = KRN_CreateMessageQueue(_vrdMsgQ, QUEUE_ENTRIES);
    if (state.queue < 0) {
        printf("VRD-X: Error: KRN_CreateMessageQueue failed: %d \n", (int)state.queue);
        // A plain return is enough here, as Quit would find nothing to release.
        return state.queue;
    }
    // Registration comes before set-up, but nothing is taken from the queue until the loop starts,
    // so early requests wait for set-up to finish.
    KRN_RegisterResourceManager(VRD_PATH, state.queue);
    printf("%s\n", __version);
    ReadIdentity();
    if (!SetUpServices(&state.status)) return Quit(state.status);

    state.timer = KRN_CreateTimer(TIMER_DELAY, TIMER_PERIOD, state.queue, TEST_TIMER_MSG);
    if (state.timer < 0) {
        printf("VRD-X: Failed to create timer, rv=%d -> QUIT\n", (int)state.timer);
        return Quit(state.timer);
    }

    state.tokens = 0;
    for (;;) {
        QueueMessage message = 0;
        int32_t rv = KRN_ReceiveMessage(state.queue, &message, 0);
        if (rv != 0) return Quit(rv);
        // Any message other than the timer value is taken to be the address of a request.
        if (message == TEST_TIMER_MSG)
            HandleTimerToken(&state);
        else
            AnswerRequest((ResourceRequest *)(uintptr_t)message);
    }
}
