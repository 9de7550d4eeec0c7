/* The reference for the channel and idle benchmarks: a bare GTK 3 window of
 * the launcher's size with a WebKitGTK 4.1 view, in the launcher's rendering
 * environment, and a script-message handler "sorvel" that answers each call
 * at once with {"ok": "<md5 of the message>"}.
 *
 *   bare_channel SCRIPT_FILE
 *
 * The page runs the script (a function body that gets `call(text)`, a
 * promise per call, and `done(result)`); done() prints the result as one line
 * on standard output. Without a script the page only shows a line of text. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

#include "../reference_window.h"

static gboolean on_call(WebKitUserContentManager* m, JSCValue* value, WebKitScriptMessageReply* reply, gpointer p) {
    (void)m;
    (void)p;
    char* text = jsc_value_to_string(value);
    char* sum = g_compute_checksum_for_string(G_CHECKSUM_MD5, text ? text : "", -1);
    char* json = g_strdup_printf("{\"ok\":\"%s\"}", sum);
    JSCValue* v = jsc_value_new_string(jsc_value_get_context(value), json);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    g_free(json);
    g_free(sum);
    g_free(text);
    return TRUE;
}

static void on_done(WebKitUserContentManager* m, WebKitJavascriptResult* result, gpointer p) {
    (void)m;
    (void)p;
    char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    printf("%s\n", text ? text : "null");
    fflush(stdout);
    g_free(text);
}

int main(int argc, char** argv) {
    g_setenv("GDK_GL", "disable", TRUE);
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
    if (!gtk_init_check(&argc, &argv)) return 101;
    char* script = NULL;
    if (argc > 1 && !g_file_get_contents(argv[1], &script, NULL, NULL)) {
        fprintf(stderr, "bare_channel: cannot read %s\n", argv[1]);
        return 2;
    }
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "sorvel", NULL);
    g_signal_connect(ucm, "script-message-with-reply-received::sorvel", G_CALLBACK(on_call), NULL);
    webkit_user_content_manager_register_script_message_handler(ucm, "done");
    g_signal_connect(ucm, "script-message-received::done", G_CALLBACK(on_done), NULL);
    if (script) {
        char* body = g_strdup_printf(
            "window.addEventListener('load', () => {"
            " const call = (text) => window.webkit.messageHandlers.sorvel.postMessage(text);"
            " const done = (r) => window.webkit.messageHandlers.done.postMessage(JSON.stringify(r));"
            " (async (call, done) => { %s })(call, done).catch((e) => done({ error: String(e) }));"
            "});",
            script);
        WebKitUserScript* us = webkit_user_script_new(body, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, NULL, NULL);
        webkit_user_content_manager_add_script(ucm, us);
        webkit_user_script_unref(us);
        g_free(body);
    }
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", ucm, NULL));
    GtkWidget* window = reference_window(view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), kReferencePage, "http://127.0.0.1/");
    gtk_widget_show_all(window);
    gtk_main();
    g_free(script);
    return 0;
}
