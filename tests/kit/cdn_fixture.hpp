#pragma once
// Builds a game CDN in the layout the launcher reads: per package an
// "index.xml" and "section<N>.dat" files, plus the unpacked tree with
// "unpacked/checksums.dat"; and serves it from the test HTTP server.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/http_server.hpp"

namespace sorvel::testkit {

// The classic .lzma container via liblzma's alone encoder. With
// size_in_header the header carries the real size (the stream keeps its end
// marker either way).
std::string lzma_alone_compress(std::string_view data, uint32_t preset = 6, bool size_in_header = false);

struct CdnFile {
    std::string path;     // index <path>; its first component is not installed ("CDN/Data")
    std::string file;     // index <file>
    std::string content;  // the installed bytes
    bool compress = true;         // LZMA-alone stored bytes, else stored as they are
    bool with_hash = true;        // <hash> with the MD5-Base64 of content
    bool with_compressed = true;  // <compressed> with the stored size
    bool size_in_header = false;  // see lzma_alone_compress
    uint32_t preset = 6;
    // Stored bytes to use instead of the encoded content.
    std::optional<std::string> stored;
    // Raw texts to write into the index instead of the computed ones.
    std::optional<std::string> hash_text, length_text, compressed_text;

    // Where the launcher installs it, relative to the game folder.
    std::string installed_path() const;
};

struct CdnPackage {
    std::string suffix;         // "", "/Tracks", "/en"
    uint64_t firstcab = 4096;   // section size
    std::optional<std::string> firstcab_text;  // raw header text instead
    uint32_t first_section = 0;
    std::vector<CdnFile> files;
};

// Stored bytes of a file as the fixture packs them.
std::string stored_bytes(const CdnFile& f);

struct PackedFile {
    uint32_t section = 0;
    uint64_t offset = 0;
    uint64_t stored_size = 0;
};

// A CDN as URL paths relative to its base ("index.xml", "Tracks/section3.dat",
// "unpacked/checksums.dat") -> bytes.
struct CdnLayout {
    std::map<std::string, std::string> files;
    // Per package (in the order given), where each file landed.
    std::vector<std::vector<PackedFile>> placement;

    // Routes every file under mount ("" = the server's root).
    void serve(HttpServer& server, const std::string& mount = "") const;
    // Writes / reads the layout as a folder tree.
    void write_to(const std::filesystem::path& dir) const;
    static CdnLayout read_from(const std::filesystem::path& dir);
};

// Packs the packages; stored bytes are produced on `threads` threads.
CdnLayout build_cdn(const std::vector<CdnPackage>& packages, unsigned threads = 1);

// The index document of a package, given where its files landed.
std::string index_xml(const CdnPackage& pkg, const std::vector<PackedFile>& placed);

struct UnpackedFile {
    std::string path;  // as written in checksums.dat
    std::string content;
    std::optional<std::string> digest;  // written instead of the real SHA-1
};

// Adds "unpacked/<path>" files and "unpacked/checksums.dat" ("<SHA1> <path>"
// per line, upper-case digests, LF line ends) to the layout.
void add_unpacked(CdnLayout& layout, const std::vector<UnpackedFile>& files);

// Every regular file below dir as CdnFile records: path "<prefix>/<sub folder>".
std::vector<CdnFile> files_from_folder(const std::filesystem::path& dir, const std::string& prefix = "CDN");

// Deterministic test content: text-like records mixed with pseudo-random runs.
std::string sample_content(std::size_t size, uint64_t seed);

}  // namespace sorvel::testkit
