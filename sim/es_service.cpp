#include "sim/es_service.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include <unistd.h>

#include "sim/es_records.h"
#include "sim/guest_cbc.h"
#include "sim/host_file.h"

namespace krnsim {

namespace {

using namespace es;

constexpr uint32_t kAny = UINT32_MAX;  // any length: the service copies none of it, or checks what it copies
// A vector the service copies is bounded by the largest record it may hold: upTo(n) takes 0 to n bytes.
constexpr uint32_t kUpTo = 0x80000000u;
constexpr uint32_t upTo(uint32_t n) { return kUpTo | n; }
constexpr uint32_t kTicketMax = upTo(kTicketSize + EsService::kMaxTicketExtension);
constexpr uint32_t kTmdMax = upTo(kTmdMaxSize);

bool lengthFits(uint32_t rule, uint32_t length) {
    if (rule == kAny) return true;
    return (rule & kUpTo) ? length <= (rule & ~kUpTo) : length == rule;
}

bool allZero(const uint8_t *p, size_t size) {
    return std::all_of(p, p + size, [](uint8_t b) { return b == 0; });
}

// ---- record forms ----

bool ticketWellFormed(const std::vector<uint8_t> &t) {
    if (t.size() < kTicketSize || loadBe32(t.data()) != kTicketSigType) return false;
    if (fieldString(&t[kTicketIssuerOffset], kIssuerSize).empty()) return false;
    if (t[kTicketExtensionFlagOffset] == 0) return t.size() == kTicketSize;
    if (t.size() < kTicketExtensionOffset + kTicketExtensionMinSize) return false;
    uint32_t extension = loadBe32(&t[kTicketExtensionLengthOffset]);
    return extension >= kTicketExtensionMinSize && extension <= EsService::kMaxTicketExtension &&
           t.size() == uint64_t(kTicketSize) + extension;
}

bool tmdWellFormed(const std::vector<uint8_t> &t) {
    if (t.size() < kTmdHeaderSize || loadBe32(t.data()) != kTmdSigType) return false;
    uint32_t count = loadBe16(&t[kTmdContentCountOffset]);
    if (count > kTmdMaxContents || t.size() != tmdSize(count)) return false;
    if (fieldString(&t[kTmdIssuerOffset], kIssuerSize).empty()) return false;
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *rec = &t[kTmdContentsOffset + i * kTmdContentSize];
        if (loadBe64(rec + kContentSizeRel) > EsService::kMaxContentSize) return false;
        ids.push_back(loadBe32(rec + kContentIdRel));
    }
    std::sort(ids.begin(), ids.end());
    return std::adjacent_find(ids.begin(), ids.end()) == ids.end();
}

// The content record of `contentId`, or null.
const uint8_t *tmdContent(const std::vector<uint8_t> &tmd, uint32_t contentId) {
    uint32_t count = loadBe16(&tmd[kTmdContentCountOffset]);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *rec = &tmd[kTmdContentsOffset + i * kTmdContentSize];
        if (loadBe32(rec + kContentIdRel) == contentId) return rec;
    }
    return nullptr;
}

// ---- certificate chains ----

// A byte string the service judges where it lies in guest memory, read a piece at a time.
struct GuestBytes {
    const GuestMemory &memory;
    uint32_t addr;
    uint32_t length;

    bool read(uint64_t offset, uint8_t *out, uint32_t n) const {
        return offset + n <= length && memory.read(addr + uint32_t(offset), out, n);
    }
};

