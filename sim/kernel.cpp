#include "sim/kernel.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "sim/call_table.h"
#include "sim/hex.h"
#include "sim/cpu.h"
#include "sim/guest_cbc.h"

namespace krnsim {

namespace {

// Taken from the steady clock, so a change of the host's date cannot disturb the sleeps in
// advanceTo().
uint64_t wallMicros() {
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

// "krnsim: [seconds.micros] NAME(args) = result", as --trace shows a call.
std::string traceLine(const CallRecord &call) {
    // Adding 1000000 and cutting the first digit keeps the leading zeros: a time of 2000050 gives
    // 1000050, then "000050", and prints as 2.000050.
    std::string micros = std::to_string(call.time % 1000000 + 1000000).substr(1);
    std::string line = "krnsim: [" + std::to_string(call.time / 1000000) + "." + micros + "] " + callName(call.number) + "(";
    for (size_t i = 0; i < call.args.size(); ++i) line += (i ? ", " : "") + hexValue(call.args[i]);
    return line + ") = " + std::to_string(call.result) + (call.injected ? " (injected)" : "");
}

}  // namespace

// The descriptor and request tables get their full size here; later code looks for a free place in
// them and does not grow them.
Kernel::Kernel(Cpu &cpu, SimConfig &config)
    : cpu_(cpu), config_(config), heap_(kHeapBase, kHeapSize), crypto_(config.seed),
      descriptors_(kMaxDescriptors), inFlight_(kMaxRequestsInFlight) {
    wallStart_ = wallMicros();
}

// Maps a call number to its argument count and handler. The count must cover the highest index the
// handler uses, since readArgs() fetches exactly that many words.
const std::map<uint32_t, Kernel::Implementation> &Kernel::implementations() {
    static const std::map<uint32_t, Implementation> table = {
        {CALL_KRN_SetThreadPriority, {2, &Kernel::setThreadPriority}},
        {CALL_KRN_GetProcessId, {0, &Kernel::getProcessId}},
        {CALL_KRN_GetUid, {0, &Kernel::getUid}},
        {CALL_KRN_GetGid, {0, &Kernel::getGid}},
        {CALL_KRN_CreateMessageQueue, {2, &Kernel::createMessageQueue}},
        {CALL_KRN_SendMessage, {3, &Kernel::sendMessage}},
        {CALL_KRN_ReceiveMessage, {3, &Kernel::receiveMessage}},
        {CALL_KRN_CreateTimer, {4, &Kernel::createTimer}},
        {CALL_KRN_DestroyTimer, {1, &Kernel::destroyTimer}},
        {CALL_KRN_Alloc, {2, &Kernel::alloc}},
        {CALL_KRN_AllocAligned, {3, &Kernel::allocAligned}},
        {CALL_KRN_Free, {2, &Kernel::free}},
        {CALL_KRN_RegisterResourceManager, {2, &Kernel::registerResourceManager}},
        {CALL_KRN_Open, {2, &Kernel::open}},
        {CALL_KRN_Close, {1, &Kernel::close}},
        {CALL_KRN_Read, {3, &Kernel::read}},
        {CALL_KRN_Write, {3, &Kernel::write}},
        {CALL_KRN_Seek, {3, &Kernel::seek}},
        {CALL_KRN_Ioctl, {6, &Kernel::ioctl}},
        {CALL_KRN_Ioctlv, {5, &Kernel::ioctlv}},
        {CALL_KRN_ResourceReply, {2, &Kernel::resourceReply}},
        {CALL_KRNC_CreateObject, {3, &Kernel::createObject}},
        {CALL_KRNC_DeleteObject, {1, &Kernel::deleteObject}},
        {CALL_KRNC_ImportSecretKey, {7, &Kernel::importSecretKey}},
        {CALL_KRNC_Encrypt, {5, &Kernel::encrypt}},
        {CALL_KRNC_GenerateHash, {5, &Kernel::generateHash}},
        {CALL_KRNC_GenerateRand, {2, &Kernel::generateRand}},
    };
    return table;
}

// The first four arguments come from registers 0 to 3, the rest from the stack: argument 4 lies at
// sp, argument 5 at sp + 4. It fails when a stack word is not mapped.
bool Kernel::readArgs(uint32_t count, std::vector<uint32_t> &args) {
    args.clear();
    uint32_t sp = cpu_.reg(13);
    for (uint32_t i = 0; i < count; ++i) {
        if (i < 4) {
            args.push_back(cpu_.reg(int(i)));
            continue;
        }
        uint32_t word = 0;
        if (!cpu_.memory().readU32(sp + 4 * (i - 4), word)) return false;
        args.push_back(word);
    }
    return true;
}

RequestContext Kernel::context() { return RequestContext{cpu_.memory(), config_.identity}; }

Kernel::Result Kernel::dispatch(uint32_t number) {
    const auto &table = implementations();
    auto impl = table.find(number);
    uint32_t argc = impl != table.end() ? impl->second.argc : 4;

    CallRecord record;
    record.number = number;
    record.time = now_;
    if (!readArgs(argc, record.args))
        return {Outcome::Fault, 0, std::string(callName(number)) + " with an unreadable stack"};

    uint32_t count = ++callCounts_[number];
    if (hook_) hook_(number, count);
    // Checked before the call changes guest memory, reported once it has run (a call that waits
    // runs again when the process resumes).
    std::vector<ContractBreach> breaches = checkArguments(number, record.args, cpu_.memory());

    Result result;
    bool injected = false;
    auto range = faults_.equal_range(number);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.first == 0 || it->second.first == count) {
            result = done(it->second.second);
            injected = true;
            break;
        }
    }
    if (!injected) {
        if (impl != table.end()) {
            result = (this->*impl->second.handler)(record.args);
        } else {
            if (reportedUnimplemented_.insert(number).second)
                std::fprintf(stderr, "krnsim: %s (%s) is not implemented here; it returns %d\n", callName(number),
                             hexValue(number).c_str(), KRN_ERR_UNSUPPORTED);
            result = done(KRN_ERR_UNSUPPORTED);
        }
    }
    if (result.outcome == Outcome::Block) {
        --callCounts_[number];  // the call is made again when the process resumes
        return result;
    }
    for (const ContractBreach &b : breaches) breach(b);
    record.result = result.value;
    record.injected = injected;
    if (config_.trace) std::fprintf(stderr, "%s\n", traceLine(record).c_str());
    if (config_.recordCalls) this->record(std::move(record));
    return result;
}

