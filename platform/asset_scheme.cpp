// The quillmore:// scheme: our own pages, served decompressed from the compiled-in assets, and
// the page API's invocations.

#include <gio/gio.h>
#include <webkit2/webkit2.h>

#include <string>
#include <string_view>

#include "shell-core/base/glib_ptr.hpp"
#include "window_shell_internal.hpp"

namespace quillmore::platform {

std::string asset_url(std::string_view path) { return std::string(ASSET_ORIGIN) + std::string(path); }

}  // namespace quillmore::platform

namespace quillmore::platform::detail {

namespace {

using shell_core::GErrorPtr;
using shell_core::GObjectPtr;

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& shared = *static_cast<Shared*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string path = raw_path != nullptr && raw_path[0] != '\0' ? raw_path : "/";
  if (path == INVOKE_PATH && uri.starts_with(std::string(ASSET_ORIGIN) + "/")) {
    answer_invocation(shared, request);
    return;
  }
  if (path == "/") path = "/index.html";
  auto asset = shared.context.assets.find(path);
  if (!uri.starts_with(std::string(ASSET_ORIGIN) + "/") || asset == shared.context.assets.end()) {
    GErrorPtr error(g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset: %s", path.c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const auto& bytes = asset->second.gzip_bytes;
  GObjectPtr<GInputStream> compressed(
      g_memory_input_stream_new_from_data(bytes.data(), static_cast<gssize>(bytes.size()), nullptr));
  GObjectPtr<GZlibDecompressor> decompressor(g_zlib_decompressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP));
  GObjectPtr<GInputStream> stream(g_converter_input_stream_new(compressed.get(), G_CONVERTER(decompressor.get())));
  GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), -1));
  webkit_uri_scheme_response_set_content_type(response.get(), asset->second.mime.c_str());
  webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

}  // namespace

void serve_assets(Shared& shared) {
  std::string scheme(ASSET_SCHEME);
  // No destroy notify is given: `shared` stays the caller's and must outlive the requests.
  webkit_web_context_register_uri_scheme(shared.web_context.get(), scheme.c_str(), on_asset_request, &shared, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(shared.web_context.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

}  // namespace quillmore::platform::detail
