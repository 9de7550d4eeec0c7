// The build-time packer, run on a small tree made here.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Reads a whole file as binary. It is used for the packer's outputs and for its captured stderr.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Creates the parent folders first, so nested keys such as "/assets/deep/app.js" can be written
// directly.
void write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
}

struct PackResult {
    int status;
    std::string err;
};

// Each test gets a fresh temporary folder. in_ is the input tree, and gen_ is left uncreated so
// the packer must make it.
class PackAssets : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/pack_assets_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        in_ = dir_ / "out";
        gen_ = dir_ / "gen";
        fs::create_directories(in_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the packer through the shell with each path single-quoted. stdout is discarded and
    // stderr goes to a file. The status is -1 when the packer did not exit normally.
    PackResult pack(const fs::path& in, const fs::path& gen) {
        const fs::path err = dir_ / "stderr.txt";
        std::string cmd = std::string("'") + SORVEL_PACK_ASSETS + "' '" + in.string() + "' '" + gen.string() +
                          "' >/dev/null 2>'" + err.string() + "'";
        int rc = std::system(cmd.c_str());
        return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read(err)};
    }

    fs::path dir_, in_, gen_;
};

// offset is where the compressed stream starts in assets.bin, stored is its compressed length, and
// size is the original length.
struct Row {
    std::size_t offset, stored, size;
};

