#pragma once
// What the local game proxy changes on the way through: the request sent to
// the game server, the answer returned to the game, and the text copy of the
// answer that goes to the game-state tracker. Header lists are views into
// storage that the caller keeps.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sorvel::proxy {

struct Field {
    std::string_view name, value;
    bool operator==(const Field& o) const { return name == o.name && value == o.value; }
};
using Fields = std::vector<Field>;

// Larger requests are refused: 431 for the header block, 413 for the body.
inline constexpr std::size_t kHeaderLimit = 64 * 1024;
inline constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;
// The tracker gets no copy of an answer whose body or text would be larger.
// An answer up to this size is read whole, handed to the tracker and then
// sent; a larger one goes to the game as it arrives, without a copy.
inline constexpr std::size_t kTrackerCopyLimit = 16 * 1024 * 1024;

// The request target as path and query, into `out`: an origin-form target
// ("/...") as it is; an absolute-form one ("http://" or "https://") loses its
// scheme and host, "/" standing for a missing path. False for any other
// target (authority form, "*", a relative path): the request is malformed.
bool path_and_query(std::string_view target, std::string& out);
// Up to the first "?".
std::string_view request_path(std::string_view path_and_query);
// Between the first "?" and the next one (or the end); "" without a "?".
std::string_view tracker_query(std::string_view path_and_query);

// POST, PUT, DELETE, PATCH, HEAD and OPTIONS as they are; anything else GET.
std::string_view upstream_method(std::string_view method);

// The request's transfer codings: 0 when there are none or just "chunked"
// as the last one; 501 for a coding the proxy cannot decode; 400 when
// "chunked" is repeated or not the last.
unsigned check_transfer_coding(const Fields& request_fields);

// The game's headers as sent on, into `out`: a repeated name keeps its last
// value (at the place of its first); Host, Content-Length, Expect and
// hop-by-hop headers (also those the Connection header names) are left out.
void upstream_fields(const Fields& request_fields, Fields& out);

// How the answer's body is delimited towards the game.
enum class Framing {
    as_server,  // no body follows (HEAD, 1xx, 204, 304): the server's Content-Length as it is
    length,     // Content-Length: `length`
    chunked,    // Transfer-Encoding: chunked
    close,      // the body ends with the connection
};

// Appends the answer's head: status line with the standard reason phrase,
// then every header of the server in its order, repeated names included,
// less the hop-by-hop ones and Content-Length, then the framing and, where
// needed, Connection.
void append_answer_head(std::string& out, unsigned version, unsigned status, const Fields& server_fields,
                        Framing framing, uint64_t length, bool keep_alive);

// The answer as text for the tracker: gunzipped when Content-Encoding says
// gzip, else the bytes themselves; nothing when that is not valid UTF-8 or
// larger than kTrackerCopyLimit. The text is `body` itself or, once
// decoded, held in `scratch`.
std::optional<std::string_view> tracker_text(const Fields& server_fields, std::string_view body, std::string& scratch);

// Bounded gzip decoding into `out`; false when the data is not gzip or the
// output would pass `limit`.
bool gunzip(std::string_view data, std::size_t limit, std::string& out);

}  // namespace sorvel::proxy
