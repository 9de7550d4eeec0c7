/*
 * Runs HTTP transfers on one background thread that drives a libcurl multi handle. send() and
 * cancel() only queue work under the mutex and wake that thread. On each turn the thread takes the
 * queues, starts new transfers, drops cancelled ones, advances all of them, completes the finished
 * ones, then polls for up to a second. Handles are reset and kept for reuse. The thread holds its
 * own shared_ptr to the state, so that state outlives the client object when the client is dropped
 * from inside a completion.
 */
#include "common/async_http.hpp"

#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "common/curl_transfer.hpp"

namespace sorvel::http {
namespace {

// One transfer: its request, what came back, and who to tell.
struct Transfer {
    uint64_t id = 0;
    CURL* h = nullptr;
    Request req;
    std::optional<std::string> refused;  // a request that is not sent: why
    AsyncClient::Done done;
    transfer::HeaderList headers_out;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::string body;
    bool over_limit = false;  // the body passed req.max_body_bytes
    transfer::ResponseHead head;
};

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // A new status line starts a new response within the same transfer, so a body collected from
    // an earlier response is not kept.
    if (t->head.read(std::string_view(data, size * n)) == transfer::ResponseHead::Line::status) t->body.clear();
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    // The check compares against the room left instead of adding, so it cannot overflow. For
    // example, with a limit of 100, 90 bytes held and a 20-byte chunk, 20 > 10 and the transfer
    // stops.
    if (t->req.max_body_bytes && size * n > *t->req.max_body_bytes - t->body.size()) {
        t->over_limit = true;
        return 0;  // ends the transfer with a write error
    }
    t->body.append(data, size * n);
    return size * n;
}

}  // namespace

struct AsyncClient::Impl {
    ClientOptions options;
    CURLM* multi = nullptr;
    std::thread thread;

    std::mutex m;  // the queues below and `stop`
    std::deque<std::unique_ptr<Transfer>> incoming;
    std::vector<uint64_t> cancels;
    bool stop = false;
    uint64_t next_id = 1;

    // The client's thread only.
    std::map<CURL*, std::unique_ptr<Transfer>> active;
    // Reset handles waiting for reuse; release() keeps at most 256 of them.
    std::vector<CURL*> spare;

    // Transfers still in `active` are cleaned up here without their `done` ever being called.
    ~Impl() {
        for (auto& [h, t] : active) {
            curl::lib().multi_remove_handle(multi, h);
            curl::lib().easy_cleanup(h);
        }
        for (CURL* h : spare) curl::lib().easy_cleanup(h);
        if (multi) curl::lib().multi_cleanup(multi);
    }

    void wake() { curl::lib().multi_wakeup(multi); }

    Status configure(Transfer& t, const std::string& scheme) {
        // Only what the caller asked for: libcurl adds none of its own.
        if (auto st = t.headers_out.build(t.req.headers, {"Content-Type", "Expect", "Accept"}); !st) return st;
        // The handle points at the Transfer, which is heap-allocated and owned by `active` while
        // it runs, so the pointer stays valid.
        curl::setopt(t.h, CURLOPT_PRIVATE, &t);
        transfer::configure(t.h, {options, t.req, scheme, options.max_redirects, options.timeout, t.headers_out.get(),
                                  t.errbuf, &on_header, &on_body, &t});
        return {};
    }

    void release(CURL* h) {
        curl::lib().multi_remove_handle(multi, h);
        transfer::reset_handle(h);
        if (spare.size() < 256)
            spare.push_back(h);
        else
            curl::lib().easy_cleanup(h);
    }

    // Exceptions are swallowed so that a single callback cannot end the client's thread.
    static void complete(Transfer& t, Result<Response> r) {
        try {
            if (t.done) t.done(std::move(r));
        } catch (...) {
            // A completion must not throw; nothing to tell if it does.
        }
    }

    // Every failure before the handle joins the multi handle is reported at once through
    // complete(), on this thread.
    void start(std::unique_ptr<Transfer> t) {
        if (t->refused) return complete(*t, Err(*t->refused));
        auto scheme = transfer::check_url(t->req.url);
        if (!scheme) return complete(*t, Err(scheme.error()));
        CURL* h = nullptr;
        if (!spare.empty()) {
            h = spare.back();
            spare.pop_back();
        } else {
            h = transfer::new_handle();
        }
        // This happens when no spare handle is left and a new one cannot be made.
        if (!h) return complete(*t, Err("HTTP client could not create a transfer"));
        t->h = h;
        if (auto st = configure(*t, *scheme); !st) {
            transfer::reset_handle(h);
            spare.push_back(h);
            return complete(*t, Err(st.error()));
        }
        if (curl::lib().multi_add_handle(multi, h) != CURLM_OK) {
            transfer::reset_handle(h);
            spare.push_back(h);
            return complete(*t, Err("HTTP client could not start a transfer"));
        }
        // From here on `active`, keyed by the handle, owns the Transfer until it completes or is
        // cancelled.
        active.emplace(h, std::move(t));
    }

