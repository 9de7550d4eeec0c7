// plugin:dialog|open - the desktop's file or folder chooser.
#include <gtk/gtk.h>

#include "framework/host.hpp"
#include "framework/plugin.hpp"
#include "framework/plugins/chooser_start.hpp"
#include "framework/test_hooks.hpp"

namespace sorvel::fw {
namespace {

using nlohmann::json;

// Links one open chooser to its caller's reply channel. It is made in open and deleted in
// on_response. `multiple` decides whether the reply is a list of names or a single name.
struct Pending {
    std::shared_ptr<ReplyChannel> reply;
    bool multiple;
};

std::string utf8(const char* native) {
    gchar* u = g_filename_display_name(native);
    std::string s = u ? u : "";
    g_free(u);
    return s;
}

// Runs when the chooser answers. An accepted choice becomes a JSON array of names in multiple
// mode, or one name otherwise. Cancel, or acceptance without a file, gives JSON null. It then
// frees the Pending and drops the dialog reference.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    json result = nullptr;
    if (response == GTK_RESPONSE_ACCEPT) {
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        if (p->multiple) {
            result = json::array();
            GSList* names = gtk_file_chooser_get_filenames(chooser);
            for (GSList* n = names; n; n = n->next) {
                result.push_back(utf8(static_cast<const char*>(n->data)));
                // Each name is freed as soon as it is converted, and the list nodes are freed
                // after the loop.
                g_free(n->data);
            }
            g_slist_free(names);
        } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
            result = utf8(name);
            g_free(name);
        }
    }
    // The replace handler turns invalid UTF-8 into replacement characters instead of throwing, so
    // the reply is always valid JSON text.
    p->reply->resolve(result.dump(-1, ' ', false, json::error_handler_t::replace));
    delete p;
    g_object_unref(dialog);
}

// True only for a present boolean true. A missing key, a non-boolean or false all give false.
bool flag(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

// A missing or non-string value gives an empty string, for example an untitled chooser.
std::string text(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Each object in "filters" becomes one named filter with one "*.<ext>" pattern per string
// extension. For example, {"name":"Images","extensions":["png","jpg"]} gives "*.png" and "*.jpg".
// Non-object entries and non-string extensions are skipped, and a filter with no extensions is
// still added.
void add_filters(GtkFileChooser* chooser, const json& o) {
    auto it = o.find("filters");
    if (it == o.end() || !it->is_array()) return;
    for (const auto& f : *it) {
        if (!f.is_object()) continue;
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, text(f, "name").c_str());
        if (auto ext = f.find("extensions"); ext != f.end() && ext->is_array())
            for (const auto& e : *ext)
                if (e.is_string()) gtk_file_filter_add_pattern(filter, ("*." + e.get<std::string>()).c_str());
        gtk_file_chooser_add_filter(chooser, filter);
    }
}

#if SORVEL_AUTOMATION
// The folder the chooser shows once it has opened (none while it lists
// recent files), polled briefly after it is shown; for the window tests.
struct FolderProbe {
    GtkFileChooser* chooser;
    int tries = 0;
};

gboolean log_folder(gpointer data) {
    auto* probe = static_cast<FolderProbe*>(data);
    gchar* shown = gtk_file_chooser_get_current_folder(probe->chooser);
    // Polled every 50 ms while no folder is reported, for at most 40 calls (about two seconds).
    // After that it logs what it has, with null for no folder, and releases the reference taken
    // when the probe was made.
    if (!shown && ++probe->tries < 40) return G_SOURCE_CONTINUE;
    const char* title = gtk_native_dialog_get_title(GTK_NATIVE_DIALOG(probe->chooser));
    json entry{{"title", title ? title : ""},
               {"directory", gtk_file_chooser_get_action(probe->chooser) == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER},
               {"current_folder", shown ? json(utf8(shown)) : json(nullptr)}};
    g_free(shown);
    test_hooks::log_window("file-chooser " + entry.dump(-1, ' ', false, json::error_handler_t::replace));
    g_object_unref(probe->chooser);
    delete probe;
    return G_SOURCE_REMOVE;
}
#endif

}  // namespace

Plugin dialog_plugin() {
    Plugin p{"dialog", {}};
    p.commands["open"] = [](PluginCall& c) {
        // A missing or non-object "options" counts as empty. Every option then falls back to its
        // default: a file rather than a folder, a single choice, and no title.
        json o = c.args.value("options", json::object());
        if (!o.is_object()) o = json::object();
        const bool directory = flag(o, "directory");
        const bool multiple = flag(o, "multiple");
        // With no window under the caller's label, the chooser gets no parent window.
        NativeWindow* w = c.host.window(c.window_label);
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            text(o, "title").c_str(), w ? w->gtk_window() : nullptr,
            directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
            directory ? "_Select" : "_Open", "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        // Given no folder, GTK opens on its recent files, where a typed path
        // does not navigate: always name one.
        const char* home = g_get_home_dir();
        // chooser_start picks either a file to preselect or a folder to open from defaultPath. The
        // home folder, or "/" when GLib reports none, is its fallback.
        const ChooserStart start = chooser_start(text(o, "defaultPath"), directory, home ? home : "/");
        if (!start.file.empty())
            gtk_file_chooser_set_filename(chooser, start.file.c_str());
        else
            gtk_file_chooser_set_current_folder(chooser, start.folder.c_str());
        // Filters are only added when choosing files, never folders.
        if (!directory) add_filters(chooser, o);
        // on_response takes ownership of this and deletes it.
        auto* pending = new Pending{c.reply, multiple};
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
#if SORVEL_AUTOMATION
        // The extra reference keeps the chooser alive for the probe even after on_response has
        // released the dialog.
        g_timeout_add(50, log_folder, new FolderProbe{GTK_FILE_CHOOSER(g_object_ref(dialog))});
#endif
    };
    return p;
}

}  // namespace sorvel::fw
