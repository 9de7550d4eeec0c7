// The front end checks its command map against web/lib/native-commands.json;
// that copy must be the live table.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>

#include "lib/command_table_json.hpp"

namespace sorvel {
namespace {

TEST(CommandTableJson, CommittedCopyIsTheLiveTable) {
    std::ifstream f(SORVEL_NATIVE_COMMANDS_JSON);
    ASSERT_TRUE(f) << "cannot read " << SORVEL_NATIVE_COMMANDS_JSON;
    std::stringstream text;
    text << f.rdbuf();
    const auto committed = nlohmann::ordered_json::parse(text.str(), nullptr, false);
    ASSERT_FALSE(committed.is_discarded()) << SORVEL_NATIVE_COMMANDS_JSON << " is not JSON";
    const auto live = command_table_json();
    EXPECT_TRUE(committed == live) << SORVEL_NATIVE_COMMANDS_JSON
                                   << " is out of date; write it anew with: dump_commands "
                                   << SORVEL_NATIVE_COMMANDS_JSON << "\nlive table:\n"
                                   << live.dump(2);
}

TEST(CommandTableJson, OneEntryPerRowWithNamedModeAndKinds) {
    const auto dump = command_table_json();
    ASSERT_EQ(dump.size(), command_table().size());
    const std::set<std::string> kinds = {"text", "optional_text", "boolean", "text_list", "game_settings"};
    std::string previous;
    for (std::size_t i = 0; i < dump.size(); ++i) {
        const auto& entry = dump[i];
        const CommandRow& row = command_table()[i];
        SCOPED_TRACE(row.name);
        std::vector<std::string> fields;
        for (const auto& [k, v] : entry.items()) fields.push_back(k);
        EXPECT_EQ(fields, (std::vector<std::string>{"name", "mode", "args"}));
        EXPECT_EQ(entry["name"], row.name);
        EXPECT_LT(previous, entry["name"].get<std::string>());
        previous = entry["name"];
        EXPECT_EQ(entry["mode"], mode_name(row.mode));
        ASSERT_EQ(entry["args"].size(), row.keys.size());
        for (std::size_t k = 0; k < row.keys.size(); ++k) {
            EXPECT_EQ(entry["args"][k]["key"], row.keys[k].key);
            EXPECT_TRUE(kinds.count(entry["args"][k]["kind"].get<std::string>()));
        }
    }
    EXPECT_EQ(mode_name(CommandMode::sync), "sync");
    EXPECT_EQ(mode_name(CommandMode::async), "async");
}

}  // namespace
}  // namespace sorvel
