/*
 * Serves the application's URI scheme from the host's asset server. register_app_scheme installs
 * on_request on the WebKit context and marks the scheme secure and CORS-enabled. Each request asks
 * the assets for the URI. A failure, including a thrown exception, finishes the request with an
 * error. A success becomes a 200 response carrying the bytes, the asset's MIME type, the app
 * origin as the allowed CORS origin, a content security policy and nosniff.
 */
#include "framework/scheme.hpp"

#include <libsoup/soup.h>

#include <exception>
#include <string>
#include <vector>

#include "framework/app_origin.hpp"
#include "framework/host.hpp"

namespace sorvel::fw {
namespace {

// Used when the configuration names no policy: the page's own files only.
constexpr const char* kDefaultPolicy =
    "default-src 'self'; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";

// The error domain for failed asset requests, which all use code 404.
GQuark asset_error_quark() { return g_quark_from_static_string("sorvel-asset-error"); }

// Deletes the byte vector once GLib drops the last GBytes reference to it.
void free_vector(gpointer p) { delete static_cast<std::vector<uint8_t>*>(p); }

void on_request(WebKitURISchemeRequest* request, gpointer self) {
    auto& host = *static_cast<Host*>(self);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Starts as an error, so a non-standard exception leaves this message in place.
    Result<assets::ServedAsset> served = Err("asset server failed");
    try {
        served = host.context().assets(uri ? uri : "", kAppOrigin);
    } catch (const std::exception& e) {
        served = Err(std::string("asset server failed: ") + e.what());
    } catch (...) {
    }
    if (!served) {
        GError* err = g_error_new_literal(asset_error_quark(), 404, served.error().c_str());
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    // The asset's bytes move into a heap vector that GBytes borrows without copying. free_vector
    // deletes the vector when the bytes are released.
    auto* bytes_vec = new std::vector<uint8_t>(std::move(served->bytes));
    const gsize size = bytes_vec->size();
    GBytes* bytes = g_bytes_new_with_free_func(bytes_vec->data(), size, free_vector, bytes_vec);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    // The stream holds its own reference to the bytes, so this one can go.
    g_bytes_unref(bytes);

    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    const std::string origin(kAppOrigin);
    soup_message_headers_append(headers, "Content-Type", served->mime.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    const auto& csp = host.context().config.csp;
    // A configured policy replaces the default entirely; the two are not merged.
    soup_message_headers_append(headers, "Content-Security-Policy", csp ? csp->c_str() : kDefaultPolicy);
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    // Once headers are set, the MIME type must be given again or the URL's
    // extension decides it.
    webkit_uri_scheme_response_set_content_type(response, served->mime.c_str());
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

}  // namespace

void register_app_scheme(WebKitWebContext* context, Host& host) {
    const std::string scheme(kAppScheme);
    // The host is passed with no destroy notify, so it must outlive the web context.
    webkit_web_context_register_uri_scheme(context, scheme.c_str(), on_request, &host, nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(sm, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, scheme.c_str());
}

}  // namespace sorvel::fw