// True when the chain is well formed and holds, for an issuer path "Root-A-B", the certificate
// named A issued by "Root" and the one named B issued by "Root-A". The chain is walked where it
// lies, one certificate header at a time.
bool chainHoldsIssuer(const GuestBytes &chain, const std::string &issuer) {
    struct Wanted {
        std::string issuer, name;
        bool found = false;
    };
    std::vector<Wanted> wanted;
    std::string path;
    for (size_t begin = 0;;) {
        size_t dash = issuer.find('-', begin);
        std::string part = issuer.substr(begin, dash - begin);
        if (begin > 0) {
            if (part.empty()) return false;
            wanted.push_back({path, part});
        }
        path += (begin > 0 ? "-" : "") + part;
        if (dash == std::string::npos) break;
        begin = dash + 1;
    }
    if (wanted.empty()) return false;
    uint64_t at = 0;
    do {
        uint8_t word[4], header[kCertKeyRel];
        if (!chain.read(at, word, 4)) return false;
        const SignatureKind *kind = signatureKind(loadBe32(word));
        if (!kind || !chain.read(at + kind->blockSize, header, kCertKeyRel)) return false;
        uint32_t keyArea = certKeyAreaSize(loadBe32(header + kCertKeyTypeRel));
        uint64_t size = uint64_t(kind->blockSize) + kCertKeyRel + keyArea;
        if (keyArea == 0 || chain.length - at < size) return false;
        std::string certIssuer = fieldString(header + kCertIssuerRel, kIssuerSize);
        std::string certName = fieldString(header + kCertNameRel, kCertNameSize);
        for (Wanted &w : wanted) w.found = w.found || (w.issuer == certIssuer && w.name == certName);
        at += size;
    } while (at < chain.length);
    return std::all_of(wanted.begin(), wanted.end(), [](const Wanted &w) { return w.found; });
}

std::array<uint8_t, kTicketViewSize> ticketView(const std::vector<uint8_t> &ticket) {
    std::array<uint8_t, kTicketViewSize> view{};
    storeBe32(&view[kViewVersionOffset], 0);
    std::memcpy(&view[kViewTicketIdOffset], &ticket[kTicketIdOffset], 8);
    std::memcpy(&view[kViewTitleIdOffset], &ticket[kTicketTitleIdOffset], 8);
    std::memcpy(&view[kViewAccessInfoOffset], &ticket[kTicketAccessInfoOffset], kTicketAccessInfoSize);
    std::memcpy(&view[kViewAccessMaskOffset], &ticket[kTicketAccessMaskOffset], kTicketAccessMaskSize);
    return view;
}

}  // namespace

// One request's vectors, all checked against guest memory before a handler runs.
struct EsService::Request {
    RequestContext &ctx;
    uint32_t inputCount;
    const std::vector<IoVec> &vectors;

    const IoVec &in(uint32_t i) const { return vectors[i]; }
    const IoVec &out(uint32_t i) const { return vectors[inputCount + i]; }

    bool read(uint32_t i, std::vector<uint8_t> &bytes) const {
        return ctx.memory.readBytes(in(i).addr, in(i).length, bytes) && bytes.size() == in(i).length;
    }
    GuestBytes bytes(uint32_t i) const { return {ctx.memory, in(i).addr, in(i).length}; }
    bool readWord(uint32_t i, uint32_t &value) const { return ctx.memory.readU32(in(i).addr, value); }
    bool readTitleId(uint32_t i, uint64_t &value) const { return ctx.memory.readU64(in(i).addr, value); }
    bool write(uint32_t i, const void *bytes, uint32_t length) {
        return out(i).length == length && ctx.memory.write(out(i).addr, bytes, length);
    }
    bool writeWord(uint32_t i, uint32_t value) { return out(i).length == 4 && ctx.memory.writeU32(out(i).addr, value); }
};

struct EsService::Command {
    uint32_t number;
    uint32_t inputs;
    uint32_t outputs;
    std::array<uint32_t, 5> lengths;  // inputs, then outputs: a length, upTo(n) or kAny
    int32_t (EsService::*handler)(Request &);
};