    void run() {
        for (;;) {
            std::deque<std::unique_ptr<Transfer>> fresh;
            std::vector<uint64_t> gone;
            {
                std::lock_guard lk(m);
                // Stop is checked only between turns; transfers still running are then dropped
                // unreported.
                if (stop) return;
                fresh.swap(incoming);
                gone.swap(cancels);
            }
            // New requests are started before cancels are applied. A cancel for a request taken
            // from `incoming` in the same swap therefore finds it in `active`.
            for (auto& t : fresh) start(std::move(t));
            // An id that has already completed, or was refused, matches nothing and is ignored.
            for (uint64_t id : gone) {
                for (auto it = active.begin(); it != active.end(); ++it) {
                    if (it->second->id != id) continue;
                    // libcurl lets go of the transfer's buffers before they are freed.
                    std::unique_ptr<Transfer> t = std::move(it->second);
                    active.erase(it);
                    release(t->h);
                    break;
                }
            }
            int running = 0;
            curl::lib().multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl::lib().multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE) continue;
                auto it = active.find(msg->easy_handle);
                if (it == active.end()) continue;
                std::unique_ptr<Transfer> t = std::move(it->second);
                active.erase(it);
                std::optional<std::string> failure;
                // The over-limit reason goes to outcome(), because libcurl itself reports only a
                // write error.
                if (t->over_limit)
                    failure = "response body is larger than " + std::to_string(*t->req.max_body_bytes) + " bytes";
                Result<Response> r = transfer::outcome(t->h, msg->data.result, t->errbuf, t->head, t->body,
                                                       options.max_redirects, std::move(failure));
                release(t->h);
                complete(*t, std::move(r));
            }
            // Waits up to 1000 ms for socket activity or for a wake() from send, cancel or the
            // destructor.
            curl::lib().multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
};

Result<std::shared_ptr<AsyncClient>> AsyncClient::build(ClientOptions options) {
    if (auto st = transfer::init_client(options); !st) return Err(st.error());
    auto impl = std::make_shared<Impl>();
    impl->options = std::move(options);
    impl->multi = curl::lib().multi_init();
    if (!impl->multi) return Err("HTTP client could not be initialised: no multi handle");
    // Caps the connection cache at 256 connections for reuse.
    curl::lib().multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, 256L);
    try {
        // The thread shares the state, so a client dropped from one of its
        // own completions leaves it to the thread to end.
        impl->thread = std::thread([impl] { impl->run(); });
        pthread_setname_np(impl->thread.native_handle(), "sorvel-http");
    } catch (const std::system_error& e) {
        return Err(std::string("HTTP client could not start: ") + e.what());
    }
    // The constructor is private, so make_shared cannot reach it.
    std::shared_ptr<AsyncClient> c(new AsyncClient());
    c->impl_ = std::move(impl);
    return c;
}

// Joining from the client's own thread, as when the client is dropped inside a completion, would
// wait on itself. The thread is detached instead, returns at its next stop check, and its captured
// shared_ptr then frees Impl.
AsyncClient::~AsyncClient() {
    if (!impl_) return;
    {
        std::lock_guard lk(impl_->m);
        impl_->stop = true;
    }
    impl_->wake();
    if (impl_->thread.joinable()) {
        if (impl_->thread.get_id() == std::this_thread::get_id()) {
            impl_->thread.detach();
        } else {
            impl_->thread.join();
        }
    }
}

// Ids are taken under the lock starting at 1, so each request of one client gets a distinct id.
uint64_t AsyncClient::send(Request request, Done done) {
    auto t = std::make_unique<Transfer>();
    t->req = std::move(request);
    t->done = std::move(done);
    // A refused request is answered on the client's thread like any other.
    if (auto st = transfer::check_request(t->req); !st) t->refused = st.error();
    uint64_t id;
    {
        std::lock_guard lk(impl_->m);
        id = impl_->next_id++;
        t->id = id;
        impl_->incoming.push_back(std::move(t));
    }
    impl_->wake();
    return id;
}

// A request still queued is removed without `done` ever running. Otherwise the id is handed to the
// thread, which may find it already completed.
void AsyncClient::cancel(uint64_t id) {
    {
        std::lock_guard lk(impl_->m);
        auto it = std::find_if(impl_->incoming.begin(), impl_->incoming.end(), [&](auto& t) { return t->id == id; });
        if (it != impl_->incoming.end()) {
            impl_->incoming.erase(it);
            return;
        }
        impl_->cancels.push_back(id);
    }
    impl_->wake();
}

}  // namespace sorvel::http
