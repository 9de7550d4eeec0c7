/*
 * Shows WebKit's alert, confirm, prompt and before-unload requests as GTK message dialogs and
 * sends the user's answer back to the engine. show_script_dialog builds the dialog, takes
 * references on the view and the request, and keeps them in a heap Pending shared by two signal
 * handlers. "response" answers and destroys the widget. "destroy" follows it, or comes alone when
 * the parent window goes. It answers with Cancel if nothing was answered, then releases the
 * references and the Pending. The answered flag keeps each request to one answer.
 */
#include "framework/script_dialog.hpp"

#include <algorithm>

#include "framework/test_hooks.hpp"

namespace sorvel::fw {
namespace {

struct Pending {
    WebKitWebView* view;  // held until answered: the answer goes back through it
    // Referenced when the dialog is made and released in on_destroy.
    WebKitScriptDialog* request;
    // Decides how answer writes the result back.
    WebKitScriptDialogType type;
    // Set only for prompts; its text becomes the answer.
    GtkWidget* entry = nullptr;
    // Set by the first answer, so the Cancel that on_destroy sends after a real response is
    // ignored.
    bool answered = false;
};

#if SORVEL_AUTOMATION
// The dialog kind as named in the test log.
const char* type_name(WebKitScriptDialogType t) {
    switch (t) {
        case WEBKIT_SCRIPT_DIALOG_ALERT: return "alert";
        case WEBKIT_SCRIPT_DIALOG_CONFIRM: return "confirm";
        case WEBKIT_SCRIPT_DIALOG_PROMPT: return "prompt";
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM: return "before-unload";
    }
    return "unknown";
}
#endif

// Anything but OK (Cancel, Escape, the window closed) is a refusal: confirm
// gives false, prompt null.
void answer(Pending& p, gint response) {
    if (p.answered) return;
    p.answered = true;
    const bool ok = response == GTK_RESPONSE_OK;
    // Before-unload is answered like a confirm: OK means leave the page.
    if (p.type == WEBKIT_SCRIPT_DIALOG_CONFIRM || p.type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM)
        webkit_script_dialog_confirm_set_confirmed(p.request, ok);
    else if (p.type == WEBKIT_SCRIPT_DIALOG_PROMPT && ok)
        webkit_script_dialog_prompt_set_text(p.request, gtk_entry_get_text(GTK_ENTRY(p.entry)));
    webkit_script_dialog_close(p.request);
#if SORVEL_AUTOMATION
    test_hooks::log_window(std::string("script-dialog-answer ") + (ok ? "ok" : "refused"));
#endif
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    answer(*static_cast<Pending*>(data), response);
    // Destroying the widget runs on_destroy, which deletes the Pending.
    gtk_widget_destroy(GTK_WIDGET(dialog));
}

// Also reached when the page's window goes first (destroy-with-parent).
void on_destroy(GtkWidget*, gpointer data) {
    auto* p = static_cast<Pending*>(data);
    answer(*p, GTK_RESPONSE_CANCEL);
    // Releases the references taken when the Pending was made, then the Pending itself.
    webkit_script_dialog_unref(p->request);
    g_object_unref(p->view);
    delete p;
}

// A text taller than `max_height` goes into a scrolled box of that height,
// so that the dialog and its buttons stay on the screen; a shorter one keeps
// the message dialog's own layout.
void bound_message(GtkMessageDialog* dialog, int max_height) {
    GtkWidget* area = gtk_message_dialog_get_message_area(dialog);
    GList* children = gtk_container_get_children(GTK_CONTAINER(area));
    GtkWidget* label = children && GTK_IS_LABEL(children->data) ? GTK_WIDGET(children->data) : nullptr;
    g_list_free(children);
    // Only a label that is the message area's first child is handled; any other layout is left
    // unchanged.
    if (!label) return;
    int min_w = 0, nat_w = 0, min_h = 0, nat_h = 0;
    gtk_widget_get_preferred_width(label, &min_w, &nat_w);
    // The height is measured at the label's natural width, the width it would take unconstrained.
    gtk_widget_get_preferred_height_for_width(label, nat_w, &min_h, &nat_h);
    if (nat_h <= max_height) return;
    GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
    GtkScrolledWindow* sw = GTK_SCROLLED_WINDOW(scroller);
    // Scrolling is vertical only; the width follows the label's natural width.
    gtk_scrolled_window_set_policy(sw, GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_width(sw, TRUE);
    // Equal minimum and maximum make the scrolled box exactly `max_height` tall.
    gtk_scrolled_window_set_min_content_height(sw, max_height);
    gtk_scrolled_window_set_max_content_height(sw, max_height);
    // The extra reference keeps the label alive while it has no container.
    g_object_ref(label);
    gtk_container_remove(GTK_CONTAINER(area), label);
    gtk_container_add(GTK_CONTAINER(scroller), label);
    g_object_unref(label);
    gtk_box_pack_start(GTK_BOX(area), scroller, TRUE, TRUE, 0);
    // Moved back to first place, so the main text stays above whatever else the message area
    // holds.
    gtk_box_reorder_child(GTK_BOX(area), scroller, 0);
    gtk_widget_show(scroller);
}

}  // namespace

void show_script_dialog(WebKitWebView* view, GtkWindow* parent, const std::string& title,
                        const std::string& window_label, WebKitScriptDialog* request) {
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(request);
    const char* message = webkit_script_dialog_get_message(request);
    if (!message) message = "";
    // For before-unload, a fixed question is shown and the page's text becomes the secondary text.
    const bool leaving = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;

    GtkWidget* widget = gtk_message_dialog_new(
        parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        type == WEBKIT_SCRIPT_DIALOG_ALERT ? GTK_MESSAGE_INFO : GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
        leaving ? "Leave this page?" : message);
    GtkDialog* dialog = GTK_DIALOG(widget);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, title.c_str());
    gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
    if (leaving && *message) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(widget), "%s", message);