const EsService::Command *EsService::findCommand(uint32_t number) {
    static const Command table[] = {
        {1, 3, 0, {kTicketMax, kAny, kAny}, &EsService::importTicket},
        {2, 4, 0, {kTmdMax, kAny, kAny, 4}, &EsService::importTitleInit},
        {3, 2, 0, {8, 4}, &EsService::importContentBegin},
        {4, 2, 0, {4, kAny}, &EsService::importContentData},
        {5, 1, 0, {4}, &EsService::importContentEnd},
        {6, 0, 0, {}, &EsService::importTitleDone},
        {7, 0, 1, {4}, &EsService::getDeviceId},
        {18, 1, 1, {8, 4}, &EsService::countTicketViews},
        {19, 2, 1, {8, 4, kAny}, &EsService::getTicketViews},
        {23, 1, 0, {8}, &EsService::deleteTitle},
        {24, 1, 0, {kTicketViewSize}, &EsService::deleteTicket},
        {44, 3, 2, {4, kStreamIvSize, kAny, kStreamIvSize, kAny}, &EsService::encrypt},
        {45, 3, 2, {4, kStreamIvSize, kAny, kStreamIvSize, kAny}, &EsService::decrypt},
        {47, 0, 0, {}, &EsService::importTitleCancel},
        {52, 1, 1, {8, 4}, &EsService::getTmdSize},
        {53, 2, 1, {8, 4, kAny}, &EsService::getTmd},
        {60, 2, 1, {kTicketViewSize, kTmdMax, 4}, &EsService::setupStreamKey},
        {61, 1, 0, {4}, &EsService::deleteStreamKey},
    };
    for (const Command &c : table)
        if (c.number == number) return &c;
    return nullptr;
}

EsService::EsService(std::optional<std::array<uint8_t, 16>> serviceKey, uint32_t deviceId, uint64_t budget)
    : serviceKey_(serviceKey), deviceId_(deviceId), budget_(budget) {
    if (serviceKey) wipe(serviceKey->data(), serviceKey->size());
}

EsService::~EsService() {
    if (serviceKey_) wipe(serviceKey_->data(), serviceKey_->size());
}

std::optional<std::array<uint8_t, 16>> EsService::loadKeyFile(const std::string &path, std::string &error) {
    uint64_t size = 0;
    std::string why;
    int fd = openRegularFile(path, size, why);
    if (fd < 0) {
        error = path + ": " + why;
        return std::nullopt;
    }
    std::string text(257, '\0');  // one byte more than a key file may hold
    ssize_t length = ::read(fd, &text[0], text.size());
    if (length < 0) error = path + ": cannot read the file: " + std::strerror(errno);
    ::close(fd);
    std::optional<Key> key;
    if (length >= 0 && size_t(length) == text.size()) {
        error = path + ": the key file is too long";
    } else if (length >= 0) {
        text.resize(size_t(length));
        key = parseKeyText(text, why);
        if (!key) error = path + ": " + why;
    }
    wipe(&text[0], text.size());
    return key;
}

// ---- service interface ----

int32_t EsService::open(RequestContext &, const std::string &, uint32_t mode) {
    if (mode != 0) return ES_ERR_BAD_REQUEST;
    if (opens_.size() >= kMaxOpens || nextOpen_ == INT32_MAX) return ES_ERR_FULL;
    int32_t handle = nextOpen_++;
    opens_.push_back(handle);
    return handle;
}

int32_t EsService::close(RequestContext &, int32_t handle) {
    auto it = std::find(opens_.begin(), opens_.end(), handle);
    if (it == opens_.end()) return ES_ERR_NO_HANDLE;
    opens_.erase(it);
    return 0;
}

int32_t EsService::ioctlv(RequestContext &ctx, int32_t handle, uint32_t command, uint32_t inputCount,
                          uint32_t outputCount, const std::vector<IoVec> &vectors) {
    if (std::find(opens_.begin(), opens_.end(), handle) == opens_.end()) return ES_ERR_NO_HANDLE;
    std::optional<int32_t> scripted;
    for (auto it = failures_.begin(); it != failures_.end();) {
        if (it->command == command && --it->countdown == 0) {
            if (!scripted) scripted = it->result;
            it = failures_.erase(it);
        } else {
            ++it;
        }
    }
    if (scripted) return *scripted;
    const Command *c = findCommand(command);
    if (!c) return ES_ERR_UNKNOWN_COMMAND;
    if (inputCount != c->inputs || outputCount != c->outputs || vectors.size() != size_t(inputCount) + outputCount)
        return ES_ERR_BAD_REQUEST;
    for (size_t i = 0; i < vectors.size(); ++i) {
        const IoVec &v = vectors[i];
        if (!lengthFits(c->lengths[i], v.length)) return ES_ERR_BAD_REQUEST;
        if (v.length == 0) continue;
        if (v.addr == 0 || uint64_t(v.addr) + v.length > (uint64_t(1) << 32) || !ctx.memory.valid(v.addr, v.length))
            return ES_ERR_BAD_REQUEST;
    }
    Request r{ctx, inputCount, vectors};
    try {
        return (this->*(c->handler))(r);
    } catch (const std::bad_alloc &) {
        return ES_ERR_FULL;  // each handler changes its state only once what it needs is allocated
    }
}

