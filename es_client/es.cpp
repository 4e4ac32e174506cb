// The ticket service client. Every request: check the arguments, lay scalars into the slots of the
// request area and the vector array at offset 208, make one KRN_Ioctlv on __esFd, copy a small
// answer back from its slot on result 0 only, and return the result unchanged.
#include "es_client/es.h"

#include "string.h"

// Two words means 4-byte pointers, so a build for a 64-bit host stops here instead of laying
// vectors in a shape the request area does not have room for.
static_assert(sizeof(IoVector) == 8, "IoVector is two words");
// The vector array ends flush with the area: 208 + 6 * 8 = 256. A seventh vector would need a
// larger area and a new size constant.
static_assert(sizeof(EsRequestArea) == ES_REQUEST_AREA_SIZE, "request area size");
static_assert(offsetof(EsRequestArea, slot32) == 32, "slot 32");
static_assert(offsetof(EsRequestArea, slot64) == 64, "slot 64");
static_assert(offsetof(EsRequestArea, vectors) == 208, "vector array");
static_assert(sizeof(EsTicket) == ES_TICKET_SIZE, "ticket size");
static_assert(offsetof(EsTicket, extended) == ES_TICKET_EXT_FLAG_OFFSET, "ticket extension flag");
static_assert(sizeof(EsTicketView) == ES_TICKET_VIEW_SIZE, "ticket view size");
// Kept as two words because a uint64_t member would be padded to offset 8 and shift all that
// follows it.
static_assert(offsetof(EsTicketView, ticketIdHigh) == 4, "ticket view ID");
static_assert(sizeof(EsTmd) == ES_TMD_HEADER_SIZE, "TMD header size");
static_assert(offsetof(EsTmd, contentCount) == ES_TMD_CONTENT_COUNT_OFFSET, "TMD content count");
static_assert(offsetof(EsTmdView, contentCount) == ES_TMD_VIEW_CONTENT_COUNT_OFFSET, "TMD view content count");
// 484 + 512 * 36 = 18916. The header states the limit as a plain number, so this ties it to the
// three constants it depends on.
static_assert(ES_TMD_MAX_SIZE == ES_TMD_HEADER_SIZE + ES_TMD_MAX_CONTENTS * ES_TMD_CONTENT_SIZE, "TMD limit");

extern "C" {
// Negative means closed. Besides -1 it can hold the error code of a failed open, so test it
// through libraryOpen and not by comparing with -1.
ResourceHandle __esFd = -1;
// Requests share this one block and each overwrites the slots and vectors of the last, so two
// calls must not overlap in time. The alignment puts slots 0, 32 and 64 on 32-byte boundaries, the
// same rule most caller buffers are held to.
EsRequestArea __esInternalBuf __attribute__((aligned(32)));
// Read afresh by each beginRequest. A replacement block needs the same size, and 32-byte alignment
// if the slots are to keep theirs.
EsRequestArea *__esBuf = &__esInternalBuf;
}

