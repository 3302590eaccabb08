#include "shell-core/base/runtime.hpp"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <csignal>
#include <stdexcept>

#include "shell-core/base/log.hpp"

namespace quillmore::shell_core {

namespace {

// An io_context whose end comes in two steps, so that loops can end together: a handler still
// queued on one loop may own a socket or a timer of another, which must outlive it.
struct LoopContext : boost::asio::io_context {
  using execution_context::destroy;
  using execution_context::shutdown;
  using io_context::io_context;
};

}  // namespace

struct Runtime::Loop {
  // Told that one thread runs it: work it posts to itself then skips the shared queue's lock.
  LoopContext io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{boost::asio::make_work_guard(io)};
  std::thread thread;
};

Runtime::Runtime(unsigned loops, unsigned blocking_threads) : blocking_(blocking_threads) {
  loops_.resize(std::max(1u, loops));
  for (auto& loop : loops_) {
    loop = std::make_unique<Loop>();
    loop->thread = std::thread([&io = loop->io] {
      // A body spliced into a socket whose reader has gone raises SIGPIPE in the sending thread
      // (splice has no MSG_NOSIGNAL): blocked here, it stays pending and the send just fails
      // with EPIPE. Children are started with an empty mask of their own.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      io.run();
    });
  }
}

boost::asio::any_io_executor Runtime::executor() {
  auto turn = next_.fetch_add(1, std::memory_order_relaxed);
  return loops_[turn % loops_.size()]->io.get_executor();
}

Runtime::~Runtime() {
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& loop : loops_) loop->thread.join();
  blocking_.join();
  peer_checks_.join();
  // Every loop drops what is queued on it before any loop's services go.
  for (auto& loop : loops_) loop->io.shutdown();
  for (auto& loop : loops_) loop->io.destroy();
}

unsigned Runtime::default_loops() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  if (cores <= 0) cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::clamp(static_cast<unsigned>(cores), 1u, MAX_LOOPS);
}

Runtime& Runtime::global() {
  // Never destroyed: tasks may still run while the process exits.
  static Runtime* const runtime = new Runtime(default_loops(), 4);
  return *runtime;
}

void log_escaped(std::string_view target, std::string_view what, std::exception_ptr escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& error) {
    log::error(target, "{} failed: {}", what, error.what());
  } catch (...) {
    log::error(target, "{} failed: an exception that is not a std::exception", what);
  }
}

}  // namespace quillmore::shell_core
