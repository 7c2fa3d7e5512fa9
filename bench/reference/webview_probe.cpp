// The smallest program that shows the same embedded page the way the installer does: a GTK window
// with a WebKit view that loads "kelvora://localhost/index.html" from the compiled-in assets.
// The start-up benchmark measures the installer against it, so it prints the same "page loaded: "
// line, with the time stamp first, when the first load finishes.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>

#include "shell/assets.hpp"

namespace {

namespace assets = kelvora::shell::assets;

void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  const assets::Asset* asset = assets::find(path);
  auto bytes = asset ? assets::decompress(*asset) : std::nullopt;
  if (!bytes) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* holder = new std::string(std::move(*bytes));
  GBytes* data = g_bytes_new_with_free_func(
      holder->data(), holder->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
      holder);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(holder->size()),
                                   std::string(asset->content_type).c_str());
  g_object_unref(stream);
  g_bytes_unref(data);
}

void loaded(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  static bool first = true;
  if (event != WEBKIT_LOAD_FINISHED || !first) return;
  first = false;
  const auto now = std::chrono::system_clock::now();
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &tm);
  std::printf("%s.%06lldZ page loaded: %s\n", stamp, static_cast<long long>(micros % 1000000),
              webkit_web_view_get_uri(view));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "kelvora", serve, nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  GtkWidget* view = webkit_web_view_new_with_context(context);
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(loaded), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "kelvora://localhost/index.html");
  gtk_widget_show_all(window);
  gtk_main();
}
