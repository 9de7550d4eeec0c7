// resolve_capability <manifest dir> <capability source> <gen dir>
//
// Reads the plug-in permission manifests (every *.json in <manifest dir>)
// and the page's capability source, resolves the capability's permission
// names into commands, grants and scopes, checks that the access check reads
// the result, and writes into <gen dir>:
//   capability.json  the resolved capability
//   capability.cpp   the same text as sorvel::app_context::kResolvedCapability
// A file whose content would not change is left untouched.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "framework/acl.hpp"
#include "framework/permissions.hpp"

namespace fs = std::filesystem;
using namespace sorvel;

namespace {

Result<std::string> read_text(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    if (!f) return Err("cannot read " + p.string());
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

Status write_if_changed(const fs::path& p, const std::string& text) {
    if (auto old = read_text(p); old && *old == text) return {};
    const fs::path tmp = p.string() + ".tmp";
    {
        std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
        f << text;
        if (!f.flush()) return Err("cannot write " + tmp.string());
    }
    std::error_code ec;
    fs::rename(tmp, p, ec);
    if (ec) return Err("cannot write " + p.string() + ": " + ec.message());
    return {};
}

Result<std::string> resolve(const fs::path& dir, const fs::path& source) {
    auto manifests = fw::read_manifest_dir(dir.string());
    if (!manifests) return Err(manifests.error());
    auto text = read_text(source);
    if (!text) return Err(text.error());
    auto cap = fw::resolve_capability(*manifests, *text);
    if (!cap) return Err(cap.error());
    std::string out = cap->dump(2) + "\n";
    if (auto parsed = fw::Capability::parse(out); !parsed) return Err("the resolved capability: " + parsed.error());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: resolve_capability <manifest dir> <capability source> <gen dir>\n");
        return 2;
    }
    auto cap = resolve(argv[1], argv[2]);
    if (!cap) {
        std::fprintf(stderr, "resolve_capability: %s\n", cap.error().c_str());
        return 1;
    }
    constexpr std::string_view delimiter = "CAPABILITY";
    if (cap->find(")" + std::string(delimiter) + "\"") != std::string::npos) {
        std::fprintf(stderr, "resolve_capability: the capability holds the source delimiter\n");
        return 1;
    }
    const std::string source = "// Made by tools/resolve_capability from config/permissions and config/capability.json.\n"
                               "#include <string_view>\n\n"
                               "namespace sorvel::app_context {\n"
                               "extern const std::string_view kResolvedCapability;\n"
                               "const std::string_view kResolvedCapability = R\"" +
                               std::string(delimiter) + "(" + *cap + ")" + std::string(delimiter) +
                               "\";\n"
                               "}  // namespace sorvel::app_context\n";
    const fs::path gen = argv[3];
    std::error_code ec;
    fs::create_directories(gen, ec);
    const std::string& json_text = *cap;
    for (auto [name, text] : {std::pair{"capability.json", &json_text}, std::pair{"capability.cpp", &source}}) {
        if (auto st = write_if_changed(gen / name, *text); !st) {
            std::fprintf(stderr, "resolve_capability: %s\n", st.error().c_str());
            return 1;
        }
    }
    return 0;
}
