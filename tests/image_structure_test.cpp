// The image's structure, read straight from the ELF files: segment and entry, the 122 call stubs,
// the start words, the version tag and the resource manager's globals.
#include <fcntl.h>
#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/byte_order.h"
#include "sim/call_table.h"
#include "support/paths.h"

namespace {

// Kept in file order, so a position in the vector is the ELF section index that symbols refer to.
struct Section {
    std::string name;
    uint32_t type = 0;
    uint64_t flags = 0;
    uint32_t addr = 0;
    uint32_t size = 0;
    std::vector<uint8_t> bytes;  // empty for NOBITS
};

// The section field is st_shndx as read. Reserved values such as SHN_ABS (0xfff1) lie past the end
// of an ordinary section table, and sectionOf answers null for them.
struct ElfSymbol {
    uint32_t value = 0;
    uint32_t size = 0;
    int bind = 0;
    int type = 0;
    size_t section = 0;
};

// An ELF file read whole with libelf.
class ElfFile {
public:
    // A failure to open or recognise the file returns early with ok_ still false, and the
    // destructor releases whatever was opened by then. Check ok() before trusting the other
    // accessors: after a failure they just look empty.
    explicit ElfFile(const std::string &path) {
        // libelf wants the version agreed first; elf_begin fails without it.
        elf_version(EV_CURRENT);
        fd_ = ::open(path.c_str(), O_RDONLY);
        if (fd_ < 0) return;
        elf_ = elf_begin(fd_, ELF_C_READ, nullptr);
        if (!elf_ || elf_kind(elf_) != ELF_K_ELF || !gelf_getehdr(elf_, &header_)) return;
        size_t count = 0, names = 0;
        elf_getphdrnum(elf_, &count);
        for (size_t i = 0; i < count; ++i) {
            GElf_Phdr p;
            if (gelf_getphdr(elf_, int(i), &p)) segments_.push_back(p);
        }
        elf_getshdrstrndx(elf_, &names);
        // elf_nextscn starts at section 1, so an empty entry stands in for the null section.
        // Without it every st_shndx would select the section after the right one.
        sections_.emplace_back();  // index 0
        for (Elf_Scn *scn = elf_nextscn(elf_, nullptr); scn; scn = elf_nextscn(elf_, scn)) {
            GElf_Shdr sh;
            gelf_getshdr(scn, &sh);
            Section s{elf_strptr(elf_, names, sh.sh_name), sh.sh_type, sh.sh_flags, uint32_t(sh.sh_addr),
                      uint32_t(sh.sh_size), {}};
            Elf_Data *data = elf_getdata(scn, nullptr);
            // A NOBITS section has a size but no contents in the file. Leaving its bytes empty is
            // what makes bytesAt pass over it.
            if (sh.sh_type != SHT_NOBITS && data && data->d_buf)
                s.bytes.assign(static_cast<uint8_t *>(data->d_buf), static_cast<uint8_t *>(data->d_buf) + data->d_size);
            if (sh.sh_type == SHT_SYMTAB && data) readSymbols(data, sh);
            sections_.push_back(std::move(s));
        }
        ok_ = true;
    }
    // The Elf handle may still read through the descriptor, so it ends before the descriptor
    // closes.
    ~ElfFile() {
        if (elf_) elf_end(elf_);
        if (fd_ >= 0) ::close(fd_);
    }