void Kernel::record(CallRecord &&call) {
    if (calls_.size() < kMaxCallRecords) {
        calls_.push_back(std::move(call));
    } else if (!callsCut_) {
        callsCut_ = true;
        std::fprintf(stderr, "krnsim: more than %zu kernel calls; the later ones are not recorded\n", kMaxCallRecords);
    }
}

// Reported once per kind, counted every time.
void Kernel::breach(const ContractBreach &b) {
    ++breaches_;
    if (reportedBreaches_.insert(b.kind).second) std::fprintf(stderr, "%s\n", b.line.c_str());
}

// A nonzero nth picks one call by its count, starting at 1; the result is given to the guest as it
// stands.
bool Kernel::injectFault(uint32_t number, int32_t result, uint32_t nth) {
    if (number >= kCallCount) return false;
    faults_.emplace(number, std::make_pair(nth, result));
    return true;
}

// ---- services and routing ----

void Kernel::mount(const std::string &path, std::shared_ptr<Service> service) {
    if (service)
        mounts_[path] = std::move(service);
    else
        mounts_.erase(path);
}

std::shared_ptr<Service> Kernel::service(const std::string &path) const {
    auto it = mounts_.find(path);
    return it == mounts_.end() ? nullptr : it->second;
}

// Returns null for a number out of range as well as for a closed one, so callers need a single
// test. The pointer refers into descriptors_ and goes stale once that entry is reset.
Kernel::Descriptor *Kernel::descriptor(uint32_t fd) {
    if (fd >= descriptors_.size() || !descriptors_[fd]) return nullptr;
    return &*descriptors_[fd];
}