void EsService::failRequest(uint32_t command, int32_t result, uint32_t nth) {
    if (nth == 0) nth = 1;
    failures_.push_back({command, nth, result});
}

// ---- tickets ----

int32_t EsService::storeTicket(const std::vector<uint8_t> &ticket) {
    uint64_t titleId = loadBe64(&ticket[kTicketTitleIdOffset]), ticketId = loadBe64(&ticket[kTicketIdOffset]);
    auto held = findTicket(titleId, ticketId);
    if (held != tickets_.end()) {
        uint64_t old = held->bytes.size();
        if (ticket.size() > old && !fits(ticket.size() - old)) return ES_ERR_FULL;
        held->bytes = ticket;
        return 0;
    }
    if (tickets_.size() >= kMaxTickets || !fits(ticket.size())) return ES_ERR_FULL;
    tickets_.push_back({titleId, ticketId, ticket});
    return 0;
}

int32_t EsService::importTicket(Request &r) {
    std::vector<uint8_t> ticket;
    if (!r.read(0, ticket) || !ticketWellFormed(ticket)) return ES_ERR_BAD_REQUEST;
    if (!chainHoldsIssuer(r.bytes(1), fieldString(&ticket[kTicketIssuerOffset], kIssuerSize))) return ES_ERR_BAD_CHAIN;
    return storeTicket(ticket);
}

int32_t EsService::addTicket(const std::vector<uint8_t> &ticket) {
    return ticketWellFormed(ticket) ? storeTicket(ticket) : ES_ERR_BAD_REQUEST;
}

std::vector<EsService::StoredTicket>::iterator EsService::findTicket(uint64_t titleId, uint64_t ticketId) {
    return std::find_if(tickets_.begin(), tickets_.end(),
                        [&](const StoredTicket &t) { return t.titleId == titleId && t.ticketId == ticketId; });
}

std::vector<EsService::StoredTicket>::iterator EsService::findTicket(const std::vector<uint8_t> &view) {
    return findTicket(loadBe64(&view[kViewTitleIdOffset]), loadBe64(&view[kViewTicketIdOffset]));
}

std::vector<const EsService::StoredTicket *> EsService::ticketsOf(uint64_t titleId) const {
    std::vector<const StoredTicket *> found;
    for (const StoredTicket &t : tickets_)
        if (t.titleId == titleId) found.push_back(&t);
    return found;
}

int32_t EsService::countTicketViews(Request &r) {
    uint64_t titleId = 0;
    if (!r.readTitleId(0, titleId)) return ES_ERR_BAD_REQUEST;
    return r.writeWord(0, uint32_t(ticketsOf(titleId).size())) ? 0 : ES_ERR_BAD_REQUEST;
}

int32_t EsService::getTicketViews(Request &r) {
    uint64_t titleId = 0;
    uint32_t count = 0;
    if (!r.readTitleId(0, titleId) || !r.readWord(1, count)) return ES_ERR_BAD_REQUEST;
    auto held = ticketsOf(titleId);
    if (count > held.size() || uint64_t(count) * kTicketViewSize != r.out(0).length) return ES_ERR_BAD_REQUEST;
    std::vector<uint8_t> views;
    for (uint32_t i = 0; i < count; ++i) {
        auto view = ticketView(held[i]->bytes);
        views.insert(views.end(), view.begin(), view.end());
    }
    return r.write(0, views.data(), uint32_t(views.size())) ? 0 : ES_ERR_BAD_REQUEST;
}