namespace {

// Numbers skipped after a two-phase command are its fill command, which twoPhase reaches by adding
// 1: 14 asks for the count, 15 fills the list. A new two-phase command therefore needs two
// consecutive numbers.
enum Command : uint32_t {
    CMD_IMPORT_TICKET = 1,
    CMD_IMPORT_TITLE_INIT = 2,
    CMD_IMPORT_CONTENT_BEGIN = 3,
    CMD_IMPORT_CONTENT_DATA = 4,
    CMD_IMPORT_CONTENT_END = 5,
    CMD_IMPORT_TITLE_DONE = 6,
    CMD_GET_DEVICE_ID = 7,
    CMD_LAUNCH_TITLE = 8,
    CMD_OPEN_CONTENT_FILE = 9,
    CMD_READ_CONTENT_FILE = 10,
    CMD_CLOSE_CONTENT_FILE = 11,
    CMD_LIST_OWNED_TITLES = 12,           // count; fill is + 1
    CMD_LIST_TITLES_ON_CARD = 14,
    CMD_LIST_TITLE_CONTENTS_ON_CARD = 16,
    CMD_GET_TICKET_VIEWS = 18,
    CMD_GET_TMD_VIEW = 20,
    CMD_GET_CONSUMPTION = 22,
    CMD_DELETE_TITLE = 23,
    CMD_DELETE_TICKET = 24,
    CMD_DI_GET_TMD_VIEW = 25,
    CMD_DI_GET_TICKET_VIEW = 27,
    CMD_DI_VERIFY = 28,
    CMD_GET_DATA_DIR = 29,
    CMD_GET_DEVICE_CERT = 30,
    CMD_IMPORT_BOOT = 31,
    CMD_GET_TITLE_ID = 32,
    CMD_SET_UID = 33,
    CMD_DELETE_TITLE_CONTENT = 34,
    CMD_SEEK_CONTENT_FILE = 35,
    CMD_OPEN_TITLE_CONTENT_FILE = 36,
    CMD_SWITCH_MODE = 37,
    CMD_EXPORT_TITLE_INIT = 38,
    CMD_EXPORT_CONTENT_BEGIN = 39,
    CMD_EXPORT_CONTENT_DATA = 40,
    CMD_EXPORT_CONTENT_END = 41,
    CMD_EXPORT_TITLE_DONE = 42,
    CMD_IMPORT_TMD = 43,
    CMD_ENCRYPT = 44,
    CMD_DECRYPT = 45,
    CMD_GET_BOOT2_VERSION = 46,
    CMD_IMPORT_TITLE_CANCEL = 47,
    CMD_SIGN = 48,
    CMD_VERIFY_SIGN = 49,
    CMD_LIST_TMD_CONTENTS_ON_CARD = 50,
    CMD_GET_TMD = 52,
    CMD_LIST_SHARED_CONTENTS = 54,
    CMD_DELETE_SHARED_CONTENT = 56,
    CMD_DI_GET_TMD = 57,
    CMD_DI_VERIFY_WITH_TICKET_VIEW = 59,
    CMD_SETUP_STREAM_KEY = 60,
    CMD_DELETE_STREAM_KEY = 61,
    CMD_DELETE_CONTENT = 62,
    CMD_GET_TICKET = 64,
    CMD_GET_MAX_PRIORITIES = 65,
    CMD_CHANGE_PRIORITIES = 66,
    CMD_GET_TICKET_EX = 67,
    CMD_VERIFY_CK2 = 69,
};

const uint32_t kDiHashSize = 20;

// A failed open leaves a negative error code in the descriptor, which counts as closed here, so
// ES_InitLib may be tried again.
bool libraryOpen() { return __esFd >= 0; }

// A null pointer passes both alignment tests.
bool aligned32(const void *p) { return (uintptr_t(p) & 31u) == 0; }
// The stricter boundary applies to the buffer of ES_GetDeviceCert and the data of ES_VerifySign.
bool aligned64(const void *p) { return (uintptr_t(p) & 63u) == 0; }

// count * size, false when it does not fit in 32 bits.
bool byteLength(uint32_t count, uint32_t size, uint32_t *length) {
    // Divides first because the product itself could wrap: with size 8 the largest count is
    // 0x1fffffff, and 0x20000000 would multiply to 0. The zero test keeps the division defined. On
    // refusal *length is left as it was.
    if (size != 0 && count > 0xffffffffu / size) return false;
    *length = count * size;
    return true;
}

// Records are read byte by byte: a caller's record need not be naturally aligned.
uint32_t loadBe16(const void *record, uint32_t offset) {
    const uint8_t *p = static_cast<const uint8_t *>(record) + offset;
    return uint32_t(p[0]) << 8 | p[1];
}

// Serves the ticket extension length, which lies beyond the EsTicket struct and so cannot be read
// as a member.
uint32_t loadBe32(const void *record, uint32_t offset) {
    const uint8_t *p = static_cast<const uint8_t *>(record) + offset;
    // The casts come before the shifts because a uint8_t promotes to signed int, and a first byte
    // of 0x80 or more shifted by 24 would run into the sign bit.
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Three contents give 484 + 3 * 36 = 592. Callers pass a 16-bit count, at most 65535, so the
// result stays near 2.4 million and cannot wrap.
uint32_t tmdSizeOf(uint32_t contentCount) { return ES_TMD_HEADER_SIZE + ES_TMD_CONTENT_SIZE * contentCount; }

// One request being laid: the area it is laid in and the vectors so far. Inputs are laid first.
struct Request {
    // Taken from __esBuf once, so the slots, the vectors and the answer of one request all stay in
    // the same block.
    EsRequestArea *area;
    // The two counts also give the next free place in the vector array, which is why all inputs
    // have to be laid before the first output: an input added later would land behind the outputs
    // while the counts still say inputs come first.
    uint32_t inputs;
    uint32_t outputs;
};

// Nothing in the area is cleared. Slots keep what the previous request left there, so a slot sent
// as input has to be written first.
Request beginRequest() { return Request{__esBuf, 0, 0}; }

// Appends at index inputs + outputs and leaves the counting to input and output. The index is not
// compared with the array size; the fullest requests, ES_ImportBoot and diVerify, use all six
// places.
void addVector(Request &r, const void *base, uint32_t length) {
    IoVector &v = r.area->vectors[r.inputs + r.outputs];
    // One base field serves both directions, so const is dropped here. Nothing in this library
    // writes through the stored pointer.
    v.base = const_cast<void *>(base);
    v.length = length;
}

// A null base or a zero length still takes up a vector. That keeps later arguments in their fixed
// positions when an optional one, such as the CRL, is absent.
void input(Request &r, const void *base, uint32_t length) {
    addVector(r, base, length);
    ++r.inputs;
}

// May be given a slot of the area instead of a caller's buffer; the caller of this function then
// copies the answer out after the send.
void output(Request &r, void *base, uint32_t length) {
    addVector(r, base, length);
    ++r.outputs;
}

// Slot 0 as the 8-byte title ID (high word first) or as one word; slots 32 and 64 as one word.
uint32_t *slotTitleId(Request &r, EsTitleId id) {
    // ID 0x0000000100000002 is stored as the words 1 and 2. Both words of slot 0 are used up, so a
    // request with a title ID has to put its next scalar in slot 32.
    r.area->slot0[0] = uint32_t(id >> 32);
    r.area->slot0[1] = uint32_t(id);
    return r.area->slot0;
}

// Shares its word with the high half of a title ID, so a request uses either this or slotTitleId,
// not both.
uint32_t *slot0(Request &r, uint32_t value) {
    r.area->slot0[0] = value;
    return r.area->slot0;
}

// The returned pointer goes straight into a vector, so the value must stay in the slot until the
// request has been sent.
uint32_t *slot32(Request &r, uint32_t value) {
    r.area->slot32 = value;
    return &r.area->slot32;
}

// Needed when a request has three scalars, as ES_SeekContentFile does.
uint32_t *slot64(Request &r, uint32_t value) {
    r.area->slot64 = value;
    return &r.area->slot64;
}

// Returns what the kernel gives, positive values included. Callers that copy an answer test for
// exactly 0.
int32_t send(Request &r, uint32_t command) {
    return KRN_Ioctlv(__esFd, command, r.inputs, r.outputs, r.area->vectors);
}

// Sends and, on result 0 only, copies the word the service left at `slot` into `cell`.
int32_t sendForWord(Request &r, uint32_t command, uint32_t *slot, uint32_t *cell) {
    // The service answers into the area and not into the caller's cell, which is why the cells
    // need no 32-byte alignment test. The word is laid as the last vector, so inputs must already
    // be in place.
    output(r, slot, 4);
    int32_t result = send(r, command);
    // On a positive or negative result the caller's cell keeps its old value.
    if (result == 0) *cell = *slot;
    return result;
}

// The fill phase of a two-phase call needs a non-zero count whose byte length fits in 32 bits.
bool fillLength(const void *buffer, const uint32_t *cell, uint32_t entrySize, uint32_t *length) {
    // The count phase accepts the request without reading *cell, so the caller may leave it unset.
    // *length is not written either, and callers start it at 0.
    if (buffer == nullptr) return true;
    // For 216-byte views the largest count accepted is 19884107. The cell is dereferenced here, so
    // callers test it for null earlier in the same condition.
    return *cell != 0 && byteLength(*cell, entrySize, length);
}

// The two phases after the call's own inputs are laid: a null buffer asks for the count through
// `slot` (count command); otherwise the cell's count goes in `slot` as the last input and the
// buffer of `length` bytes is the output (fill command, count command + 1).
int32_t twoPhase(Request &r, uint32_t countCommand, uint32_t *slot, void *buffer, uint32_t length, uint32_t *cell) {
    // In this phase the slot is an output and the caller's cell receives the count.
    if (buffer == nullptr) return sendForWord(r, countCommand, slot, cell);
    *slot = *cell;
    // In the fill phase the same slot turns into an input, and the cell is not updated afterwards:
    // it still holds the capacity the caller passed.
    input(r, slot, 4);
    output(r, buffer, length);
    return send(r, countCommand + 1);
}

// A two-phase request whose only input, if any, is a title ID; the count (or size) slot is slot 32
// with a title ID and slot 0 without. A size in bytes has an entry size of 1.
int32_t twoPhaseRequest(uint32_t countCommand, const EsTitleId *titleId, void *list, uint32_t entrySize, uint32_t *count) {
    // Stays 0 in the count phase, where twoPhase does not use it.
    uint32_t length = 0;
    // The order of the tests matters: fillLength reads *count, so the null test has to come before
    // it.
    if (!libraryOpen() || count == nullptr || !aligned32(list) || !fillLength(list, count, entrySize, &length))
        return ES_ERR_INVALID;
    Request r = beginRequest();
    uint32_t *slot = r.area->slot0;
    // The ID comes by pointer so that null can mean "no title input"; an ID of zero is still sent.
    // ES_GetTicketViews with room for two views lays the ID (8 bytes), the count 2 (4 bytes) and a
    // 432-byte output, and sends command 19.
    if (titleId != nullptr) {
        input(r, slotTitleId(r, *titleId), 8);
        // The ID has filled both words of slot 0, so the count moves here to avoid overwriting its
        // high word.
        slot = &r.area->slot32;
    }
    return twoPhase(r, countCommand, slot, list, length, count);
}

// A request whose only input is the title ID in slot 0.
int32_t titleRequest(uint32_t command, EsTitleId titleId) {
    // The title ID is not examined, so this is the sole local refusal; the rest is left to the
    // service.
    if (!libraryOpen()) return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, slotTitleId(r, titleId), 8);
    return send(r, command);
}

// The title ID in slot 0, then a word in slot 32.
int32_t titleWordRequest(uint32_t command, EsTitleId titleId, uint32_t word) {
    if (!libraryOpen()) return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, slotTitleId(r, titleId), 8);
    // Input order is part of the request: the ID is vector 0 and the word vector 1.
    input(r, slot32(r, word), 4);
    return send(r, command);
}