size_t Kernel::openDescriptors() const {
    size_t n = 0;
    for (auto &d : descriptors_) n += d.has_value();
    return n;
}

// ---- threads and identity ----

Kernel::Result Kernel::setThreadPriority(const std::vector<uint32_t> &a) {
    // Only thread 0 is accepted, with a priority from 0 to 127; the value is stored and nothing
    // here schedules by it.
    if (a[0] != 0 || a[1] > 127) return done(KRN_ERR_INVALID);
    priority_ = a[1];
    return done(0);
}

// These three calls report the same identity that context() passes to the services, so the guest
// and the services agree on who is asking.
Kernel::Result Kernel::getProcessId(const std::vector<uint32_t> &) { return done(int32_t(config_.identity.pid)); }
Kernel::Result Kernel::getUid(const std::vector<uint32_t> &) { return done(int32_t(config_.identity.uid)); }
Kernel::Result Kernel::getGid(const std::vector<uint32_t> &) { return done(int32_t(config_.identity.gid)); }

// ---- queues and timers ----

Kernel::Result Kernel::createMessageQueue(const std::vector<uint32_t> &a) {
    uint32_t storage = a[0], capacity = a[1];
    // The cap of 0x10000 entries is tested before the product is formed, so capacity * 4 is at
    // most 0x40000 and cannot wrap. A zero capacity must be refused because post() divides by it.
    if (capacity == 0 || capacity > 0x10000 || storage == 0 || !cpu_.memory().valid(storage, capacity * 4))
        return done(KRN_ERR_INVALID);
    if (queues_.size() >= kMaxQueues) return done(KRN_ERR_NO_RESOURCE);
    // The messages live in the guest's storage; only the address, capacity, head and count are
    // kept on the host. The index is the queue's number.
    queues_.push_back(Queue{storage, capacity, 0, 0});
    return done(int32_t(queues_.size() - 1));
}

// Puts a message behind the last one in the ring: with capacity 4, head 3 and count 2 the slot is
// 5 % 4 = 1. The count goes up only after the guest write has worked, so a failed write leaves the
// queue as it was.
bool Kernel::post(int32_t queue, uint32_t message) {
    if (queue < 0 || size_t(queue) >= queues_.size()) return false;
    Queue &q = queues_[size_t(queue)];
    if (q.count == q.capacity) return false;
    uint32_t slot = (q.head + q.count) % q.capacity;
    if (!cpu_.memory().writeU32(q.storage + 4 * slot, message)) return false;
    ++q.count;
    return true;
}

Kernel::Result Kernel::sendMessage(const std::vector<uint32_t> &a) {
    return done(post(int32_t(a[0]), a[1]) ? 0 : KRN_ERR_QUEUE_FULL);
}

std::optional<uint64_t> Kernel::nextTimerExpiry(int32_t queue) const {
    std::optional<uint64_t> next;
    for (const Timer &t : timers_)
        if (t.active && t.queue == queue && (!next || t.expiry < *next)) next = t.expiry;
    return next;
}

// Each pass takes the earliest timer that is due, the lower index on a tie, and either stops it or
// moves its expiry forward, so the loop ends once nothing is due at now_.
void Kernel::fireTimers() {
    // Every expiry up to now, in time order; a token that finds the queue full is lost.
    for (;;) {
        Timer *due = nullptr;
        for (Timer &t : timers_)
            if (t.active && t.expiry <= now_ && (!due || t.expiry < due->expiry)) due = &t;
        if (!due) return;
        bool posted = post(due->queue, due->message);
        if (due->period == 0)
            due->active = false;
        else if (posted)
            due->expiry += due->period;
        else  // nothing drains the queue while timers fire: every expiry up to now is lost too
            due->expiry += ((now_ - due->expiry) / due->period + 1) * due->period;
    }
}

