#pragma once
// Whether a file holds a whole ELF executable that this machine can run:
// checked before a file takes the place of the launcher, so a download that
// was cut short or built for another machine never replaces a working one.
#include <cstdint>
#include <string>

#include "common/result.hpp"

namespace sorvel {

// What an executable must match to run here.
struct ElfMachine {
    uint8_t elf_class = 0;   // ELFCLASS32 or ELFCLASS64
    uint8_t byte_order = 0;  // ELFDATA2LSB or ELFDATA2MSB
    uint16_t machine = 0;    // e_machine
    bool operator==(const ElfMachine&) const = default;
};

// That of the running process, read from its own executable.
Result<ElfMachine> running_machine();

// What check_elf_executable found.
enum class ElfCheck { not_elf, whole, broken };
struct ElfVerdict {
    ElfCheck kind = ElfCheck::not_elf;
    std::string why;  // for `broken`: what is wrong, in a few words
};

// The file open at `fd` is `whole` when it is an executable (or position
// independent executable) for `want` whose program header table, loadable
// segments and section header table all lie inside the file; `not_elf` when
// it does not start as an ELF file; `broken` otherwise. Read errors are the
// system's text.
Result<ElfVerdict> check_elf_executable(int fd, const ElfMachine& want);

}  // namespace sorvel