// A request with no vectors at all.
int32_t bareRequest(uint32_t command) {
    if (!libraryOpen()) return ES_ERR_INVALID;
    Request r = beginRequest();
    // The vector array is still passed, with both counts at 0, whatever an earlier request left in
    // it.
    return send(r, command);
}

// A request whose only input is the content descriptor in slot 0.
int32_t descriptorRequest(uint32_t command, EsContentFd cfd) {
    // An open call can return a negative error code. Passing that on as a descriptor is refused
    // here, before anything is sent.
    if (cfd < 0 || !libraryOpen()) return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, slot0(r, uint32_t(cfd)), 4);
    return send(r, command);
}

bool contentDataValid(EsContentFd cfd, const void *data, uint32_t size) {
    // The address must lie on a 32-byte boundary, but the size need not be a multiple of 32.
    // Zero-length transfers are refused.
    return cfd >= 0 && data != nullptr && size != 0 && aligned32(data) && libraryOpen();
}

// Reading and exporting content: the descriptor in slot 0 is the input, the caller's buffer the output.
int32_t contentDataOut(uint32_t command, EsContentFd cfd, void *buffer, uint32_t size) {
    // The check runs before the area is touched, so a refused call leaves the slots unchanged.
    if (!contentDataValid(cfd, buffer, size)) return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, slot0(r, uint32_t(cfd)), 4);
    output(r, buffer, size);
    return send(r, command);
}

// The Di verify requests: chain, CRL, ticket or view, TMD in; slot 0 and the hash list out.
int32_t diVerify(uint32_t command, const EsCertChain *certs, uint32_t certsSize, const void *crl, uint32_t crlSize,
                 const void *ticket, uint32_t ticketLength, const EsTmd *tmd, uint32_t tmdSize, uint32_t *outWord,
                 void *hashList) {
    // The CRL is missing from these tests because it is optional: a null one is laid as the second
    // input with the length the caller gave.
    if (ticket == nullptr || certs == nullptr || certsSize == 0 || tmd == nullptr || tmdSize == 0 ||
        outWord == nullptr || hashList == nullptr)
        return ES_ERR_INVALID;
    if (!aligned32(ticket) || !aligned32(tmd) || !aligned32(hashList) || !aligned32(certs) || !aligned32(crl))
        return ES_ERR_INVALID;
    // The content count lies inside the header, so a shorter TMD is refused.
    if (tmdSize < ES_TMD_HEADER_SIZE || !libraryOpen()) return ES_ERR_INVALID;
    // Read only once every check has passed; 20 bytes per content of a 16-bit count cannot wrap.
    const uint32_t hashLength = kDiHashSize * loadBe16(tmd, ES_TMD_CONTENT_COUNT_OFFSET);
    // Four inputs and two outputs fill the six-entry vector array, so no further argument fits in
    // this request.
    Request r = beginRequest();
    input(r, certs, certsSize);
    input(r, crl, crlSize);
    input(r, ticket, ticketLength);
    input(r, tmd, tmdSize);
    uint32_t *slot = r.area->slot0;
    output(r, slot, 4);
    // The caller passes no size for this buffer, so it must provide 20 bytes for each content the
    // TMD header counts: three contents need 60.
    output(r, hashList, hashLength);
    int32_t result = send(r, command);
    // The copy is done here and not through sendForWord, because that helper lays its word as the
    // final vector and here the hash list has to follow it.
    if (result == 0) *outWord = *slot;
    return result;
}

