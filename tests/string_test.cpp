// The image's memory and string functions (runtime/string.cpp, runtime/aeabi_mem.cpp), run two ways:
// compiled for the host under the vrd_ names, and inside the emulator as the image holds them (the
// big-endian ARM code, whose word joins are not the host's). Each sweep goes over lengths 0 to 70 and
// every alignment of each pointer, in a block whose every byte is checked afterwards, so that a byte
// written outside the destination shows as well as a wrong one inside it.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "sim/simulator.h"
#include "support/paths.h"

extern "C" {
void *vrd_memcpy(void *destination, const void *source, size_t length);
void *vrd_memmove(void *destination, const void *source, size_t length);
void *vrd_memset(void *destination, int value, size_t length);
int vrd_memcmp(const void *left, const void *right, size_t length);
size_t vrd_strlen(const char *text);
int vrd_strcmp(const char *left, const char *right);
int vrd_strncmp(const char *left, const char *right, size_t length);
char *vrd_strncpy(char *destination, const char *source, size_t length);
void __aeabi_memcpy(void *, const void *, size_t);
void __aeabi_memcpy4(void *, const void *, size_t);
void __aeabi_memcpy8(void *, const void *, size_t);
void __aeabi_memmove(void *, const void *, size_t);
void __aeabi_memmove4(void *, const void *, size_t);
void __aeabi_memmove8(void *, const void *, size_t);
void __aeabi_memset(void *, size_t, int);
void __aeabi_memset4(void *, size_t, int);
void __aeabi_memset8(void *, size_t, int);
void __aeabi_memclr(void *, size_t);
void __aeabi_memclr4(void *, size_t);
void __aeabi_memclr8(void *, size_t);
}