// Moves waiting requests into free slots and posts the address of each slot's record to the queue
// registered for the path. It is called again whenever a queue may have drained or a slot has come
// free.
void Kernel::deliverRequests() {
    // In arrival order. A request waits while its path is not registered or its queue is full; it
    // holds back the later requests of its own queue only.
    std::set<int32_t> fullQueues;
    for (auto it = pending_.begin(); it != pending_.end();) {
        auto reg = registered_.find(it->path);
        if (reg == registered_.end() || fullQueues.count(reg->second)) {
            ++it;
            continue;
        }
        size_t slot = 0;
        while (slot < inFlight_.size() && inFlight_[slot].live) ++slot;
        // The slots are shared by all queues, so with none left no later request can go either.
        if (slot == inFlight_.size()) return;
        uint32_t addr = kRequestRecords + uint32_t(slot) * kRequestRecordSize;
        uint8_t record[kRequestRecordSize] = {};
        // The record is filled before its address is posted; if the write fails, no message points
        // at it.
        storeBe32(record + 0, it->type);
        storeBe32(record + 12, it->ioctl);
        if (!cpu_.memory().write(addr, record, sizeof record)) return;
        // A refused post leaves the slot free, and the next request or attempt writes over the
        // record.
        if (!post(reg->second, addr)) {
            fullQueues.insert(reg->second);
            ++it;
            continue;
        }
        // The request is copied into the slot before the erase ends the life of the element it
        // comes from.
        inFlight_[slot] = InFlight{*it, true, false, false};
        it = pending_.erase(it);
    }
}

// Time never runs backwards: an earlier or equal time is ignored. In realtime mode it first sleeps
// until the wall clock has reached the same distance from wallStart_; otherwise the jump is
// immediate.
void Kernel::advanceTo(uint64_t time) {
    if (time <= now_) return;
    if (config_.realtime) {
        uint64_t target = wallStart_ + time;
        uint64_t wall = wallMicros();
        if (target > wall) std::this_thread::sleep_for(std::chrono::microseconds(target - wall));
    }
    now_ = time;
}

// Waits by moving simulated time instead of suspending: as long as the queue is empty it jumps to
// the queue's next timer and fires what is due, including earlier timers of other queues. Without
// such a timer it returns Block, having taken no message, and dispatch() expects the same call
// again later.
Kernel::Result Kernel::receiveMessage(const std::vector<uint32_t> &a) {
    int32_t id = int32_t(a[0]);
    uint32_t cell = a[1];
    // The cell is checked before anything is taken, so a bad address does not cost the guest a
    // message.
    if (id < 0 || size_t(id) >= queues_.size() || !cpu_.memory().valid(cell, 4)) return done(KRN_ERR_INVALID);
    Queue &q = queues_[size_t(id)];
    for (;;) {
        fireTimers();
        deliverRequests();
        if (q.count > 0) break;
        auto next = nextTimerExpiry(id);  // only a timer of this queue can end the wait
        if (!next) return {Outcome::Block, 0, {}};  // nothing more can arrive: idle
        advanceTo(*next);
    }
    uint32_t message = 0;
    cpu_.memory().readU32(q.storage + 4 * q.head, message);
    q.head = (q.head + 1) % q.capacity;
    --q.count;
    // A message that is the address of a live request record marks that request as received, which
    // removes it from undeliveredRequests(). Other messages pass through unmarked.
    if (InFlight *request = requestAt(message); request && request->live) request->received = true;
    if (!cpu_.memory().writeU32(cell, message)) return done(KRN_ERR_INVALID);
    return done(0);
}

Kernel::Result Kernel::createTimer(const std::vector<uint32_t> &a) {
    uint32_t delay = a[0], period = a[1];
    int32_t queue = int32_t(a[2]);
    if (queue < 0 || size_t(queue) >= queues_.size()) return done(KRN_ERR_INVALID);
    // Reuses the first inactive slot, so the number of a destroyed or finished timer can come back
    // for a new one. The vector grows only when all its slots are active.
    size_t id = 0;
    while (id < timers_.size() && timers_[id].active) ++id;
    if (id == kMaxTimers) return done(KRN_ERR_NO_RESOURCE);
    if (id == timers_.size()) timers_.emplace_back();
    timers_[id] = Timer{queue, a[3], now_ + delay, period, true};
    // A delay of 0 is due at once, and its message is posted before the call returns.
    fireTimers();
    return done(int32_t(id));
}