// ES_Encrypt and ES_Decrypt: handle, IV, source in; IV, destination out.
int32_t streamCrypt(uint32_t command, EsStreamKeyHandle handle, EsStreamIv *iv, const void *source, uint32_t length,
                    void *destination) {
    // The open state is the one thing tested. Pointers, alignment and length go to the service as
    // given, so the caller has to keep them right.
    if (!libraryOpen()) return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, slot0(r, handle), 4);
    input(r, iv, ES_STREAM_IV_SIZE);
    input(r, source, length);
    // The same IV buffer is an input and an output, so the service may replace its contents. Keep
    // a copy, or run ES_SetupStreamIv again, if the starting IV is needed later.
    output(r, iv, ES_STREAM_IV_SIZE);
    output(r, destination, length);
    return send(r, command);
}

// The two priority requests: the count in slot 0, then the table of 8-byte entries.
bool priorityTableValid(const EsPriorityEntry *table, uint32_t count) {
    // Capping the count at 20 limits the table to 160 bytes, so the callers can multiply by the
    // entry size without an overflow test.
    return libraryOpen() && table != nullptr && count != 0 && count <= ES_MAX_PRIORITIES && aligned32(table);
}

}  // namespace

extern "C" {

// ---- Library ----

int32_t ES_InitLib(void) {
    // Repeated calls keep the existing descriptor and are not counted, so one ES_CloseLib closes
    // the library for all users.
    if (libraryOpen()) return 0;
    __esFd = KRN_Open("/dev/es", 0);
    // Success is reported as 0, not as the descriptor. On failure the kernel's negative code is
    // returned and also stays in __esFd.
    return libraryOpen() ? 0 : __esFd;
}

int32_t ES_CloseLib(void) {
    // Closing a library that is not open counts as success.
    if (!libraryOpen()) return 0;
    int32_t result = KRN_Close(__esFd);
    // If the close fails the descriptor is kept, so the library still counts as open and the close
    // can be repeated.
    if (result == 0) __esFd = -1;
    return result;
}

// Works on the record alone and needs no open library. The result covers the header and the
// content records, although just the count in the header is read. The size pointer must not be
// null.
int32_t ES_GetTmdSize(const EsTmd *tmd, uint32_t *size) {
    if (tmd == nullptr) return ES_ERR_INVALID;
    *size = tmdSizeOf(loadBe16(tmd, ES_TMD_CONTENT_COUNT_OFFSET));
    return 0;
}

// Gives the size of the full TMD that the view describes, not the size of the view: a view
// counting two contents yields 484 + 72 = 556.
int32_t ES_GetTmdSizeFromView(const EsTmdView *view, uint32_t *size) {
    if (view == nullptr) return ES_ERR_INVALID;
    *size = tmdSizeOf(loadBe16(view, ES_TMD_VIEW_CONTENT_COUNT_OFFSET));
    return 0;
}

int32_t ES_GetDeviceId(EsDeviceId *id) {
    if (!libraryOpen() || id == nullptr) return ES_ERR_INVALID;
    Request r = beginRequest();
    // The ID arrives in slot 0 and reaches the caller's cell on result 0.
    return sendForWord(r, CMD_GET_DEVICE_ID, r.area->slot0, id);
}

// ---- Ticket and title import ----

int32_t ES_ImportTicket(const EsTicket *ticket, const EsCertChain *certs, uint32_t certsSize, const void *crl,
                        uint32_t crlSize, uint32_t option) {
    // The CRL may be null; the ticket and the certificate chain may not.
    if (ticket == nullptr || certs == nullptr || certsSize == 0) return ES_ERR_INVALID;
    if (!aligned32(ticket) || !aligned32(certs) || !aligned32(crl) || !libraryOpen()) return ES_ERR_INVALID;
    // The extension length word lies past the ticket proper: read it only when the flag says so.
    uint32_t length = ES_TICKET_SIZE;
    if (ticket->extended != 0) {
        // The length word sits at 680, four bytes past the 676-byte ticket, so a ticket with the
        // flag set must be followed by at least 8 readable bytes.
        uint32_t extension = loadBe32(ticket, ES_TICKET_EXT_LENGTH_OFFSET);
        // Guards the addition below it: an extension of 100 gives 776, while a huge one would wrap
        // to a length shorter than the ticket.
        if (extension > 0xffffffffu - ES_TICKET_SIZE) return ES_ERR_INVALID;
        length += extension;
    }
    // Tested after the arguments, so a bad pointer gives ES_ERR_INVALID whatever the option is.
    // The option itself is not sent.
    if (option != 0) return ES_ERR_UNSUPPORTED;
    Request r = beginRequest();
    input(r, ticket, length);
    input(r, certs, certsSize);
    input(r, crl, crlSize);
    return send(r, CMD_IMPORT_TICKET);
}

int32_t ES_ImportBoot(const void *in1, const void *in2, uint32_t len2, const void *in3, uint32_t len3,
                      const void *in4, uint32_t len4, const void *in5, uint32_t len5, const void *in6,
                      uint32_t len6) {
    // The fifth input is optional, so neither its pointer nor its length is tested here; a null
    // one passes the alignment test and still keeps its place ahead of the sixth.
    if (in1 == nullptr || in2 == nullptr || len2 == 0 || in3 == nullptr || len3 == 0 || in4 == nullptr ||
        len4 == 0 || in6 == nullptr || len6 == 0)
        return ES_ERR_INVALID;
    if (!aligned32(in1) || !aligned32(in2) || !aligned32(in3) || !aligned32(in4) || !aligned32(in6) ||
        !aligned32(in5) || !libraryOpen())
        return ES_ERR_INVALID;
    Request r = beginRequest();
    // The first input has no length parameter and is sent with the plain ticket size, so the
    // extension flag that ES_ImportTicket honours plays no part.
    input(r, in1, ES_TICKET_SIZE);
    input(r, in2, len2);
    input(r, in3, len3);
    input(r, in4, len4);
    input(r, in5, len5);
    input(r, in6, len6);
    return send(r, CMD_IMPORT_BOOT);
}

int32_t ES_ImportTitleInit(const EsTmd *tmd, uint32_t tmdSize, const EsCertChain *certs, uint32_t certsSize,
                           const void *crl, uint32_t crlSize, uint32_t mode, uint32_t option) {
    // These checks come before the mode is looked at, so a misaligned chain or CRL is refused even
    // in mode 2, which sends neither.
    if (!aligned32(tmd) || !aligned32(certs) || !aligned32(crl) || !libraryOpen()) return ES_ERR_INVALID;
    if (mode == 0) {
        // The chain is required in this mode alone, so the null tests sit inside the branch.
        if (tmd == nullptr || tmdSize == 0 || certs == nullptr || certsSize == 0) return ES_ERR_INVALID;
        Request r = beginRequest();
        input(r, tmd, tmdSize);
        input(r, certs, certsSize);
        input(r, crl, crlSize);
        // Here the option travels to the service as the fourth input, unlike in ES_ImportTicket,
        // which refuses a non-zero one.
        input(r, slot0(r, option), 4);
        return send(r, CMD_IMPORT_TITLE_INIT);
    }
    // Sends the TMD alone under another command; the chain, the CRL and the option are ignored.
    // The size must match the content count exactly: two contents require 556 bytes.
    if (mode == 2) {
        // A TMD shorter than its header cannot match the size rule; its count is not read then.
        if (tmd == nullptr || tmdSize < ES_TMD_HEADER_SIZE ||
            tmdSize != tmdSizeOf(loadBe16(tmd, ES_TMD_CONTENT_COUNT_OFFSET)))
            return ES_ERR_INVALID;
        Request r = beginRequest();
        input(r, tmd, tmdSize);
        return send(r, CMD_IMPORT_TMD);
    }
    return ES_ERR_UNSUPPORTED;
}

int32_t ES_ImportContentBegin(EsTitleId titleId, uint32_t contentId) {
    // The content ID is the word in slot 32, behind the title ID.
    return titleWordRequest(CMD_IMPORT_CONTENT_BEGIN, titleId, contentId);
}

int32_t ES_ImportContentData(EsContentFd cfd, const void *data, uint32_t size) {
    if (!contentDataValid(cfd, data, size)) return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, slot0(r, uint32_t(cfd)), 4);
    // The counterpart of contentDataOut: the checks and the descriptor slot are the same, but the
    // data is a second input instead of an output.
    input(r, data, size);
    return send(r, CMD_IMPORT_CONTENT_DATA);
}

