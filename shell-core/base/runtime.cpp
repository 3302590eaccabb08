#include "shell-core/base/runtime.hpp"

#include <pthread.h>

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <csignal>
#include <stdexcept>

#include "shell-core/base/log.hpp"

namespace quillmore::shell_core {

Runtime::Runtime(unsigned workers, unsigned blocking_threads)
    // With one worker, the io_context is told so: work it posts to itself then skips the
    // shared queue's lock.
    : io_(workers == 1 ? 1 : BOOST_ASIO_CONCURRENCY_HINT_DEFAULT),
      work_(boost::asio::make_work_guard(io_)),
      blocking_(blocking_threads) {
  for (unsigned i = 0; i < workers; ++i) {
    workers_.emplace_back([this] {
      // A body spliced into a socket whose reader has gone raises SIGPIPE in the sending thread
      // (splice has no MSG_NOSIGNAL): blocked here, it stays pending and the send just fails
      // with EPIPE. Children are started with an empty mask of their own.
      sigset_t pipe_signal;
      sigemptyset(&pipe_signal);
      sigaddset(&pipe_signal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
      io_.run();
    });
  }
}

boost::asio::any_io_executor Runtime::serial_executor() {
  if (workers_.size() == 1) return io_.get_executor();
  return boost::asio::make_strand(io_.get_executor());
}

Runtime::~Runtime() {
  work_.reset();
  io_.stop();
  for (auto& worker : workers_) worker.join();
  blocking_.join();
  peer_checks_.join();
}

Runtime& Runtime::global() {
  // Half the cores run tasks: the web engine's own processes need the rest, and on a small
  // machine one thread that never hands work to another serves the proxies fastest.
  // Never destroyed: tasks may still run while the process exits.
  static Runtime* const runtime = new Runtime(std::max(1u, std::thread::hardware_concurrency() / 2), 4);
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
