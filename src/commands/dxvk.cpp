/*
 * Installs, checks and removes the DXVK d3d9.dll in a game folder. Installing fills the
 * placeholders of a PowerShell script. The script downloads the release archive, rejects entries
 * with absolute or parent-relative paths and extracts only the 32-bit d3d9.dll. It backs up an
 * existing library unless a backup is already there, copies the new one in and writes the version
 * to a marker file. The script runs on a blocking worker while the caller waits. check_dxvk reads
 * the marker, and remove_dxvk uses it to tell the launcher's library from the game's own.
 */
#include "commands/dxvk.hpp"

#include <filesystem>
#include <system_error>

#include "commands/powershell.hpp"
#include "commands/service_settings.hpp"
#include "commands/settings_file.hpp"
#include "common/atomic_write.hpp"
#include "common/runtime.hpp"

namespace sorvel {
namespace {

namespace fs = std::filesystem;

// The file names in the game folder; the script writes the same three names.
constexpr const char* kLibrary = "d3d9.dll";
constexpr const char* kBackup = "d3d9.dll.bak";
constexpr const char* kMarker = ".dxvk_installed";

// Everything but the three values; the first failing step ends the script
// with its message on standard error.
constexpr std::string_view kScript = R"PS($ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
try {
    $gameDir = '@GAME_DIR@'
    $version = '@VERSION@'
    $url = '@URL@'
    [Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType]::Tls12
    $archive = Join-Path $env:TEMP 'dxvk_install.tar.gz'
    $extract = Join-Path $env:TEMP 'dxvk_extract'

    Write-Output '[DXVK] Downloading...'
    Invoke-WebRequest -Uri $url -OutFile $archive -UseBasicParsing
    if (Test-Path -LiteralPath $extract) { Remove-Item -LiteralPath $extract -Recurse -Force }
    New-Item -ItemType Directory -Path $extract | Out-Null

    Write-Output '[DXVK] Extracting...'
    $tar = Join-Path $env:SystemRoot 'System32\tar.exe'
    if (-not (Test-Path -LiteralPath $tar -PathType Leaf)) { throw 'tar.exe not found (requires Windows 10 1803+)' }
    # Only entries that stay inside the extraction folder, and only the one
    # library that is needed.
    $entries = & $tar -tzf $archive
    if ($LASTEXITCODE -ne 0) { throw "tar extraction failed (code $LASTEXITCODE)" }
    foreach ($entry in $entries) {
        if ($entry -match '^([\\/]|[A-Za-z]:)' -or ($entry -split '[\\/]') -contains '..') {
            throw "unsafe path in archive: $entry"
        }
    }
    $member = "dxvk-$version/x32/d3d9.dll"
    & $tar -xzf $archive -C $extract $member
    if ($LASTEXITCODE -ne 0) { throw "tar extraction failed (code $LASTEXITCODE)" }
    $source = Join-Path $extract "dxvk-$version\x32\d3d9.dll"
    if (-not (Test-Path -LiteralPath $source -PathType Leaf) -or
        ((Get-Item -LiteralPath $source -Force).Attributes -band [IO.FileAttributes]::ReparsePoint)) {
        throw "x32/d3d9.dll not found in archive at $source"
    }

    $target = Join-Path $gameDir 'd3d9.dll'
    $backup = Join-Path $gameDir 'd3d9.dll.bak'
    if ((Test-Path -LiteralPath $target) -and -not (Test-Path -LiteralPath $backup)) {
        try {
            # Reading first makes a cloud-storage placeholder fetch the file.
            $bytes = [IO.File]::ReadAllBytes($target)
            [IO.File]::WriteAllBytes($backup, $bytes)
        } catch {
            throw "could not back up original d3d9.dll, nothing was replaced: $($_.Exception.Message)"
        }
        Write-Output '[DXVK] Backed up original d3d9.dll'
    }
    Copy-Item -LiteralPath $source -Destination $target -Force
    Write-Output '[DXVK] Installed d3d9.dll'
    [IO.File]::WriteAllText((Join-Path $gameDir '.dxvk_installed'), $version, (New-Object Text.UTF8Encoding $false))
    Remove-Item -LiteralPath $archive -Force -ErrorAction SilentlyContinue
    Remove-Item -LiteralPath $extract -Recurse -Force -ErrorAction SilentlyContinue
    Write-Output '[DXVK] Done'
} catch {
    [Console]::Error.WriteLine($_.Exception.Message)
    exit 1
}
)PS";

// The search resumes after the inserted text, so a replacement that contains the placeholder is
// not expanded again: replacing "@A@" by "x@A@" in "@A@" gives "x@A@".
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

}  // namespace