namespace {

constexpr uint32_t kMaxLength = 70;
// The functions work in one arena: a first block at kFirst, a second at kSecond, each followed by
// room for the longest length and every alignment.
constexpr uint32_t kArenaSize = 384;
constexpr uint32_t kFirst = 32;
constexpr uint32_t kSecond = 192;

using Arena = std::vector<uint8_t>;

// Every byte different from its neighbours and none zero, so that strings run to the end of the arena.
Arena freshArena() {
    Arena arena(kArenaSize);
    for (uint32_t i = 0; i < kArenaSize; ++i) arena[i] = uint8_t(0x11 + (i * 151) % 239);
    return arena;
}

// An argument word: an offset into the arena (passed as the address) or a plain number.
struct Arg {
    bool pointer;
    uint32_t value;
};
Arg at(uint32_t offset) { return {true, offset}; }
Arg word(uint32_t value) { return {false, value}; }

struct Result {
    int64_t value = 0;   // the integer result
    int64_t offset = -1;  // a pointer result, as an offset into the arena
};

// One way to run the functions: the named function on `arena`, which the call may change.
class Runtime {
public:
    virtual ~Runtime() = default;
    virtual Result call(const std::string &name, Arena &arena, const std::vector<Arg> &args) = 0;
};

class HostRuntime : public Runtime {
public:
    Result call(const std::string &name, Arena &arena, const std::vector<Arg> &args) override {
        alignas(64) static uint8_t block[kArenaSize];
        std::memcpy(block, arena.data(), kArenaSize);
        uintptr_t a[3] = {};
        for (size_t i = 0; i < args.size(); ++i)
            a[i] = args[i].pointer ? reinterpret_cast<uintptr_t>(block + args[i].value) : args[i].value;
        auto function = functions().find(name);
        EXPECT_NE(function, functions().end()) << name;
        if (function == functions().end()) return {};
        intptr_t r = function->second(a);
        std::memcpy(arena.data(), block, kArenaSize);
        Result result{r};
        uintptr_t base = reinterpret_cast<uintptr_t>(block);
        if (uintptr_t(r) >= base && uintptr_t(r) < base + kArenaSize) result.offset = int64_t(uintptr_t(r) - base);
        return result;
    }

private:
    using Function = intptr_t (*)(const uintptr_t *);
    static void *p(uintptr_t a) { return reinterpret_cast<void *>(a); }
    static char *s(uintptr_t a) { return reinterpret_cast<char *>(a); }
    static intptr_t r(const void *pointer) { return reinterpret_cast<intptr_t>(pointer); }
    // The EABI helpers, by their shapes.
    template <void (*F)(void *, const void *, size_t)>
    static intptr_t copy(const uintptr_t *a) { return F(p(a[0]), p(a[1]), a[2]), 0; }
    template <void (*F)(void *, size_t, int)>
    static intptr_t fill(const uintptr_t *a) { return F(p(a[0]), a[1], int(a[2])), 0; }
    template <void (*F)(void *, size_t)>
    static intptr_t clear(const uintptr_t *a) { return F(p(a[0]), a[1]), 0; }
    static const std::map<std::string, Function> &functions() {
        static const std::map<std::string, Function> table = {
            {"memcpy", [](const uintptr_t *a) { return r(vrd_memcpy(p(a[0]), p(a[1]), a[2])); }},
            {"memmove", [](const uintptr_t *a) { return r(vrd_memmove(p(a[0]), p(a[1]), a[2])); }},
            {"memset", [](const uintptr_t *a) { return r(vrd_memset(p(a[0]), int(a[1]), a[2])); }},
            {"memcmp", [](const uintptr_t *a) { return intptr_t(vrd_memcmp(p(a[0]), p(a[1]), a[2])); }},
            {"strlen", [](const uintptr_t *a) { return intptr_t(vrd_strlen(s(a[0]))); }},
            {"strcmp", [](const uintptr_t *a) { return intptr_t(vrd_strcmp(s(a[0]), s(a[1]))); }},
            {"strncmp", [](const uintptr_t *a) { return intptr_t(vrd_strncmp(s(a[0]), s(a[1]), a[2])); }},
            {"strncpy", [](const uintptr_t *a) { return r(vrd_strncpy(s(a[0]), s(a[1]), a[2])); }},
            {"__aeabi_memcpy", copy<__aeabi_memcpy>},     {"__aeabi_memcpy4", copy<__aeabi_memcpy4>},
            {"__aeabi_memcpy8", copy<__aeabi_memcpy8>},   {"__aeabi_memmove", copy<__aeabi_memmove>},
            {"__aeabi_memmove4", copy<__aeabi_memmove4>}, {"__aeabi_memmove8", copy<__aeabi_memmove8>},
            {"__aeabi_memset", fill<__aeabi_memset>},     {"__aeabi_memset4", fill<__aeabi_memset4>},
            {"__aeabi_memset8", fill<__aeabi_memset8>},   {"__aeabi_memclr", clear<__aeabi_memclr>},
            {"__aeabi_memclr4", clear<__aeabi_memclr4>},  {"__aeabi_memclr8", clear<__aeabi_memclr8>},
        };
        return table;
    }
};

// The image's own code, called by symbol on an arena in the shared heap.
class GuestRuntime : public Runtime {
public:
    GuestRuntime() {
        std::string error;
        EXPECT_TRUE(sim_.load(vrdtest::imagePath("vrd.elf"), error)) << error;
        base_ = sim_.allocShared(kArenaSize, 64);
        EXPECT_NE(base_, 0u);
    }
    Result call(const std::string &name, Arena &arena, const std::vector<Arg> &args) override {
        EXPECT_TRUE(sim_.memory().write(base_, arena.data(), kArenaSize));
        std::vector<uint32_t> words;
        for (const Arg &a : args) words.push_back(a.pointer ? base_ + a.value : a.value);
        std::string error;
        auto r = sim_.call(name, words, &error);
        EXPECT_TRUE(r) << name << ": " << error;
        EXPECT_TRUE(sim_.memory().read(base_, arena.data(), kArenaSize));
        Result result{r.value_or(0)};
        uint32_t address = uint32_t(result.value);
        if (address >= base_ && address < base_ + kArenaSize) result.offset = address - base_;
        return result;
    }

private:
    krnsim::Simulator sim_;
    uint32_t base_ = 0;
};

int sign(int64_t v) { return (v > 0) - (v < 0); }

// The plain byte-at-a-time meaning of each function, on the arena.
void referenceMove(Arena &m, uint32_t d, uint32_t s, uint32_t n) {
    Arena copy(m.begin() + s, m.begin() + s + n);
    std::copy(copy.begin(), copy.end(), m.begin() + d);
}
int referenceCompare(const Arena &m, uint32_t a, uint32_t b, uint32_t n, bool stopAtNul) {
    for (uint32_t i = 0; i < n; ++i) {
        if (m[a + i] != m[b + i]) return m[a + i] < m[b + i] ? -1 : 1;
        if (stopAtNul && m[a + i] == 0) break;
    }
    return 0;
}

struct Variant {
    const char *name;
    std::function<std::unique_ptr<Runtime>()> make;
};
void PrintTo(const Variant &variant, std::ostream *out) { *out << variant.name; }

class ImageStrings : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override { runtime = GetParam().make(); }