int32_t ES_ImportContentEnd(EsContentFd cfd) { return descriptorRequest(CMD_IMPORT_CONTENT_END, cfd); }

// No state of an import is kept in this library, so calling this without one in progress is not
// caught here.
int32_t ES_ImportTitleDone(void) { return bareRequest(CMD_IMPORT_TITLE_DONE); }

int32_t ES_ImportTitleCancel(void) { return bareRequest(CMD_IMPORT_TITLE_CANCEL); }

// ---- Title launch and content files ----

int32_t ES_LaunchTitle(EsTitleId titleId, const EsTicketView *view) {
    if (!libraryOpen() || !aligned32(view)) return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, slotTitleId(r, titleId), 8);
    input(r, view, ES_TICKET_VIEW_SIZE);
    return send(r, CMD_LAUNCH_TITLE);
}

int32_t ES_SwitchMode(void) {
    if (!libraryOpen()) return ES_ERR_INVALID;
    // Bypasses the request area altogether: no vector pointer is passed and the slots keep their
    // contents.
    return KRN_Ioctlv(__esFd, CMD_SWITCH_MODE, 0, 0, nullptr);
}

int32_t ES_OpenContentFile(uint32_t index) {
    if (!libraryOpen()) return ES_ERR_INVALID;
    Request r = beginRequest();
    // Without a title ID slot 0 is free for the index; ES_OpenTitleContentFile has to use slot 32.
    input(r, slot0(r, index), 4);
    return send(r, CMD_OPEN_CONTENT_FILE);
}

int32_t ES_OpenTitleContentFile(EsTitleId titleId, const EsTicketView *view, uint32_t index) {
    if (!libraryOpen() || !aligned32(view)) return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, slotTitleId(r, titleId), 8);
    input(r, view, ES_TICKET_VIEW_SIZE);
    // Third input, after the view, although its slot lies in the area and the view in the caller's
    // memory: the vectors, not the slots, set the order.
    input(r, slot32(r, index), 4);
    return send(r, CMD_OPEN_TITLE_CONTENT_FILE);
}

int32_t ES_ReadContentFile(EsContentFd cfd, void *dst, uint32_t size) {
    return contentDataOut(CMD_READ_CONTENT_FILE, cfd, dst, size);
}

