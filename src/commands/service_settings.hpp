#pragma once
// Built-in settings of the launcher services. The values are build settings
// (CMake cache variables); the page can change none of them.
#include <string>
#include <string_view>

#include "common/launcher_version.hpp"

namespace sorvel {

// Agent name sent in X-UserAgent.
inline constexpr std::string_view IDENTITY_AGENT = "Halvorn 2.2.4";

// Address of the launcher's public project page.
std::string_view project_page_url();

// The user agent of the web-request and server-list commands:
// "Halvorn 2.2.4 (+<project page>)".
std::string launcher_user_agent();

// The identity value sent as X-GameLauncherHash: 40 upper-case hexadecimal
// digits. It identifies this launcher to game servers: never log or show it.
std::string_view launcher_hash();

// Base address of the update host, an origin without a trailing "/".
std::string update_host_base();
// Points the update commands at another host. Only the automation test build
// calls this (before any command runs); the shipped build never does.
void set_update_host_for_tests(std::string base);

// The DXVK release the installation fetches.
inline constexpr std::string_view DXVK_VERSION = "2.4";
std::string_view dxvk_archive_url();

}  // namespace sorvel