// Messages the timer has posted stay in the queue. A one-shot timer that has fired is inactive
// already, so destroying it returns KRN_ERR_INVALID.
Kernel::Result Kernel::destroyTimer(const std::vector<uint32_t> &a) {
    int32_t id = int32_t(a[0]);
    if (id < 0 || size_t(id) >= timers_.size() || !timers_[size_t(id)].active) return done(KRN_ERR_INVALID);
    timers_[size_t(id)].active = false;
    return done(0);
}

bool Kernel::timerActive(int32_t id) const {
    return id >= 0 && size_t(id) < timers_.size() && timers_[size_t(id)].active;
}

// ---- heap 0 ----

Kernel::Result Kernel::alloc(const std::vector<uint32_t> &a) {
    if (a[0] != 0) return done(0);
    return done(int32_t(heap_.alloc(a[1], 32)));
}

Kernel::Result Kernel::allocAligned(const std::vector<uint32_t> &a) {
    if (a[0] != 0) return done(0);
    // Alignments below 32, zero included, are raised to 32. Larger ones that are not powers of two
    // fail in Heap::alloc() and give 0.
    return done(int32_t(heap_.alloc(a[1], a[2] < 32 ? 32 : a[2])));
}

Kernel::Result Kernel::free(const std::vector<uint32_t> &a) {
    if (a[0] != 0) return done(KRN_ERR_INVALID);
    return done(heap_.free(a[1]) ? 0 : KRN_ERR_INVALID);
}

// ---- resources ----

Kernel::Result Kernel::registerResourceManager(const std::vector<uint32_t> &a) {
    std::string path;
    if (!cpu_.memory().readString(a[0], kMaxPath, path) || path.empty() || path[0] != '/')
        return done(KRN_ERR_INVALID);
    int32_t queue = int32_t(a[1]);
    if (queue < 0 || size_t(queue) >= queues_.size()) return done(KRN_ERR_INVALID);
    if (mounts_.count(path) || registered_.count(path)) return done(KRN_ERR_EXISTS);
    if (registered_.size() >= kMaxResourceManagers) return done(KRN_ERR_NO_RESOURCE);
    registered_[path] = queue;
    return done(0);
}

void Kernel::sendRequest(const GuestRequest &request) {
    pending_.push_back(request);
    deliverRequests();
}

// Lists requests the guest has not taken yet: first those posted but unread, in slot order, which
// need not be arrival order, then those still waiting for a slot, a path or queue room.
std::vector<GuestRequest> Kernel::undeliveredRequests() const {
    std::vector<GuestRequest> out;
    for (const InFlight &f : inFlight_)
        if (f.live && !f.received) out.push_back(f.request);
    out.insert(out.end(), pending_.begin(), pending_.end());
    return out;
}

// Turns a record address back into its slot, accepting only the exact start of a record. The slot
// may be idle, so callers must test live themselves.
Kernel::InFlight *Kernel::requestAt(uint32_t addr) {
    if (addr < kRequestRecords || (addr - kRequestRecords) % kRequestRecordSize != 0) return nullptr;
    uint32_t slot = (addr - kRequestRecords) / kRequestRecordSize;
    return slot < inFlight_.size() ? &inFlight_[slot] : nullptr;
}

Kernel::Result Kernel::resourceReply(const std::vector<uint32_t> &a) {
    InFlight *request = requestAt(a[0]);
    if (!request || !request->live) {
        breach(contractBreach(CALL_KRN_ResourceReply, 0, "request", a[0],
                              request && request->answered ? "a request answered already" : "no request in flight"));
        return done(KRN_ERR_INVALID);
    }
    Reply reply{request->request, int32_t(a[1])};
    request->live = false;
    request->answered = true;
    if (config_.recordCalls) replies_.push_back(reply);
    if (replyHook_) replyHook_(reply);
    // The slot is free again: a request still waiting for room can go now.
    deliverRequests();
    return done(0);
}

