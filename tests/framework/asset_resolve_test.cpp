// Path rules of the asset scheme, over a small table built here.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "framework/assets.hpp"

namespace sorvel::assets {
namespace {

// The resolve and byte-identity tests compare served bytes against this value, so it must stay
// equal to the content packed under /imgs/01.png, binary bytes and all.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";

// Packs (key, content) pairs the way the build does: sorted keys, one deflate
// stream per distinct content.
class FixtureTable {
public:
    // Keys arrive sorted and unique because they come from a std::map, and keys_, stream_index_
    // and sizes_ grow in step. stream_of maps each distinct content to its index in streams_, and
    // emplace inserts only the first time, so equal contents reuse one stream. Example: /404.html
    // and /_not-found.html hold the same text, so both get the same stream index and deflate runs
    // once.
    explicit FixtureTable(std::map<std::string, std::string> files) {
        std::map<std::string, std::size_t> stream_of;
        for (const auto& [key, content] : files) {
            auto [it, added] = stream_of.emplace(content, streams_.size());
            if (added) streams_.push_back(deflate(content));
            keys_.push_back(key);
            stream_index_.push_back(it->second);
            sizes_.push_back(content.size());
        }
        // table_ holds raw pointers into streams_, so it is rebuilt after every change; entries
        // left from before would point into buffers that were altered or resized.
        rebuild();
    }

    // The span is valid only until the next corrupt, set_size or truncate call, since each of them
    // rebuilds table_.
    std::span<const EmbeddedAsset> table() const { return table_; }
    // The result of find is dereferenced without a check, so callers pass only keys the fixture
    // was built with.
    const EmbeddedAsset& entry(std::string_view key) const { return *find(table_, key); }

    // Overwrites part of the stream of `key` (shared with its twins).
    void corrupt(std::string_view key) {
        auto& s = streams_[stream_index_[index_of(key)]];
        // Starts after the two-byte zlib header that compress2 writes, so the stream still opens
        // like a valid one and the failure must come from its flipped body and checksum.
        for (std::size_t i = 2; i < s.size(); ++i) s[i] ^= 0x5a;
        rebuild();
    }
    void set_size(std::string_view key, std::size_t size) {
        // Only the recorded size changes; the stream still inflates to the old length, so a lookup
        // sees the two disagree.
        sizes_[index_of(key)] = size;
        rebuild();
    }
    void truncate(std::string_view key) {
        auto& s = streams_[stream_index_[index_of(key)]];
        // Halving cuts the stream mid-data, so inflation runs out before the stream's end.
        s.resize(s.size() / 2);
        rebuild();
    }

private:
    static std::vector<uint8_t> deflate(const std::string& content) {
        // compressBound gives the worst-case output length; compress2 writes the real length back
        // into len, which then trims the buffer. EXPECT_EQ records a failure but lets construction
        // go on.
        uLongf len = compressBound(content.size());
        std::vector<uint8_t> out(len);
        EXPECT_EQ(compress2(out.data(), &len, reinterpret_cast<const Bytef*>(content.data()), content.size(),
                            Z_BEST_COMPRESSION),
                  Z_OK);
        out.resize(len);
        return out;
    }
    std::size_t index_of(std::string_view key) const {
        // Yields keys_.size() for a key that is absent, so corrupt, set_size and truncate are only
        // given packed keys.
        return static_cast<std::size_t>(std::find(keys_.begin(), keys_.end(), key) - keys_.begin());
    }
    // Each entry pairs a key with its stream's pointer and stored length and with that key's own
    // recorded size, so several entries can point at one buffer.
    void rebuild() {
        table_.clear();
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            const auto& s = streams_[stream_index_[i]];
            table_.push_back({keys_[i], s.data(), s.size(), sizes_[i]});
        }
    }

