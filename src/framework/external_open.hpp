#pragma once
// Hands an address to the desktop's default handler for its scheme.
#include <gtk/gtk.h>

#include <string>

#include "common/result.hpp"

namespace sorvel::fw {

Status open_external(const std::string& uri, GtkWindow* parent);

}  // namespace sorvel::fw
