/*
 * Streams a successful answer's body into an AtomicFile through the sink's two callbacks. start
 * runs prepare_ and makes the file; write appends each piece and then shows it to observe_. A
 * failure is kept in prepare_error_ or write_error_, and commit only names the file.
 */
#include "common/body_file.hpp"

#include <cerrno>
#include <system_error>

namespace sorvel {

BodyFile::BodyFile(std::filesystem::path dest, Prepare prepare, Observe observe)
    : dest_(std::move(dest)), prepare_(std::move(prepare)), observe_(std::move(observe)) {
    sink_.start = [this](uint16_t status, const Headers& headers) {
        if (status < 200 || status > 299) return false;  // an error page is never written
        if (prepare_) {
            if (auto st = prepare_(headers); !st.ok()) {
                prepare_error_ = st.error();
                return false;
            }
        }
        auto f = AtomicFile::create(dest_);
        if (!f.ok()) {
            write_error_ = f.error();
            return false;
        }
        out_.emplace(std::move(*f));
        return true;
    };
    sink_.write = [this](std::string_view bytes) {
        if (auto st = out_->write(bytes); !st.ok()) {
            write_error_ = st.error();
            return false;
        }
        if (observe_) observe_(bytes);
        return true;
    };
}

Status BodyFile::commit() {
    // Without a file (an answer outside 2xx, or a refused start) there is nothing to name, so
    // EBADF's system text is the error.
    if (!out_) return Err(std::system_category().message(EBADF));
    return out_->commit();
}

}  // namespace sorvel