int32_t EsService::deleteTicket(Request &r) {
    std::vector<uint8_t> view;
    if (!r.read(0, view)) return ES_ERR_BAD_REQUEST;
    auto it = findTicket(view);
    if (it == tickets_.end()) return ES_ERR_NOT_FOUND;
    tickets_.erase(it);
    return 0;
}

// ---- titles ----

EsService::Title *EsService::findTitle(uint64_t titleId) {
    for (Title &t : titles_)
        if (t.titleId == titleId) return &t;
    return nullptr;
}

const EsService::Title *EsService::findTitle(uint64_t titleId) const {
    return const_cast<EsService *>(this)->findTitle(titleId);
}

uint64_t EsService::bytesOf(const Title &title) {
    uint64_t bytes = title.tmd.size();
    for (const auto &c : title.contents) bytes += c.second.size();
    return bytes;
}

uint64_t EsService::pendingBytes() const {
    if (!pending_) return 0;
    uint64_t bytes = bytesOf(pending_->title);
    for (const auto &o : pending_->open) bytes += o.second.data.size();
    return bytes;
}

uint64_t EsService::heldBytes() const {
    uint64_t bytes = pendingBytes();
    for (const StoredTicket &t : tickets_) bytes += t.bytes.size();
    for (const Title &t : titles_) bytes += bytesOf(t);
    return bytes;
}

bool EsService::fits(uint64_t more) const {
    uint64_t held = heldBytes();
    return more <= budget_ && held <= budget_ - more;
}

int32_t EsService::commitTitle(Title title) {
    uint64_t bytes = bytesOf(title);
    if (Title *held = findTitle(title.titleId)) {
        uint64_t old = bytesOf(*held);
        if (bytes > old && !fits(bytes - old)) return ES_ERR_FULL;
        *held = std::move(title);
        return 0;
    }
    if (titles_.size() >= kMaxTitles || !fits(bytes)) return ES_ERR_FULL;
    titles_.push_back(std::move(title));
    return 0;
}

int32_t EsService::addTitle(const std::vector<uint8_t> &tmd) {
    if (!tmdWellFormed(tmd)) return ES_ERR_BAD_REQUEST;
    Title title;
    title.titleId = loadBe64(&tmd[kTmdTitleIdOffset]);
    title.tmd = tmd;
    return commitTitle(std::move(title));
}

int32_t EsService::importTitleInit(Request &r) {
    if (pending_) return ES_ERR_STATE;
    std::vector<uint8_t> tmd;
    uint32_t option = 0;
    if (!r.read(0, tmd) || !r.readWord(3, option)) return ES_ERR_BAD_REQUEST;
    if (option > 1 || !tmdWellFormed(tmd)) return ES_ERR_BAD_REQUEST;
    if (!chainHoldsIssuer(r.bytes(1), fieldString(&tmd[kTmdIssuerOffset], kIssuerSize))) return ES_ERR_BAD_CHAIN;
    PendingImport import;
    import.title.titleId = loadBe64(&tmd[kTmdTitleIdOffset]);
    if (!findTitle(import.title.titleId) && titles_.size() >= kMaxTitles) return ES_ERR_FULL;
    if (!fits(tmd.size())) return ES_ERR_FULL;
    import.title.tmd = std::move(tmd);
    pending_ = std::move(import);
    return 0;
}

