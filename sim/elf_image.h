// A process image read from an ELF file: its loadable segments and its symbols.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

typedef struct Elf Elf;

namespace krnsim {

struct Segment {
    uint32_t vaddr = 0;
    uint32_t paddr = 0;
    uint32_t memSize = 0;
    uint32_t flags = 0;              // PF_R/PF_W/PF_X
    std::vector<uint8_t> bytes;      // the file bytes; the rest of memSize is zero
};

struct Symbol {
    uint32_t value = 0;
    uint32_t size = 0;
    bool function = false;
};

class ElfImage {
public:
    // Far beyond any process image. A larger file is refused by its size, before it is read.
    static constexpr size_t kMaxSegments = 64;
    static constexpr uint64_t kMaxImageFileSize = 64u << 20;
    // Symbols: entries in the symbol table, bytes of one name, bytes of the names kept in all.
    static constexpr uint64_t kMaxSymbols = 65536;
    static constexpr size_t kMaxSymbolName = 1024;
    static constexpr uint64_t kMaxSymbolNameBytes = 1u << 20;

    // Reads and checks the file: a regular file holding a 32-bit big-endian ARM executable with at
    // least one and at most kMaxSegments sane loadable segments, each on pages of its own, and a
    // symbol table within the limits above. False with a message otherwise.
    bool read(const std::string &path, std::string &error);

    uint32_t entry() const { return entry_; }
    const std::vector<Segment> &segments() const { return segments_; }
    std::optional<Symbol> symbol(const std::string &name) const;

private:
    bool readSymbols(Elf *elf, int fd, uint64_t fileSize, std::string &error, const std::string &path);

    uint32_t entry_ = 0;
    std::vector<Segment> segments_;
    std::map<std::string, Symbol> symbols_;
};

}  // namespace krnsim