// Undoes the escaping of a generated string literal.
std::string unescape(const std::string& lit) {
    std::string out;
    for (std::size_t i = 0; i < lit.size(); ++i) {
        if (lit[i] != '\\') {
            out += lit[i];
        } else if (lit[i + 1] >= '0' && lit[i + 1] <= '7') {
            out += static_cast<char>(std::stoi(lit.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += lit[++i];
        }
    }
    return out;
}

// The table's rows, in the order the generated file lists them.
std::vector<std::pair<std::string, Row>> parse_table(const std::string& cpp) {
    std::vector<std::pair<std::string, Row>> rows;
    // Matches rows like {"/a.js"sv, sorvel_assets_blob + 0, 10, 2}, keeping the escaped key and
    // the three numbers.
    static const std::regex line(R"re(\{"((?:[^"\\]|\\.)*)"sv, sorvel_assets_blob \+ (\d+), (\d+), (\d+)\},)re");
    for (std::sregex_iterator it(cpp.begin(), cpp.end(), line), end; it != end; ++it) {
        rows.emplace_back(unescape((*it)[1]),
                          Row{std::stoul((*it)[2]), std::stoul((*it)[3]), std::stoul((*it)[4])});
    }
    return rows;
}

std::vector<std::string> parse_digests(const std::string& cpp) {
    std::vector<std::string> out;
    // Matches digest lines indented by four spaces. The single quotes are kept in the captured
    // text.
    static const std::regex line(R"re(    "('sha256-[A-Za-z0-9+/=]+')"sv,)re");
    for (std::sregex_iterator it(cpp.begin(), cpp.end(), line), end; it != end; ++it) out.push_back((*it)[1]);
    return out;
}

// Decompresses one row's stream. A consumed length equal to stored shows that the stream fills
// exactly its span. For an empty file, a separate dummy byte is the destination.
std::string inflate_at(const std::string& blob, const Row& r) {
    std::string out(r.size, '\0');
    uLongf out_len = r.size;
    uLong in_len = r.stored;
    unsigned char dummy;
    int rc = uncompress2(r.size ? reinterpret_cast<Bytef*>(out.data()) : &dummy, &out_len,
                         reinterpret_cast<const Bytef*>(blob.data() + r.offset), &in_len);
    EXPECT_EQ(rc, Z_OK);
    EXPECT_EQ(in_len, r.stored);
    out.resize(out_len);
    return out;
}

// Builds the "'sha256-<base64>'" form used by Content-Security-Policy hash sources. A 32-byte
// digest encodes to 44 characters, which fits the buffer.
std::string digest_source(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    unsigned char b64[64];
    int n = EVP_EncodeBlock(b64, md, static_cast<int>(len));
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

TEST_F(PackAssets, PacksATreeRoundTrip) {
    std::string noise;
    // 5000 bytes from a fixed pattern give a larger file that is the same on every run.
    for (int i = 0; i < 5000; ++i) noise += static_cast<char>((i * 7919) % 251);
    const std::map<std::string, std::string> files = {
        {"/index.html", "<!doctype html><title>x</title>"},
        {"/404.html", "<h1>gone</h1>"},
        {"/_not-found.html", "<h1>gone</h1>"},
        {"/assets/deep/app.js", "console.log('a')"},
        {"/assets/worker.mjs", "export {}"},
        {"/imgs/noise.png", noise},
        {"/empty.txt", ""},
        {"/caf\xC3\xA9 \"q\"\\?.txt", "odd name"},
    };
    // The leading slash is dropped because joining an absolute path would replace in_ instead of
    // extending it.
    for (const auto& [key, content] : files) write(in_ / key.substr(1), content);

    PackResult r = pack(in_, gen_);
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string cpp = read(gen_ / "assets_table.cpp");
    const std::string blob = read(gen_ / "assets.bin");
    const auto listed = parse_table(cpp);
    // listed keeps the generated order for the sort check; rows is for lookup by key.
    const std::map<std::string, Row> rows(listed.begin(), listed.end());
    ASSERT_EQ(listed.size(), files.size()) << cpp;
    // Listed in key order (byte order, as the lookup's binary search needs).
    std::vector<std::string> order;
    for (const auto& [key, row] : listed) order.push_back(key);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    for (const auto& [key, content] : files) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(rows.count(key));
        EXPECT_EQ(rows.at(key).size, content.size());
        EXPECT_EQ(inflate_at(blob, rows.at(key)), content);
    }

    // Equal files share one stream; the blob holds each stream once.
    EXPECT_EQ(rows.at("/404.html").offset, rows.at("/_not-found.html").offset);
    // The stored lengths, summed once per distinct offset, must equal the blob size. So no stream
    // is stored twice and there is nothing between streams.
    std::size_t distinct = 0;
    std::map<std::size_t, std::size_t> streams;
    for (const auto& [key, row] : rows) streams[row.offset] = row.stored;
    for (const auto& [off, stored] : streams) distinct += stored;
    EXPECT_EQ(blob.size(), distinct);

    // One digest per script, in table order.
    const std::vector<std::string> digests = parse_digests(cpp);
    // Only .js and .mjs files get digests. In key order, "/assets/deep/app.js" comes before
    // "/assets/worker.mjs".
    EXPECT_EQ(digests, (std::vector<std::string>{digest_source(files.at("/assets/deep/app.js")),
                                                 digest_source(files.at("/assets/worker.mjs"))}));

    const std::string s = read(gen_ / "assets_blob.S");
    // The assembly must include the blob by its absolute path. It must also carry the
    // non-executable-stack note.
    EXPECT_NE(s.find(".incbin \"" + fs::absolute(gen_ / "assets.bin").string() + "\""), std::string::npos) << s;
    EXPECT_NE(s.find(".section .note.GNU-stack,\"\",@progbits"), std::string::npos);
}

TEST_F(PackAssets, DeterministicAndLeavesUnchangedOutputsAlone) {
    write(in_ / "index.html", "<p>one</p>");
    write(in_ / "b/z.js", "1");
    write(in_ / "a.js", "2");
    // Two packs of the same tree into different folders must give identical table and blob bytes.
    ASSERT_EQ(pack(in_, gen_).status, 0);
    ASSERT_EQ(pack(in_, dir_ / "gen2").status, 0);
    EXPECT_EQ(read(gen_ / "assets_table.cpp"), read(dir_ / "gen2" / "assets_table.cpp"));
    EXPECT_EQ(read(gen_ / "assets.bin"), read(dir_ / "gen2" / "assets.bin"));

    const char* outputs[] = {"assets.bin", "assets_blob.S", "assets_table.cpp"};
    // Backdate the outputs so any rewrite would show in the times.
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (const char* name : outputs) fs::last_write_time(gen_ / name, old_time);
    // A pack with unchanged input must leave every output's time at the backdated value.
    ASSERT_EQ(pack(in_, gen_).status, 0);
    for (const char* name : outputs) EXPECT_EQ(fs::last_write_time(gen_ / name), old_time) << name;

    // After a content change, only assets.bin is rewritten. assets_blob.S names only the blob's
    // path, so it stays as it was.
    write(in_ / "index.html", "<p>two</p>");
    ASSERT_EQ(pack(in_, gen_).status, 0);
    EXPECT_NE(fs::last_write_time(gen_ / "assets.bin"), old_time);
    EXPECT_EQ(fs::last_write_time(gen_ / "assets_blob.S"), old_time);
    EXPECT_FALSE(fs::exists(gen_ / "assets.bin.tmp"));
}

TEST_F(PackAssets, FailsClearly) {
    write(in_ / "index.html", "x");

    // A missing input folder, a file standing where the output folder should go, and a dangling
    // symlink in the tree must each fail with a message saying why.
    PackResult missing = pack(dir_ / "nope", gen_);
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.err.find("not a directory"), std::string::npos) << missing.err;

    write(dir_ / "blocker", "a file where the output folder should be");
    PackResult blocked = pack(in_, dir_ / "blocker");
    EXPECT_NE(blocked.status, 0);
    EXPECT_NE(blocked.err.find("cannot create"), std::string::npos) << blocked.err;

    fs::create_symlink(dir_ / "does-not-exist", in_ / "dangling.js");
    PackResult dangling = pack(in_, gen_);
    EXPECT_NE(dangling.status, 0);
    EXPECT_NE(dangling.err.find("dangling.js"), std::string::npos) << dangling.err;
    // After the dangling-link failure, no table may be left behind.
    EXPECT_FALSE(fs::exists(gen_ / "assets_table.cpp"));
}

}  // namespace
