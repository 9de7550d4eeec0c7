// The asset scheme's mapping of a request address onto the packed front end.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "common/charset.hpp"
#include "framework/assets.hpp"

using namespace sorvel;
using namespace sorvel::assets;

namespace {

// One compressed file: its request key, its zlib stream and its uncompressed length.
struct Packed {
    std::string key;
    std::vector<uint8_t> stream;
    std::size_t size;
};

// Each content is compressed at level 9 into a buffer sized by compressBound, so one call always
// fits; the buffer is then cut to the length zlib reports, and any failure aborts.
std::vector<Packed> pack(std::vector<std::pair<std::string, std::string>> files) {
    std::vector<Packed> out;
    for (auto& [key, content] : files) {
        uLongf len = compressBound(content.size());
        std::vector<uint8_t> z(len);
        if (compress2(z.data(), &len, reinterpret_cast<const Bytef*>(content.data()), content.size(), 9) != Z_OK)
            std::abort();
        z.resize(len);
        out.push_back({key, std::move(z), content.size()});
    }
    return out;
}

// The packed streams live in a static vector so the data pointers held by each EmbeddedAsset stay
// valid for the whole run.
const std::vector<EmbeddedAsset>& fuzz_table() {
    static const std::vector<Packed> packed = pack({
        {"/_next/static/app.js", "console.log(1)"},
        {"/favicon.ico", std::string("\0\0\1\0", 4)},
        {"/imgs/01.png", "\x89PNG\r\n\x1a\n"},
        {"/index.html", "<!doctype html>"},
        {"/settings/index.html", "<p>settings</p>"},
        {"/x.svg", "<svg/>"},
        {"/\xC3\xA9t\xC3\xA9.html", "<p>summer</p>"},
    });  // sorted by key
    static const std::vector<EmbeddedAsset> table = [] {
        std::vector<EmbeddedAsset> t;
        for (auto& p : packed) t.push_back({p.key, p.stream.data(), p.stream.size(), p.size});
        return t;
    }();
    return table;
}

}  // namespace

// The generated table of the launcher is not part of this program.
namespace sorvel::assets {
// Gives resolve this small table and an empty digest list in place of the launcher's generated
// ones.
std::span<const EmbeddedAsset> table() { return fuzz_table(); }
std::span<const std::string_view> script_digests() { return {}; }
}  // namespace sorvel::assets

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string uri(reinterpret_cast<const char*>(data), size);
    // Lossy percent decoding must give valid UTF-8 whatever bytes the address holds.
    if (!charset::is_valid_utf8(percent_decode_lossy(uri))) std::abort();
    // The address is resolved under the app origin and with no prefix; either way it must serve
    // something with a MIME type.
    for (const char* prefix : {"app://localhost", ""}) {
        auto served = resolve(table(), uri, prefix);
        // "/index.html" always exists, so every address serves something.
        if (!served.ok() || served->mime.empty()) std::abort();
    }
    return 0;
}