    bool ok() const { return ok_; }
    const GElf_Ehdr &header() const { return header_; }
    const std::vector<GElf_Phdr> &segments() const { return segments_; }
    const std::vector<Section> &sections() const { return sections_; }
    std::optional<ElfSymbol> symbol(const std::string &name) const {
        auto it = symbols_.find(name);
        if (it == symbols_.end()) return std::nullopt;
        return it->second;
    }
    // An undefined symbol has index 0 and gets the empty placeholder, whose type 0 is neither
    // PROGBITS nor NOBITS, so the type checks in the tests fail on it.
    const Section *sectionOf(const ElfSymbol &s) const { return s.section < sections_.size() ? &sections_[s.section] : nullptr; }
    const Section *section(const std::string &name) const {
        for (auto &s : sections_)
            if (s.name == name) return &s;
        return nullptr;
    }
    // Bytes at a virtual address, from the file's section data.
    std::vector<uint8_t> bytesAt(uint32_t addr, uint32_t length) const {
        for (auto &s : sections_)
            if (!s.bytes.empty() && addr >= s.addr && addr + length <= s.addr + s.bytes.size())
                return {s.bytes.begin() + (addr - s.addr), s.bytes.begin() + (addr - s.addr + length)};
        return {};
    }
    // An empty optional compares unequal to any number, so an address without file data fails an
    // EXPECT_EQ instead of matching by chance.
    std::optional<uint32_t> wordAt(uint32_t addr) const {
        auto b = bytesAt(addr, 4);
        if (b.size() != 4) return std::nullopt;
        return krnsim::loadBe32(b.data());
    }

private:
    void readSymbols(Elf_Data *data, const GElf_Shdr &sh) {
        // An entry size of 0 counts as no symbols, which also avoids a division by zero.
        size_t n = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
        for (size_t i = 0; i < n; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, int(i), &sym)) continue;
            // For a symbol table, sh_link is the index of the string table that holds its names.
            const char *name = elf_strptr(elf_, sh.sh_link, sym.st_name);
            if (!name || !*name) continue;
            // st_info packs the binding in the high four bits and the type in the low four: 0x12
            // is STB_GLOBAL (1) and STT_FUNC (2).
            ElfSymbol s{uint32_t(sym.st_value), uint32_t(sym.st_size), GELF_ST_BIND(sym.st_info),
                        GELF_ST_TYPE(sym.st_info), sym.st_shndx};
            // Local names may repeat between objects. The first symbol of a name stays until a
            // global one replaces it, and a later local one never displaces a global.
            if (!symbols_.count(name) || s.bind == STB_GLOBAL) symbols_[name] = s;
        }
    }

    int fd_ = -1;
    Elf *elf_ = nullptr;
    GElf_Ehdr header_{};
    bool ok_ = false;
    std::vector<GElf_Phdr> segments_;
    std::vector<Section> sections_;
    std::map<std::string, ElfSymbol> symbols_;
};

constexpr uint32_t kBxLr = 0xE12FFF1E;
// The call number sits from bit 5 upward: 0x5b << 5 is 0xB60, and with 0xE6000010 that gives
// 0xE6000B70.
constexpr uint32_t trap(uint32_t n) { return 0xE6000010u | (n << 5); }

struct NumberedCall {
    uint32_t number;
    const char *name;
};

