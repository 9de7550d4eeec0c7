#pragma once
// A successful answer's body streamed into an AtomicFile: nothing is written
// for an answer outside 2xx, and the file takes its name only on commit(),
// once the caller has seen that the whole body arrived.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/atomic_write.hpp"
#include "common/http_client.hpp"
#include "common/result.hpp"

namespace sorvel {

class BodyFile {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;
    // Runs for a 2xx answer before the file is made (folders, counters); an
    // error refuses the body and shows in prepare_error().
    using Prepare = std::function<Status(const Headers&)>;
    // Sees each piece of the body once it is written.
    using Observe = std::function<void(std::string_view)>;

    explicit BodyFile(std::filesystem::path dest, Prepare prepare = {}, Observe observe = {});
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;

    // For Request::body_sink; lives as long as this object.
    http::BodySink* sink() { return &sink_; }

    const std::optional<std::string>& prepare_error() const { return prepare_error_; }
    // Making or writing the file failed (the system's text).
    const std::optional<std::string>& write_error() const { return write_error_; }
    // Whether an answer's body was taken into the file.
    bool taken() const { return out_.has_value(); }
    // Gives the file the destination's name.
    Status commit();

private:
    std::filesystem::path dest_;
    Prepare prepare_;
    Observe observe_;
    http::BodySink sink_;
    std::optional<AtomicFile> out_;
    std::optional<std::string> prepare_error_, write_error_;
};

}  // namespace sorvel
