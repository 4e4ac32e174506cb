#include "sim/elf_image.h"

#include <gelf.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "sim/hex.h"
#include "sim/host_file.h"

namespace krnsim {

namespace {

constexpr uint32_t kPageSize = 0x1000;

struct ElfHandle {
    int fd = -1;
    Elf *elf = nullptr;
    ~ElfHandle() {
        if (elf) elf_end(elf);
        if (fd >= 0) close(fd);
    }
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

    symbols_.clear();
    Elf_Scn *scn = nullptr;
    while ((scn = elf_nextscn(h.elf, scn)) != nullptr) {
        GElf_Shdr shdr;
        if (!gelf_getshdr(scn, &shdr) || shdr.sh_type != SHT_SYMTAB || shdr.sh_entsize == 0) continue;
        Elf_Data *data = elf_getdata(scn, nullptr);
        if (!data) continue;
        size_t count = shdr.sh_size / shdr.sh_entsize;
        for (size_t i = 0; i < count; ++i) {
            GElf_Sym sym;
            if (!gelf_getsym(data, int(i), &sym)) continue;
            const char *name = elf_strptr(h.elf, shdr.sh_link, sym.st_name);
            if (!name || !*name || name[0] == '$') continue;
            int type = GELF_ST_TYPE(sym.st_info);
            if (type != STT_FUNC && type != STT_OBJECT && type != STT_NOTYPE) continue;
            if (sym.st_shndx == SHN_UNDEF) continue;
            Symbol s{uint32_t(sym.st_value), uint32_t(sym.st_size), type == STT_FUNC};
            // Prefer a global definition over a local one of the same name.
            auto it = symbols_.find(name);
            if (it == symbols_.end() || GELF_ST_BIND(sym.st_info) == STB_GLOBAL) symbols_[name] = s;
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