int32_t EsService::importContentBegin(Request &r) {
    if (!pending_) return ES_ERR_STATE;
    uint64_t titleId = 0;
    uint32_t contentId = 0;
    if (!r.readTitleId(0, titleId) || !r.readWord(1, contentId)) return ES_ERR_BAD_REQUEST;
    if (titleId != pending_->title.titleId) return ES_ERR_BAD_REQUEST;
    const uint8_t *rec = tmdContent(pending_->title.tmd, contentId);
    if (!rec) return ES_ERR_NOT_FOUND;
    bool busy = pending_->title.contents.count(contentId) != 0 ||
                std::any_of(pending_->open.begin(), pending_->open.end(),
                            [&](const auto &o) { return o.second.contentId == contentId; });
    if (busy) return ES_ERR_STATE;
    if (nextContentFd_ == INT32_MAX) return ES_ERR_FULL;
    int32_t fd = nextContentFd_++;
    OpenContent content;
    content.contentId = contentId;
    content.expected = contentCipherSize(loadBe64(rec + kContentSizeRel));
    pending_->open[fd] = std::move(content);
    return fd;
}

int32_t EsService::importContentData(Request &r) {
    if (!pending_) return ES_ERR_STATE;
    uint32_t word = 0;
    std::vector<uint8_t> data;
    if (!r.readWord(0, word)) return ES_ERR_BAD_REQUEST;
    auto it = pending_->open.find(int32_t(word));
    if (it == pending_->open.end()) return ES_ERR_NO_HANDLE;
    if (it->second.data.size() + uint64_t(r.in(1).length) > it->second.expected) return ES_ERR_BAD_REQUEST;
    if (!fits(r.in(1).length)) return ES_ERR_FULL;
    if (!r.read(1, data)) return ES_ERR_BAD_REQUEST;
    it->second.data.insert(it->second.data.end(), data.begin(), data.end());
    return 0;
}

int32_t EsService::importContentEnd(Request &r) {
    if (!pending_) return ES_ERR_STATE;
    uint32_t word = 0;
    if (!r.readWord(0, word)) return ES_ERR_BAD_REQUEST;
    auto it = pending_->open.find(int32_t(word));
    if (it == pending_->open.end()) return ES_ERR_NO_HANDLE;
    if (it->second.data.size() != it->second.expected) return ES_ERR_BAD_REQUEST;
    pending_->title.contents[it->second.contentId] = std::move(it->second.data);
    pending_->open.erase(it);
    return 0;
}

int32_t EsService::importTitleDone(Request &) {
    if (!pending_ || !pending_->open.empty()) return ES_ERR_STATE;
    Title title = std::move(pending_->title);
    pending_.reset();
    return commitTitle(std::move(title));
}

int32_t EsService::importTitleCancel(Request &) {
    if (!pending_) return ES_ERR_STATE;
    pending_.reset();
    return 0;
}

int32_t EsService::deleteTitle(Request &r) {
    uint64_t titleId = 0;
    if (!r.readTitleId(0, titleId)) return ES_ERR_BAD_REQUEST;
    auto it = std::find_if(titles_.begin(), titles_.end(), [&](const Title &t) { return t.titleId == titleId; });
    if (it == titles_.end()) return ES_ERR_NOT_FOUND;
    titles_.erase(it);
    return 0;
}

int32_t EsService::getTmdSize(Request &r) {
    uint64_t titleId = 0;
    if (!r.readTitleId(0, titleId)) return ES_ERR_BAD_REQUEST;
    const Title *title = findTitle(titleId);
    if (!title) return ES_ERR_NOT_FOUND;
    return r.writeWord(0, uint32_t(title->tmd.size())) ? 0 : ES_ERR_BAD_REQUEST;
}

int32_t EsService::getTmd(Request &r) {
    uint64_t titleId = 0;
    uint32_t size = 0;
    if (!r.readTitleId(0, titleId) || !r.readWord(1, size)) return ES_ERR_BAD_REQUEST;
    const Title *title = findTitle(titleId);
    if (!title) return ES_ERR_NOT_FOUND;
    if (size != title->tmd.size()) return ES_ERR_BAD_REQUEST;
    return r.write(0, title->tmd.data(), size) ? 0 : ES_ERR_BAD_REQUEST;
}

int32_t EsService::getDeviceId(Request &r) { return r.writeWord(0, deviceId_) ? 0 : ES_ERR_BAD_REQUEST; }

// ---- stream keys ----