// The device's numbering, written out on its own: the stubs and the simulator both expand
// kernel/calls.def, so a mistake made there consistently would pass every check derived from it.
constexpr NumberedCall kDeviceCalls[] = {
    {0x00, "KRN_CreateThread"}, {0x01, "KRN_JoinThread"}, {0x02, "KRN_DestroyThread"}, {0x03, "KRN_GetThreadId"},
    {0x04, "KRN_GetProcessId"}, {0x05, "KRN_StartThread"}, {0x06, "KRN_StopThread"}, {0x07, "KRN_YieldThread"},
    {0x08, "KRN_GetThreadPriority"}, {0x09, "KRN_SetThreadPriority"}, {0x0a, "KRN_CreateMessageQueue"},
    {0x0b, "KRN_DestroyMessageQueue"}, {0x0c, "KRN_SendMessage"}, {0x0d, "KRN_JamMessage"},
    {0x0e, "KRN_ReceiveMessage"}, {0x0f, "KRN_HandleEvent"}, {0x10, "KRN_UnhandleEvent"}, {0x11, "KRN_CreateTimer"},
    {0x12, "KRN_RestartTimer"}, {0x13, "KRN_StopTimer"}, {0x14, "KRN_DestroyTimer"}, {0x15, "KRN_GetTimer"},
    {0x16, "KRN_CreateHeap"}, {0x17, "KRN_DestroyHeap"}, {0x18, "KRN_Alloc"}, {0x19, "KRN_AllocAligned"},
    {0x1a, "KRN_Free"}, {0x1b, "KRN_RegisterResourceManager"}, {0x1c, "KRN_Open"}, {0x1d, "KRN_Close"},
    {0x1e, "KRN_Read"}, {0x1f, "KRN_Write"}, {0x20, "KRN_Seek"}, {0x21, "KRN_Ioctl"}, {0x22, "KRN_Ioctlv"},
    {0x23, "KRN_OpenAsync"}, {0x24, "KRN_CloseAsync"}, {0x25, "KRN_ReadAsync"}, {0x26, "KRN_WriteAsync"},
    {0x27, "KRN_SeekAsync"}, {0x28, "KRN_IoctlAsync"}, {0x29, "KRN_IoctlvAsync"}, {0x2a, "KRN_ResourceReply"},
    {0x2b, "KRN_SetUid"}, {0x2c, "KRN_GetUid"}, {0x2d, "KRN_SetGid"}, {0x2e, "KRN_GetGid"}, {0x2f, "KRN_FlushMem"},
    {0x30, "KRN_InvalidateRdb"}, {0x31, "KRN_ClearAndEnableIPCIOPIntr"}, {0x32, "KRN_ClearAndEnableDIIntr"},
    {0x33, "KRN_ClearAndEnableSDIntr"}, {0x34, "KRN_ClearAndEnableEvent"}, {0x35, "KRN_AccessIobPool"},
    {0x36, "KRN_AllocIob"}, {0x37, "KRN_FreeIob"}, {0x38, "KRN_DebugDumpIobFreeHdrsList"},
    {0x39, "KRN_DebugDumpIobFreeBufsList"}, {0x3a, "KRN_PutIob"}, {0x3b, "KRN_PushIob"}, {0x3c, "KRN_PullIob"},
    {0x3d, "KRN_IsValidIob"}, {0x3e, "KRN_CloneIob"}, {0x3f, "KRN_InvalidateDCache"}, {0x40, "KRN_FlushDCache"},
    {0x41, "KRN_LaunchElf"}, {0x42, "KRN_LaunchOS"}, {0x43, "KRN_LaunchOSFromMemory"}, {0x44, "KRN_ResetDI"},
    {0x45, "KRN_ReleaseDIReset"}, {0x46, "KRN_IsDIReset"}, {0x47, "KRN_GetOSVersion"}, {0x48, "KRN_GetBootVersion"},
    {0x49, "KRN_GetDDRVendorIds"}, {0x4a, "KRN_GetBrixomId"}, {0x4b, "KRN_GetUsage"},
    {0x4c, "KRN_SetLoMemOSVersion"}, {0x4d, "KRN_GetLoMemOSVersion"}, {0x4e, "KRN_SetDiSpinup"},
    {0x4f, "KRN_VirtualToPhysical"}, {0x50, "KRN_SetDvdReadDisable"}, {0x51, "KRN_GetDvdReadDisable"},
    {0x52, "KRN_SetEnableAHBPI2DI"}, {0x53, "KRN_GetEnableAHBPI2DI"}, {0x54, "KRN_SetPPCACRPerms"},
    {0x55, "KRN_GetCoreClk"}, {0x56, "KRN_ACRRegWrite"}, {0x57, "KRN_DDRRegWrite"}, {0x58, "KRN_OutputLed"},
    {0x59, "KRN_SetIpcAccessRights"}, {0x5a, "KRN_LaunchRM"}, {0x5b, "KRNC_CreateObject"},
    {0x5c, "KRNC_DeleteObject"}, {0x5d, "KRNC_ImportSecretKey"}, {0x5e, "KRNC_ExportSecretKey"},
    {0x5f, "KRNC_ImportPublicKey"}, {0x60, "KRNC_ExportPublicKey"}, {0x61, "KRNC_ComputeSharedKey"},
    {0x62, "KRNC_SetData"}, {0x63, "KRNC_GetData"}, {0x64, "KRNC_GetKeySize"}, {0x65, "KRNC_GetSignatureSize"},
    {0x66, "KRNC_GenerateHashAsync"}, {0x67, "KRNC_GenerateHash"}, {0x68, "KRNC_EncryptAsync"},
    {0x69, "KRNC_Encrypt"}, {0x6a, "KRNC_DecryptAsync"}, {0x6b, "KRNC_Decrypt"}, {0x6c, "KRNC_VerifyPublicKeySign"},
    {0x6d, "KRNC_GenerateBlockMAC"}, {0x6e, "KRNC_GenerateBlockMACAsync"}, {0x6f, "KRNC_ImportCertificate"},
    {0x70, "KRNC_GetDeviceCertificate"}, {0x71, "KRNC_SetOwnership"}, {0x72, "KRNC_GetOwnership"},
    {0x73, "KRNC_GenerateRand"}, {0x74, "KRNC_GenerateKey"}, {0x75, "KRNC_GeneratePublicKeySign"},
    {0x76, "KRNC_GenerateCertificate"}, {0x77, "KRNC_CheckDiHashes"}, {0x78, "KRN_ChangePriorities"},
    {0x79, "KRN_GetMaxPriorities"},
};
static_assert(sizeof kDeviceCalls / sizeof kDeviceCalls[0] == 122, "122 calls");

