#include "lib/run.hpp"

#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "commands/game_proxy.hpp"
#include "commands/launch_game.hpp"
#include "commands/self_update.hpp"
#include "common/file_size_limit.hpp"
#include "common/io_context.hpp"
#include "downloader/clean_mods.hpp"
#include "framework/app.hpp"
#include "framework/assets.hpp"
#include "framework/image.hpp"
#include "lib/app_context.hpp"
#include "lib/app_setup.hpp"
#include "lib/command_dispatcher.hpp"
#if SORVEL_AUTOMATION
#include "commands/service_settings.hpp"
#endif

extern "C" const unsigned char sorvel_window_icon_png[];
extern "C" const unsigned char sorvel_window_icon_png_end[];

namespace sorvel {
namespace {

constexpr std::size_t kContextStack = 8388608;  // 8 MiB

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "[STARTUP] %s\n", message.c_str());
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(101);
}

Result<fw::AppContext> build_app_context(fw::AssetResolver assets) {
    return fw::build_context({app_context::configuration_json(), app_context::capability_json(),
                              fw::Icon{app_context::default_icon_rgba(), app_context::kDefaultIconSize,
                                       app_context::kDefaultIconSize},
                              std::move(assets)});
}

struct ContextJob {
    fw::AssetResolver assets;
    std::optional<Result<fw::AppContext>> result;
    std::string panic;
};

void* context_thread(void* data) {
    pthread_setname_np(pthread_self(), "sorvel-context");
    auto* job = static_cast<ContextJob*>(data);
    try {
        job->result.emplace(build_app_context(std::move(job->assets)));
    } catch (const std::exception& e) {
        job->panic = e.what();
    } catch (...) {
        job->panic = "unknown error";
    }
    return nullptr;
}

// Builds the context on a thread of its own with an 8 MiB stack and waits
// for it.
fw::AppContext build_on_context_thread(fw::AssetResolver assets) {
    ContextJob job{std::move(assets), std::nullopt, {}};
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc == 0) {
        rc = pthread_attr_setstacksize(&attr, kContextStack);
        pthread_t thread;
        if (rc == 0) rc = pthread_create(&thread, &attr, context_thread, &job);
        pthread_attr_destroy(&attr);
        if (rc == 0) pthread_join(thread, nullptr);
    }
    if (rc != 0) fatal(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    if (!job.panic.empty()) fatal("building the built-in application context failed: " + job.panic);
    if (!job.result || !*job.result)
        fatal("building the built-in application context failed: " +
              (job.result ? job.result->error() : std::string("no result")));
    return std::move(**job.result);
}

std::span<const uint8_t> embedded_icon() {
    return {sorvel_window_icon_png, std::size_t(sorvel_window_icon_png_end - sorvel_window_icon_png)};
}

Result<IconImage> decode_icon(std::span<const uint8_t> png) {
    auto img = fw::decode_image(png);
    if (!img) return Err(img.error());
    return IconImage{std::move(img->rgba), img->width, img->height};
}

// What the set-up step needs that no window does, the two hardware
// identifiers and the decoded window icon, is made on a thread of its own
// while GTK and the view start; the set-up step finds it ready. On the main
// thread its 15-25 ms would hold up the web process's start, which needs the
// main loop. Nothing on this thread may call GLib's type system (GObject,
// gdk-pixbuf, GTK): a type registered here while gtk_init_check registers
// its own can deadlock both threads. The icon decoder uses zlib alone.
struct SetupPrefetch {
    std::optional<Result<IconImage>> icon;
    std::thread thread;
    // Out of line: inlined into the thread's body, GCC 12 warns falsely that
    // the result's buffer is not on the heap (-Wfree-nonheap-object).
    [[gnu::noinline]] void run() {
        try {
            compute_identifiers();
        } catch (...) {
            // not cached then: the set-up step computes them and meets the error itself
        }
        try {
            icon.emplace(decode_icon(embedded_icon()));
        } catch (const std::exception& e) {
            icon.emplace(Err(e.what()));
        }
    }
    ~SetupPrefetch() {
        if (thread.joinable()) thread.join();
    }
};

// The icon decoder for the set-up step: the prefetched result for the
// embedded icon, a decode on the spot for anything else.
IconDecoder prefetch_for_setup() {
    auto prefetch = std::make_shared<SetupPrefetch>();
    try {
        prefetch->thread = std::thread(&SetupPrefetch::run, prefetch.get());
    } catch (const std::system_error&) {
        return decode_icon;  // no thread: the set-up step does it all
    }
    return [prefetch](std::span<const uint8_t> png) -> Result<IconImage> {
        const auto icon = embedded_icon();
        if (!prefetch->thread.joinable() || png.data() != icon.data() || png.size() != icon.size())
            return decode_icon(png);
        prefetch->thread.join();
        return std::move(*prefetch->icon);
    };
}

SetupInputs setup_inputs(IconDecoder decoder) {
    SetupInputs in;
    in.icon_png = embedded_icon();
    in.decode_icon = std::move(decoder);
    return in;
}

WindowEventKind kind_of(fw::WindowEvent e) {
    switch (e) {
        case fw::WindowEvent::Destroyed: return WindowEventKind::Destroyed;
        case fw::WindowEvent::CloseRequested: return WindowEventKind::CloseRequested;
        default: return WindowEventKind::Other;
    }
}

}  // namespace

void run() {
    std::signal(SIGPIPE, SIG_IGN);
    ignore_file_size_signal();
    // Start-up costs of the window layer; a value the user set wins.
    setenv("GDK_GL", "disable", 0);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
#if SORVEL_AUTOMATION
    // Test build only: the window tests bring their own update host.
    if (const char* host = std::getenv("SORVEL_TEST_UPDATE_HOST"); host && *host) set_update_host_for_tests(host);
#endif

    // An install cut short may have left the old executable beside this one.
    drop_kept_launcher();

    // The game's exit watch undoes the mod installation before it reports the end.
    set_clean_mods_hook([](const std::filesystem::path& game_path) -> Status {
        clean_mods(game_path.string());
        return {};
    });

    fw::Builder builder;
    builder.plugin(fw::http_plugin())
        .plugin(fw::process_plugin())
        .plugin(fw::fs_plugin())
        .plugin(fw::dialog_plugin())
        .plugin(fw::shell_plugin())
        .plugin(fw::opener_plugin());
    builder.invoke_handler([](CommandCall& call) { return command_dispatcher(call); })
        .on_window_event([](WindowHandle& w, fw::WindowEvent e) {
            // The window is going: the proxy, the game watches and the
            // presence timers stop first, so stopping the presence cannot
            // wait on one of them.
            if (e == fw::WindowEvent::Destroyed) {
                stop_proxy();
                io::shutdown();
            }
            window_event_listener(w, kind_of(e));
        });

    fw::AppContext context = build_on_context_thread(
        [](std::string_view uri, std::string_view origin) { return assets::resolve(uri, origin); });

    // The set-up step's own work starts here, on its thread, once the context is built.
    builder.setup([decoder = prefetch_for_setup()](const std::shared_ptr<AppHandle>& app) {
        return setup_hook(*app, setup_inputs(decoder));
    });
    auto status = builder.run(std::move(context));
    if (!status) fatal("running the application failed: " + status.error());
    std::fflush(stdout);
    std::fflush(stderr);
    // Worker threads may still be busy; the process ends without waiting.
    ::_exit(*status);
}

}  // namespace sorvel
