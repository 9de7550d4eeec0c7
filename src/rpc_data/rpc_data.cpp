/*
 * Loads a game server's car and event name tables over HTTP and keeps them in the guarded RPC_DATA
 * for the name look-ups. A load first asks the server's GetModInfo for a base path, then fetches
 * cars.json and events.json from that path, one after the other. Each callback keeps the Load
 * alive through a shared pointer; when the last one lets go, the destructor runs the finished
 * callback. A global generation counter is raised under RPC_DATA's mutex whenever a load begins,
 * and store uses it to drop the results of any load that a newer one has overtaken.
 */
#include "rpc_data/rpc_data.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <exception>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/async_http.hpp"
#include "common/text.hpp"

namespace sorvel {

// Holds nothing until a load for the current server stores its tables; every reader and writer
// here takes its mutex.
Guarded<std::optional<RpcData>> RPC_DATA;

namespace {

http::Request get_request(const std::string& url) {
    http::Request req;
    req.method = "GET";
    req.url = url;
    // Each answer body is capped at the record-answer limit.
    req.max_body_bytes = http::kMaxRecordAnswerBytes;
    return req;
}

using json = nlohmann::json;

// Raised only by begin_load and compared by store, both while holding RPC_DATA's mutex.
std::atomic<uint64_t> g_generation{0};

void log_line(const std::string& text) {
    std::string line = "[RPC_DATA] " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// The text as a JSON list; nothing, with the reason in *error, otherwise.
std::optional<json> parse_list(const std::string& text, std::string* error) {
    // Malformed text (parse throws) and a value that is not a list both end with nullopt and a
    // reason; error may be null.
    try {
        json v = json::parse(text);
        if (v.is_array()) return v;
        if (error) *error = "invalid type: expected a sequence";
    } catch (const std::exception& e) {
        if (error) *error = e.what();
    }
    return std::nullopt;
}

// Converts an event id from JSON into a 32-bit number. Unsigned and non-negative integers keep
// only their low 32 bits, so 4294967297 becomes 1. A string may have one leading plus and then
// only digits, and from_chars refuses anything above 4294967295. Negative numbers, floats and
// other types give nothing.
std::optional<uint32_t> event_number(const json& id) {
    if (id.is_number_unsigned()) return static_cast<uint32_t>(id.get<uint64_t>() & 0xffffffffu);
    if (id.is_number_integer()) {
        auto v = id.get<int64_t>();
        if (v < 0) return std::nullopt;
        return static_cast<uint32_t>(uint64_t(v) & 0xffffffffu);
    }
    if (!id.is_string()) return std::nullopt;
    std::string_view s = id.get_ref<const std::string&>();
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // A lone plus, a minus, spaces or any other non-digit is refused before parsing.
    if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    uint32_t v = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
    return v;
}

// One load: its client, generation and what it has gathered so far.
struct Load : std::enable_shared_from_this<Load> {
    std::shared_ptr<http::AsyncClient> client;
    uint64_t generation = 0;
    std::string server, base;
    RpcData data;
    std::function<void()> finished;

    // finished runs here, so it fires once the last shared pointer held by a callback or the
    // caller is gone, whether or not the tables were stored.
    ~Load() {
        if (finished) finished();
    }

    // Fetches <server>/Modding/GetModInfo. Any failure is logged and ends the chain, so nothing is
    // stored and the Load is freed when the callback returns. On success, the base path without
    // trailing slashes leads to the cars table.
    void fetch_mod_info() {
        const std::string url = server + "/Modding/GetModInfo";
        auto self = shared_from_this();
        client->send(get_request(url), [self, url](Result<http::Response> r) {
            if (!r) return log_line("Failed to fetch " + url + ": " + r.error());
            auto text = r->text();
            if (!text) return log_line("Failed to read GetModInfo response: " + text.error());
            json v;
            try {
                v = json::parse(*text);
            } catch (const std::exception& e) {
                return log_line(std::string("Failed to parse GetModInfo JSON: ") + e.what());
            }
            // find is used only on objects; a missing basePath, or one that is not a string, ends
            // the load.
            auto bp = v.is_object() ? v.find("basePath") : v.end();
            if (!v.is_object() || bp == v.end() || !bp->is_string())
                return log_line("GetModInfo has no basePath field");
            self->base = trim_trailing_slashes(bp->get<std::string>());
            log_line("basePath = " + self->base);
            self->fetch_table("cars");
        });
    }

    // Fetches <base>/<which>.json. The cars table is always followed by the events table, even
    // when cars failed, and the events table always ends in store. A table that failed to fetch or
    // parse is therefore stored empty.
    void fetch_table(const std::string& which) {
        const std::string url = base + "/" + which + ".json";
        auto self = shared_from_this();
        client->send(get_request(url), [self, url, which](Result<http::Response> r) {
            std::string error;
            if (!r) {
                log_line("Failed to fetch " + url + ": " + r.error());
            } else if (auto text = r->text(); !text) {
                log_line("Failed to read " + which + " response: " + text.error());
            } else if (which == "cars") {
                self->data.cars = parse_cars(*text, &error);
                if (!error.empty()) log_line("Failed to parse cars.json: " + error);
            } else {
                self->data.events = parse_events(*text, &error);
                if (!error.empty()) log_line("Failed to parse events.json: " + error);
            }
            // This step runs after every branch above, so an error never breaks the
            // cars-then-events-then-store order.
            if (which == "cars") return self->fetch_table("events");
            self->store();
        });
    }

    // Stores the tables only if no load began after this one. For example, a load with generation
    // 3 that finishes after a second init_remote raised the counter to 4 is dropped. The server
    // address is recorded so that begin_load can recognise tables that belong to another server.
    void store() {
        log_line("Loaded " + std::to_string(data.cars.size()) + " cars, " + std::to_string(data.events.size()) +
                 " events from " + base);
        std::lock_guard lk(RPC_DATA.m);
        if (generation != g_generation.load()) return;  // a newer load has begun
        data.server = server;
        RPC_DATA.value = std::move(data);
    }
};

// Returns null when the HTTP client cannot be built. The address is trimmed the same way
// begin_load trims it, so the stored and compared addresses match.
std::shared_ptr<Load> make_load(const std::string& server_address, uint64_t generation,
                                std::function<void()> finished) {
    auto client = http::AsyncClient::build({});
    if (!client) {
        log_line("Failed to build HTTP client: " + client.error());
        return nullptr;
    }
    auto load = std::make_shared<Load>();
    load->client = std::move(*client);
    load->generation = generation;
    load->server = trim_trailing_slashes(server_address);
    load->finished = std::move(finished);
    return load;
}

}  // namespace

// Keeps only objects with a string carid and a string carname; a later duplicate id overwrites an
// earlier one. A parse failure gives an empty map, with the reason in error.
std::map<std::string, std::string> parse_cars(const std::string& text, std::string* error) {
    std::map<std::string, std::string> cars;
    const auto v = parse_list(text, error);
    if (!v) return cars;
    for (const auto& e : *v) {
        if (!e.is_object()) continue;
        auto id = e.find("carid"), name = e.find("carname");
        if (id == e.end() || name == e.end() || !id->is_string() || !name->is_string()) continue;
        cars[id->get<std::string>()] = name->get<std::string>();
    }
    return cars;
}

// The id may be a number or a digit string, as event_number accepts; track and type must be
// strings. Entries with a bad id are skipped, and a later duplicate overwrites an earlier one.
std::map<uint32_t, std::pair<std::string, std::string>> parse_events(const std::string& text, std::string* error) {
    std::map<uint32_t, std::pair<std::string, std::string>> events;
    const auto v = parse_list(text, error);
    if (!v) return events;
    for (const auto& e : *v) {
        if (!e.is_object()) continue;
        auto id = e.find("id"), track = e.find("trackname"), type = e.find("type");
        if (id == e.end() || track == e.end() || type == e.end() || !track->is_string() || !type->is_string()) continue;
        auto n = event_number(*id);
        if (!n) continue;
        events[*n] = {track->get<std::string>(), type->get<std::string>()};
    }
    return events;
}

namespace {

uint64_t begin_load(const std::string& server_address) {
    const std::string server = trim_trailing_slashes(server_address);
    std::lock_guard lk(RPC_DATA.m);
    const uint64_t generation = ++g_generation;
    if (RPC_DATA.value && RPC_DATA.value->server != server) RPC_DATA.value.reset();
    return generation;
}

}  // namespace

// The address is passed to make_load untrimmed; make_load trims it itself.
void init_remote(std::string server_address, std::function<void()> finished) {
    const uint64_t generation = begin_load(server_address);
    if (auto load = make_load(server_address, generation, finished)) {
        load->fetch_mod_info();
    } else if (finished) {
        // No Load exists to run finished from its destructor, so it is called here directly.
        finished();
    }
}

// With no tables, or an unknown id, the id itself is returned.
std::string get_car_name(const std::string& car_id) {
    std::lock_guard lk(RPC_DATA.m);
    if (RPC_DATA.value) {
        auto it = RPC_DATA.value->cars.find(car_id);
        if (it != RPC_DATA.value->cars.end()) return it->second;
    }
    return car_id;
}

std::string get_event_name(uint32_t event_id) {
    std::lock_guard lk(RPC_DATA.m);
    if (RPC_DATA.value) {
        auto it = RPC_DATA.value->events.find(event_id);
        if (it != RPC_DATA.value->events.end()) return it->second.first;
    }
    // An unknown event is named from its number, so 42 gives "EVENT:42".
    return "EVENT:" + std::to_string(event_id);
}

std::string get_event_type(uint32_t event_id) {
    std::lock_guard lk(RPC_DATA.m);
    if (RPC_DATA.value) {
        auto it = RPC_DATA.value->events.find(event_id);
        if (it != RPC_DATA.value->events.end()) return it->second.second;
    }
    // Unknown events and missing tables both count as free roam.
    return "gamemode_freeroam";
}

}  // namespace sorvel
