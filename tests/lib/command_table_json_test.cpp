// The front end's typed command map derives from web/lib/native-commands.json
// and its declaration; both must be the live table.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <set>
#include <sstream>

#include "lib/command_table_json.hpp"

namespace sorvel {
namespace {

// Reads the whole file in binary mode, so line endings reach the comparisons unchanged. It gives
// nullopt when the file cannot be opened, which lets the caller report the path instead of
// comparing against empty text.
std::optional<std::string> read_text(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    if (!f) return std::nullopt;
    std::stringstream text;
    text << f.rdbuf();
    return text.str();
}

// The committed JSON must equal the live table. The declaration file beside it must also match the
// generated declaration text exactly.
TEST(CommandTableJson, CommittedCopyIsTheLiveTable) {
    const std::string json_path = SORVEL_NATIVE_COMMANDS_JSON;
    const std::string rewrite = " is out of date; write it anew with: dump_commands " + json_path;
    const auto text = read_text(json_path);
    ASSERT_TRUE(text) << "cannot read " << json_path;
    // Exceptions are off here, so invalid text gives a discarded value instead of throwing. The
    // assertion below checks for that value.
    const auto committed = nlohmann::ordered_json::parse(*text, nullptr, false);
    ASSERT_FALSE(committed.is_discarded()) << json_path << " is not JSON";
    const auto live = command_table_json();
    // On a mismatch the message prints the live table indented by two spaces, ready to compare
    // with the file.
    EXPECT_TRUE(committed == live) << json_path << rewrite << "\nlive table:\n" << live.dump(2);

    // Drops the last five characters, the ".json", so "web/lib/native-commands.json" becomes
    // "web/lib/native-commands.d.json.ts". The path must end in ".json".
    const std::string declaration_path = json_path.substr(0, json_path.size() - 5) + ".d.json.ts";
    const auto declaration = read_text(declaration_path);
    ASSERT_TRUE(declaration) << "cannot read " << declaration_path;
    EXPECT_EQ(*declaration, command_table_declaration_text()) << declaration_path << rewrite;
}

TEST(CommandTableJson, OneEntryPerRowWithNamedModeAndKinds) {
    const auto dump = command_table_json();
    // There is one entry per row, in the table's order, so index i of the dump matches row i.
    ASSERT_EQ(dump.size(), command_table().size());
    const std::set<std::string> kinds = {"text", "optional_text", "boolean", "text_list", "game_settings"};
    std::string previous;
    for (std::size_t i = 0; i < dump.size(); ++i) {
        const auto& entry = dump[i];
        const CommandRow& row = command_table()[i];
        SCOPED_TRACE(row.name);
        std::vector<std::string> fields;
        for (const auto& [k, v] : entry.items()) fields.push_back(k);
        // Each entry has exactly these three keys, in this order.
        EXPECT_EQ(fields, (std::vector<std::string>{"name", "mode", "args"}));
        EXPECT_EQ(entry["name"], row.name);
        // Names must rise strictly, so the table is sorted with no duplicates. Since previous
        // starts empty, the first name must not be empty.
        EXPECT_LT(previous, entry["name"].get<std::string>());
        previous = entry["name"];
        EXPECT_EQ(entry["mode"], mode_name(row.mode));
        // An ASSERT here ends the test, so the indexing by k below stays in range.
        ASSERT_EQ(entry["args"].size(), row.keys.size());
        for (std::size_t k = 0; k < row.keys.size(); ++k) {
            EXPECT_EQ(entry["args"][k]["key"], row.keys[k].key);
            // Each kind must be one of the five names listed above.
            EXPECT_TRUE(kinds.count(entry["args"][k]["kind"].get<std::string>()));
        }
    }
    EXPECT_EQ(mode_name(CommandMode::sync), "sync");
    EXPECT_EQ(mode_name(CommandMode::async), "async");
}

}  // namespace
}  // namespace sorvel
