#pragma once
// A flush or close error for the files written for one path, while in scope.
#include <filesystem>

#include "common/atomic_write.hpp"

namespace sorvel::testkit {

class WriteFault {
public:
    WriteFault(const std::filesystem::path& dest, int flush_err, int close_err) {
        fail_atomic_writes_for_tests(dest, flush_err, close_err);
    }
    ~WriteFault() { fail_atomic_writes_for_tests({}, 0, 0); }
    WriteFault(const WriteFault&) = delete;
    WriteFault& operator=(const WriteFault&) = delete;
};

}  // namespace sorvel::testkit
