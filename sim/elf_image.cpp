#include "sim/elf_image.h"

#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "sim/byte_order.h"
#include "sim/hex.h"
#include "sim/host_file.h"

namespace krnsim {

namespace {

constexpr uint32_t kPageSize = 0x1000;
constexpr size_t kSymbolEntry = 16;  // Elf32_Sym

struct ElfHandle {
    int fd = -1;
    Elf *elf = nullptr;
    ~ElfHandle() {
        if (elf) elf_end(elf);
        if (fd >= 0) close(fd);
    }
};

// Reads a file through a window of a fixed size: reads that lie close together cost one system call.
class FileWindow {
public:
    FileWindow(int fd, size_t size) : fd_(fd), buffer_(size) {}
    // Copies `n` bytes (at most the window's size) at `offset` to `out`; false on a short read.
    bool read(uint64_t offset, void *out, size_t n) {
        if (offset < base_ || offset + n > base_ + filled_) {
            ssize_t got = pread(fd_, buffer_.data(), buffer_.size(), off_t(offset));
            base_ = offset;
            filled_ = got > 0 ? size_t(got) : 0;
            if (n > filled_) return false;
        }
        std::memcpy(out, buffer_.data() + (offset - base_), n);
        return true;
    }

private:
    int fd_;
    std::vector<uint8_t> buffer_;
    uint64_t base_ = 0;
    size_t filled_ = 0;
};

bool fail(std::string &error, const std::string &path, const std::string &what) {
    error = path + ": " + what;
    return false;
}

}  // namespace

bool ElfImage::read(const std::string &path, std::string &error) {
    if (elf_version(EV_CURRENT) == EV_NONE) return fail(error, path, "libelf is unusable");
    ElfHandle h;
    uint64_t fileSize = 0;
    std::string why;
    h.fd = openRegularFile(path, fileSize, why);
    if (h.fd < 0) return fail(error, path, why);
    if (fileSize > kMaxImageFileSize)
        return fail(error, path, "file of " + std::to_string(fileSize) + " bytes; an image file has at most " +
                                     std::to_string(kMaxImageFileSize) + " bytes");
    h.elf = elf_begin(h.fd, ELF_C_READ, nullptr);
    if (!h.elf || elf_kind(h.elf) != ELF_K_ELF) return fail(error, path, "not an ELF file");

    const char *ident = elf_getident(h.elf, nullptr);
    if (!ident) return fail(error, path, "truncated ELF header");
    if (ident[EI_CLASS] != ELFCLASS32) return fail(error, path, "not a 32-bit ELF file");
    if (ident[EI_DATA] != ELFDATA2MSB) return fail(error, path, "not a big-endian ELF file");
    Elf32_Ehdr *ehdr = elf32_getehdr(h.elf);
    if (!ehdr) return fail(error, path, "truncated ELF header");
    if (ehdr->e_machine != EM_ARM) return fail(error, path, "not an ARM executable");
    if (ehdr->e_flags & EF_ARM_BE8) return fail(error, path, "BE8 code (little-endian instructions); the device runs BE32");
    if (ehdr->e_type != ET_EXEC) return fail(error, path, "not an executable (ET_EXEC) file");

    size_t phnum = 0;
    if (elf_getphdrnum(h.elf, &phnum) != 0) return fail(error, path, "bad program header table");
    Elf32_Phdr *phdrs = elf32_getphdr(h.elf);
    if (!phdrs || phnum == 0) return fail(error, path, "no program headers");

    size_t loadCount = 0;
    for (size_t i = 0; i < phnum; ++i) loadCount += phdrs[i].p_type == PT_LOAD;
    if (loadCount > kMaxSegments)
        return fail(error, path, std::to_string(loadCount) + " loadable segments; a process image has at most " +
                                     std::to_string(kMaxSegments));

    segments_.clear();
    for (size_t i = 0; i < phnum; ++i) {
        const Elf32_Phdr &ph = phdrs[i];
        if (ph.p_type != PT_LOAD) continue;
        if (ph.p_filesz > ph.p_memsz) return fail(error, path, "segment with more file bytes than memory");
        if (uint64_t(ph.p_offset) + ph.p_filesz > uint64_t(fileSize))
            return fail(error, path, "segment runs past the end of the file (truncated?)");
        if (uint64_t(ph.p_vaddr) + ph.p_memsz > 0x100000000ull || ph.p_memsz == 0)
            return fail(error, path, "segment outside the 32-bit address space or empty");
        if (ph.p_vaddr < 0x1000) return fail(error, path, "segment in the null page");
        Segment seg;
        seg.vaddr = ph.p_vaddr;
        seg.paddr = ph.p_paddr;
        seg.memSize = ph.p_memsz;
        seg.flags = ph.p_flags;
        seg.bytes.resize(ph.p_filesz);
        if (ph.p_filesz) {
            if (pread(h.fd, seg.bytes.data(), ph.p_filesz, ph.p_offset) != ssize_t(ph.p_filesz))
                return fail(error, path, "cannot read a segment");
        }
        segments_.push_back(std::move(seg));
    }
    if (segments_.empty()) return fail(error, path, "no loadable segment");
    // Each segment is mapped on whole pages of its own: neighbours in address order must neither
    // overlap nor meet inside one page.
    std::sort(segments_.begin(), segments_.end(), [](const Segment &a, const Segment &b) { return a.vaddr < b.vaddr; });
    for (size_t i = 1; i < segments_.size(); ++i) {
        const Segment &a = segments_[i - 1], &b = segments_[i];
        uint64_t aEnd = uint64_t(a.vaddr) + a.memSize;
        if (b.vaddr < aEnd) return fail(error, path, "overlapping segments");
        if (b.vaddr / kPageSize == (aEnd - 1) / kPageSize)
            return fail(error, path, "segments at " + hexAddress(a.vaddr) + " and " + hexAddress(b.vaddr) +
                                         " share the page at " + hexAddress(b.vaddr & ~(kPageSize - 1)) +
                                         "; each segment needs pages of its own");
    }
    entry_ = ehdr->e_entry;
    bool entryInside = false;
    for (const Segment &s : segments_) entryInside |= entry_ >= s.vaddr && entry_ < uint64_t(s.vaddr) + s.memSize;
    if (!entryInside) return fail(error, path, "entry point outside the loadable segments");
    // The process is entered in ARM state.
    if (entry_ % 4 != 0) return fail(error, path, "entry point is not a word-aligned ARM address");

    return readSymbols(h.elf, h.fd, fileSize, error, path);
}

// Only the entries the simulator looks up are read: defined functions, objects and plain labels, but
// for the assembler's mapping symbols ($a, $d, $t). Entries and names are read through windows of
// their own, a name at most one byte past kMaxSymbolName.
bool ElfImage::readSymbols(Elf *elf, int fd, uint64_t fileSize, std::string &error, const std::string &path) {
    symbols_.clear();
    uint64_t entries = 0, nameBytes = 0;
    FileWindow entryReader(fd, 4096 * kSymbolEntry), nameReader(fd, 4 * (kMaxSymbolName + 1));
    Elf_Scn *scn = nullptr;
    while ((scn = elf_nextscn(elf, scn)) != nullptr) {
        GElf_Shdr table, strings;
        if (!gelf_getshdr(scn, &table) || table.sh_type != SHT_SYMTAB || table.sh_entsize != kSymbolEntry) continue;
        Elf_Scn *stringScn = elf_getscn(elf, table.sh_link);
        if (!stringScn || !gelf_getshdr(stringScn, &strings) || strings.sh_type != SHT_STRTAB) continue;
        if (table.sh_offset + table.sh_size > fileSize || strings.sh_offset + strings.sh_size > fileSize)
            return fail(error, path, "symbol table runs past the end of the file (truncated?)");
        const uint64_t count = table.sh_size / kSymbolEntry;
        if ((entries += count) > kMaxSymbols)
            return fail(error, path, std::to_string(entries) + " symbols; an image has at most " +
                                         std::to_string(kMaxSymbols));
        for (uint64_t i = 0; i < count; ++i) {
            uint8_t e[kSymbolEntry];
            if (!entryReader.read(table.sh_offset + i * kSymbolEntry, e, sizeof e))
                return fail(error, path, "cannot read the symbol table");
            const uint32_t nameAt = loadBe32(e);
            const uint8_t info = e[12];
            const int type = GELF_ST_TYPE(info);
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
            if (loadBe16(e + 14) == SHN_UNDEF || nameAt >= strings.sh_size) continue;
            char name[kMaxSymbolName + 1];
            const size_t room = size_t(std::min<uint64_t>(sizeof name, strings.sh_size - nameAt));
            if (!nameReader.read(strings.sh_offset + nameAt, name, room))
                return fail(error, path, "cannot read the symbol names");
            const size_t length = strnlen(name, room);
            if (length == 0 || name[0] == '$') continue;
            if (length > kMaxSymbolName)
                return fail(error, path, "symbol name of more than " + std::to_string(kMaxSymbolName) +
                                             " bytes; an image's symbol names have at most that");
            if (length == room) continue;  // not ended inside its string table
            Symbol sym{loadBe32(e + 4), loadBe32(e + 8), type == STT_FUNC};
            std::string key(name, length);
            auto it = symbols_.find(key);
            if (it == symbols_.end()) {
                if ((nameBytes += length) > kMaxSymbolNameBytes)
                    return fail(error, path, "symbol names of more than " + std::to_string(kMaxSymbolNameBytes) +
                                                 " bytes in all; an image's symbol names have at most that");
                symbols_.emplace(std::move(key), sym);
            } else if (GELF_ST_BIND(info) == STB_GLOBAL) {
                it->second = sym;  // a global definition wins over a local one of the same name
            }
        }
    }
    return true;
}

std::optional<Symbol> ElfImage::symbol(const std::string &name) const {
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
}

}  // namespace krnsim