    // Reports a case that went wrong, by the function and the case's values; a sweep stops after a few.
    bool fails(bool wrong, const char *name, std::initializer_list<std::pair<const char *, int64_t>> values) {
        if (!wrong) return false;
        std::ostringstream out;
        out << name;
        for (auto &[key, value] : values) out << ' ' << key << '=' << value;
        ADD_FAILURE() << out.str();
        return ++failures >= 5;
    }
    // Calls the function on `arena` and checks that the arena then holds `expected`.
    Result run(const std::string &name, const Arena &arena, const Arena &expected, const std::vector<Arg> &args,
               bool &wrong) {
        Arena actual = arena;
        Result r = runtime->call(name, actual, args);
        wrong = actual != expected;
        return r;
    }

    std::unique_ptr<Runtime> runtime;
    int failures = 0;
};

// Copies between two separate blocks. The 4 and 8 variants promise aligned pointers.
struct CopyRow {
    const char *name;
    bool returnsDestination;
    uint32_t alignments;  // how many alignments of each pointer the function takes
};
const CopyRow kCopies[] = {
    {"memcpy", true, 4},           {"memmove", true, 4},           {"__aeabi_memcpy", false, 4},
    {"__aeabi_memmove", false, 4}, {"__aeabi_memcpy4", false, 1},  {"__aeabi_memcpy8", false, 1},
    {"__aeabi_memmove4", false, 1}, {"__aeabi_memmove8", false, 1},
};

TEST_P(ImageStrings, CopiesBetweenSeparateBlocks) {
    for (const CopyRow &row : kCopies)
        for (uint32_t n = 0; n <= kMaxLength; ++n)
            for (uint32_t da = 0; da < row.alignments; ++da)
                for (uint32_t sa = 0; sa < row.alignments; ++sa) {
                    uint32_t d = kSecond + da, s = kFirst + sa;
                    Arena arena = freshArena(), expected = arena;
                    referenceMove(expected, d, s, n);
                    bool wrong = false;
                    Result r = run(row.name, arena, expected, {at(d), at(s), word(n)}, wrong);
                    if (row.returnsDestination && r.offset != d) wrong = true;
                    if (fails(wrong, row.name, {{"length", n}, {"dst+", da}, {"src+", sa}})) return;
                }
}

// Copies within one block, the destination below or above the source by up to 20 bytes: overlap in
// both directions at every relative alignment, and no overlap once the distance reaches the length.
TEST_P(ImageStrings, MovesWithinOneBlock) {
    for (const char *name : {"memmove", "__aeabi_memmove"})
        for (uint32_t n = 0; n <= kMaxLength; ++n)
            for (uint32_t sa = 0; sa < 4; ++sa)
                for (int distance = -20; distance <= 20; ++distance) {
                    uint32_t s = kFirst + 24 + sa, d = uint32_t(int(s) + distance);
                    Arena arena = freshArena(), expected = arena;
                    referenceMove(expected, d, s, n);
                    bool wrong = false;
                    Result r = run(name, arena, expected, {at(d), at(s), word(n)}, wrong);
                    if (name[0] == 'm' && r.offset != d) wrong = true;
                    if (fails(wrong, name, {{"length", n}, {"src+", sa}, {"distance", distance}})) return;
                }
}

