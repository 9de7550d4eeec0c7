#pragma once
// Commands on the launcher's window.
#include "common/app_handle.hpp"
#include "common/result.hpp"

namespace sorvel {

// Shows the window "main". Without such a window there is nothing to do.
Status show_window(AppHandle& app);

}  // namespace sorvel
