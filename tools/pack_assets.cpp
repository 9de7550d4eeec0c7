// pack_assets <out dir> <gen dir>
//
// Packs the front end's static export into the executable. Every file under
// <out dir> becomes one entry keyed by its request path ("/" + the relative
// path). Each distinct content is deflated once; equal files share a stream.
// Writes into <gen dir>:
//   assets.bin        all streams, concatenated
//   assets_blob.S     embeds assets.bin as the symbol sorvel_assets_blob
//   assets_table.cpp  the sorted entry table and the script digests
// Output is deterministic, and a file whose content would not change is left
// untouched so that rebuilds stay cheap.
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.hpp"

namespace fs = std::filesystem;
using sorvel::Err;
using sorvel::Result;
using sorvel::Status;

namespace {

struct Entry {
    std::string key;
    std::size_t stream;  // index into the stream list
    std::size_t size;    // uncompressed size
    bool script;
    std::string digest;  // 'sha256-...' for scripts
};

struct Stream {
    std::size_t offset;
    std::size_t stored_size;
};

Result<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return Err("cannot open " + p.string());
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return Err("cannot read " + p.string());
    return bytes;
}

// Writes `content` to `p` unless the file already holds exactly that. Goes
// through a temporary file so a failed write never leaves a truncated output.
Status write_if_changed(const fs::path& p, const std::string& content) {
    std::error_code ec;
    if (fs::is_regular_file(p, ec)) {
        if (auto old = read_file(p); old && *old == content) return {};
    }
    fs::path tmp = p;
    tmp += ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        if (!out) return Err("cannot create " + tmp.string());
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        out.flush();
        if (!out) {
            fs::remove(tmp, ec);
            return Err("cannot write " + tmp.string());
        }
    }
    fs::rename(tmp, p, ec);
    if (ec) {
        std::string text = "cannot replace " + p.string() + ": " + ec.message();
        fs::remove(tmp, ec);
        return Err(std::move(text));
    }
    return {};
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
    if (s.size() < suffix.size()) return false;
    return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                      [](char a, char b) {
                          auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
                          return lower(a) == lower(b);
                      });
}

bool is_script(std::string_view key) {
    return ends_with_ci(key, ".js") || ends_with_ci(key, ".mjs");
}

std::string sha256_digest_source(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int md_len = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), md, &md_len, EVP_sha256(), nullptr) != 1) {
        return {};
    }
    unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    int n = EVP_EncodeBlock(b64, md, static_cast<int>(md_len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

std::optional<std::string> deflate_best(const std::string& bytes) {
    uLongf bound = compressBound(static_cast<uLong>(bytes.size()));
    std::string out(bound, '\0');
    int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &bound,
                       reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                       Z_BEST_COMPRESSION);
    if (rc != Z_OK) return std::nullopt;
    out.resize(bound);
    return out;
}

// A C++ string literal for arbitrary bytes. Octal escapes are always three
// digits, so a following digit can never be taken into the escape.
std::string cpp_literal(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '?') {
            out += static_cast<char>(c);
        } else {
            char buf[5];
            std::snprintf(buf, sizeof buf, "\\%03o", c);
            out += buf;
        }
    }
    out += '"';
    return out;
}