bool isCrypto(const NumberedCall &call) { return std::strncmp(call.name, "KRNC_", 5) == 0; }

struct ImageLayout {
    const char *name;
    uint32_t vaddr;
    uint32_t paddr;
};

class ImageStructure : public ::testing::TestWithParam<ImageLayout> {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can use elf without
    // checking it again.
    void SetUp() override { ASSERT_TRUE(elf.ok()) << vrdtest::imagePath(GetParam().name); }
    // A missing name is recorded as a failure, but an all-zero symbol comes back so that the
    // remaining checks still run and report.
    ElfSymbol sym(const std::string &name) {
        auto s = elf.symbol(name);
        EXPECT_TRUE(s) << name;
        return s.value_or(ElfSymbol{});
    }
    // Judged by section flags, because the one loadable segment is mapped writable as a whole and
    // says nothing about single objects.
    bool readOnly(const ElfSymbol &s) {
        const Section *sec = elf.sectionOf(s);
        return sec && sec->type == SHT_PROGBITS && !(sec->flags & SHF_WRITE);
    }
    // The parameter is set before the fixture is constructed, so a member initialiser may already
    // use GetParam().
    ElfFile elf{vrdtest::imagePath(GetParam().name)};
};

TEST_P(ImageStructure, OneLoadableSegmentAtItsAddressesEnteredAtTheFirstWordOfCode) {
    const GElf_Ehdr &h = elf.header();
    EXPECT_EQ(h.e_ident[EI_CLASS], ELFCLASS32);
    EXPECT_EQ(h.e_ident[EI_DATA], ELFDATA2MSB);
    EXPECT_EQ(h.e_machine, EM_ARM);
    EXPECT_EQ(h.e_type, ET_EXEC);

    std::vector<GElf_Phdr> loads;
    for (auto &p : elf.segments())
        if (p.p_type == PT_LOAD) loads.push_back(p);
    // Fatal, because the checks below index loads[0].
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_EQ(loads[0].p_flags, uint32_t(PF_R | PF_W | PF_X));
    EXPECT_EQ(loads[0].p_vaddr, GetParam().vaddr);
    EXPECT_EQ(loads[0].p_paddr, GetParam().paddr);
    // Memory beyond the file size is where the NOBITS data lies.
    EXPECT_GE(loads[0].p_memsz, loads[0].p_filesz);

    ElfSymbol start = sym("_start");
    EXPECT_EQ(h.e_entry, start.value);
    EXPECT_EQ(start.value, GetParam().vaddr) << "_start is the first word of the code";
    EXPECT_EQ(start.value & 1, 0u) << "entered in ARM state";
    // Bit 0 of a function symbol marks Thumb code; the real address has it clear.
    EXPECT_EQ(sym("main").value & 1, 1u) << "main is Thumb code";
}

