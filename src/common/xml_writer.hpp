#pragma once
// Writing XML into memory: tags rebuilt from their parts, escaped text, and
// pieces copied as they were read.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvel::xml {

class Writer {
public:
    using Attributes = std::vector<std::pair<std::string, std::string>>;

    // "<name a="v">" or, when empty, "<name a="v"/>"; values escaped.
    void start_tag(std::string_view name, const Attributes& attributes, bool empty = false);
    void end_tag(std::string_view name);  // "</name>"
    void text(std::string_view text);     // escaped
    void raw(std::string_view bytes);     // as given

    const std::string& output() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

}  // namespace sorvel::xml
