// Whole runs of the image: a small fake "/dev/fs" (an in-memory tree with knobs for its answers),
// a "/dev/es" that answers the device identifier itself and passes every other request on, and a
// wrapper that loads an image, runs it and cuts its console and call log into steps.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "sim/call_table.h"
#include "sim/cpu.h"
#include "sim/kernel.h"
#include "sim/service.h"
#include "sim/simulator.h"
#include "support/paths.h"

namespace vrdtest {

constexpr uint32_t kFsCreateDir = 3, kFsReadDir = 4, kFsGetAttr = 6, kFsDelete = 7, kFsCreateFile = 9;
constexpr int32_t kFsExists = -105, kFsNotFound = -106;
constexpr const char *kTestDir = "/vrd/testdir";
constexpr const char *kTestFile = "/vrd/testdir/test1.log";
// The identity of a run unless a test sets another: a distinct non-zero value in every byte, and a
// group ID wider than the 16 bits of it that count, so that a value cut short anywhere shows.
constexpr uint32_t kUid = 0x12345678, kGid = 0x12345;
constexpr uint16_t kGid16 = 0x2345;
const std::string kVersionLine = "$KRNVersion: VRD-X : 04/04/10 16:57:20 128M $\n";

// The line that opens the handling of timer token n.
inline std::string counter(uint32_t n) { return "VRD-X: Got timer message #" + std::to_string(n) + "\n"; }

// A file system with just what the resource manager uses of "/dev/fs". An entry created through it
// belongs to the requester. `forced` answers a command without performing it.
class FakeFs : public krnsim::Service {
public:
    struct Entry {
        bool dir = false;
        uint32_t uid = 0;
        uint16_t gid = 0;
        uint8_t own = 0, grp = 0, other = 0, attr = 0;
        std::vector<uint8_t> data;
    };
    std::map<std::string, Entry> entries;
    std::map<uint32_t, int32_t> forced;           // command -> result
    std::map<std::string, int32_t> deleteResult;  // path -> result of its deletion (not performed)
    int32_t fileOpenResult = 0;                   // negative: opening a file fails with it
    std::deque<int32_t> fileCloseResults;         // answers to successive file closes, then 0
    std::vector<uint32_t> commands;               // every command received, in order
    std::vector<std::pair<std::string, uint32_t>> fileOpens;  // the path and mode of every file open
    std::vector<std::string> fileCloses;          // the path of every file close
    std::vector<std::vector<uint8_t>> writes;     // the bytes of every file write, kept after a deletion

    static constexpr int32_t kDevice = 100;       // the handle of "/dev/fs" itself

    void addDir(const std::string &path, uint32_t uid, uint16_t gid) { entries[path] = Entry{true, uid, gid, 3, 0, 0, 0, {}}; }
    void addFile(const std::string &path, uint32_t uid, uint16_t gid, uint8_t own = 3, uint8_t grp = 0,
                 uint8_t other = 0, uint8_t attr = 0) {
        entries[path] = Entry{false, uid, gid, own, grp, other, attr, {}};
    }
    bool exists(const std::string &path) const { return entries.count(path) != 0; }

    int32_t open(krnsim::RequestContext &, const std::string &path, uint32_t mode) override {
        if (path == "/dev/fs") return kDevice;
        fileOpens.emplace_back(path, mode);
        if (fileOpenResult < 0) return fileOpenResult;
        auto it = entries.find(path);
        if (it == entries.end() || it->second.dir) return kFsNotFound;
        int32_t handle = nextFile_++;
        files_[handle] = path;
        return handle;
    }

    int32_t close(krnsim::RequestContext &, int32_t handle) override {
        auto it = files_.find(handle);
        if (it == files_.end()) return handle == kDevice ? 0 : krnsim::KRN_ERR_INVALID;
        fileCloses.push_back(it->second);
        int32_t rv = 0;
        if (!fileCloseResults.empty()) {
            rv = fileCloseResults.front();
            fileCloseResults.pop_front();
        }
        if (rv == 0) files_.erase(it);
        return rv;
    }

    int32_t write(krnsim::RequestContext &ctx, int32_t handle, uint32_t addr, uint32_t length) override {
        auto it = files_.find(handle);
        std::vector<uint8_t> bytes;
        if (it == files_.end() || !ctx.memory.readBytes(addr, length, bytes)) return krnsim::KRN_ERR_INVALID;
        auto &data = entries[it->second].data;
        data.insert(data.end(), bytes.begin(), bytes.end());
        writes.push_back(std::move(bytes));
        return int32_t(length);
    }

