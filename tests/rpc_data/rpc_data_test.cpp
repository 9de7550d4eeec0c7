#include "rpc_data/rpc_data.hpp"

#include <gtest/gtest.h>

#include <future>

#include "kit/http_server.hpp"

using namespace sorvel;
using namespace sorvel::testkit;

namespace {

void clear_tables() {
    std::lock_guard lk(RPC_DATA.m);
    RPC_DATA.value.reset();
}

// The tables are the whole process's: each test starts without any and
// leaves none behind for the tests after it.
struct NoTables {
    NoTables() { clear_tables(); }
    ~NoTables() { clear_tables(); }
};

// Starts a load and gives a future that is ready when it has ended.
std::future<void> load(const std::string& server) {
    auto p = std::make_shared<std::promise<void>>();
    auto f = p->get_future();
    init_remote(server, [p] { p->set_value(); });
    return f;
}

void ends(std::future<void> f) { ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready); }

// A game server whose mod files sit below /mods.
void serve_tables(HttpServer& s, const std::string& cars, const std::string& events, const std::string& base_suffix = "//") {
    s.route("/Modding/GetModInfo", Reply{200, R"({"basePath":")" + s.base_url() + "/mods" + base_suffix + R"(","x":1})"});
    s.route("/mods/cars.json", Reply{200, cars});
    s.route("/mods/events.json", Reply{200, events});
}

}  // namespace

TEST(RpcData, LoadsBothTablesFromTheModBase) {
    NoTables none;
    HttpServer s;
    serve_tables(s,
                 R"([{"carid":"car_a","carname":"Alpha"},{"carid":7,"carname":"Seven"},{"carid":"7","carname":"Seven"},)"
                 R"("junk",{"carid":"car_a","carname":"Alpha 2"}])",
                 R"([{"id":42,"trackname":"Ring","type":"gamemode_circuit"},{"id":"+43","trackname":"Drag","type":"d"},)"
                 R"({"id":"-1","trackname":"x","type":"x"},{"id":"4.0","trackname":"x","type":"x"},{"id":"","trackname":"x","type":"x"},)"
                 R"({"id":42.5,"trackname":"x","type":"x"},{"id":4294967297,"trackname":"Wrapped","type":"w"},)"
                 R"({"id":"4294967296","trackname":"x","type":"x"},{"id":9,"trackname":1,"type":"x"}])");
    ends(load(s.base_url() + "///"));
    EXPECT_EQ(get_car_name("car_a"), "Alpha 2");
    EXPECT_EQ(get_car_name("7"), "Seven");
    EXPECT_EQ(get_car_name("car_zz"), "car_zz");
    EXPECT_EQ(get_event_name(42), "Ring");
    EXPECT_EQ(get_event_type(42), "gamemode_circuit");
    EXPECT_EQ(get_event_name(43), "Drag");
    EXPECT_EQ(get_event_name(1), "Wrapped");  // 2^32 + 1 keeps its low 32 bits
    EXPECT_EQ(get_event_name(7), "EVENT:7");
    EXPECT_EQ(get_event_type(7), "gamemode_freeroam");
    std::lock_guard lk(RPC_DATA.m);
    EXPECT_EQ(RPC_DATA.value->cars.size(), 2u);
    EXPECT_EQ(RPC_DATA.value->events.size(), 3u);
    // The trailing slashes of the server and of basePath are dropped.
    EXPECT_EQ(s.request_count("/Modding/GetModInfo"), 1u);
    EXPECT_EQ(s.request_count("/mods/cars.json"), 1u);
}

TEST(RpcData, AFailedTableIsEmptyAndTheOtherStillLoads) {
    NoTables none;
    HttpServer s;
    serve_tables(s, "", R"([{"id":1,"trackname":"One","type":"t"}])", "");
    s.route("/mods/cars.json", Reply{404, "<html>Not Found</html>"});
    ends(load(s.base_url()));
    std::lock_guard lk(RPC_DATA.m);
    ASSERT_TRUE(RPC_DATA.value);
    EXPECT_TRUE(RPC_DATA.value->cars.empty());
    EXPECT_EQ(RPC_DATA.value->events.size(), 1u);
}

TEST(RpcData, ANewerLoadWinsAndAFailedOneLeavesNoOtherServersTables) {
    NoTables none;
    HttpServer slow, fast;
    serve_tables(slow, R"([{"carid":"c","carname":"Slow"}])", "[]");
    serve_tables(fast, R"([{"carid":"c","carname":"Fast"}])", "[]");
    auto gate = std::make_shared<Gate>();
    Reply held{200, R"([{"carid":"c","carname":"Slow"}])"};
    held.gate = gate;
    slow.route("/mods/cars.json", held);

    auto first = load(slow.base_url());
    ASSERT_TRUE(gate->wait_for_waiting(1, std::chrono::seconds(30)));
    ends(load(fast.base_url()));
    EXPECT_EQ(get_car_name("c"), "Fast");
    gate->open();
    ends(std::move(first));
    EXPECT_EQ(get_car_name("c"), "Fast");  // the older load finished last and was dropped

    // Another server whose mod info has no usable basePath: no tables at all.
    for (const char* info : {R"({"basePath":5})", R"({"basePath":null})", "not json"}) {
        SCOPED_TRACE(info);
        ends(load(fast.base_url()));
        ASSERT_EQ(get_car_name("c"), "Fast");
        HttpServer broken;
        broken.route("/Modding/GetModInfo", Reply{200, info});
        ends(load(broken.base_url()));
        EXPECT_EQ(get_car_name("c"), "c");
    }
}