    // keys_, stream_index_ and sizes_ are parallel, indexed by a key's position in sorted order.
    std::vector<std::string> keys_;
    std::vector<std::size_t> stream_index_;
    std::vector<std::size_t> sizes_;
    // One deflated buffer per distinct content; stream_index_ holds positions into it, which stay
    // valid because no buffer is ever added after construction or reordered.
    std::vector<std::vector<uint8_t>> streams_;
    std::vector<EmbeddedAsset> table_;
};

// The origin every resolve call in these tests treats as its own.
constexpr std::string_view kOrigin = "app://localhost";

// Covers a root index, a folder index, a page reachable without its extension, two files with
// equal content, names with non-ASCII bytes, a space and the replacement character, and an empty
// file.
FixtureTable site() {
    return FixtureTable({
        {"/index.html", "<!doctype html><title>home</title>"},
        {"/404.html", "<h1>not found</h1>"},
        {"/_not-found.html", "<h1>not found</h1>"},
        {"/about.html", "<p>about</p>"},
        {"/docs/index.html", "<p>docs</p>"},
        {"/favicon.ico", std::string("\x00\x00\x01\x00", 4) + "icon"},
        {"/imgs/01.png", kPng},
        {"/assets/app-1a2b.js", "console.log(1)"},
        {"/assets/app-1a2b.css", "body{}"},
        {"/caf\xC3\xA9.txt", "utf8 name"},
        {"/a b.txt", "space"},
        {"/x\xEF\xBF\xBD.txt", "replaced"},
        {"/empty.txt", ""},
    });
}

struct ResolveCase {
    const char* uri;
    const char* key;
    const char* mime;
};

TEST(AssetResolve, MapsAddressesOntoKeys) {
    const FixtureTable t = site();
    // Traced outcomes: %30%31 decodes to 01, so /imgs/%30%31.png lands on /imgs/01.png; /about
    // lands on /about.html; /docs and /docs/ land on /docs/index.html; a trailing slash after a
    // file name is dropped; the query and fragment go, and in #frag?not-a-query the fragment is
    // cut first so its ? never starts a query; anything unmatched, such as /settings, gets
    // /index.html.
    const ResolveCase cases[] = {
        {"app://localhost", "/index.html", "text/html"},
        {"app://localhost/", "/index.html", "text/html"},
        {"app://localhost/index.html", "/index.html", "text/html"},
        {"app://localhost/?q=1", "/index.html", "text/html"},
        {"app://localhost/favicon.ico?v=2#x", "/favicon.ico", "image/vnd.microsoft.icon"},
        {"app://localhost/favicon.ico#frag?not-a-query", "/favicon.ico", "image/vnd.microsoft.icon"},
        {"app://localhost/imgs/%30%31.png", "/imgs/01.png", "image/png"},
        {"app://localhost/imgs/01.png/", "/imgs/01.png", "image/png"},
        {"app://localhost/assets/app-1a2b.js", "/assets/app-1a2b.js", "text/javascript"},
        {"app://localhost/assets/app-1a2b.css", "/assets/app-1a2b.css", "text/css"},
        {"app://localhost/about", "/about.html", "text/html"},
        {"app://localhost/docs", "/docs/index.html", "text/html"},
        {"app://localhost/docs/", "/docs/index.html", "text/html"},
        {"app://localhost/settings", "/index.html", "text/html"},
        // The fallback page is typed as what it is, not as what was asked for.
        {"app://localhost/assets/missing.js", "/index.html", "text/html"},
        {"app://localhost/caf%C3%A9.txt", "/caf\xC3\xA9.txt", "text/plain"},
        {"app://localhost/a%20b.txt", "/a b.txt", "text/plain"},
        // An invalid byte decodes to U+FFFD rather than failing.
        {"app://localhost/x%FF.txt", "/x\xEF\xBF\xBD.txt", "text/plain"},
        // "%zz" is no escape: kept as it is, so nothing matches but the index.
        {"app://localhost/imgs/%zz.png", "/index.html", "text/html"},
        // Another origin is not ours: the empty path, hence the index.
        {"https://evil.example/imgs/01.png", "/index.html", "text/html"},
        {"/imgs/01.png", "/index.html", "text/html"},
        {"app://localhost/empty.txt", "/empty.txt", "text/plain"},
    };
    // SCOPED_TRACE tags every failure with its address, and ASSERT_TRUE stops at the first failed
    // resolve, printing its error text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto served = resolve(t.table(), c.uri, kOrigin);
        ASSERT_TRUE(served.ok()) << served.error();
        EXPECT_EQ(served->key, c.key);
        EXPECT_EQ(served->mime, c.mime);
    }
}

TEST(AssetResolve, ServesBytesUnchanged) {
    const FixtureTable t = site();
    // A percent-encoded address must still serve the exact packed bytes, binary ones included.
    auto png = resolve(t.table(), "app://localhost/imgs/%30%31.png", kOrigin);
    ASSERT_TRUE(png.ok());
    EXPECT_EQ(std::string(png->bytes.begin(), png->bytes.end()), kPng);

    auto html = resolve(t.table(), "app://localhost/", kOrigin);
    ASSERT_TRUE(html.ok());
    EXPECT_EQ(std::string(html->bytes.begin(), html->bytes.end()), "<!doctype html><title>home</title>");
}

TEST(AssetResolve, MissingEverywhereNamesTheDecodedPath) {
    // A one-file table with no index, so every miss has nothing to fall back to and resolve fails.
    const FixtureTable t(std::map<std::string, std::string>{{"/only.txt", "x"}});
    // The message names the decoded path without its leading slash: a%20b/ becomes a b with the
    // trailing slash gone, the bare origin asks for index.html, and //double loses just one slash.
    const std::pair<const char*, const char*> cases[] = {
        {"app://localhost/settings", "asset not found: settings"},
        {"app://localhost/a%20b/", "asset not found: a b"},
        {"app://localhost", "asset not found: index.html"},
        {"app://localhost//double", "asset not found: /double"},
    };
    for (const auto& [uri, message] : cases) {
        auto served = resolve(t.table(), uri, kOrigin);
        ASSERT_FALSE(served.ok()) << uri;
        EXPECT_EQ(served.error(), message);
    }
    // An empty table fails as well rather than yielding a result.
    EXPECT_FALSE(resolve(std::span<const EmbeddedAsset>{}, "app://localhost/x", kOrigin).ok());
}

