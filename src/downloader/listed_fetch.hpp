#pragma once
// The download phase shared by server mods and RuzEvu modules: each listed
// file is requested only once one of 16 permits is held, its body streams to
// a hidden temporary file beside its final name while its digest is taken,
// and only a successful answer whose digest matches the list replaces the
// final file.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/app_handle.hpp"
#include "common/digest.hpp"
#include "common/http_client.hpp"

namespace sorvel {

inline constexpr std::size_t LISTED_FETCH_PERMITS = 16;

struct ListedFile {
    std::string name;              // as listed, for the error texts
    std::string refusal;           // non-empty: nothing is sent; the file fails with this text
    std::filesystem::path dest;    // final path
    std::string url;
    std::optional<std::string> expected_digest;  // hexadecimal, either case; none: the list names none
};

struct ListedFetchOptions {
    DigestKind digest = DigestKind::sha1;
    // Error texts name the file as label + name: "mod x.asi: ..." or "x.asi: ...".
    std::string label;
    // Create the folder that holds a file (mods) or leave it (modules).
    bool create_folders = false;
    // The files must stay inside this (resolved) folder, links followed.
    std::filesystem::path root;
    // The reporter's progress line, from done and the number of files.
    std::function<std::string(uint32_t done, uint32_t total)> progress_line;
};

struct ListedFetchResult {
    std::vector<std::string> errors;  // in list order
    uint32_t done = 0;                // files written and moved to their final name
    uint64_t downloaded = 0;          // their body bytes
};

// Fetches every file, at most LISTED_FETCH_PERMITS at once, reporting
// "downloading" events every 200 ms while it runs. Every file runs to its end
// whatever the others do.
ListedFetchResult fetch_listed_files(AppHandle& app, const http::Client& client, const std::vector<ListedFile>& files,
                                     const ListedFetchOptions& options);

// Fetches one file (the part of fetch_listed_files that holds a permit).
// total_bytes grows by the answer's content length once it is known.
Status fetch_listed_file(const http::Client& client, const ListedFile& file, const ListedFetchOptions& options,
                         std::atomic<uint64_t>& total_bytes, uint64_t& body_bytes);

// A listed name as it goes into a URL: what a URL cannot hold as it is
// (blanks, control characters, quotes, angle brackets, braces, backticks,
// bytes outside ASCII) percent-encoded; "/", "%", "?" and "#" kept.
std::string url_path_text(std::string_view name);

}  // namespace sorvel