// Fills. memset takes the low byte of its int; __aeabi_memset takes (destination, length, value).
struct FillRow {
    const char *name;
    bool lengthFirst;  // the EABI order
    bool clear;        // no value argument: zeroes
    uint32_t alignments;
};
const FillRow kFills[] = {
    {"memset", false, false, 4},         {"__aeabi_memset", true, false, 4}, {"__aeabi_memset4", true, false, 1},
    {"__aeabi_memset8", true, false, 1}, {"__aeabi_memclr", true, true, 4},  {"__aeabi_memclr4", true, true, 1},
    {"__aeabi_memclr8", true, true, 1},
};

TEST_P(ImageStrings, FillsEveryByteOfTheBlockAndNoOther) {
    const uint32_t value = 0x3A5;  // the byte 0xA5, with bits above it that must not count
    for (const FillRow &row : kFills)
        for (uint32_t n = 0; n <= kMaxLength; ++n)
            for (uint32_t da = 0; da < row.alignments; ++da) {
                uint32_t d = kFirst + da;
                Arena arena = freshArena(), expected = arena;
                std::fill(expected.begin() + d, expected.begin() + d + n, row.clear ? 0 : uint8_t(value));
                std::vector<Arg> args = row.clear         ? std::vector<Arg>{at(d), word(n)}
                                        : row.lengthFirst ? std::vector<Arg>{at(d), word(n), word(value)}
                                                          : std::vector<Arg>{at(d), word(value), word(n)};
                bool wrong = false;
                Result r = run(row.name, arena, expected, args, wrong);
                if (row.name[0] == 'm' && r.offset != d) wrong = true;
                if (fails(wrong, row.name, {{"length", n}, {"dst+", da}})) return;
            }
}

// The comparisons, on two blocks equal for `n` bytes and different just before and just after them
// (the strings: NUL-free, and a NUL in both at `n`). Equal; then one difference at every position,
// each way round, in bytes whose order differs between signed and unsigned, and for the strings
// one string ending where the other goes on (strcmp up to its NUL); then the first two kinds with a
// later difference the other way, which must not count. Each result's sign is the reference's.
struct CompareRow {
    const char *name;
    bool string;   // stops at a NUL
    bool bounded;  // takes a length
};
const CompareRow kCompares[] = {
    {"memcmp", false, true},
    {"strcmp", true, false},
    {"strncmp", true, true},
};

TEST_P(ImageStrings, ComparesOrderByTheFirstDifferentByteUnsigned) {
    for (const CompareRow &row : kCompares)
        for (uint32_t n = 0; n <= kMaxLength; ++n)
            for (uint32_t aa = 0; aa < 4; ++aa)
                for (uint32_t ba = 0; ba < 4; ++ba) {
                    uint32_t a = kFirst + aa, b = kSecond + ba;
                    Arena equal = freshArena();
                    std::copy(equal.begin() + a, equal.begin() + a + n, equal.begin() + b);
                    if (row.string) equal[a + n] = equal[b + n] = 0;
                    // -1: no such difference.
                    auto check = [&](const Arena &arena, int64_t position, int64_t later) {
                        std::vector<Arg> args = {at(a), at(b)};
                        if (row.bounded) args.push_back(word(n));
                        bool changed = false;
                        Result r = run(row.name, arena, arena, args, changed);
                        int expected = referenceCompare(arena, a, b, row.bounded ? n : n + 1, row.string);
                        return fails(sign(r.value) != expected || changed, row.name,
                                     {{"length", n}, {"left+", aa}, {"right+", ba}, {"difference at", position},
                                      {"later", later}, {"expected", expected}, {"got", r.value}});
                    };
                    if (check(equal, -1, -1)) return;
                    const std::pair<uint8_t, uint8_t> pairs[] = {
                        {0x10, 0x90}, {0x90, 0x10}, {0x00, 0x90}, {0x90, 0x00}};  // the last two: strings only
                    uint32_t last = row.bounded ? n : n + 1;
                    for (uint32_t p = 0; p < last; ++p)
                        for (size_t k = 0; k < (row.string ? 4 : 2); ++k) {
                            Arena one = equal;
                            one[a + p] = pairs[k].first;
                            one[b + p] = pairs[k].second;
                            if (check(one, p, -1)) return;
                            if (p + 1 < n && k < 2) {
                                bool leftSmaller = pairs[k].first < pairs[k].second;
                                one[a + n - 1] = leftSmaller ? 0xF0 : 0x01;
                                one[b + n - 1] = leftSmaller ? 0x01 : 0xF0;
                                if (check(one, p, n - 1)) return;
                            }
                        }
                }
}