TEST(AssetLookup, KeysAreExact) {
    const FixtureTable t = site();
    EXPECT_TRUE(get(t.table(), "/imgs/01.png").has_value());
    // get matches keys exactly: no case folding, no added leading slash, no tolerance of a
    // trailing slash or a missing extension, and the empty key finds nothing.
    for (const char* key : {"/IMGS/01.png", "/imgs/01.PNG", "imgs/01.png", "/imgs/01.png/", "/imgs/01", ""}) {
        EXPECT_FALSE(get(t.table(), key).has_value()) << key;
    }
}

TEST(AssetLookup, EqualFilesShareOneStream) {
    const FixtureTable t = site();
    // The two entries hold the same stream pointer because the fixture deflated their equal
    // content once.
    EXPECT_EQ(t.entry("/404.html").data, t.entry("/_not-found.html").data);
    auto a = get(t.table(), "/404.html");
    auto b = get(t.table(), "/_not-found.html");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(std::string(a->begin(), a->end()), "<h1>not found</h1>");
}

TEST(AssetLookup, BrokenStreamsGiveNothing) {
    {
        FixtureTable t = site();
        // Corruption is per stream, and the PNG content is shared with no other key, so only this
        // entry breaks.
        t.corrupt("/imgs/01.png");
        EXPECT_FALSE(get(t.table(), "/imgs/01.png").has_value());
        // The resolver treats it as missing and falls back to the index.
        auto served = resolve(t.table(), "app://localhost/imgs/01.png", kOrigin);
        ASSERT_TRUE(served.ok());
        EXPECT_EQ(served->key, "/index.html");
    }
    {
        FixtureTable t = site();
        t.truncate("/assets/app-1a2b.js");
        EXPECT_FALSE(get(t.table(), "/assets/app-1a2b.js").has_value());
    }
    {
        // A recorded size that disagrees with the stream, either way.
        FixtureTable t = site();
        // /about.html holds 12 bytes, so the recorded size becomes 13 here, then 11 below: entry()
        // reads the recorded size back, 13 minus 2.
        t.set_size("/about.html", t.entry("/about.html").size + 1);
        EXPECT_FALSE(get(t.table(), "/about.html").has_value());
        t.set_size("/about.html", t.entry("/about.html").size - 2);
        EXPECT_FALSE(get(t.table(), "/about.html").has_value());
    }
    {
        FixtureTable t = site();
        // Breaking the index removes the fallback itself, so a root request fails and names
        // index.html.
        t.corrupt("/index.html");
        auto served = resolve(t.table(), "app://localhost/", kOrigin);
        ASSERT_FALSE(served.ok());
        EXPECT_EQ(served.error(), "asset not found: index.html");
    }
}

// A table built at run time lives in writable memory: giving its pages back
// would turn its streams into zeros.
TEST(AssetLookup, ReleasingATableInWritableMemoryKeepsItsBytes) {
    // The shift-and-xor loop fills 256 KiB with bytes that barely compress, so the stored stream
    // spans more than 16 pages of 4096 bytes, as the assertion after construction checks.
    std::string noise(256 * 1024, '\0');
    uint32_t x = 2463534242u;
    for (char& c : noise) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
    }
    FixtureTable t({{"/big.bin", noise}});
    ASSERT_GT(t.entry("/big.bin").stored_size, 16u * 4096u);
    // The streams sit in heap vectors here, and the read afterwards must still inflate to the same
    // noise.
    release_pages(t.table());
    auto bytes = get(t.table(), "/big.bin");
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), noise);
}

// Hex digits of either case decode; a plus sign stays as it is; a lone, short or non-hex escape
// such as 100%, %4 or %zz is kept literally; %00 gives a NUL byte.
TEST(PercentDecode, DecodesToUtf8AndReplacesWhatIsNot) {
    const std::string R = "\xEF\xBF\xBD";  // U+FFFD
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"%41%42c", "ABc"},
        {"%2f%2F", "//"},
        {"100%", "100%"},
        {"%4", "%4"},
        {"%zz%4g", "%zz%4g"},
        {"a+b", "a+b"},
        {"%00", std::string(1, '\0')},
        {"%C3%A9", "\xC3\xA9"},
        {"%E2%82%AC", "\xE2\x82\xAC"},
        {"%F0%9F%98%80", "\xF0\x9F\x98\x80"},
        {"%FF", R},
        {"%C3", R},
        {"%C3x", R + "x"},
        {"%E2%82", R},                  // truncated sequence: one replacement
        {"%E2%82%E2%82%AC", R + "\xE2\x82\xAC"},
        {"%C0%AF", R + R},              // overlong form
        {"%ED%A0%80", R + R + R},       // surrogate
        {"%F4%90%80%80", R + R + R + R},  // above U+10FFFF
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(percent_decode_lossy(in), out) << in;
    }
}

}  // namespace
}  // namespace sorvel::assets