int32_t ES_SeekContentFile(EsContentFd cfd, int32_t offset, uint32_t origin) {
    if (!libraryOpen()) return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, slot0(r, uint32_t(cfd)), 4);
    // The cast keeps the bit pattern, so a backward seek of -16 is sent as 0xfffffff0.
    input(r, slot32(r, uint32_t(offset)), 4);
    input(r, slot64(r, origin), 4);
    return send(r, CMD_SEEK_CONTENT_FILE);
}

int32_t ES_CloseContentFile(EsContentFd cfd) { return descriptorRequest(CMD_CLOSE_CONTENT_FILE, cfd); }

// ---- Listings ----

int32_t ES_ListOwnedTitles(EsTitleId *list, uint32_t *count) {
    // Call once with a null list to get the count, then again with a buffer and that count: three
    // titles make a 24-byte output under command 13.
    return twoPhaseRequest(CMD_LIST_OWNED_TITLES, nullptr, list, sizeof(EsTitleId), count);
}

int32_t ES_ListTitlesOnCard(EsTitleId *list, uint32_t *count) {
    return twoPhaseRequest(CMD_LIST_TITLES_ON_CARD, nullptr, list, sizeof(EsTitleId), count);
}

int32_t ES_ListTitleContentsOnCard(EsTitleId titleId, uint32_t *list, uint32_t *count) {
    // The address of the parameter is enough, as twoPhaseRequest copies the ID into slot 0 before
    // it sends.
    return twoPhaseRequest(CMD_LIST_TITLE_CONTENTS_ON_CARD, &titleId, list, 4, count);
}

// Goes to twoPhase directly because its own input is a TMD and not a title ID. The TMD stays in
// the caller's memory, which leaves slot 0 free for the count.
int32_t ES_ListTmdContentsOnCard(const EsTmd *tmd, uint32_t tmdSize, uint32_t *list, uint32_t *count) {
    uint32_t length = 0;
    if (!libraryOpen() || tmd == nullptr || tmdSize == 0 || tmdSize > ES_TMD_MAX_SIZE || count == nullptr ||
        !aligned32(tmd) || !aligned32(list) || !fillLength(list, count, 4, &length))
        return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, tmd, tmdSize);
    return twoPhase(r, CMD_LIST_TMD_CONTENTS_ON_CARD, r.area->slot0, list, length, count);
}

// The count comes before the list here, the reverse of the other listings.
int32_t ES_ListSharedContents(uint32_t *count, EsSharedContentEntry *list) {
    return twoPhaseRequest(CMD_LIST_SHARED_CONTENTS, nullptr, list, ES_SHARED_CONTENT_SIZE, count);
}

int32_t ES_GetTicketViews(EsTitleId titleId, EsTicketView *views, uint32_t *count) {
    return twoPhaseRequest(CMD_GET_TICKET_VIEWS, &titleId, views, ES_TICKET_VIEW_SIZE, count);
}

// ---- Ticket and TMD retrieval ----

int32_t ES_GetTicket(const EsTicketView *view, EsTicket *ticket) {
    if (!libraryOpen() || !aligned32(view) || !aligned32(ticket)) return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, view, ES_TICKET_VIEW_SIZE);
    // One call with a fixed 676-byte output, so the buffer must hold a whole ticket.
    // ES_GetTicketEx asks for the size first.
    output(r, ticket, ES_TICKET_SIZE);
    return send(r, CMD_GET_TICKET);
}

int32_t ES_GetTicketEx(const EsTicketView *view, EsTicket *ticket, uint32_t *size) {
    uint32_t length = 0;
    // The size counts bytes, so the entry size is 1 and no length can overflow; what fillLength
    // still refuses is a zero size with a buffer given.
    if (!libraryOpen() || view == nullptr || size == nullptr || !aligned32(view) || !aligned32(ticket) ||
        !fillLength(ticket, size, 1, &length))
        return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, view, ES_TICKET_VIEW_SIZE);
    return twoPhase(r, CMD_GET_TICKET_EX, r.area->slot0, ticket, length, size);
}

int32_t ES_GetTmd(EsTitleId titleId, EsTmd *tmd, uint32_t *size) {
    // The cell holds bytes, not entries. The first call, with a null buffer, returns the size to
    // allocate for the second.
    return twoPhaseRequest(CMD_GET_TMD, &titleId, tmd, 1, size);
}

int32_t ES_GetTmdView(EsTitleId titleId, EsTmdView *view, uint32_t *size) {
    return twoPhaseRequest(CMD_GET_TMD_VIEW, &titleId, view, 1, size);
}

// ---- Deletion ----

int32_t ES_DeleteTitleContent(EsTitleId titleId) { return titleRequest(CMD_DELETE_TITLE_CONTENT, titleId); }

int32_t ES_DeleteContent(EsTitleId titleId, uint32_t contentId) {
    return titleWordRequest(CMD_DELETE_CONTENT, titleId, contentId);
}

int32_t ES_DeleteTitle(EsTitleId titleId) { return titleRequest(CMD_DELETE_TITLE, titleId); }

// The whole 20-byte entry identifies the content, so pass one as it was listed by
// ES_ListSharedContents.
int32_t ES_DeleteSharedContent(const EsSharedContentEntry *entry) {
    if (!libraryOpen() || !aligned32(entry)) return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, entry, ES_SHARED_CONTENT_SIZE);
    return send(r, CMD_DELETE_SHARED_CONTENT);
}

int32_t ES_DeleteTicket(const EsTicketView *view) {
    if (!libraryOpen() || !aligned32(view)) return ES_ERR_INVALID;
    // The view is the request's one input; no separate title ID or ticket ID is sent.
    Request r = beginRequest();
    input(r, view, ES_TICKET_VIEW_SIZE);
    return send(r, CMD_DELETE_TICKET);
}

// ---- Title identity and device queries ----