    int32_t ioctl(krnsim::RequestContext &ctx, int32_t, uint32_t command, uint32_t in, uint32_t inLength,
                  uint32_t out, uint32_t outLength) override {
        commands.push_back(command);
        if (forced.count(command)) return forced[command];
        std::string path;
        switch (command) {
        case kFsCreateDir:
        case kFsCreateFile: {
            uint8_t rec[74];
            if (inLength != 74 || !ctx.memory.read(in, rec, 74) || !ctx.memory.readStringField(in + 6, 64, path))
                return krnsim::KRN_ERR_INVALID;
            if (exists(path)) return kFsExists;
            Entry e{command == kFsCreateDir, ctx.requester.uid, uint16_t(ctx.requester.gid), rec[70], rec[71],
                    rec[72], rec[73], {}};
            entries[path] = e;
            return 0;
        }
        case kFsGetAttr: {
            if (inLength != 64 || outLength != 74 || !ctx.memory.readStringField(in, 64, path))
                return krnsim::KRN_ERR_INVALID;
            auto it = entries.find(path);
            if (it == entries.end()) return kFsNotFound;
            uint8_t rec[74] = {};
            krnsim::storeBe32(rec, it->second.uid);
            krnsim::storeBe16(rec + 4, it->second.gid);
            for (size_t i = 0; i < path.size() && i < 63; ++i) rec[6 + i] = uint8_t(path[i]);
            rec[70] = it->second.own;
            rec[71] = it->second.grp;
            rec[72] = it->second.other;
            rec[73] = it->second.attr;
            return ctx.memory.write(out, rec, 74) ? 0 : krnsim::KRN_ERR_INVALID;
        }
        case kFsDelete: {
            if (inLength != 64 || !ctx.memory.readStringField(in, 64, path)) return krnsim::KRN_ERR_INVALID;
            if (deleteResult.count(path)) return deleteResult[path];
            return entries.erase(path) ? 0 : kFsNotFound;
        }
        default:
            return krnsim::KRN_ERR_INVALID;
        }
    }

    int32_t ioctlv(krnsim::RequestContext &ctx, int32_t, uint32_t command, uint32_t inputs, uint32_t outputs,
                   const std::vector<krnsim::IoVec> &v) override {
        commands.push_back(command);
        if (forced.count(command)) return forced[command];
        std::string path;
        if (command != kFsReadDir || inputs != 1 || outputs != 1 || v[1].length != 4 ||
            !ctx.memory.readStringField(v[0].addr, 64, path))
            return krnsim::KRN_ERR_INVALID;
        auto it = entries.find(path);
        if (it == entries.end() || !it->second.dir) return kFsNotFound;
        uint32_t count = 0;
        for (auto &e : entries)
            if (e.first.size() > path.size() + 1 && e.first.compare(0, path.size() + 1, path + "/") == 0) ++count;
        return ctx.memory.writeU32(v[1].addr, count) ? 0 : krnsim::KRN_ERR_INVALID;
    }

private:
    int32_t nextFile_ = 200;
    std::map<int32_t, std::string> files_;
};

// Answers the device identifier (command 7) itself; everything else goes to `inner` when there is one.
class FakeEs : public krnsim::Service {
public:
    static constexpr uint32_t kGetDeviceId = 7;
    uint32_t deviceId = 0x0403abcd;
    int32_t deviceIdResult = 0;
    std::shared_ptr<krnsim::Service> inner;

    int32_t open(krnsim::RequestContext &ctx, const std::string &path, uint32_t mode) override {
        return inner ? inner->open(ctx, path, mode) : 1;
    }
    int32_t close(krnsim::RequestContext &ctx, int32_t handle) override {
        return inner ? inner->close(ctx, handle) : 0;
    }
    int32_t ioctlv(krnsim::RequestContext &ctx, int32_t handle, uint32_t command, uint32_t inputs, uint32_t outputs,
                   const std::vector<krnsim::IoVec> &v) override {
        if (command != kGetDeviceId)
            return inner ? inner->ioctlv(ctx, handle, command, inputs, outputs, v) : krnsim::KRN_ERR_INVALID;
        if (inputs != 0 || outputs != 1 || v[0].length != 4) return krnsim::KRN_ERR_INVALID;
        if (deviceIdResult != 0) return deviceIdResult;
        return ctx.memory.writeU32(v[0].addr, deviceId) ? 0 : krnsim::KRN_ERR_INVALID;
    }
};

inline uint32_t callNo(const char *name) { return *krnsim::callNumber(name); }

// A request to "/dev/vrd".
inline krnsim::GuestRequest vrdRequest(uint32_t type, uint32_t ioctl = 0) {
    krnsim::GuestRequest r;
    r.type = type;
    r.ioctl = ioctl;
    return r;
}

// A simulator that keeps the console text, for the tests that read it.
inline krnsim::SimConfig keepingConsole() {
    krnsim::SimConfig config;
    config.keepConsole = krnsim::kKeptConsoleBytes;
    return config;
}

// One image in the simulator, with the fakes mounted (or the simulator's own services).
struct VrdRun {
    static constexpr uint64_t kBudget = 400000000;  // instructions; a run takes a few million

