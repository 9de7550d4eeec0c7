/*
 * Builds the files of a fake game CDN in memory and then serves them over the test HTTP server or
 * writes them to a folder. build_cdn encodes each file's stored bytes, lays them end to end per
 * package and records each file's section and offset. It then cuts that stream into fixed-size
 * section files and writes an index.xml from the placements. add_unpacked adds a loose file tree
 * with a checksum list. The resulting CdnLayout maps relative paths to bytes, and serve, write_to
 * and read_from move that map as it is. CdnFile overrides let a test put raw index text or stored
 * bytes in place of computed ones.
 */
#include "kit/cdn_fixture.hpp"

#include <lzma.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/digest.hpp"
#include "common/xml_reader.hpp"

namespace sorvel::testkit {

namespace fs = std::filesystem;

// The output buffer starts at one and a half times the input plus 4096 bytes and doubles whenever
// the encoder has filled it. lzma_code is called with LZMA_FINISH until it reports
// LZMA_STREAM_END, and done is recomputed from avail_out after each pass.
std::string lzma_alone_compress(std::string_view data, uint32_t preset, bool size_in_header) {
    lzma_options_lzma opt;
    if (lzma_lzma_preset(&opt, preset)) throw std::runtime_error("bad LZMA preset");
    lzma_stream strm = LZMA_STREAM_INIT;
    if (lzma_alone_encoder(&strm, &opt) != LZMA_OK) throw std::runtime_error("LZMA encoder init failed");
    std::string out;
    out.resize(data.size() + data.size() / 2 + 4096);
    strm.next_in = reinterpret_cast<const uint8_t*>(data.data());
    strm.avail_in = data.size();
    std::size_t done = 0;
    for (;;) {
        if (done == out.size()) out.resize(out.size() * 2);
        strm.next_out = reinterpret_cast<uint8_t*>(out.data() + done);
        strm.avail_out = out.size() - done;
        lzma_ret r = lzma_code(&strm, LZMA_FINISH);
        done = out.size() - strm.avail_out;
        if (r == LZMA_STREAM_END) break;
        if (r != LZMA_OK) {
            lzma_end(&strm);
            throw std::runtime_error("LZMA encoding failed");
        }
    }
    lzma_end(&strm);
    out.resize(done);
    // A .lzma header is a properties byte, a four-byte dictionary size, then an eight-byte
    // little-endian uncompressed size at offsets 5 to 12. The encoder leaves that size unknown, so
    // here the real length is written in, e.g. 1000 becomes E8 03 00 00 00 00 00 00.
    if (size_in_header) {
        uint64_t n = data.size();
        for (int i = 0; i < 8; ++i) out[5 + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    }
    return out;
}

// Drops the first path component. For example, "CDN/Data" with file "a.bin" gives "Data/a.bin",
// while "CDN" alone, having no slash, gives just "a.bin".
std::string CdnFile::installed_path() const {
    auto slash = path.find('/');
    std::string rest = slash == std::string::npos ? "" : path.substr(slash + 1);
    return rest.empty() ? file : rest + "/" + file;
}

// Explicit stored bytes win over compression, and compression wins over raw content.
std::string stored_bytes(const CdnFile& f) {
    if (f.stored) return *f.stored;
    if (f.compress) return lzma_alone_compress(f.content, f.preset, f.size_in_header);
    return f.content;
}

namespace {

// Leading slashes are stripped, so "/Tracks" becomes "Tracks/" and an empty suffix puts the
// package's files at the top level.
std::string package_dir(const CdnPackage& pkg) {
    std::string s = pkg.suffix;
    while (!s.empty() && s.front() == '/') s.erase(0, 1);
    return s.empty() ? "" : s + "/";
}

void tag(std::string& out, const char* name, const std::string& text) {
    out += "    <";
    out += name;
    out += ">";
    out += xml::escape(text);
    out += "</";
    out += name;
    out += ">\n";
}

}  // namespace

// The header length is the sum of uncompressed content sizes, not stored sizes. placed must run
// parallel to pkg.files, because entry i is read for file i. Each raw *_text override replaces the
// computed value.
std::string index_xml(const CdnPackage& pkg, const std::vector<PackedFile>& placed) {
    uint64_t total = 0;
    for (auto& f : pkg.files) total += f.content.size();
    std::string out = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<index>\n  <header>\n";
    out += "    <length>" + std::to_string(total) + "</length>\n";
    out += "    <firstcab>" + (pkg.firstcab_text ? *pkg.firstcab_text : std::to_string(pkg.firstcab)) +
           "</firstcab>\n  </header>\n";
    for (std::size_t i = 0; i < pkg.files.size(); ++i) {
        const CdnFile& f = pkg.files[i];
        out += "  <fileinfo>\n";
        tag(out, "path", f.path);
        tag(out, "file", f.file);
        if (f.hash_text) tag(out, "hash", *f.hash_text);
        else if (f.with_hash) tag(out, "hash", md5_base64(f.content));
        tag(out, "length", f.length_text ? *f.length_text : std::to_string(f.content.size()));
        if (f.compressed_text) tag(out, "compressed", *f.compressed_text);
        else if (f.with_compressed) tag(out, "compressed", std::to_string(placed[i].stored_size));
        tag(out, "section", std::to_string(placed[i].section));
        tag(out, "offset", std::to_string(placed[i].offset));
        out += "  </fileinfo>\n";
    }
    out += "</index>\n";
    return out;
}

// Within a package, each thread claims the next file index with fetch_add, so every file is
// encoded exactly once. The calling thread works too, so threads 0 or 1 starts no extra thread.
CdnLayout build_cdn(const std::vector<CdnPackage>& packages, unsigned threads) {
    CdnLayout layout;
    for (const CdnPackage& pkg : packages) {
        // Stored bytes of every file, made in parallel.
        std::vector<std::string> stored(pkg.files.size());
        std::atomic<std::size_t> next{0};
        auto work = [&] {
            for (std::size_t i; (i = next.fetch_add(1)) < pkg.files.size();) stored[i] = stored_bytes(pkg.files[i]);
        };
        std::vector<std::thread> pool;
        for (unsigned t = 1; t < std::max(1u, threads); ++t) pool.emplace_back(work);
        work();
        for (auto& t : pool) t.join();

        const uint64_t cab = pkg.firstcab;
        // A zero section size is refused here, before the placement divides by it.
        if (cab == 0) throw std::invalid_argument("firstcab 0: give firstcab_text instead");
        std::vector<PackedFile> placed;
        uint64_t pos = 0;
        for (auto& s : stored) {
            // With cab 4096 and stored sizes 3000 then 2000, the first file lands at offset 0 and
            // the second at offset 3000 of the same section, running over into the next one.
            placed.push_back({static_cast<uint32_t>(pkg.first_section + pos / cab), pos % cab, s.size()});
            pos += s.size();
        }
        const std::string dir = package_dir(pkg);
        // Cut the concatenated stored bytes into sections.
        uint64_t section_start = 0;
        uint32_t k = pkg.first_section;
        std::string cur;
        // Writes the current section as "section<k>.dat" under the package folder, then starts the
        // next number.
        auto flush = [&] {
            layout.files[dir + "section" + std::to_string(k) + ".dat"] = std::move(cur);
            cur.clear();
            ++k;
            section_start += cab;
        };
        for (auto& s : stored) {
            std::size_t i = 0;
            while (i < s.size()) {
                // Takes the smaller of the room left in the section and the bytes left in the
                // file. For the 3000 + 2000 example, section 0 gets 3000 + 1096 bytes and section
                // 1 the remaining 904.
                std::size_t take = static_cast<std::size_t>(std::min<uint64_t>(cab - cur.size(), s.size() - i));
                cur.append(s, i, take);
                i += take;
                if (cur.size() == cab) flush();
            }
        }
        // The last partial section is written too; a package whose stored bytes are all empty
        // writes no section file at all.
        if (!cur.empty()) flush();
        layout.files[dir + "index.xml"] = index_xml(pkg, placed);
        layout.placement.push_back(std::move(placed));
    }
    return layout;
}

// The URL key strips leading slashes and backslashes and turns backslashes into slashes, but
// checksums.dat lists each path exactly as given. A digest override replaces the computed SHA-1.
void add_unpacked(CdnLayout& layout, const std::vector<UnpackedFile>& files) {
    std::string list;
    for (auto& f : files) {
        std::string rel = f.path;
        while (!rel.empty() && (rel.front() == '/' || rel.front() == '\\')) rel.erase(0, 1);
        for (auto& c : rel)
            if (c == '\\') c = '/';
        layout.files["unpacked/" + rel] = f.content;
        list += (f.digest ? *f.digest : sha1_hex(f.content)) + " " + f.path + "\n";
    }
    layout.files["unpacked/checksums.dat"] = list;
}

// Each file is routed at mount + "/" + path, so an empty mount serves "/index.xml".
void CdnLayout::serve(HttpServer& server, const std::string& mount) const {
    for (auto& [path, bytes] : files) {
        Reply r;
        r.body = bytes;
        server.route(mount + "/" + path, std::move(r));
    }
}

// Parent folders are created first; a failed write throws with the path.
void CdnLayout::write_to(const fs::path& dir) const {
    for (auto& [path, bytes] : files) {
        fs::path p = dir / path;
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) throw std::runtime_error("cannot write " + p.string());
    }
}

// Keys are relative paths with forward slashes, matching the keys build_cdn produces.
CdnLayout CdnLayout::read_from(const fs::path& dir) {
    CdnLayout layout;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
        if (!e.is_regular_file()) continue;
        std::ifstream in(e.path(), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        layout.files[fs::relative(e.path(), dir).generic_string()] = std::move(bytes);
    }
    return layout;
}

// Paths are sorted so the file order, and with it the placement, is the same on every run. For
// example, dir/Tracks/x.bin gives path "CDN/Tracks", and dir/y.bin gives just "CDN".
std::vector<CdnFile> files_from_folder(const fs::path& dir, const std::string& prefix) {
    std::vector<CdnFile> out;
    std::vector<fs::path> paths;
    for (auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file()) paths.push_back(e.path());
    std::sort(paths.begin(), paths.end());
    for (auto& p : paths) {
        fs::path rel = fs::relative(p, dir);
        CdnFile f;
        std::string parent = rel.parent_path().generic_string();
        f.path = parent.empty() ? prefix : prefix + "/" + parent;
        f.file = rel.filename().string();
        std::ifstream in(p, std::ios::binary);
        f.content.assign((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        out.push_back(std::move(f));
    }
    return out;
}

// Same size and seed always give the same bytes. Each draw adds a text record (r % 100 below 62),
// a random run (62 to 69), or otherwise a back-copy, which is only possible once more than 64
// bytes exist. Output can overshoot by one record, and the final resize trims it to size.
std::string sample_content(std::size_t size, uint64_t seed) {
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull;
    auto rnd = [&] {  // splitmix64
        uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    };
    static const char* words[] = {"car",    "track",  "speed",  "nitro",   "drift", "police",  "pursuit",
                                  "garage", "tuning", "engine", "turbo",   "brake", "tyre",    "race",
                                  "sprint", "circuit", "map",   "texture", "model", "shader",  "sound",
                                  "event",  "level",  "heat",   "bounty",  "rival", "persona", "vinyl"};
    constexpr std::size_t nwords = sizeof(words) / sizeof(words[0]);
    std::string out;
    out.reserve(size + 4096);
    char num[32];
    while (out.size() < size) {
        uint64_t r = rnd();
        unsigned kind = r % 100;
        if (kind < 62) {
            // A text-like record.
            int n = std::snprintf(num, sizeof num, "%06llu ", static_cast<unsigned long long>((r >> 8) % 1000000));
            out.append(num, n);
            unsigned fields = 3 + (r >> 40) % 6;
            for (unsigned i = 0; i < fields; ++i) {
                uint64_t w = rnd();
                out += words[w % nwords];
                out += '=';
                n = std::snprintf(num, sizeof num, "%llu", static_cast<unsigned long long>((w >> 16) % 100000));
                out.append(num, n);
                out += i + 1 < fields ? ' ' : '\n';
            }
        } else if (kind < 70) {
            // A run of pseudo-random bytes.
            std::size_t len = 16 + (r >> 12) % 112;
            for (std::size_t i = 0; i < len; i += 8) {
                uint64_t v = rnd();
                out.append(reinterpret_cast<const char*>(&v), std::min<std::size_t>(8, len - i));
            }
        } else if (out.size() > 64) {
            // A copy of something seen shortly before.
            std::size_t dist = 1 + (r >> 8) % std::min<std::size_t>(out.size(), 65536);
            std::size_t len = 8 + (r >> 32) % 120;
            std::size_t from = out.size() - dist;
            // When dist is smaller than len, the copy reads bytes it has just appended, repeating
            // a short pattern.
            for (std::size_t i = 0; i < len; ++i) out += out[from + i];
        }
    }
    out.resize(size);
    return out;
}

}  // namespace sorvel::testkit