// strncmp sees no further than its length, and no further than a NUL both strings share.
TEST_P(ImageStrings, StrncmpStopsAtItsLengthAndAtACommonNul) {
    for (uint32_t n = 0; n <= kMaxLength; ++n)
        for (uint32_t aa = 0; aa < 4; ++aa)
            for (uint32_t ba = 0; ba < 4; ++ba) {
                uint32_t a = kFirst + aa, b = kSecond + ba;
                Arena base = freshArena();
                std::copy(base.begin() + a, base.begin() + a + n + 8, base.begin() + b);
                base[a + n] ^= 0x40;  // just past the length
                for (uint32_t nul = 0; nul <= n; ++nul) {
                    Arena arena = base;
                    if (nul < n) {
                        arena[a + nul] = arena[b + nul] = 0;
                        arena[a + nul + 1] ^= 0x20;  // after the NUL
                    }
                    bool changed = false;
                    Result r = run("strncmp", arena, arena, {at(a), at(b), word(n)}, changed);
                    if (fails(r.value != 0 || changed, "strncmp",
                              {{"length", n}, {"left+", aa}, {"right+", ba}, {"nul at", nul}, {"got", r.value}}))
                        return;
                }
            }
}

TEST_P(ImageStrings, StrlenCountsUpToTheNul) {
    for (uint32_t n = 0; n <= kMaxLength; ++n)
        for (uint32_t sa = 0; sa < 4; ++sa) {
            uint32_t s = kFirst + sa;
            Arena arena = freshArena();
            arena[s + n] = 0;
            bool changed = false;
            Result r = run("strlen", arena, arena, {at(s)}, changed);
            if (fails(r.value != n || changed, "strlen", {{"length", n}, {"src+", sa}, {"got", r.value}}))
                return;
        }
}

// strncpy copies the string and pads with NULs up to its length; a string of the length or longer
// is cut without a NUL. Nothing past the length is written.
TEST_P(ImageStrings, StrncpyCopiesCutsAndPads) {
    for (uint32_t n = 0; n <= kMaxLength; ++n)
        for (uint32_t da = 0; da < 4; ++da)
            for (uint32_t sa = 0; sa < 4; ++sa)
                for (uint32_t text : {0u, 1u, n / 2, n - 1, n, n + 1, n + 6}) {
                    if (text > n + 6) continue;  // n - 1 at n == 0
                    uint32_t d = kSecond + da, s = kFirst + sa;
                    Arena arena = freshArena();
                    arena[s + text] = 0;
                    Arena expected = arena;
                    for (uint32_t i = 0; i < n; ++i) expected[d + i] = i < text ? arena[s + i] : 0;
                    bool wrong = false;
                    Result r = run("strncpy", arena, expected, {at(d), at(s), word(n)}, wrong);
                    if (fails(wrong || r.offset != d, "strncpy",
                              {{"length", n}, {"text", text}, {"dst+", da}, {"src+", sa}}))
                        return;
                }
}

const Variant kVariants[] = {
    {"host", [] { return std::unique_ptr<Runtime>(new HostRuntime); }},
    {"image", [] { return std::unique_ptr<Runtime>(new GuestRuntime); }},
};

INSTANTIATE_TEST_SUITE_P(HostAndImage, ImageStrings, ::testing::ValuesIn(kVariants),
                         [](const ::testing::TestParamInfo<Variant> &info) { return std::string(info.param.name); });

}  // namespace