    krnsim::Simulator sim{keepingConsole()};
    std::shared_ptr<FakeFs> fs = std::make_shared<FakeFs>();
    std::shared_ptr<FakeEs> es = std::make_shared<FakeEs>();
    krnsim::RunResult result;

    explicit VrdRun(const std::string &image, uint32_t pid = 19, bool fakes = true, uint32_t uid = kUid,
                    uint32_t gid = kGid) {
        sim.setIdentity(pid, uid, gid);
        std::string error;
        EXPECT_TRUE(sim.load(imagePath(image), error)) << error;
        if (!fakes) return;
        fs->addDir("/vrd", 0, 0);
        es->inner = sim.service("/dev/es");
        sim.mount("/dev/fs", fs);
        sim.setFileService(fs);
        sim.mount("/dev/es", es);
    }

    // Every whole run holds to the calls' contracts, but for breaches a test makes on purpose.
    uint64_t expectedBreaches = 0;
    ~VrdRun() {
        EXPECT_EQ(sim.contractBreaches(), expectedBreaches) << "calls outside their contract (lines on stderr)";
    }

    const krnsim::RunResult &run() {
        result = sim.run(kBudget);
        return result;
    }
    void fail(const char *call, int32_t value, uint32_t nth) { EXPECT_TRUE(sim.injectFault(call, value, nth)) << call; }

    const std::string &console() const { return sim.console(); }
    // The console up to the first timer token.
    std::string startup() const {
        size_t end = console().find(counter(1));
        return console().substr(0, end);
    }
    // The console of token n: from its counter line to the next one.
    std::string token(uint32_t n) const {
        size_t begin = console().find(counter(n));
        if (begin == std::string::npos) return "";
        size_t end = console().find(counter(n + 1), begin);
        return console().substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    }

    std::vector<krnsim::CallRecord> callsTo(const char *name) const {
        std::vector<krnsim::CallRecord> out;
        for (auto &c : sim.calls())
            if (c.number == callNo(name)) out.push_back(c);
        return out;
    }
    // The calls made while message k (1-based) was handled: between the k-th received message and the next.
    std::vector<krnsim::CallRecord> callsOfMessage(uint32_t k) const {
        std::vector<krnsim::CallRecord> out;
        uint32_t received = 0;
        for (auto &c : sim.calls()) {
            if (c.number == callNo("KRN_ReceiveMessage") && c.result == 0) {
                ++received;
                continue;
            }
            if (received == k) out.push_back(c);
        }
        return out;
    }
    static size_t count(const std::vector<krnsim::CallRecord> &calls, const char *name) {
        size_t n = 0;
        for (auto &c : calls) n += c.number == callNo(name);
        return n;
    }

    uint32_t address(const char *symbol) const {
        auto a = sim.symbol(symbol);
        EXPECT_TRUE(a) << symbol;
        return a.value_or(0);
    }
    uint32_t word(const char *symbol) {
        uint32_t v = 0;
        EXPECT_TRUE(sim.memory().readU32(address(symbol), v)) << symbol;
        return v;
    }
    uint8_t byte(const char *symbol) {
        uint8_t v = 0;
        EXPECT_TRUE(sim.memory().readU8(address(symbol), v)) << symbol;
        return v;
    }
    std::vector<uint8_t> bytes(uint32_t addr, uint32_t length) {
        std::vector<uint8_t> v;
        EXPECT_TRUE(sim.memory().readBytes(addr, length, v));
        return v;
    }
    std::vector<uint8_t> bytes(const char *symbol, uint32_t length) { return bytes(address(symbol), length); }
};

inline std::string replaceAll(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// True when `lines` occur in `text` in this order (other text may lie between them).
inline ::testing::AssertionResult inOrder(const std::string &text, const std::vector<std::string> &lines) {
    size_t at = 0;
    for (auto &line : lines) {
        size_t found = text.find(line, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing (in order): \"" << line << "\"\nin:\n" << text;
        at = found + line.size();
    }
    return ::testing::AssertionSuccess();
}

inline std::string imageLabel(const ::testing::TestParamInfo<std::string> &info) {
    std::string name;
    for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

}  // namespace vrdtest
