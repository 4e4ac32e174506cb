#include "sim/call_contracts.h"

#include <algorithm>
#include <utility>

#include "sim/call_table.h"
#include "sim/hex.h"

namespace krnsim {

namespace {

// One row per fixed argument, keyed by call number.
struct ArgumentContract {
    uint32_t call;
    uint32_t arg;                   // argument word, from 0
    const char *name;               // the argument's name in a breach line
    std::vector<uint32_t> allowed;  // the values it may take
    // The row holds only when argument `whenArg` takes one of `whenValues` or names one of `whenPaths`
    // (both empty: always).
    uint32_t whenArg;
    std::vector<uint32_t> whenValues;
    std::vector<std::string> whenPaths;

    ArgumentContract(uint32_t call, uint32_t arg, const char *name, std::vector<uint32_t> allowed, uint32_t whenArg = 0,
                     std::vector<uint32_t> whenValues = {}, std::vector<std::string> whenPaths = {})
        : call(call), arg(arg), name(name), allowed(std::move(allowed)), whenArg(whenArg),
          whenValues(std::move(whenValues)), whenPaths(std::move(whenPaths)) {}
};

const std::vector<ArgumentContract> &argumentContracts() {
    // Rules that depend on another argument take one row per case: the length of KRNC_GenerateHash
    // must be 0 when args[3] is 0, and 64 when it is 2. A mode of 5 breaks just the mode row,
    // since no conditional row then applies.
    static const std::vector<ArgumentContract> table = {
        {CALL_KRN_SetThreadPriority, 0, "thread", {0}},
        {CALL_KRN_SetThreadPriority, 1, "priority", {9}},
        {CALL_KRN_CreateMessageQueue, 1, "size", {256}},
        {CALL_KRN_ReceiveMessage, 2, "flags", {0}},
        {CALL_KRN_CreateTimer, 0, "first value", {0}},
        {CALL_KRN_CreateTimer, 1, "second value", {700000}},
        {CALL_KRN_Alloc, 0, "heap", {0}},
        {CALL_KRN_AllocAligned, 0, "heap", {0}},
        {CALL_KRN_AllocAligned, 2, "alignment", {32, 64}},
        {CALL_KRN_Free, 0, "heap", {0}},
        {CALL_KRN_Open, 1, "mode", {0}, 0, {}, {"/dev/fs", "/dev/es"}},
        {CALL_KRNC_CreateObject, 1, "type", {0}},
        {CALL_KRNC_CreateObject, 2, "subtype", {0}},
        {CALL_KRNC_ImportSecretKey, 1, "reserved", {0}},
        {CALL_KRNC_ImportSecretKey, 2, "reserved", {0}},
        {CALL_KRNC_ImportSecretKey, 3, "reserved", {0}},
        {CALL_KRNC_ImportSecretKey, 4, "reserved", {0}},
        {CALL_KRNC_ImportSecretKey, 5, "reserved", {0}},
        {CALL_KRNC_GenerateHash, 3, "mode", {0, 2}},
        {CALL_KRNC_GenerateHash, 1, "data", {0}, 3, {0}},
        {CALL_KRNC_GenerateHash, 2, "length", {0}, 3, {0}},
        {CALL_KRNC_GenerateHash, 4, "digest", {0}, 3, {0}},
        {CALL_KRNC_GenerateHash, 2, "length", {64}, 3, {2}},
        {CALL_KRNC_GenerateRand, 1, "length", {64}},
    };
    return table;
}

std::string alternatives(const std::vector<uint32_t> &values) {
    std::string text;
    for (size_t i = 0; i < values.size(); ++i) text += (i ? " or " : "") + hexValue(values[i]);
    return text;
}

bool applies(const ArgumentContract &row, const std::vector<uint32_t> &args, GuestMemory &memory) {
    if (row.whenValues.empty() && row.whenPaths.empty()) return true;
    // In range because checkArguments has already compared whenArg with the size of args.
    uint32_t word = args[row.whenArg];
    if (!row.whenValues.empty())
        return std::find(row.whenValues.begin(), row.whenValues.end(), word) != row.whenValues.end();
    // The longest listed path bounds the read: 7 characters for /dev/fs and /dev/es.
    size_t longest = 0;
    for (const std::string &p : row.whenPaths) longest = std::max(longest, p.size());
    std::string path;
    // A path that cannot be read matches no row, so it yields no breach.
    if (!memory.readString(word, uint32_t(longest), path)) return false;
    return std::find(row.whenPaths.begin(), row.whenPaths.end(), path) != row.whenPaths.end();
}

// "expected 0x100", "expected 0x40 when argument 4 is 0x2", "expected 0x0 for /dev/fs and /dev/es"
std::string expectation(const ArgumentContract &row) {
    std::string rule = "expected " + alternatives(row.allowed);
    if (!row.whenValues.empty())
        rule += " when argument " + std::to_string(row.whenArg + 1) + " is " + alternatives(row.whenValues);
    for (size_t i = 0; i < row.whenPaths.size(); ++i) rule += (i ? " and " : " for ") + row.whenPaths[i];
    return rule;
}

}  // namespace

ContractBreach contractBreach(uint32_t call, uint32_t arg, const char *name, uint32_t value, const std::string &rule) {
    std::string prefix = std::string("krnsim: contract breach: ") + callName(call) + " argument " +
                         std::to_string(arg + 1) + " (" + name + ")";
    // The kind leaves out the value, so sizes 4 and 8 for the same argument share one kind but
    // give different lines.
    return {prefix + ", " + rule, prefix + " is " + hexValue(value) + ", " + rule};
}

std::vector<ContractBreach> checkArguments(uint32_t call, const std::vector<uint32_t> &args, GuestMemory &memory) {
    std::vector<ContractBreach> breaches;
    for (const ArgumentContract &row : argumentContracts()) {
        if (row.call != call || row.arg >= args.size() || row.whenArg >= args.size()) continue;
        // The value is tested before the condition, so guest memory is read only for a path row
        // whose value is already outside the permitted ones.
        if (std::find(row.allowed.begin(), row.allowed.end(), args[row.arg]) != row.allowed.end()) continue;
        if (!applies(row, args, memory)) continue;
        breaches.push_back(contractBreach(row.call, row.arg, row.name, args[row.arg], expectation(row)));
    }
    return breaches;
}

}  // namespace krnsim