nlohmann::ordered_json dxvk_status_json(const DxvkStatus& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["installed"] = s.installed;
    // The version is null when unknown, for example {"installed":true,"version":null} for an
    // unreadable marker; ordered_json keeps installed first.
    j["version"] = s.version ? nlohmann::ordered_json(*s.version) : nlohmann::ordered_json(nullptr);
    return j;
}

DxvkStatus check_dxvk(const std::string& game_path) {
    fs::path marker = fs::path(game_path) / kMarker;
    // Only the marker counts: a d3d9.dll without it is reported as not installed.
    if (!path_exists(marker)) return {false, std::nullopt};
    auto text = read_text_file(marker);
    // The marker is there but could not be read, so it is installed with an unknown version.
    if (!text) return {true, std::nullopt};
    // The marker holds only the version string the script wrote, trimmed here.
    return {true, std::string(trim_unicode(*text))};
}

Result<std::string> dxvk_install_script(const std::string& game_path) {
    // The game folder and the URL are both escaped before they go inside single-quoted script
    // strings; if either fails, no script is built.
    auto dir = ps_escape(game_path);
    if (!dir) return Err(dir.error());
    auto url = ps_escape(dxvk_archive_url());
    if (!url) return Err(url.error());
    std::string script(kScript);
    // The version also names the archive member dxvk-<version>/x32/d3d9.dll and is what the marker
    // receives.
    replace_all(script, "@VERSION@", DXVK_VERSION);
    replace_all(script, "@URL@", *url);
    replace_all(script, "@GAME_DIR@", *dir);  // last: the folder may hold anything
    return script;
}

Status install_dxvk_sync(const std::string& game_path) {
    auto script = dxvk_install_script(game_path);
    if (!script) return Err(script.error());
    auto r = run_powershell(*script);
    if (!r) return Err(r.error());
    return {};
}

Status install_dxvk(const std::string& game_path) {
    // join waits for the worker, so this call blocks until PowerShell exits.
    auto job = rt::spawn_blocking([game_path] { return install_dxvk_sync(game_path); });
    auto outcome = job.join();
    if (!outcome) {
        std::string why = outcome.error();
        // A panic such as "task panicked: no network" is reported as "Task panic: no network".
        constexpr std::string_view kPrefix = "task panicked: ";
        if (why.starts_with(kPrefix)) why.erase(0, kPrefix.size());
        return Err("Task panic: " + why);
    }
    return std::move(*outcome);
}

Status remove_dxvk(const std::string& game_path) {
    fs::path dir(game_path);
    fs::path library = dir / kLibrary, backup = dir / kBackup, marker = dir / kMarker;
    std::error_code ec;
    // A backup holds the library that was there before the install. It is restored first, and the
    // backup is deleted only after the write succeeds, so a failed restore keeps the backup.
    if (path_exists(backup)) {
        auto bytes = read_file_bytes(backup);
        if (!bytes) return Err("Restore backup failed: " + bytes.error());
        if (auto st = write_file_atomic(library, *bytes); !st) return Err("Restore backup failed: " + st.error());
        // remove returning false with no error code means the file was already gone, which is
        // accepted.
        if (!fs::remove(backup, ec) && ec) return Err("Remove backup failed: " + ec.message());
    } else if (path_exists(library) && path_exists(marker)) {
        // Without the launcher's marker the library is the game's own.
        if (!fs::remove(library, ec) && ec) return Err("Remove d3d9.dll failed: " + ec.message());
    }
    // Removed last; a failure here is ignored.
    if (path_exists(marker)) fs::remove(marker, ec);
    return {};
}

}  // namespace sorvel
