// The ticket service behind "/dev/es": tickets, titles (their TMDs and imported contents), the
// device ID and stream keys, reached with one KRN_Ioctlv per request (inputs, then outputs).
//
// Commands served:
//    1 import ticket      (ticket, chain, revocation list)
//    2 title import init  (TMD, chain, revocation list, option word)
//    3 content begin      (title ID, content ID) -> content descriptor
//    4 content data       (descriptor, bytes)
//    5 content end        (descriptor)
//    6 title import done, 47 title import cancel
//    7 device ID          -> 4 bytes
//   18/19 ticket views    (title ID [, count]) -> count | count x 216 bytes, in import order
//   23 delete title       (title ID); the title's tickets stay
//   24 delete ticket      (ticket view)
//   52/53 TMD             (title ID [, size]) -> size | the TMD
//   60 stream key setup   (ticket view, TMD) -> handle
//   44/45 encrypt/decrypt (handle, IV, source) -> IV, destination
//   61 stream key delete  (handle)
// Every other command answers ES_ERR_UNKNOWN_COMMAND. What the service holds (tickets, TMDs, imported
// contents, finished or not) stays within a byte budget: a request that would pass it answers
// ES_ERR_FULL and changes nothing, as does one the host has no memory for. A request whose vector counts or lengths do
// not fit its command, or that points at memory it may not use, answers ES_ERR_BAD_REQUEST and
// changes nothing.
//
// Signatures are NOT verified. A ticket or TMD import checks the record's form and that its
// certificate chain is well formed and holds every certificate of the record's issuer path by
// name; the bytes of signatures and certificate keys are not looked at. Imported contents are
// checked for length only, not against the TMD's digests. The revocation list is not read.
//
// Keys: each ticket carries its title key enciphered under the service key (sim/es_crypto.h).
// The service key comes from a key file (a setting of the simulator); without one the service
// works, but refuses stream keys with ES_ERR_NO_KEY. A stream key holds its own copy of the
// title key, so it outlives its ticket and title. No key is ever written to guest memory, a
// log or an accessor.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/es_crypto.h"
#include "sim/service.h"

namespace krnsim {

enum EsError : int32_t {
    ES_ERR_NOT_FOUND = -106,          // no such title or ticket (the file system's not-found code)
    ES_ERR_BAD_REQUEST = -1020,       // vector counts or lengths, addresses, a malformed record
    ES_ERR_UNKNOWN_COMMAND = -1021,   // a command this service does not serve
    ES_ERR_NO_HANDLE = -1022,         // unknown stream key, content descriptor or service handle
    ES_ERR_STATE = -1023,             // a title import step out of order
    ES_ERR_NO_KEY = -1024,            // the service has no key: no stream keys
    ES_ERR_FULL = -1025,              // a table or the byte budget of the service is full
    ES_ERR_EMPTY_ACCESS_INFO = -1026, // stream key refused: the ticket's access title info is empty
    ES_ERR_BAD_CHAIN = -1027,         // the chain is malformed or lacks the record's issuer
};

class EsService : public Service {
public:
    static constexpr uint32_t kDefaultDeviceId = 0x2a17c5e3;
    static constexpr size_t kMaxTickets = 1024;
    static constexpr size_t kMaxTitles = 256;
    static constexpr size_t kMaxStreamKeys = 32;
    static constexpr size_t kMaxOpens = 16;
    static constexpr uint64_t kMaxContentSize = 64u << 20;
    static constexpr uint32_t kMaxTicketExtension = 64u << 10;
    static constexpr uint32_t kMaxChainSize = 1u << 20;    // a certificate chain in one request
    static constexpr uint32_t kMaxStreamSize = 16u << 20;  // the data of one stream encryption or decryption
    static constexpr uint64_t kDefaultBudget = 256u << 20;

    explicit EsService(std::optional<std::array<uint8_t, 16>> serviceKey, uint32_t deviceId = kDefaultDeviceId,
                       uint64_t budget = kDefaultBudget);
    ~EsService() override;
    EsService(const EsService &) = delete;
    EsService &operator=(const EsService &) = delete;

    // Reads a key file (32 hexadecimal digits). On failure `error` says why, never what it held.
    static std::optional<std::array<uint8_t, 16>> loadKeyFile(const std::string &path, std::string &error);

    int32_t open(RequestContext &ctx, const std::string &path, uint32_t mode) override;
    int32_t close(RequestContext &ctx, int32_t handle) override;
    int32_t ioctlv(RequestContext &ctx, int32_t handle, uint32_t command, uint32_t inputCount, uint32_t outputCount,
                   const std::vector<IoVec> &vectors) override;

