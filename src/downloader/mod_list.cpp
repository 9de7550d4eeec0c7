/*
 * Parses a server's index.json into ModList. read_record resolves the top-level record through
 * kListFields, and then each entry goes through read_entry with kEntryFields. Text fields go
 * through optional_text, so absence stays distinguishable from an empty string. The first bad
 * entry fails the whole list; no partial list is returned.
 */
#include "downloader/mod_list.hpp"

#include "common/json_record.hpp"

namespace sorvel {

namespace {

// Slot 0 is built_at and slot 1 is entries, matching the reads in parse_mod_list.
constexpr RecordField kListFields[] = {{"built_at"}, {"entries"}};
// Each field has a second, capitalised key, matched to the same slot.
constexpr RecordField kEntryFields[] = {{"name", "Name"}, {"checksum", "Checksum"}};

// One list entry, given as an object or as a two-value array (name, checksum).
Result<ModListEntry> read_entry(const nlohmann::json& v) {
    auto slots = read_record(v, kEntryFields, "ModListEntry", ArrayForm::all_fields);
    if (!slots.ok()) return Err(slots.error());
    auto name = optional_text((*slots)[0]);
    if (!name.ok()) return Err(name.error());
    auto checksum = optional_text((*slots)[1]);
    if (!checksum.ok()) return Err(checksum.error());
    return ModListEntry{std::move(*name), std::move(*checksum)};
}

}  // namespace

Result<ModList> parse_mod_list(std::string_view body) {
    auto doc = parse_json_strict(body, kEntryFields);
    if (!doc.ok()) return Err(doc.error());
    auto slots = read_record(*doc, kListFields, "ModList", ArrayForm::all_fields);
    if (!slots.ok()) return Err(slots.error());
    ModList list;
    auto built = optional_text((*slots)[0]);
    if (!built.ok()) return Err(built.error());
    list.built_at = std::move(*built);
    // Absent entries leave list.entries empty; present ones must form an array, read in order.
    if (const nlohmann::json* e = (*slots)[1]) {
        if (!e->is_array()) return Err(json_type_error(*e, "a sequence"));
        std::vector<ModListEntry> entries;
        entries.reserve(e->size());
        for (const auto& item : *e) {
            auto entry = read_entry(item);
            if (!entry.ok()) return Err(entry.error());
            entries.push_back(std::move(*entry));
        }
        list.entries = std::move(entries);
    }
    return list;
}

}  // namespace sorvel
