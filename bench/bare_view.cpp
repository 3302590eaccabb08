// The start-up benchmark's baseline: the least a program can do to show a companion's page in a
// WebKitGTK window. One GTK window of the application's size with one web view, no application
// object, no scheme, no page API, no proxy. It starts the companion itself first thing, while
// GTK and the web engine come up, and loads the companion's page directly, with the bearer
// token on the request, as soon as both the view and the announce line are there.
//
//   quillmore-bare-view-bench COMPANION [ARGS...]
//
// SIGTERM or SIGINT ends it; the companion, whose standard input closes then, ends too.

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <spawn.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Bare {
  WebKitWebView* view = nullptr;
  int announce_fd = -1;
  std::string line;
};

// Reads the announce line as it arrives; once it is whole, loads the companion's page.
gboolean on_announce(int fd, GIOCondition, gpointer data) {
  auto& bare = *static_cast<Bare*>(data);
  char buffer[512];
  ssize_t got = ::read(fd, buffer, sizeof buffer);
  if (got <= 0) {
    std::fputs("the companion ended before announcing its port\n", stderr);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  bare.line.append(buffer, static_cast<std::size_t>(got));
  auto end = bare.line.find('\n');
  if (end == std::string::npos) return G_SOURCE_CONTINUE;
  auto announce = nlohmann::json::parse(bare.line.substr(0, end), nullptr, false);
  if (!announce.is_object() || !announce["host"].is_string() || !announce["port"].is_number_integer() ||
      !announce["token"].is_string()) {
    std::fputs("the companion's announce line is not one\n", stderr);
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  std::string url =
      "http://" + announce["host"].get<std::string>() + ":" + std::to_string(announce["port"].get<int>()) + "/";
  std::string authorization = "Bearer " + announce["token"].get<std::string>();
  WebKitURIRequest* request = webkit_uri_request_new(url.c_str());
  soup_message_headers_append(webkit_uri_request_get_http_headers(request), "Authorization", authorization.c_str());
  webkit_web_view_load_request(bare.view, request);
  g_object_unref(request);
  return G_SOURCE_REMOVE;
}

gboolean on_signal(gpointer) {
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: quillmore-bare-view-bench COMPANION [ARGS...]\n", stderr);
    return 2;
  }
  // The companion first: it announces while GTK and the web engine start. Its standard input
  // is a pipe held open for as long as this process lives.
  int input[2];
  int output[2];
  if (::pipe2(input, O_CLOEXEC) != 0 || ::pipe2(output, O_CLOEXEC) != 0) return 1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[1], &actions, nullptr, argv + 1, environ) != 0) {
    std::perror("cannot start the companion");
    return 1;
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);

  gtk_init(&argc, &argv);
  Bare bare;
  bare.announce_fd = output[0];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare view");
  gtk_window_set_default_size(GTK_WINDOW(window), 1100, 800);
  bare.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bare.view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_unix_fd_add(bare.announce_fd, G_IO_IN, on_announce, &bare);
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  ::close(input[1]);
  return 0;
}
