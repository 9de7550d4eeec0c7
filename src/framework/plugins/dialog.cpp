// plugin:dialog|open - the desktop's file or folder chooser.
#include <gtk/gtk.h>

#include "framework/host.hpp"
#include "framework/plugin.hpp"

namespace sorvel::fw {
namespace {

using nlohmann::json;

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
                g_free(n->data);
            }
            g_slist_free(names);
        } else if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
            result = utf8(name);
            g_free(name);
        }
    }
    p->reply->resolve(result.dump(-1, ' ', false, json::error_handler_t::replace));
    delete p;
    g_object_unref(dialog);
}

bool flag(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_boolean() && it->get<bool>();
}

std::string text(const json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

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

}  // namespace

Plugin dialog_plugin() {
    Plugin p{"dialog", {}};
    p.commands["open"] = [](PluginCall& c) {
        json o = c.args.value("options", json::object());
        if (!o.is_object()) o = json::object();
        const bool directory = flag(o, "directory");
        const bool multiple = flag(o, "multiple");
        NativeWindow* w = c.host.window(c.window_label);
        GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
            text(o, "title").c_str(), w ? w->gtk_window() : nullptr,
            directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
            directory ? "_Select" : "_Open", "_Cancel");
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
        gtk_file_chooser_set_select_multiple(chooser, multiple);
        if (auto start = text(o, "defaultPath"); !start.empty()) {
            if (directory || g_file_test(start.c_str(), G_FILE_TEST_IS_DIR))
                gtk_file_chooser_set_current_folder(chooser, start.c_str());
            else
                gtk_file_chooser_set_filename(chooser, start.c_str());
        }
        if (!directory) add_filters(chooser, o);
        auto* pending = new Pending{c.reply, multiple};
        g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
    };
    return p;
}

}  // namespace sorvel::fw