TEST_P(ImageStructure, EveryCallIsTheTrapWordAndBxLrAndNothingElse) {
    // The three examples, then the formula for all 122.
    EXPECT_EQ(trap(0x00), 0xE6000010u);
    EXPECT_EQ(trap(0x5b), 0xE6000B70u);
    EXPECT_EQ(trap(0x79), 0xE6000F30u);
    EXPECT_EQ(elf.wordAt(sym("KRN_CreateThread").value), 0xE6000010u);
    EXPECT_EQ(elf.wordAt(sym("KRNC_CreateObject").value), 0xE6000B70u);
    EXPECT_EQ(elf.wordAt(sym("KRN_GetMaxPriorities").value), 0xE6000F30u);

    for (size_t i = 0; i < std::size(kDeviceCalls); ++i) {
        const NumberedCall &call = kDeviceCalls[i];
        SCOPED_TRACE(call.name);
        ASSERT_EQ(call.number, i) << "the list runs 0x00 to 0x79 without a gap";
        EXPECT_STREQ(krnsim::callName(call.number), call.name) << "the simulator's number for it";
        ElfSymbol s = sym(call.name);
        EXPECT_EQ(s.type, STT_FUNC);
        EXPECT_EQ(s.bind, STB_GLOBAL);
        EXPECT_EQ(s.size, 8u);
        EXPECT_EQ(s.value & 3, 0u) << "ARM code, word aligned";
        EXPECT_EQ(elf.wordAt(s.value), trap(call.number));
        EXPECT_EQ(elf.wordAt(s.value + 4), kBxLr);
    }
}

TEST_P(ImageStructure, StubsLieBackToBackInNumberOrder) {
    // Kernel calls 0x00-0x5a then 0x78 and 0x79 in one run; crypto calls 0x5b-0x77 in another.
    std::vector<std::vector<const NumberedCall *>> runs(2);
    for (const NumberedCall &call : kDeviceCalls) runs[isCrypto(call) ? 1 : 0].push_back(&call);
    ASSERT_EQ(runs[0].size(), 93u);
    ASSERT_EQ(runs[1].size(), 29u);
    EXPECT_EQ(runs[0][91]->number, 0x78u);
    EXPECT_EQ(runs[0][92]->number, 0x79u);
    for (auto &run : runs) {
        uint32_t first = sym(run[0]->name).value;
        for (size_t i = 0; i < run.size(); ++i) EXPECT_EQ(sym(run[i]->name).value, first + 8 * i) << run[i]->name;
    }
}

TEST_P(ImageStructure, StartWordsStackAndVersionTag) {
    ElfSymbol size = sym("_initStackSize"), priority = sym("_initPriority");
    EXPECT_TRUE(readOnly(size));
    EXPECT_TRUE(readOnly(priority));
    EXPECT_EQ(size.size, 4u);
    EXPECT_EQ(priority.size, 4u);
    EXPECT_EQ(elf.wordAt(size.value), 8192u);
    EXPECT_EQ(elf.wordAt(priority.value), 9u);

    ElfSymbol stack = sym("_initStack");
    EXPECT_EQ(stack.size, 8192u);
    const Section *stackSection = elf.sectionOf(stack);
    ASSERT_TRUE(stackSection);
    EXPECT_EQ(stackSection->type, uint32_t(SHT_NOBITS)) << "uninitialised data, zeroed by the loader";
    // The size is a multiple of 8 too, so an aligned base means an aligned top, which is where a
    // descending stack begins.
    EXPECT_EQ(stack.value % 8, 0u) << "the stack pointer starts 8-byte aligned";

    const char tag[] = "$KRNVersion: VRD-X : 04/04/10 16:57:20 128M $";
    static_assert(sizeof tag == 46, "45 characters and the NUL");
    ElfSymbol version = sym("__version");
    EXPECT_TRUE(readOnly(version));
    EXPECT_EQ(version.size, sizeof tag);
    // The length includes the NUL, so the comparison also proves the string is terminated.
    auto bytes = elf.bytesAt(version.value, sizeof tag);
    ASSERT_EQ(bytes.size(), sizeof tag);
    EXPECT_EQ(0, std::memcmp(bytes.data(), tag, sizeof tag));
}