int32_t EsService::setupStreamKey(Request &r) {
    std::vector<uint8_t> view, tmd;
    if (!r.read(0, view) || !r.read(1, tmd)) return ES_ERR_BAD_REQUEST;
    auto it = findTicket(view);
    if (it == tickets_.end()) return ES_ERR_NOT_FOUND;
    const std::vector<uint8_t> &ticket = it->bytes;
    if (!tmdWellFormed(tmd) || loadBe64(&tmd[kTmdTitleIdOffset]) != it->titleId) return ES_ERR_BAD_REQUEST;
    if (allZero(&ticket[kTicketAccessInfoOffset], kTicketAccessInfoSize)) return ES_ERR_EMPTY_ACCESS_INFO;
    if (!serviceKey_) return ES_ERR_NO_KEY;
    if (streamKeys_.size() >= kMaxStreamKeys) return ES_ERR_FULL;
    uint32_t handle = nextStreamKey_;
    while (handle == 0 || streamKeys_.count(handle)) ++handle;
    streamKeys_[handle].titleKey = ticketTitleKey(*serviceKey_, ticket.data());
    if (!r.writeWord(0, handle)) {
        streamKeys_.erase(handle);
        return ES_ERR_BAD_REQUEST;
    }
    nextStreamKey_ = handle + 1;
    return 0;
}

int32_t EsService::encrypt(Request &r) { return streamCrypt(r, true); }
int32_t EsService::decrypt(Request &r) { return streamCrypt(r, false); }

// As if every input were read before any output is written: the two IV vectors may be one buffer,
// and source and destination may be one buffer too, or overlap.
int32_t EsService::streamCrypt(Request &r, bool encrypting) {
    uint32_t length = r.in(2).length;
    if (r.out(1).length != length || length % 16 != 0) return ES_ERR_BAD_REQUEST;
    uint32_t handle = 0;
    Block iv{};
    if (!r.readWord(0, handle) || !r.ctx.memory.read(r.in(1).addr, iv.data(), iv.size())) return ES_ERR_BAD_REQUEST;
    auto it = streamKeys_.find(handle);
    if (it == streamKeys_.end()) return ES_ERR_NO_HANDLE;
    const Key &key = it->second.titleKey;
    bool ok = cbcThroughGuest(r.ctx.memory, r.in(2).addr, r.out(1).addr, length, iv,
                              [&](Block &chain, uint8_t *data, size_t n) {
                                  return encrypting ? cbcEncrypt(key, chain, data, data, n)
                                                    : cbcDecrypt(key, chain, data, data, n);
                              });
    if (!ok || !r.write(0, iv.data(), uint32_t(iv.size()))) return ES_ERR_BAD_REQUEST;
    return 0;
}

int32_t EsService::deleteStreamKey(Request &r) {
    uint32_t handle = 0;
    if (!r.readWord(0, handle)) return ES_ERR_BAD_REQUEST;
    auto it = streamKeys_.find(handle);
    if (it == streamKeys_.end()) return ES_ERR_NO_HANDLE;
    streamKeys_.erase(it);
    return 0;
}

// ---- for tests ----

std::vector<EsService::StoredTicket> EsService::tickets() const { return tickets_; }

std::vector<uint64_t> EsService::titles() const {
    std::vector<uint64_t> ids;
    for (const Title &t : titles_) ids.push_back(t.titleId);
    return ids;
}

std::optional<std::vector<uint8_t>> EsService::tmd(uint64_t titleId) const {
    const Title *title = findTitle(titleId);
    if (!title) return std::nullopt;
    return title->tmd;
}

std::vector<uint32_t> EsService::contentIds(uint64_t titleId) const {
    std::vector<uint32_t> ids;
    if (const Title *title = findTitle(titleId))
        for (const auto &c : title->contents) ids.push_back(c.first);
    return ids;
}

std::vector<uint32_t> EsService::streamKeyHandles() const {
    std::vector<uint32_t> handles;
    for (const auto &k : streamKeys_) handles.push_back(k.first);
    return handles;
}

}  // namespace krnsim
