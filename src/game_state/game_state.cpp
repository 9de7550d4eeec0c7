/*
 * Keeps one GameState record, created by set_server_name, up to date from the game server's
 * answers and turns some of them into a Discord presence row. Each answer's path has any
 * "/nfsw/Engine.svc" or "/Engine.svc" prefix removed. handle_locked then updates the persona, car,
 * treasure and event fields from it and, for the paths may_send_presence lists, builds a row and
 * hands it to the sink or discord_rpc_update. All of this runs with GAME_STATE held. Log lines
 * gather per thread and are written once the lock is released. try_handle_game_response never
 * takes presence paths and does not wait behind a holder flagged by g_long_hold. The text helpers
 * use plain substring search, with no XML parsing.
 */
#include "game_state/game_state.hpp"

#include <unistd.h>

#include <atomic>
#include <bit>
#include <charconv>
#include <cstdio>
#include <limits>

#include "common/io_context.hpp"
#include "common/text.hpp"
#include "rpc_data/rpc_data.hpp"

namespace sorvel {

// Empty until set_server_name emplaces it; handle_locked ignores every answer before that.
Guarded<std::optional<GameState>> GAME_STATE;

namespace {

// Guards g_sink only. update_rpc copies the sink under it and calls the copy after letting go, so
// set_presence_sink is never held up by a slow presence call.
std::mutex g_sink_m;
PresenceSink g_sink;

// The lines of one answer are gathered while GAME_STATE is held and written
// after it is let go, together: lines of several threads never interleave,
// and the lock is not held across a system call.
thread_local std::string t_lines;

// Only appends to t_lines; nothing is written until flush_lines.
void log_line(const std::string& text) {
    t_lines.append("[GAME_STATE] ").append(text).push_back('\n');
}

void flush_lines() {
    if (t_lines.empty()) return;
    io::write_diagnostics(t_lines);
    t_lines.clear();
}

// Flushes on the way out, after the lock guard declared later has unlocked.
struct LinesOut {
    // Also writes the lines left behind by handle_locked's early returns, since every exit path
    // destroys this object.
    ~LinesOut() { flush_lines(); }
};

// Set while GAME_STATE is held by an answer that may send a presence (and
// so may hold it for seconds).
std::atomic<bool> g_long_hold{false};

std::string str(std::string_view v) { return std::string(v); }

// Digits only after an optional sign, and at least one digit, so from_chars never sees a sign. For
// example, "+5" gives 5, "-" and "12a" give nothing, and a value over 20 digits fails as out of
// range in from_chars.
std::optional<int32_t> signed32(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    if (negative) {
        // Allows one more on the negative side: "-2147483648" gives v = 2147483648, and negating
        // it as int64 fits int32's minimum without overflow.
        if (v > uint64_t(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
        return static_cast<int32_t>(-static_cast<int64_t>(v));
    }
    if (v > uint64_t(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(v);
}

std::optional<uint64_t> unsigned64(std::string_view s) {
    // Only '+' is stripped, so "-1" fails the digit check and gives nothing.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    uint64_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// Pieces from "<open" to the end of the next "</close>", one after another.
std::vector<std::string_view> blocks(std::string_view text, std::string_view open, std::string_view close) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    for (;;) {
        auto start = text.find(open, pos);
        if (start == std::string_view::npos) break;
        auto end = text.find(close, start);
        if (end == std::string_view::npos) break;
        end += close.size();
        out.push_back(text.substr(start, end - start));
        pos = end;
    }
    return out;
}

// Always returns at least one piece: "" gives {""}, and "a//b" gives "a", "", "b". Callers rely on
// this when taking back().
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto at = s.find(sep, start);
        out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        start = at + 1;
    }
}

// Searches for Name only from "<CustomCar" on, so any Name tag earlier in the block is skipped.
std::optional<std::string> custom_car_name(std::string_view block) {
    auto at = block.find("<CustomCar");
    if (at == std::string_view::npos) return std::nullopt;
    return xml_inner_text(block.substr(at), "Name");
}

void update_rpc(const std::string& details, const std::string& state, const std::string& persona_name,
                const std::string& persona_level, const std::string& avatar, const std::string& small_text,
                const std::string& small_image) {
    // With no persona known yet, the large image and text fall back to fixed game values.
    const std::string large_text =
        persona_name.empty() ? std::string("Need for Speed: World") : persona_name + " - Level: " + persona_level;
    const std::string large_image = avatar.empty() ? std::string("nfsw") : avatar;
    log_line("RPC update: details='" + details + "' state='" + state + "' large_img='" + large_image +
             "' large_txt='" + large_text + "' small_img='" + small_image + "' small_txt='" + small_text + "'");
    PresenceActivity a;
    a.state = state;
    a.details = details;
    a.large_image = large_image;
    a.large_text = large_text;
    a.small_image = small_image;
    a.small_text = small_text;
    a.button1_label = "Project site";
    a.button1_url = PROJECT_SITE_URL;
    PresenceSink sink;
    {
        std::lock_guard lk(g_sink_m);
        sink = g_sink;
    }
    // Lines logged so far appear while the call is pending; the success or failure line goes out
    // with the next flush.
    flush_lines();  // before a call that may block for seconds
    Status st = sink ? sink(a) : discord_rpc_update(a);
    if (st)
        log_line("RPC updated successfully");
    else
        log_line("RPC update FAILED: " + st.error());
}

// One presence row: details, small text and small image; the rest from the record.
void show(const GameState& g, const std::string& details, const std::string& small_text,
          const std::string& small_image) {
    // The server name is always the state line.
    update_rpc(details, g.server_name, g.persona_name, g.persona_level, g.avatar, small_text, small_image);
}

std::string driving(const GameState& g, const char* unknown) {
    return "Driving " + (g.car_name.empty() ? std::string(unknown) : g.car_name);
}

// Name, level, icon and id come from the first ProfileData only; an icon index of 3 becomes
// "avatar_3". If any of the four is missing, nothing changes, and persona_ids keeps its old list.
void permanent_session(GameState& g, std::string_view body) {
    auto profiles = blocks(body, "<ProfileData", "</ProfileData>");
    std::optional<std::string> name, level, icon, pid;
    if (!profiles.empty()) {
        name = xml_inner_text(profiles[0], "Name");
        level = xml_inner_text(profiles[0], "Level");
        icon = xml_inner_text(profiles[0], "IconIndex");
        pid = xml_inner_text(profiles[0], "PersonaId");
    }
    if (!name || !level || !icon || !pid) {
        log_line("Failed to parse GetPermanentSession (body_len=" + std::to_string(body.size()) + ")");
        return;
    }
    log_line("Persona: " + *name + " lvl " + *level + " avatar " + *icon + " id " + *pid);
    g.persona_name = *name;
    g.persona_level = *level;
    g.avatar = "avatar_" + *icon;
    g.persona_ids.clear();
    // Collects the PersonaId of every profile, not only the first.
    for (auto block : profiles) {
        if (auto id = xml_inner_text(block, "PersonaId")) {
            log_line("persona_id registered: " + *id);
            g.persona_ids.push_back(*id);
        }
    }
}

void persona_info(GameState& g, std::string_view body) {
    auto name = xml_inner_text(body, "Name"), level = xml_inner_text(body, "Level");
    auto icon = xml_inner_text(body, "IconIndex"), pid = xml_inner_text(body, "PersonaId");
    if (!name || !level || !icon || !pid) return;
    // Accepted when no persona is logged or the ids match. With none logged, the first answer also
    // sets the logged id, so later answers for other personas are skipped.
    if (g.logged_persona_id.empty() || g.logged_persona_id == *pid) {
        log_line("GetPersonaInfo: updating to " + *name + " lvl " + *level + " avatar " + *icon + " pid " + *pid);
        g.persona_name = *name;
        g.persona_level = *level;
        g.avatar = "avatar_" + *icon;
        g.logged_persona_id = *pid;
    } else {
        log_line("GetPersonaInfo: skipping (pid=" + *pid + " != logged=" + g.logged_persona_id + ")");
    }
}

// "/personas/123/carslots" splits into "", "personas", "123", "carslots"; the leading slash makes
// segment 0 empty.
void persona_path(GameState& g, std::string_view path, std::string_view body) {
    auto seg = split(path, '/');
    if (seg.size() < 4 || !iequals(seg[1], "personas")) return;
    if (iequals(seg[3], "carslots")) {
        // Stored so a later defaultcar path can look up the car by id. If no carslots answer has
        // been seen, that lookup finds nothing and car_name stays as it was.
        g.carslots_xml = str(body);
        if (auto key = parse_default_car(body)) {
            g.car_name = get_car_name(*key);
            log_line("carslots(" + str(seg[2]) + "): car=" + g.car_name);
        }
    } else if (iequals(seg[3], "defaultcar") && seg.size() >= 5) {
        if (auto key = find_car_by_id(g.carslots_xml, seg[4])) {
            g.car_name = get_car_name(*key);
            log_line("defaultcar(" + str(seg[2]) + "): changed to " + g.car_name);
        }
    }
}

// Only the first "presence=" parameter counts. Exactly "presence=1" means freeroam; any other
// value, or none at all, means safehouse. in_safehouse then gates the catalog rows.
void persona_presence(GameState& g, std::string_view query) {
    std::optional<std::string_view> piece;
    for (auto p : split(query, '&')) {
        if (p.size() >= 9 && p.substr(0, 9) == "presence=") {
            piece = p;
            break;
        }
    }
    if (piece && *piece == "presence=1") {
        g.in_safehouse = false;
        show(g, driving(g, "Unknown car"), "Freeroaming", "gamemode_freeroam");
    } else {
        g.in_safehouse = true;
        show(g, "In safehouse", "In safehouse", "gamemode_safehouse");
    }
}

void treasure_state(GameState& g, std::string_view body) {
    auto coins = xml_inner_text(body, "CoinsCollected"), num = xml_inner_text(body, "NumCoins");
    auto streak = xml_inner_text(body, "Streak");
    auto c = coins ? signed32(*coins) : std::nullopt;
    auto n = num ? signed32(*num) : std::nullopt;
    auto s = streak ? signed32(*streak) : std::nullopt;
    // All three values must parse, or nothing changes.
    if (!c || !n || !s) return;
    // Counts the set bits with bit 0 cleared; for example, CoinsCollected 7 (0b111) & 0xFFFE
    // leaves 0b110, which gives 2.
    g.gems_collected = std::popcount(static_cast<uint32_t>(*c) & 0xFFFEu);
    g.gems_total = *n;
    g.treasure_day = *s;
}

// Matches against the query, not the body. The first marker in table order wins: a query holding
// both PAINTS_BODY and VISUALPART shows "Painting a car".
void catalog(const GameState& g, std::string_view query) {
    static const std::pair<const char*, const char*> markers[] = {
        {"NFSW_NA_EP_VINYLS_Category", "Creating a livery"}, {"PAINTS_BODY", "Painting a car"},
        {"PERFORMANCEPART", "Tuning a car"},                   {"VISUALPART", "Ricing a car"},
        {"SKILLMODPART", "Skillmodding a car (skill issue)"},  {"PRESETCAR", "Purchasing a car"},
        {"BoosterPacks", "Opening cardpacks"},
    };
    for (auto [marker, details] : markers) {
        if (query.find(marker) != std::string_view::npos) return show(g, details, "In safehouse", "gamemode_safehouse");
    }
}

// The rows from leave-lobby to arbitration; true when the path was one of them.
bool event_rows(GameState& g, std::string_view path, std::string_view body) {
    // The lambdas read event_id when called, so a row shown after updating the id uses the new
    // one.
    auto event_name = [&] { return get_event_name(static_cast<uint32_t>(g.event_id)); };
    auto event_type = [&] { return get_event_type(static_cast<uint32_t>(g.event_id)); };
    if (path == "/matchmaking/leavelobby" || path == "/matchmaking/declineinvite") {
        show(g, driving(g, "Unknown Car"), "Freeroaming", "gamemode_freeroam");
    } else if (path == "/matchmaking/acceptinvite") {
        auto text = xml_inner_text(body, "EventId");
        auto id = text ? signed32(*text) : std::nullopt;
        // An EventId that will not parse shows nothing, but the path still counts as handled.
        if (id) {
            g.event_id = *id;
            show(g, "In Lobby: " + event_name(), "In multiplayer lobby", event_type());
        }
    } else if (path == "/events/notifycoincollected") {
        // Adds as unsigned, so it wraps instead of overflowing. gems_total is 15 until a treasure
        // session answer replaces it. At 14 of 15 the row reads "Collecting gems (14 of 15)"; once
        // the count reaches the total it reads "Finished collecting gems".
        g.gems_collected = static_cast<int32_t>(static_cast<uint32_t>(g.gems_collected) + 1u);
        const std::string counts = std::to_string(g.gems_collected) + " of " + std::to_string(g.gems_total);
        show(g, (g.gems_collected < g.gems_total ? "Collecting gems (" : "Finished collecting gems (") + counts + ")",
             "Treasure hunt - Day: " + std::to_string(g.treasure_day), "gamemode_treasure");
    } else if (path == "/matchmaking/joinqueueracenow") {
        show(g, "Searching for event", "Freeroaming", "gamemode_freeroam");
    } else if (path.substr(0, 24) == "/matchmaking/launchevent") {
        auto seg = split(path, '/');
        if (seg.size() >= 4)
            if (auto id = signed32(seg[3])) g.event_id = *id;
        show(g, "Loading: " + event_name(), "Loading event", event_type());
    } else if (path == "/event/launched") {
        show(g, "Racing: " + event_name(), "In event", event_type());
    } else if (path == "/event/arbitration") {
        show(g, "Finished: " + event_name(), "Finished event", event_type());
    } else {
        return false;
    }
    return true;
}

}  // namespace

// Finds only the first exact "<tag>" with no attributes, then the first close after it. An empty
// element gives "", not nothing.
std::optional<std::string> xml_inner_text(std::string_view text, std::string_view tag) {
    const std::string open = "<" + str(tag) + ">", close = "</" + str(tag) + ">";
    auto start = text.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    start += open.size();
    auto end = text.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    return str(text.substr(start, end - start));
}

// Compares the Id text as a string, so "05" does not match "5". It returns the first matching
// block that has a CustomCar.
std::optional<std::string> find_car_by_id(std::string_view carslots, std::string_view car_id) {
    for (auto block : blocks(carslots, "<OwnedCarTrans", "</OwnedCarTrans>")) {
        auto id = xml_inner_text(block, "Id");
        if (!id || *id != car_id) continue;
        auto at = block.find("<CustomCar");
        if (at == std::string_view::npos) continue;
        return xml_inner_text(block.substr(at), "Name");
    }
    return std::nullopt;
}

// A zero-based index into the OwnedCarTrans blocks. Index 2 with only two blocks gives nothing.
std::optional<std::string> parse_default_car(std::string_view carslots) {
    auto text = xml_inner_text(carslots, "DefaultOwnedCarIndex");
    auto n = text ? unsigned64(*text) : std::nullopt;
    if (!n) return std::nullopt;
    auto all = blocks(carslots, "<OwnedCarTrans", "</OwnedCarTrans>");
    if (*n >= all.size()) return std::nullopt;
    return custom_car_name(all[static_cast<std::size_t>(*n)]);
}

void set_server_name(const std::string& name) {
    std::lock_guard lk(GAME_STATE.m);
    // Only the first call creates the record; later calls change the name and keep the persona and
    // car.
    if (!GAME_STATE.value) GAME_STATE.value.emplace();
    GAME_STATE.value->server_name = name;
}

void set_presence_sink(PresenceSink sink) {
    std::lock_guard lk(g_sink_m);
    g_sink = std::move(sink);
}

namespace {

// "/nfsw/Engine.svc/User/GetPermanentSession" becomes "/User/GetPermanentSession". At most one
// prefix is removed, and other paths pass through unchanged.
std::string_view game_server_path(std::string_view path) {
    if (path.substr(0, 16) == "/nfsw/Engine.svc")
        path.remove_prefix(16);
    else if (path.substr(0, 11) == "/Engine.svc")
        path.remove_prefix(11);
    return path;
}

// Must cover every path that reaches show, or try_handle_game_response would run a presence call
// itself. Catalog paths count even outside the safehouse.
bool may_send_presence(std::string_view path) {
    for (const char* p : {"/DriverPersona/UpdatePersonaPresence", "/matchmaking/leavelobby", "/matchmaking/declineinvite",
                          "/matchmaking/acceptinvite", "/events/notifycoincollected", "/matchmaking/joinqueueracenow",
                          "/event/launched", "/event/arbitration"})
        if (path == p) return true;
    return path.substr(0, 24) == "/matchmaking/launchevent" || path.find("catalog") != std::string_view::npos;
}

// With GAME_STATE held.
void handle_locked(std::string_view full_path, std::string_view query, std::string_view body);

}  // namespace

void handle_game_response(std::string_view full_path, std::string_view query, std::string_view body) {
    LinesOut out;
    std::lock_guard lk(GAME_STATE.m);
    const bool long_hold = may_send_presence(game_server_path(full_path));
    // Set only once the lock is held, so the flag describes the current holder. Clear is declared
    // after lk, so it runs first and resets the flag while the lock is still held.
    if (long_hold) g_long_hold = true;
    struct Clear {
        bool on;
        ~Clear() {
            if (on) g_long_hold = false;
        }
    } clear{long_hold};
    handle_locked(full_path, query, body);
}

bool try_handle_game_response(std::string_view full_path, std::string_view query, std::string_view body) {
    // Refuses presence paths before touching the lock.
    if (may_send_presence(game_server_path(full_path))) return false;
    LinesOut out;
    std::unique_lock lk(GAME_STATE.m, std::try_to_lock);
    if (!lk.owns_lock()) {
        // Another quick answer holds it for a moment: wait for that, but
        // not for one that may be sending a presence.
        if (g_long_hold) return false;
        // Blocks only behind a holder that does no presence call.
        lk.lock();
    }
    handle_locked(full_path, query, body);
    return true;
}

namespace {

// Runs in two stages: first the chain that updates the record, then the chain that may show a row.
// The presence path and the event rows return early, so catalog runs only when neither matched and
// the player is in the safehouse.
void handle_locked(std::string_view full_path, std::string_view query, std::string_view body) {
    if (!GAME_STATE.value) {
        log_line("Ignoring (not initialized): " + str(full_path));
        return;
    }
    GameState& g = *GAME_STATE.value;
    const std::string_view path = game_server_path(full_path);
    log_line("uri=" + str(path) + " query=" + str(query) + " body_len=" + std::to_string(body.size()));

    if (path == "/User/GetPermanentSession") {
        permanent_session(g, body);
    } else if (path == "/User/SecureLoginPersona") {
        // Takes the value of the last query parameter: "a=1&personaId=77" gives "77". A piece with
        // no '=' gives the whole piece.
        auto last = split(query, '&').back();
        g.logged_persona_id = str(split(last, '=').back());
        log_line("SecureLoginPersona: logged_persona_id=" + g.logged_persona_id);
    } else if (path == "/User/SecureLogoutPersona") {
        log_line("SecureLogoutPersona: resetting persona data");
        // The server name, persona_ids, event id, gem total, treasure day and safehouse flag are
        // kept.
        g.persona_name.clear();
        g.persona_level.clear();
        g.avatar.clear();
        g.car_name.clear();
        g.carslots_xml.clear();
        g.logged_persona_id.clear();
        g.gems_collected = 0;
    } else if (path == "/DriverPersona/GetPersonaInfo") {
        persona_info(g, body);
    } else {
        // Returns at once unless the second segment is "personas".
        persona_path(g, path, body);
    }

    if (path == "/DriverPersona/UpdatePersonaPresence") {
        persona_presence(g, query);
        return;
    }
    // Only updates the record; it shows no row.
    if (path == "/events/gettreasurehunteventsession") treasure_state(g, body);
    if (event_rows(g, path, body)) return;
    if (g.in_safehouse && path.find("catalog") != std::string_view::npos) catalog(g, query);
}

}  // namespace

}  // namespace sorvel
