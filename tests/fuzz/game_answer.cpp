// Copies of the game server's answers as the proxy hands them to the
// tracker: the first line is the path, the second the query, the rest the
// answer text. The tracker's state carries over from one input to the next,
// as it does over a session.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "game_state/game_state.hpp"
#include "rpc_data/rpc_data.hpp"

using namespace sorvel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    set_presence_sink([](const PresenceActivity&) { return Status(); });
    {
        std::lock_guard lk(RPC_DATA.m);
        RpcData d;
        d.cars = {{"car_rx7", "Mazda RX-7"}};
        d.events = {{42, {"Pacific Ring", "gamemode_circuit"}}};
        RPC_DATA.value = d;
    }
    set_server_name("Fuzz");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    auto line = [&in] {
        auto nl = in.find('\n');
        std::string_view l = in.substr(0, nl);
        in.remove_prefix(nl == std::string_view::npos ? in.size() : nl + 1);
        return l;
    };
    std::string_view path = line();
    std::string_view query = line();
    handle_game_response(path, query, in);
    (void)try_handle_game_response(path, query, in);
    return 0;
}
