/*
 * Decides whether an open file is a complete ELF executable for the machine this process runs on.
 * check_elf_executable reads the identification bytes and settles the class and byte order itself.
 * It then hands over to check_layout, built for 32- or 64-bit ELF structures, which reads the ELF
 * header, the section header table and the program headers with pread, and bounds-checks each
 * against the size that fstat reported. running_machine gives the usual target by reading the
 * process's own executable once. Faults in the file come back as a broken verdict with a short
 * reason; only read failures become errors.
 */
#include "common/elf_image.hpp"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace sorvel {
namespace {

std::string os_error(int err) { return std::system_category().message(err); }

// The ELFDATA value matching this build's byte order, taken from the compiler's predefined macros.
constexpr uint8_t kNativeOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Reads up to n bytes at `at`; gives how many there were.
Result<std::size_t> read_at(int fd, void* out, std::size_t n, uint64_t at) {
    // pread leaves the file offset alone, so no seek is needed. A short read loops, and end of
    // file stops early, so callers compare the count with what they asked for.
    auto* p = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < n) {
        ssize_t got = ::pread(fd, p + done, n - done, static_cast<off_t>(at + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return Err(os_error(errno));
        }
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

template <class T>
T in_order(T v, bool swap) {
    // Headers are read raw. When the file's byte order differs from this build's, each multi-byte
    // field is swapped before use.
    if (!swap) return v;
    if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(v));
    if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(v));
    if constexpr (sizeof(T) == 8) return static_cast<T>(__builtin_bswap64(v));
    return v;
}

// [offset, offset + count * entry) lies inside a file of `size` bytes; no
// sum or product is formed, so crafted values cannot wrap around.
bool inside(uint64_t offset, uint64_t count, uint64_t entry, uint64_t size) {
    // Example: offset 100, count 3, entry 56 in a 200-byte file gives (200 - 100) / 56 = 1, and 3
    // > 1, so the table does not fit. With entry 0, only the offset has to lie inside.
    return offset <= size && (entry == 0 || count <= (size - offset) / entry);
}

std::string machine_name(uint16_t m) {
    switch (m) {
        case EM_386: return "i386";
        case EM_X86_64: return "x86-64";
        case EM_ARM: return "ARM";
        case EM_AARCH64: return "AArch64";
        case EM_RISCV: return "RISC-V";
        case EM_PPC: return "PowerPC";
        case EM_PPC64: return "PowerPC 64";
        case EM_S390: return "s390";
        case EM_MIPS: return "MIPS";
        // Machines not listed show their numeric e_machine value.
        default: return "machine " + std::to_string(m);
    }
}

std::string class_name(uint8_t c) { return c == ELFCLASS32 ? "32-bit" : "64-bit"; }

std::string order_name(uint8_t d) { return d == ELFDATA2LSB ? "little-endian" : "big-endian"; }

ElfVerdict broken(std::string why) { return ElfVerdict{ElfCheck::broken, std::move(why)}; }

template <class Ehdr, class Phdr, class Shdr>
Result<ElfVerdict> check_layout(int fd, uint64_t size, const ElfMachine& want) {
    // check_elf_executable has already required the file's byte order to equal want's, so
    // comparing want with this build decides the swapping.
    const bool swap = want.byte_order != kNativeOrder;
    auto outside = [&](const std::string& part) {
        return broken("its " + part + " lies outside the file (" + std::to_string(size) + " bytes)");
    };
    Ehdr eh;
    auto got = read_at(fd, &eh, sizeof eh, 0);
    if (!got) return Err(got.error());
    if (*got < sizeof eh)
        return broken("it ends inside its ELF header (" + std::to_string(*got) + " of " + std::to_string(sizeof eh) +
                      " bytes)");
    const uint16_t machine = in_order(eh.e_machine, swap);
    if (machine != want.machine)
        return broken("it is an executable for " + machine_name(machine) + ", this machine runs " +
                      machine_name(want.machine) + " programs");
    const uint16_t type = in_order(eh.e_type, swap);
    // ET_DYN admits position-independent executables as well as fixed-address ones typed ET_EXEC.
    if (type != ET_EXEC && type != ET_DYN)
        return broken("it is an ELF file of type " + std::to_string(type) + ", not an executable");

    const uint64_t phoff = in_order(eh.e_phoff, swap), shoff = in_order(eh.e_shoff, swap);
    const uint16_t phentsize = in_order(eh.e_phentsize, swap), shentsize = in_order(eh.e_shentsize, swap);
    // Widened to 64 bits because extended numbering can replace them with the larger section-entry
    // fields.
    uint64_t phnum = in_order(eh.e_phnum, swap), shnum = in_order(eh.e_shnum, swap);

    // The section header table; its first entry holds the counts that do
    // not fit the header.
    if (shoff != 0) {
        if (shentsize != sizeof(Shdr))
            return broken("its section headers have an unknown size (" + std::to_string(shentsize) + " bytes)");
        if (!inside(shoff, 1, sizeof(Shdr), size)) return outside("section header table");
        // Extended numbering: an e_shnum of 0 puts the section count in the first section header's
        // sh_size, and an e_phnum of PN_XNUM puts the program header count in its sh_info.
        if (shnum == 0 || phnum == PN_XNUM) {
            Shdr first;
            auto n = read_at(fd, &first, sizeof first, shoff);
            if (!n) return Err(n.error());
            if (*n < sizeof first) return outside("section header table");
            if (shnum == 0) shnum = in_order(first.sh_size, swap);
            if (phnum == PN_XNUM) phnum = in_order(first.sh_info, swap);
        }
        // Checked again with the real count; the first check covered only entry 0, which had to be
        // read.
        if (!inside(shoff, shnum, sizeof(Shdr), size)) return outside("section header table");
    } else if (phnum == PN_XNUM) {
        // With PN_XNUM and no section table, the real count has nowhere to be.
        return broken("its program header count is missing: it has no section header table");
    }

    if (phnum == 0) return broken("it has no program headers");
    if (phentsize != sizeof(Phdr))
        return broken("its program headers have an unknown size (" + std::to_string(phentsize) + " bytes)");
    if (!inside(phoff, phnum, sizeof(Phdr), size)) return outside("program header table");

    // Read in blocks: the count is bounded by the file's size only.
    constexpr uint64_t kBlock = 512;
    // The buffer holds at most 512 entries, whatever phnum the file claims.
    std::vector<Phdr> block(static_cast<std::size_t>(std::min(phnum, kBlock)));
    uint64_t loads = 0;
    for (uint64_t first = 0; first < phnum; first += kBlock) {
        const std::size_t count = static_cast<std::size_t>(std::min(kBlock, phnum - first));
        const std::size_t bytes = count * sizeof(Phdr);
        // phoff + first * sizeof(Phdr) cannot wrap, because the inside check above proved the
        // whole table ends within the file.
        auto n = read_at(fd, block.data(), bytes, phoff + first * sizeof(Phdr));
        if (!n) return Err(n.error());
        if (*n < bytes) return outside("program header table");  // the file shrank while read
        for (std::size_t i = 0; i < count; ++i) {
            if (in_order(block[i].p_type, swap) != PT_LOAD) continue;
            ++loads;
            // Only PT_LOAD segments are bounds-checked, with entry size 1, so the test amounts to
            // offset + filesz <= size without forming the sum.
            if (!inside(in_order(block[i].p_offset, swap), in_order(block[i].p_filesz, swap), 1, size))
                return outside("loadable segment " + std::to_string(first + i));
        }
    }
    if (loads == 0) return broken("it has no loadable segment");
    return ElfVerdict{ElfCheck::whole, {}};
}

}  // namespace

