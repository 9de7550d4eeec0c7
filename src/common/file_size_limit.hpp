#pragma once
// A write past the file-size limit (RLIMIT_FSIZE) then fails with "File too
// large" (EFBIG), which every writer reports as its error, instead of ending
// the process with SIGXFSZ. Programs the launcher starts get the default
// action back.
#include <csignal>

namespace sorvel {

inline void ignore_file_size_signal() { std::signal(SIGXFSZ, SIG_IGN); }

}  // namespace sorvel
