/*
 * Answers the service settings the build defines: project page, user agent, launcher hash, update
 * host and DXVK archive address. The build fails when any of them is undefined or the hash has the
 * wrong shape. Only the update host can change at run time: its override and every read of it
 * share one mutex, so a reader sees either the build value or a whole override.
 */
#include "commands/service_settings.hpp"

#include "common/text.hpp"

#include <mutex>
#include <optional>

// The values come from the build (CMakeLists.txt).
#if !defined(SORVEL_PROJECT_PAGE_URL) || !defined(SORVEL_LAUNCHER_HASH) || !defined(SORVEL_UPDATE_HOST_URL) || \
    !defined(SORVEL_DXVK_ARCHIVE_URL)
#error "service settings are not defined by the build"
#endif

namespace sorvel {
namespace {

// constexpr so that the static_assert below rejects a wrong hash while building: exactly 40
// characters of 0-9 and A-F, so lower-case a-f fails.
constexpr bool is_upper_hex_40(std::string_view s) {
    if (s.size() != 40) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}
static_assert(is_upper_hex_40(SORVEL_LAUNCHER_HASH), "SORVEL_LAUNCHER_HASH must be 40 upper-case hex digits");

std::mutex g_update_host_m;
// Empty until set_update_host_for_tests runs; until then update_host_base answers the build value.
std::optional<std::string> g_update_host_override;

}  // namespace

std::string_view project_page_url() { return SORVEL_PROJECT_PAGE_URL; }

std::string launcher_user_agent() {
    std::string ua(IDENTITY_AGENT);
    ua += " (+";
    ua += project_page_url();
    ua += ")";
    return ua;
}

std::string_view launcher_hash() { return SORVEL_LAUNCHER_HASH; }

std::string update_host_base() {
    std::lock_guard lk(g_update_host_m);
    return g_update_host_override ? *g_update_host_override : std::string(SORVEL_UPDATE_HOST_URL);
}

void set_update_host_for_tests(std::string base) {
    std::lock_guard lk(g_update_host_m);
    // The base goes through trim_trailing_slashes before it is stored.
    g_update_host_override = trim_trailing_slashes(std::move(base));
}

std::string_view dxvk_archive_url() { return SORVEL_DXVK_ARCHIVE_URL; }

}  // namespace sorvel