Result<ElfMachine> running_machine() {
    // Runs on the first call only, with the thread-safe initialisation of a static local; a
    // failure is kept and returned by every later call too.
    static const Result<ElfMachine> own = []() -> Result<ElfMachine> {
        int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
        if (fd < 0) return Err("cannot read the running executable: " + os_error(errno));
        // 20 bytes cover e_ident (16), e_type (2) and e_machine (2), which sit at the same offsets
        // in 32- and 64-bit headers.
        unsigned char head[20];
        auto n = read_at(fd, head, sizeof head, 0);
        ::close(fd);
        if (!n) return Err("cannot read the running executable: " + n.error());
        if (*n < sizeof head || std::memcmp(head, ELFMAG, SELFMAG) != 0)
            return Err("the running executable is no ELF file");
        ElfMachine m;
        m.elf_class = head[EI_CLASS];
        m.byte_order = head[EI_DATA];
        // e_machine follows e_type at the same place in both classes.
        m.machine = m.byte_order == ELFDATA2LSB ? static_cast<uint16_t>(head[18] | head[19] << 8)
                                                : static_cast<uint16_t>(head[18] << 8 | head[19]);
        return m;
    }();
    return own;
}

Result<ElfVerdict> check_elf_executable(int fd, const ElfMachine& want) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return Err(os_error(errno));
    // This size bounds every table and segment that check_layout tests.
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    unsigned char ident[EI_NIDENT];
    auto n = read_at(fd, ident, sizeof ident, 0);
    if (!n) return Err(n.error());
    // A file shorter than the magic bytes, or starting with other bytes, is not_elf rather than
    // broken.
    if (*n < SELFMAG || std::memcmp(ident, ELFMAG, SELFMAG) != 0) return ElfVerdict{ElfCheck::not_elf, {}};
    if (*n < sizeof ident)
        return broken("it ends inside its ELF header (" + std::to_string(*n) + " bytes)");
    if (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64)
        return broken("its ELF class " + std::to_string(ident[EI_CLASS]) + " is unknown");
    if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB)
        return broken("its byte order " + std::to_string(ident[EI_DATA]) + " is unknown");
    if (ident[EI_CLASS] != want.elf_class)
        return broken("it is a " + class_name(ident[EI_CLASS]) + " executable, this machine runs " +
                      class_name(want.elf_class) + " programs");
    if (ident[EI_DATA] != want.byte_order)
        return broken("it is a " + order_name(ident[EI_DATA]) + " executable, this machine runs " +
                      order_name(want.byte_order) + " programs");
    // The class has just been checked to equal want's, so the chosen structs match the file.
    if (want.elf_class == ELFCLASS64) return check_layout<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(fd, size, want);
    return check_layout<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(fd, size, want);
}

}  // namespace sorvel