std::string asm_path(const fs::path& p) {
    std::string out;
    for (char c : p.generic_string()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

using FileList = std::vector<std::pair<std::string, fs::path>>;

// Every file under `root` as (request key, path), sorted by key. Directory
// links are not followed, so a link cycle cannot make the walk endless.
Result<FileList> collect(const fs::path& root) {
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return Err("not a directory: " + root.string());
    FileList files;
    fs::recursive_directory_iterator it(root, ec);
    if (ec) return Err("cannot list " + root.string() + ": " + ec.message());
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        std::error_code sec;
        if (fs::is_directory(p, sec)) continue;
        if (!fs::is_regular_file(p, sec)) return Err("not a regular file: " + p.string());
        fs::path rel = p.lexically_relative(root);
        files.emplace_back("/" + rel.generic_string(), p);
    }
    if (ec) return Err("cannot list " + root.string() + ": " + ec.message());
    std::sort(files.begin(), files.end());
    return files;
}

Status pack(const fs::path& out_dir, const fs::path& gen_dir) {
    auto listed = collect(out_dir);
    if (!listed) return Err(listed.error());
    const FileList& files = *listed;

    std::vector<Entry> entries;
    std::vector<Stream> streams;
    std::map<std::string, std::size_t> stream_of_content;
    std::string blob;

    for (const auto& [key, path] : files) {
        auto bytes = read_file(path);
        if (!bytes) return Err(bytes.error());
        Entry e{key, 0, bytes->size(), is_script(key), {}};
        if (e.script) {
            e.digest = sha256_digest_source(*bytes);
            if (e.digest.empty()) return Err("cannot hash " + path.string());
        }
        auto found = stream_of_content.find(*bytes);
        if (found != stream_of_content.end()) {
            e.stream = found->second;
        } else {
            auto packed = deflate_best(*bytes);
            if (!packed) return Err("cannot compress " + path.string());
            e.stream = streams.size();
            streams.push_back({blob.size(), packed->size()});
            blob += *packed;
            stream_of_content.emplace(std::move(*bytes), e.stream);
        }
        entries.push_back(std::move(e));
    }

    std::error_code ec;
    fs::create_directories(gen_dir, ec);
    if (ec) return Err("cannot create " + gen_dir.string() + ": " + ec.message());
    const fs::path bin_path = fs::absolute(gen_dir / "assets.bin", ec);
    if (ec) return Err("cannot resolve " + (gen_dir / "assets.bin").string() + ": " + ec.message());

    std::ostringstream s;
    s << "/* Generated by pack_assets from the front-end build. Do not edit. */\n"
         "    .section .rodata\n"
         "    .global sorvel_assets_blob\n"
         "    .type sorvel_assets_blob, @object\n"
         "    .balign 16\n"
         "sorvel_assets_blob:\n"
         "    .incbin \"" << asm_path(bin_path) << "\"\n"
         "    .byte 0\n"
         "    .section .note.GNU-stack,\"\",@progbits\n";
    const std::string blob_asm = s.str();

    std::ostringstream t;
    t << "// Generated by pack_assets from the front-end build. Do not edit.\n"
         "#include \"framework/assets.hpp\"\n\n"
         "extern \"C\" const std::uint8_t sorvel_assets_blob[];\n\n"
         "namespace sorvel::assets {\n"
         "namespace {\n\n"
         "using namespace std::string_view_literals;\n\n";
    if (!entries.empty()) {
        t << "const EmbeddedAsset kTable[" << entries.size() << "] = {\n";
        for (const auto& e : entries) {
            const Stream& st = streams[e.stream];
            t << "    {" << cpp_literal(e.key) << "sv, sorvel_assets_blob + " << st.offset << ", "
              << st.stored_size << ", " << e.size << "},\n";
        }
        t << "};\n\n";
    }
    std::size_t scripts = static_cast<std::size_t>(
        std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return e.script; }));
    if (scripts > 0) {
        t << "constexpr std::string_view kScriptDigests[" << scripts << "] = {\n";
        for (const auto& e : entries) {
            if (e.script) t << "    " << cpp_literal(e.digest) << "sv,\n";
        }
        t << "};\n\n";
    }
    t << "}  // namespace\n\n";
    t << "std::span<const EmbeddedAsset> table() { return " << (entries.empty() ? "{}" : "kTable")
      << "; }\n";
    t << "std::span<const std::string_view> script_digests() { return "
      << (scripts == 0 ? "{}" : "kScriptDigests") << "; }\n\n";
    t << "}  // namespace sorvel::assets\n";

    // The blob first: the assembler file names it, the table points into it.
    if (auto st = write_if_changed(gen_dir / "assets.bin", blob); !st) return st;
    if (auto st = write_if_changed(gen_dir / "assets_blob.S", blob_asm); !st) return st;
    if (auto st = write_if_changed(gen_dir / "assets_table.cpp", t.str()); !st) return st;

    std::size_t total = 0;
    for (const auto& e : entries) total += e.size;
    std::printf("pack_assets: %zu files (%zu bytes) in %zu streams (%zu bytes)\n", entries.size(), total,
                streams.size(), blob.size());
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pack_assets <out dir> <gen dir>\n");
        return 2;
    }
    try {
        if (auto st = pack(argv[1], argv[2]); !st) {
            std::fprintf(stderr, "pack_assets: %s\n", st.error().c_str());
            return 1;
        }
    } catch (const std::exception& e) {  // out of memory and the like
        std::fprintf(stderr, "pack_assets: %s\n", e.what());
        return 1;
    }
    return 0;
}
