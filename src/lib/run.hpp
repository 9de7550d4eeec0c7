#pragma once

namespace sorvel {

// Builds the application and runs it; ends the process itself.
[[noreturn]] void run();

}  // namespace sorvel