    int parent_h = 0;
    if (parent) gtk_window_get_size(parent, nullptr, &parent_h);
    // The cap is three fifths of the parent's height, never below 240 pixels. A 1000-pixel parent
    // gives 600, a 300-pixel one gives 180 and so 240. With no parent the cap is 240.
    bound_message(GTK_MESSAGE_DIALOG(widget), std::max(240, parent_h * 3 / 5));

    GtkWidget* ok = nullptr;
    // An alert has OK only, before-unload has Stay (Cancel) and Leave (OK), and confirm and prompt
    // have Cancel and OK. `ok` keeps the button that gets focus when there is no entry.
    switch (type) {
        case WEBKIT_SCRIPT_DIALOG_ALERT:
            ok = gtk_dialog_add_button(dialog, "_OK", GTK_RESPONSE_OK);
            break;
        case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
            gtk_dialog_add_button(dialog, "_Stay on Page", GTK_RESPONSE_CANCEL);
            ok = gtk_dialog_add_button(dialog, "_Leave Page", GTK_RESPONSE_OK);
            break;
        default:
            gtk_dialog_add_button(dialog, "_Cancel", GTK_RESPONSE_CANCEL);
            ok = gtk_dialog_add_button(dialog, "_OK", GTK_RESPONSE_OK);
            break;
    }
    // Enter picks OK. In a prompt this works through activates-default on the entry.
    gtk_dialog_set_default_response(dialog, GTK_RESPONSE_OK);

    // These references are released in on_destroy, whichever way the dialog ends.
    auto* pending = new Pending{WEBKIT_WEB_VIEW(g_object_ref(view)), webkit_script_dialog_ref(request), type};
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) {
        const char* initial = webkit_script_dialog_prompt_get_default_text(request);
        pending->entry = gtk_entry_new();
        gtk_entry_set_text(GTK_ENTRY(pending->entry), initial ? initial : "");
        gtk_entry_set_activates_default(GTK_ENTRY(pending->entry), TRUE);
        gtk_box_pack_end(GTK_BOX(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(widget))), pending->entry,
                         FALSE, FALSE, 0);
        gtk_widget_show(pending->entry);
    }
    g_signal_connect(widget, "response", G_CALLBACK(on_response), pending);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_destroy), pending);

    gtk_widget_grab_focus(pending->entry ? pending->entry : ok);
    gtk_window_present(window);

#if SORVEL_AUTOMATION
    const char* initial =
        type == WEBKIT_SCRIPT_DIALOG_PROMPT ? webkit_script_dialog_prompt_get_default_text(request) : nullptr;
    // The owner is logged only when it is the parent passed in; otherwise it is logged as null.
    GtkWindow* owner = gtk_window_get_transient_for(window);
    nlohmann::json entry{
        {"type", type_name(type)},
        {"title", gtk_window_get_title(window) ? gtk_window_get_title(window) : ""},
        {"message", message},
        {"default_text", initial ? nlohmann::json(initial) : nlohmann::json(nullptr)},
        {"transient_for", owner && owner == parent ? nlohmann::json(window_label) : nlohmann::json(nullptr)},
        {"modal", bool(gtk_window_get_modal(window))},
    };
    test_hooks::log_window("script-dialog " + entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
#else
    (void)window_label;
#endif
}

}  // namespace sorvel::fw
