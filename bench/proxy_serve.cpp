// Runs the local game proxy in front of the upstream named on the command
// line, for the load benchmark (proxy_bench.sh). Prints the port, then
// serves until its standard input closes.
//
//   proxy_serve <upstream base URL>
//
// For the memory check (proxy_memory.sh) it also plays a game server that
// answers every request with a large body, in a process of its own:
//
//   proxy_serve --upstream BYTES     a body of BYTES with its length
//   proxy_serve --upstream endless   chunks without end
//
// That prints its port, and on standard error one line per connection when
// it ends: "sent N bytes".
#include <cstdio>
#include <array>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include "commands/game_proxy.hpp"
#include "game_state/game_state.hpp"

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

void answer(tcp::socket s, unsigned long long length) {
    boost::system::error_code ec;
    unsigned long long sent = 0;
    for (;;) {
        net::streambuf in;
        net::read_until(s, in, "\r\n\r\n", ec);
        if (ec) break;
        const std::string request(static_cast<const char*>(in.data().data()), in.size());
        if (request.find(" /warm") != std::string::npos) {  // a small answer, for warming up
            net::write(s, net::buffer(std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")), ec);
            if (ec) break;
            continue;
        }
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";
        head += length ? "Content-Length: " + std::to_string(length) + "\r\n\r\n" : "Transfer-Encoding: chunked\r\n\r\n";
        net::write(s, net::buffer(head), ec);
        static const std::string piece(64 * 1024, 'x');
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        unsigned long long body = 0;
        while (!ec && (length == 0 || body < length)) {
            if (length) {
                auto n = std::min<unsigned long long>(piece.size(), length - body);
                net::write(s, net::buffer(piece.data(), n), ec);
                if (!ec) body += n;
            } else {
                std::array<net::const_buffer, 3> b{net::buffer(size, std::strlen(size)), net::buffer(piece),
                                                   net::buffer("\r\n", 2)};
                net::write(s, b, ec);
                if (!ec) body += piece.size();
            }
        }
        sent += body;
        if (ec) break;
    }
    std::fprintf(stderr, "sent %llu bytes\n", sent);
}

int upstream(const std::string& what) {
    const unsigned long long length = what == "endless" ? 0 : std::stoull(what);
    net::io_context ioc;
    tcp::acceptor acceptor(ioc, {net::ip::make_address("127.0.0.1"), 0});
    std::printf("%u\n", unsigned(acceptor.local_endpoint().port()));
    std::fflush(stdout);
    for (;;) {
        tcp::socket s(ioc);
        acceptor.accept(s);
        std::thread([s = std::move(s), length]() mutable { answer(std::move(s), length); }).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--upstream") return upstream(argv[2]);
    if (argc != 2) {
        std::fprintf(stderr, "usage: proxy_serve <upstream base URL> | --upstream BYTES|endless\n");
        return 2;
    }
    // The tracker takes every answer, as it does while a game runs.
    sorvel::set_server_name("Bench");
    auto port = sorvel::start_proxy(argv[1]);
    if (!port) {
        std::fprintf(stderr, "proxy_serve: %s\n", port.error().c_str());
        return 1;
    }
    std::printf("%u\n", unsigned(*port));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