// An exact mount wins; a path the guest registered itself is refused; any other absolute path goes
// to the file service if there is one.
Kernel::Result Kernel::open(const std::vector<uint32_t> &a) {
    std::string path;
    if (!cpu_.memory().readString(a[0], kMaxPath, path) || path.empty()) return done(KRN_ERR_INVALID);
    std::shared_ptr<Service> target = service(path);
    if (!target) {
        if (registered_.count(path)) return done(KRN_ERR_UNSUPPORTED);  // the process's own path
        if (path[0] != '/' || !fileService_) return done(KRN_ERR_NOT_FOUND);
        target = fileService_;
    }
    // The place is found before the service is asked, so a full table cannot leave a service
    // handle open with no descriptor to close it.
    size_t fd = 0;
    while (fd < descriptors_.size() && descriptors_[fd]) ++fd;
    if (fd == descriptors_.size()) return done(KRN_ERR_NO_RESOURCE);
    RequestContext ctx = context();
    int32_t handle = target->open(ctx, path, a[1]);
    if (handle < 0) return done(handle);
    descriptors_[fd] = Descriptor{target, handle, path};
    return done(int32_t(fd));
}

Kernel::Result Kernel::close(const std::vector<uint32_t> &a) {
    Descriptor *d = descriptor(a[0]);
    if (!d) return done(KRN_ERR_INVALID);
    RequestContext ctx = context();
    int32_t result = d->service->close(ctx, d->handle);
    // The descriptor goes only when the service reports 0; after a refused close it stays usable.
    if (result == 0) descriptors_[a[0]].reset();
    return done(result);
}

// The whole buffer must be mapped before the service is called. The descriptor number is swapped
// for the service's own handle, here and in the calls below.
Kernel::Result Kernel::read(const std::vector<uint32_t> &a) {
    Descriptor *d = descriptor(a[0]);
    if (!d || !cpu_.memory().valid(a[1], a[2])) return done(KRN_ERR_INVALID);
    RequestContext ctx = context();
    return done(d->service->read(ctx, d->handle, a[1], a[2]));
}

Kernel::Result Kernel::write(const std::vector<uint32_t> &a) {
    Descriptor *d = descriptor(a[0]);
    if (!d || !cpu_.memory().valid(a[1], a[2])) return done(KRN_ERR_INVALID);
    RequestContext ctx = context();
    return done(d->service->write(ctx, d->handle, a[1], a[2]));
}

Kernel::Result Kernel::seek(const std::vector<uint32_t> &a) {
    Descriptor *d = descriptor(a[0]);
    if (!d) return done(KRN_ERR_INVALID);
    RequestContext ctx = context();
    return done(d->service->seek(ctx, d->handle, int32_t(a[1]), a[2]));
}

Kernel::Result Kernel::ioctl(const std::vector<uint32_t> &a) {
    Descriptor *d = descriptor(a[0]);
    if (!d || !cpu_.memory().valid(a[2], a[3]) || !cpu_.memory().valid(a[4], a[5])) return done(KRN_ERR_INVALID);
    RequestContext ctx = context();
    return done(d->service->ioctl(ctx, d->handle, a[1], a[2], a[3], a[4], a[5]));
}

Kernel::Result Kernel::ioctlv(const std::vector<uint32_t> &a) {
    Descriptor *d = descriptor(a[0]);
    uint32_t inputs = a[2], outputs = a[3], array = a[4];
    // The limit of 32 on each count keeps their sum at 64 or less, so the additions and the array
    // offsets below stay small.
    if (!d || inputs > 32 || outputs > 32) return done(KRN_ERR_INVALID);
    std::vector<IoVec> vectors;
    for (uint32_t i = 0; i < inputs + outputs; ++i) {
        IoVec v;
        // Each element is two big-endian words, address then length. They are copied to the host
        // and checked once, and the service works from these copies, inputs first.
        if (!cpu_.memory().readU32(array + 8 * i, v.addr) || !cpu_.memory().readU32(array + 8 * i + 4, v.length))
            return done(KRN_ERR_INVALID);
        if (!cpu_.memory().valid(v.addr, v.length)) return done(KRN_ERR_INVALID);
        vectors.push_back(v);
    }
    RequestContext ctx = context();
    return done(d->service->ioctlv(ctx, d->handle, a[1], inputs, outputs, vectors));
}

