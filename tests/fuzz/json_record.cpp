// Records read from JSON that came from outside, with the strict parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/json_record.hpp"

using namespace sorvel;

// Only strict JSON that is an object or an array reaches read_record.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto doc = parse_json_strict(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!doc.ok()) return 0;
    // The first two fields each have a second name; the third has only one.
    static const RecordField kFields[] = {{"base_path", "basePath"}, {"server_id", "serverID"}, {"features"}};
    if (!doc->is_object() && !doc->is_array()) return 0;
    auto fields = read_record(*doc, kFields, "ModInfo");
    if (!fields.ok()) return 0;
    (void)optional_text((*fields)[0]);
    (void)required_text((*fields)[1], "server_id");
    // The third field may be absent, so its type-error text is built only when it is present.
    if ((*fields)[2]) (void)json_type_error(*(*fields)[2], "a sequence");
    return 0;
}
