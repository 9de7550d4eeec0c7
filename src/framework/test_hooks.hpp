#pragma once
// Commands and records that only the automation test build carries; in the
// shipped build these are empty and the hooks do not exist.
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/command.hpp"

namespace sorvel::fw {
class Host;
}

namespace sorvel::fw::test_hooks {

#if SORVEL_AUTOMATION
// Window life-cycle entries ("created-hidden", "icon <w>x<h>", "mapped",
// "command:<name>"), and the dialogs shown: "script-dialog <JSON>" and
// "script-dialog-answer ok|refused" for the page's alert, confirm and
// prompt, "file-chooser <JSON>" for the folder the chooser opened at.
void log_window(std::string_view entry);
// Handles "__test_emit" and "__test_window_log"; false for any other name.
bool handle(Host& host, const std::string& cmd, const nlohmann::json& args, const std::shared_ptr<ReplyChannel>& reply);
#else
inline void log_window(std::string_view) {}
inline bool handle(Host&, const std::string&, const nlohmann::json&, const std::shared_ptr<ReplyChannel>&) {
    return false;
}
#endif

}  // namespace sorvel::fw::test_hooks