// ---- crypto ----

Kernel::Result Kernel::createObject(const std::vector<uint32_t> &a) {
    // Checked before the object is made, so a bad address cannot leave an object whose handle the
    // guest never learns.
    if (!cpu_.memory().valid(a[0], 4)) return done(KRNC_ERR_INVALID);
    uint32_t handle = 0;
    int32_t rv = crypto_.createObject(handle);
    if (rv == 0) cpu_.memory().writeU32(a[0], handle);
    return done(rv);
}

Kernel::Result Kernel::deleteObject(const std::vector<uint32_t> &a) { return done(crypto_.deleteObject(a[0])); }

Kernel::Result Kernel::importSecretKey(const std::vector<uint32_t> &a) {
    std::array<uint8_t, 16> key;
    if (!cpu_.memory().read(a[6], key.data(), 16)) return done(KRNC_ERR_INVALID);
    return done(crypto_.importSecretKey(a[0], key));
}

// Source and destination may overlap in any way: the result is that of the whole source read first.
Kernel::Result Kernel::encrypt(const std::vector<uint32_t> &a) {
    uint32_t iv = a[1], src = a[2], length = a[3], dst = a[4];
    es::Block chain;
    if (!cpu_.memory().read(iv, chain.data(), 16) || !cpu_.memory().valid(src, length) ||
        !cpu_.memory().valid(dst, length))
        return done(KRNC_ERR_INVALID);
    es::Key key;
    if (int32_t rv = crypto_.cipherKey(a[0], length, key)) return done(rv);
    if (length > kMaxCipherLength) return done(KRNC_ERR_INVALID);
    bool ok = cbcThroughGuest(cpu_.memory(), src, dst, length, chain, [&](es::Block &from, uint8_t *data, size_t n) {
        return es::cbcEncrypt(key, from, data, data, n);
    });
    return done(ok ? 0 : KRNC_ERR_INTERNAL);
}

Kernel::Result Kernel::generateHash(const std::vector<uint32_t> &a) {
    uint32_t ctxAddr = a[0], data = a[1], length = a[2], mode = a[3], digestAddr = a[4];
    std::array<uint8_t, kHashContextSize> context;
    if (!cpu_.memory().read(ctxAddr, context.data(), kHashContextSize) || !cpu_.memory().valid(data, length))
        return done(KRNC_ERR_INVALID);
    if (mode == 2 && !cpu_.memory().valid(digestAddr, kDigestSize)) return done(KRNC_ERR_INVALID);
    std::array<uint8_t, kDigestSize> digest{};
    int32_t rv = crypto_.hash(context, length, [&, at = data](uint8_t *out, uint32_t n) mutable {
        bool ok = cpu_.memory().read(at, out, n);
        at += n;
        return ok;
    }, mode, digest);
    if (rv != 0) return done(rv);
    cpu_.memory().write(ctxAddr, context.data(), kHashContextSize);
    if (mode == 2) cpu_.memory().write(digestAddr, digest.data(), kDigestSize);
    return done(0);
}

Kernel::Result Kernel::generateRand(const std::vector<uint32_t> &a) {
    // At most 0x100000 bytes per call, tested before the host buffer is allocated.
    if (!cpu_.memory().valid(a[0], a[1]) || a[1] > 0x100000) return done(KRNC_ERR_INVALID);
    std::vector<uint8_t> bytes(a[1]);
    crypto_.random(bytes.data(), bytes.size());
    cpu_.memory().write(a[0], bytes.data(), a[1]);
    return done(0);
}

}  // namespace krnsim