int32_t ES_GetDataDir(EsTitleId titleId, char *path) {
    if (!libraryOpen() || path == nullptr || !aligned32(path)) return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, slotTitleId(r, titleId), 8);
    // The path buffer must hold 30 bytes and start on a 32-byte boundary.
    output(r, path, ES_DATA_DIR_SIZE);
    return send(r, CMD_GET_DATA_DIR);
}

int32_t ES_GetTitleId(EsTitleId *titleId) {
    if (!libraryOpen() || titleId == nullptr) return ES_ERR_INVALID;
    Request r = beginRequest();
    // A request with no inputs: slot 0 is the first vector and receives both words of the ID.
    output(r, r.area->slot0, 8);
    int32_t result = send(r, CMD_GET_TITLE_ID);
    // Copied as it lies in memory (high word first); the cell need not be 8-byte aligned.
    if (result == 0) memcpy(titleId, r.area->slot0, sizeof(EsTitleId));
    return result;
}

int32_t ES_SetUid(EsTitleId titleId) { return titleRequest(CMD_SET_UID, titleId); }

// One request whatever the list; the count slot is copied to the cell after every request.
int32_t ES_GetConsumption(EsTitleId titleId, EsConsumptionEntry *list, uint32_t *count) {
    uint32_t length = 0;
    if (!libraryOpen() || count == nullptr || !aligned32(list)) return ES_ERR_INVALID;
    // Unlike fillLength this accepts a count of 0 with a list, which gives an empty output.
    if (list != nullptr && !byteLength(*count, ES_CONSUMPTION_SIZE, &length)) return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, slotTitleId(r, titleId), 8);
    if (list != nullptr) slot32(r, *count);
    // Laid even when the list is null, with length 0, so the count slot remains the second output.
    // A list of five entries makes 40 bytes.
    output(r, list, length);
    // The capacity written to slot 32 and the count answered use the same word, which is listed as
    // an output only.
    output(r, &r.area->slot32, 4);
    int32_t result = send(r, CMD_GET_CONSUMPTION);
    *count = r.area->slot32;
    return result;
}

int32_t ES_GetDeviceCert(void *cert) {
    if (!libraryOpen() || cert == nullptr || !aligned64(cert)) return ES_ERR_INVALID;
    Request r = beginRequest();
    // The buffer must hold 384 bytes.
    output(r, cert, ES_DEVICE_CERT_SIZE);
    return send(r, CMD_GET_DEVICE_CERT);
}

// ---- Di requests ----

int32_t ES_DiVerify(const EsCertChain *certs, uint32_t certsSize, const void *crl, uint32_t crlSize,
                    const EsTicket *ticket, const EsTmd *tmd, uint32_t tmdSize, uint32_t *outWord,
                    void *hashList) {
    // The two Di verify calls differ in the command and the third input: a 676-byte ticket here, a
    // 216-byte view in the other.
    return diVerify(CMD_DI_VERIFY, certs, certsSize, crl, crlSize, ticket, ES_TICKET_SIZE, tmd, tmdSize, outWord,
                    hashList);
}

int32_t ES_DiVerifyWithTicketView(const EsCertChain *certs, uint32_t certsSize, const void *crl,
                                  uint32_t crlSize, const EsTicketView *view, const EsTmd *tmd, uint32_t tmdSize,
                                  uint32_t *outWord, void *hashList) {
    return diVerify(CMD_DI_VERIFY_WITH_TICKET_VIEW, certs, certsSize, crl, crlSize, view, ES_TICKET_VIEW_SIZE, tmd,
                    tmdSize, outWord, hashList);
}

int32_t ES_DiGetTicketView(const EsTicket *ticket, EsTicketView *view) {
    if (!libraryOpen() || view == nullptr || !aligned32(ticket) || !aligned32(view)) return ES_ERR_INVALID;
    Request r = beginRequest();
    // A null ticket is allowed and sent with length 0, so its vector stays in place and does not
    // claim bytes at a null address.
    input(r, ticket, ticket != nullptr ? ES_TICKET_SIZE : 0);
    output(r, view, ES_TICKET_VIEW_SIZE);
    return send(r, CMD_DI_GET_TICKET_VIEW);
}

int32_t ES_DiGetTmd(EsTmd *tmd, uint32_t *size) {
    uint32_t length = 0;
    if (!libraryOpen() || size == nullptr || !aligned32(tmd) || !fillLength(tmd, size, 1, &length))
        return ES_ERR_INVALID;
    // Neither phase has an input of its own: the count phase lays one output, and the fill phase
    // lays the size as its single input.
    Request r = beginRequest();
    return twoPhase(r, CMD_DI_GET_TMD, r.area->slot0, tmd, length, size);
}

int32_t ES_DiGetTmdView(const EsTmd *tmd, uint32_t tmdSize, EsTmdView *view, uint32_t *size) {
    uint32_t length = 0;
    // Pointer and size must be both present or both absent: a TMD with size 0 is refused, and so
    // is a null TMD with size 556.
    if (!libraryOpen() || tmdSize > ES_TMD_MAX_SIZE || size == nullptr || (tmd == nullptr) != (tmdSize == 0) ||
        !aligned32(tmd) || !aligned32(view) || !fillLength(view, size, 1, &length))
        return ES_ERR_INVALID;
    Request r = beginRequest();
    // Laid for an absent TMD too, as an empty vector, so that in the fill phase the size word is
    // still the second input.
    input(r, tmd, tmdSize);
    return twoPhase(r, CMD_DI_GET_TMD_VIEW, r.area->slot0, view, length, size);
}

// ---- Title export ----

