// The desktop program: answers --version and --help, or assembles the application, creates its
// context on a thread with a large stack, and runs the event loop on the main thread until the
// application exits.
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "desktop/app.hpp"
#include "desktop/command_line.hpp"
#include "platform/open_files_limit.hpp"
#include "shell-core/base/log.hpp"

namespace {

using namespace quillmore;

// Building the context walks the whole configuration and asset table; it gets a stack of
// its own so that it can never overflow the main thread's.
platform::Context create_context() {
  constexpr std::size_t STACK_BYTES = 8 * 1024 * 1024;
  struct Slot {
    std::optional<platform::Context> context;
  } slot;
  pthread_attr_t attributes;
  pthread_t thread;
  if (pthread_attr_init(&attributes) != 0 || pthread_attr_setstacksize(&attributes, STACK_BYTES) != 0 ||
      pthread_create(
          &thread, &attributes,
          [](void* data) -> void* {
            auto* made = static_cast<Slot*>(data);
            try {
              made->context = desktop::make_context();
            } catch (...) {
              made->context.reset();
            }
            return nullptr;
          },
          &slot) != 0) {
    shell_core::log::panic("unable to create thread with 8MiB stack");
  }
  pthread_attr_destroy(&attributes);
  pthread_join(thread, nullptr);
  if (!slot.context) {
    std::fputs("error: the generated application context failed during creation\n", stderr);
    std::exit(101);
  }
  return std::move(*slot.context);
}

#ifdef QUILLMORE_DEV_HOOKS
// Development builds only: runs $QUILLMORE_DEV_SCRIPT in the boot page once it has loaded, and
// from then on $QUILLMORE_DEV_FRAME_SCRIPT in every frame of every page (the companion's page
// and what it frames).
platform::Plugin dev_script_plugin() {
  return platform::Plugin{
      .name = "dev-script",
      .setup = nullptr,
      .on_event =
          [done = false](platform::AppHandle& app, const platform::RunEvent& event) mutable {
            const char* script = std::getenv("QUILLMORE_DEV_SCRIPT");
            if (done || script == nullptr || event.kind != platform::RunEvent::Kind::page_loaded) return;
            if (event.url != platform::asset_url("/index.html")) return;
            done = true;
            auto window = app.get_window(event.label);
            if (!window) return;
            if (const char* frames = std::getenv("QUILLMORE_DEV_FRAME_SCRIPT")) window->add_frame_script(frames);
            window->eval(script, nullptr);
          },
      .single_instance = false,
  };
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // Answered before GTK or D-Bus is touched, so that they work without a desktop session.
  if (auto answer = desktop::command_line_answer({argv + std::min(argc, 1), argv + argc})) {
    if (std::fputs(answer->c_str(), stdout) < 0 || std::fflush(stdout) != 0) {
      std::fprintf(stderr, "%s: cannot write to standard output: %s\n", desktop::PROGRAM_NAME, std::strerror(errno));
      return 1;
    }
    return 0;
  }
  // Before any thread: the limit is the whole process's.
  platform::raise_open_files_limit();
  auto builder = desktop::build_app();
#ifdef QUILLMORE_DEV_HOOKS
  builder.plugin(dev_script_plugin());
#endif
  auto context = create_context();
  auto status = builder.run(std::move(context), argc, argv);
  if (!status && status.error().kind == platform::RunError::Kind::no_display) {
    // Someone at a terminal outside a desktop session: a sentence, not a crash report.
    std::fputs("cannot open the display: set DISPLAY or WAYLAND_DISPLAY, or start it from a desktop session\n", stderr);
    return 1;
  }
  if (!status) {
    std::fprintf(stderr, "%s\n", status.error().message.c_str());
    shell_core::log::panic("error while running the app");
  }
  return *status;
}