TEST_P(ImageStructure, ResourceManagerGlobalsAreZeroedDataOfTheirSizes) {
    const std::map<std::string, uint32_t> globals = {
        {"_vrdMsgQ", 1024},   {"_realVrdPid", 1}, {"_mainPid", 4},     {"_mainUid", 4},
        {"_mainGid", 2},      {"_shFsBuf", 4},    {"_shEsBuf", 4},     {"_shDataBuf", 4},
        {"_devId", 4},        {"_testDirInitialized", 1},             {"_testDirRemoved", 1},
        {"_randBuffer", 64},  {"_keyBuffer", 20}, {"_keyHandle", 4},   {"_keyHandleValid", 1},
        {"_buffer1", 65600},  {"_buffer2", 65600},                    {"_buffer3", 434176},
    };
    for (auto &[name, bytes] : globals) {
        SCOPED_TRACE(name);
        ElfSymbol s = sym(name);
        EXPECT_EQ(s.size, bytes);
        EXPECT_EQ(s.bind, STB_GLOBAL) << "external linkage keeps every store";
        const Section *sec = elf.sectionOf(s);
        ASSERT_TRUE(sec);
        EXPECT_EQ(sec->type, uint32_t(SHT_NOBITS));
    }
}

// The two images differ in the virtual address only. The suite's name generator relies on exactly
// one of them having equal addresses.
const ImageLayout kLayouts[] = {
    {"vrd.elf", 0x20500000, 0x17710000},
    {"vrd-phys.elf", 0x17710000, 0x17710000},
};

// The entry runs no constructors, so no object of the image may need one: no object file of the
// image carries an initialiser table (the link would drop it without a word). Both images are
// linked from these objects.
TEST_P(ImageStructure, NoObjectNeedsAStaticConstructor) {
    namespace fs = std::filesystem;
    fs::path dir = vrdtest::binaryPath("image/CMakeFiles/vrd_objects.dir");
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    size_t objects = 0;
    for (auto &entry : fs::recursive_directory_iterator(dir)) {
        if (entry.path().extension() != ".obj" && entry.path().extension() != ".o") continue;
        ElfFile object(entry.path().string());
        ASSERT_TRUE(object.ok()) << entry.path();
        ++objects;
        // rfind with position 0 is a prefix test, so numbered sections such as .init_array.00100
        // are caught as well.
        for (auto &s : object.sections())
            EXPECT_TRUE(s.name.rfind(".init_array", 0) != 0 && s.name.rfind(".ctors", 0) != 0)
                << entry.path().filename() << " has " << s.name;
    }
    // Without a minimum, a directory with no object files would pass having checked nothing.
    EXPECT_GT(objects, 3u);
}

INSTANTIATE_TEST_SUITE_P(BothImages, ImageStructure, ::testing::ValuesIn(kLayouts),
                         [](const ::testing::TestParamInfo<ImageLayout> &info) {
                             // Test names allow only letters, digits and underscores, so the file
                             // names with their dots and dashes cannot serve.
                             return std::string(info.param.vaddr == info.param.paddr ? "vrd_phys_elf" : "vrd_elf");
                         });

}  // namespace
