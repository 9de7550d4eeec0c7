#pragma once
// What the local game proxy changes on the way through: the request sent to
// the game server, the answer returned to the game, and the text copy of the
// answer that goes to the game-state tracker.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/http_client.hpp"

namespace sorvel::proxy {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Larger requests are refused: 431 for the header block, 413 for the body.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
inline constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;
// The tracker gets no copy of an answer whose text would be larger.
inline constexpr std::size_t kTrackerCopyLimit = 16 * 1024 * 1024;

// The request target as path and query: an absolute-form target loses its
// scheme and host; an empty target or one without a path gives "/".
std::string path_and_query(std::string_view target);
// Up to the first "?".
std::string_view request_path(std::string_view path_and_query);
// Between the first "?" and the next one (or the end); "" without a "?".
std::string_view tracker_query(std::string_view path_and_query);

// POST, PUT, DELETE, PATCH, HEAD and OPTIONS as they are; anything else GET.
std::string upstream_method(std::string_view method);

// The game's headers as sent on: a repeated name keeps its last value; Host,
// Content-Length, Expect and hop-by-hop headers (also those the Connection
// header names) are left out.
Headers upstream_headers(Headers request_headers);

// The server's headers as returned to the game: all in order, repeats
// included, less the hop-by-hop ones; Content-Length made to match the body
// that is sent (kept as it is for HEAD, 1xx, 204 and 304 answers).
Headers answer_headers(Headers server_headers, uint16_t status, bool head_request, std::size_t body_size);

// The answer as text for the tracker: gunzipped when Content-Encoding says
// gzip, else the bytes themselves; nothing when that is not valid UTF-8 or
// larger than kTrackerCopyLimit. The text is `body` itself or, once
// decoded, held in `scratch`.
std::optional<std::string_view> tracker_text(const Headers& server_headers, const std::string& body,
                                             std::string& scratch);

// Bounded gzip decoding; nothing when the data is not gzip or the output
// would pass `limit`.
std::optional<std::string> gunzip(std::string_view data, std::size_t limit);

}  // namespace sorvel::proxy