    // ---- for tests ----
    struct StoredTicket {
        uint64_t titleId = 0;
        uint64_t ticketId = 0;
        std::vector<uint8_t> bytes;  // as imported (the title key enciphered)
    };
    std::vector<StoredTicket> tickets() const;                       // import order
    std::vector<uint64_t> titles() const;                            // titles held, import order
    std::optional<std::vector<uint8_t>> tmd(uint64_t titleId) const; // a held title's TMD
    std::vector<uint32_t> contentIds(uint64_t titleId) const;        // contents imported with it
    std::vector<uint32_t> streamKeyHandles() const;
    bool importing() const { return pending_.has_value(); }
    uint32_t deviceId() const { return deviceId_; }
    // Bytes of tickets, TMDs and contents held, finished imports or not: what the budget bounds.
    uint64_t heldBytes() const;

    // Host-side imports, checked as commands 1 and 6 check them but without a chain: state left
    // over from an earlier run.
    int32_t addTicket(const std::vector<uint8_t> &ticket);
    int32_t addTitle(const std::vector<uint8_t> &tmd);

    // The nth request (1 = the next) of `command` from now answers `result` and does nothing.
    void failRequest(uint32_t command, int32_t result, uint32_t nth = 1);
    // The handle the next open is to get, as after that many opens.
    void setNextOpen(int32_t handle) { nextOpen_ = handle; }

private:
    struct Request;
    struct Command;
    struct Title {
        uint64_t titleId = 0;
        std::vector<uint8_t> tmd;
        std::map<uint32_t, std::vector<uint8_t>> contents;  // by content ID
    };
    struct OpenContent {
        uint32_t contentId = 0;
        uint64_t expected = 0;  // the padded cipher text length
        std::vector<uint8_t> data;
    };
    struct PendingImport {
        Title title;
        std::map<int32_t, OpenContent> open;  // by content descriptor
    };
    struct StreamKey {
        es::Key titleKey{};
        StreamKey() = default;
        StreamKey(const StreamKey &) = delete;
        StreamKey &operator=(const StreamKey &) = delete;
        ~StreamKey() { es::wipe(titleKey.data(), titleKey.size()); }
    };
    struct ScriptedFailure {
        uint32_t command;
        uint32_t countdown;
        int32_t result;
    };

    static const Command *findCommand(uint32_t number);

    int32_t importTicket(Request &r);
    int32_t importTitleInit(Request &r);
    int32_t importContentBegin(Request &r);
    int32_t importContentData(Request &r);
    int32_t importContentEnd(Request &r);
    int32_t importTitleDone(Request &r);
    int32_t importTitleCancel(Request &r);
    int32_t getDeviceId(Request &r);
    int32_t countTicketViews(Request &r);
    int32_t getTicketViews(Request &r);
    int32_t deleteTitle(Request &r);
    int32_t deleteTicket(Request &r);
    int32_t getTmdSize(Request &r);
    int32_t getTmd(Request &r);
    int32_t setupStreamKey(Request &r);
    int32_t encrypt(Request &r);
    int32_t decrypt(Request &r);
    int32_t streamCrypt(Request &r, bool encrypting);
    int32_t deleteStreamKey(Request &r);

    int32_t storeTicket(const std::vector<uint8_t> &ticket);
    int32_t commitTitle(Title title);
    std::vector<StoredTicket>::iterator findTicket(uint64_t titleId, uint64_t ticketId);
    std::vector<StoredTicket>::iterator findTicket(const std::vector<uint8_t> &view);  // the one a view names
    std::vector<const StoredTicket *> ticketsOf(uint64_t titleId) const;
    Title *findTitle(uint64_t titleId);
    const Title *findTitle(uint64_t titleId) const;
    static uint64_t bytesOf(const Title &title);
    uint64_t pendingBytes() const;
    bool fits(uint64_t more) const;

    std::optional<es::Key> serviceKey_;
    uint32_t deviceId_;
    std::vector<StoredTicket> tickets_;
    std::vector<Title> titles_;
    std::optional<PendingImport> pending_;
    int32_t nextContentFd_ = 1;
    std::map<uint32_t, StreamKey> streamKeys_;
    uint32_t nextStreamKey_ = 1;
    std::vector<int32_t> opens_;
    int32_t nextOpen_ = 1;
    std::vector<ScriptedFailure> failures_;
    uint64_t budget_;
};

}  // namespace krnsim