int32_t ES_ExportTitleInit(EsTitleId titleId, uint32_t, uint64_t, const void *arg4, uint32_t, const void *arg6,
                           uint32_t, uint32_t mode, const void *arg9, void *out, uint32_t outSize) {
    if (!aligned32(out) || !aligned32(arg9) || !aligned32(arg4) || !aligned32(arg6) || !libraryOpen())
        return ES_ERR_INVALID;
    // Tested after the alignments, so a misaligned buffer in an unsupported mode gives
    // ES_ERR_INVALID.
    if (mode != 2) return ES_ERR_UNSUPPORTED;
    Request r = beginRequest();
    input(r, slotTitleId(r, titleId), 8);
    output(r, out, outSize);
    return send(r, CMD_EXPORT_TITLE_INIT);
}

int32_t ES_ExportContentBegin(EsTitleId titleId, uint32_t contentId) {
    return titleWordRequest(CMD_EXPORT_CONTENT_BEGIN, titleId, contentId);
}

int32_t ES_ExportContentData(EsContentFd cfd, void *buffer, uint32_t size) {
    return contentDataOut(CMD_EXPORT_CONTENT_DATA, cfd, buffer, size);
}

int32_t ES_ExportContentEnd(EsContentFd cfd) { return descriptorRequest(CMD_EXPORT_CONTENT_END, cfd); }

int32_t ES_ExportTitleDone(void) { return bareRequest(CMD_EXPORT_TITLE_DONE); }

// ---- Stream crypto ----

int32_t ES_SetupStreamKey(const EsTicketView *view, const EsTmd *tmd, uint32_t tmdSize, EsStreamKeyHandle *handle) {
    if (view == nullptr || tmd == nullptr || handle == nullptr || tmdSize == 0 || !aligned32(view) ||
        !aligned32(tmd) || !libraryOpen())
        return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, view, ES_TICKET_VIEW_SIZE);
    input(r, tmd, tmdSize);
    // If the service refuses the key, its error code is returned unchanged and the caller's handle
    // is not written.
    return sendForWord(r, CMD_SETUP_STREAM_KEY, r.area->slot0, handle);
}

int32_t ES_SetupStreamIv(uint16_t index, EsStreamIv *iv) {
    if (iv == nullptr || !aligned32(iv)) return ES_ERR_INVALID;
    // Filled before the index is stored, or the fill would erase bytes 0 and 1. Index 0x0102
    // leaves 1 and 2 there. No open library is needed.
    memset(iv->bytes, ES_STREAM_IV_FILL, ES_STREAM_IV_SIZE);
    iv->bytes[0] = uint8_t(index >> 8);
    iv->bytes[1] = uint8_t(index);
    return 0;
}

int32_t ES_Encrypt(EsStreamKeyHandle handle, EsStreamIv *iv, const void *source, uint32_t length, void *destination) {
    return streamCrypt(CMD_ENCRYPT, handle, iv, source, length, destination);
}

int32_t ES_Decrypt(EsStreamKeyHandle handle, EsStreamIv *iv, const void *source, uint32_t length, void *destination) {
    return streamCrypt(CMD_DECRYPT, handle, iv, source, length, destination);
}

int32_t ES_DeleteStreamKey(EsStreamKeyHandle handle) {
    if (!libraryOpen()) return ES_ERR_INVALID;
    Request r = beginRequest();
    // Handles are unsigned, so there is no sign test like the one content descriptors get.
    input(r, slot0(r, handle), 4);
    return send(r, CMD_DELETE_STREAM_KEY);
}

// ---- Priorities, signing and system queries ----

int32_t ES_ChangeKRNPriorities(const EsPriorityEntry *table, uint32_t count) {
    if (!priorityTableValid(table, count)) return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, slot0(r, count), 4);
    // The table is read by the service here, while ES_GetMaxPriorities lays a table of the same
    // layout as its output.
    input(r, table, count * ES_PRIORITY_ENTRY_SIZE);
    return send(r, CMD_CHANGE_PRIORITIES);
}

int32_t ES_GetMaxPriorities(EsPriorityEntry *table, uint32_t count) {
    if (!priorityTableValid(table, count)) return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, slot0(r, count), 4);
    // The count in slot 0 and this length describe the same table, so both must come from one
    // value: 20 entries are 160 bytes.
    output(r, table, count * ES_PRIORITY_ENTRY_SIZE);
    return send(r, CMD_GET_MAX_PRIORITIES);
}

int32_t ES_VerifyCK2(void) { return bareRequest(CMD_VERIFY_CK2); }

int32_t ES_GetBoot2Version(uint32_t *version) {
    if (!libraryOpen() || version == nullptr) return ES_ERR_INVALID;
    Request r = beginRequest();
    return sendForWord(r, CMD_GET_BOOT2_VERSION, r.area->slot0, version);
}

int32_t ES_Sign(const void *data, uint32_t dataSize, void *signature, void *cert) {
    // The certificate buffer needs 32-byte alignment here, but ES_GetDeviceCert asks for 64.
    if (!libraryOpen() || data == nullptr || signature == nullptr || cert == nullptr || !aligned32(data) ||
        !aligned32(signature) || !aligned32(cert))
        return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, data, dataSize);
    // The signature buffer must hold 60 bytes and the certificate buffer 384; the caller passes no
    // sizes for them.
    output(r, signature, ES_SIGNATURE_SIZE);
    output(r, cert, ES_DEVICE_CERT_SIZE);
    return send(r, CMD_SIGN);
}

int32_t ES_VerifySign(const void *data, uint32_t dataSize, const void *signature, const EsCertChain *certs,
                      uint32_t certsSize) {
    // The data must lie on a 64-byte boundary, stricter than the 32 that ES_Sign accepts, so a
    // buffer meant for both calls should be aligned to 64.
    if (!libraryOpen() || data == nullptr || signature == nullptr || certs == nullptr || certsSize == 0 ||
        !aligned64(data) || !aligned32(signature) || !aligned32(certs))
        return ES_ERR_INVALID;
    Request r = beginRequest();
    input(r, data, dataSize);
    input(r, signature, ES_SIGNATURE_SIZE);
    input(r, certs, certsSize);
    return send(r, CMD_VERIFY_SIGN);
}

}  // extern "C"
