// Fatal failures logged before the process ends as it would have: panic(), an uncaught exception
// or std::terminate, and the fatal signals, each with a backtrace (install_panic_hook, declared
// with the file log it writes to).

#include <cxxabi.h>
#include <execinfo.h>
#include <fmt/core.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "shell-core/base/log.hpp"
#include "view/file_log.hpp"

namespace quillmore::view {
namespace log = shell_core::log;

namespace {

constexpr std::string_view TARGET = "quillmore_view::logging";

constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

// Set by the first fatal failure that is reported; any later one (the abort that follows a
// terminate, a second failing thread) goes straight to the previous handler.
std::atomic<bool> PANICKING{false};
log::PanicHook PREVIOUS_PANIC_HOOK = nullptr;
std::terminate_handler PREVIOUS_TERMINATE = nullptr;
struct sigaction PREVIOUS_ACTIONS[NSIG];

std::string demangle(const char* name) {
  int status = 0;
  char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || readable == nullptr) return name;
  std::string text(readable);
  std::free(readable);
  return text;
}

// One frame per line; "binary(mangled+0x1f) [0x...]" becomes "binary(readable+0x1f) [0x...]".
std::string backtrace_text() {
  void* frames[128];
  int count = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string text;
  for (int i = 0; i < count; ++i) {
    std::string frame = symbols ? symbols[i] : fmt::format("{}", frames[i]);
    auto open = frame.find('(');
    auto plus = frame.find('+', open == std::string::npos ? 0 : open);
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      auto name = frame.substr(open + 1, plus - open - 1);
      frame.replace(open + 1, name.size(), demangle(name.c_str()));
    }
    text += fmt::format("{:4}: {}\n", i, frame);
  }
  std::free(static_cast<void*>(symbols));
  if (!text.empty()) text.pop_back();
  return text;
}

void report(std::string_view location, std::string_view message) {
  // The message may be anyone's text and is escaped at the sink; the backtrace keeps its lines.
  log::write(log::Level::error, TARGET, fmt::format("PANIC at {}: {}", location, message), backtrace_text());
  log::flush();
}

void on_panic(std::string_view location, std::string_view message) {
  if (!PANICKING.exchange(true)) report(location, message);
  if (PREVIOUS_PANIC_HOOK) PREVIOUS_PANIC_HOOK(location, message);
}

void on_terminate() {
  if (!PANICKING.exchange(true)) {
    std::string location = "std::terminate";
    std::string message = "terminate called without an active exception";
    if (std::exception_ptr current = std::current_exception()) {
      const std::type_info* type = abi::__cxa_current_exception_type();
      location = fmt::format("uncaught exception of type {}", type ? demangle(type->name()) : "(unknown)");
      try {
        std::rethrow_exception(current);
      } catch (const std::exception& failure) {
        message = failure.what();
      } catch (const std::string& text) {
        message = text;
      } catch (const char* text) {
        message = text;
      } catch (...) {
        message = "(non-string panic payload)";
      }
    }
    report(location, message);
  }
  if (PREVIOUS_TERMINATE) PREVIOUS_TERMINATE();
  std::abort();
}

void on_fatal_signal(int signal, siginfo_t* info, void*) {
  if (!PANICKING.exchange(true)) {
    const char* name = sigabbrev_np(signal);
    auto location = info != nullptr && signal != SIGABRT
                        ? fmt::format("signal SIG{} at address {}", name ? name : "?", info->si_addr)
                        : fmt::format("signal SIG{}", name ? name : "?");
    const char* description = sigdescr_np(signal);
    report(location, description ? description : "fatal signal");
  }
  // The previous disposition takes the signal again as soon as this handler returns.
  ::sigaction(signal, &PREVIOUS_ACTIONS[signal], nullptr);
  ::raise(signal);
}

}  // namespace

void install_panic_hook() {
  // Installing twice would chain the hook to itself.
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  PREVIOUS_PANIC_HOOK = log::set_panic_hook(&on_panic);
  PREVIOUS_TERMINATE = std::set_terminate(&on_terminate);

  // A stack overflow has no stack left to report on: the main thread gets a spare one.
  static std::vector<char> alternate_stack(1 << 16);
  stack_t spare{};
  spare.ss_sp = alternate_stack.data();
  spare.ss_size = alternate_stack.size();
  ::sigaltstack(&spare, nullptr);

  struct sigaction action {};
  action.sa_sigaction = &on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : FATAL_SIGNALS) ::sigaction(signal, &action, &PREVIOUS_ACTIONS[signal]);

  log::info(TARGET, "panic hook installed");
}

}  // namespace quillmore::view
