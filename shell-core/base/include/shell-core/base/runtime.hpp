#pragma once
// The async runtime: a few event loops, each an io_context that one thread of its own runs, a
// separate thread pool for blocking work (secret store calls, certificate probes), and two
// threads that only the proxies' peer checks use, so that no other blocking work can delay a
// connection. A task stays on the loop it was started on: everything it does runs on that one
// thread, one handler after another, so it needs no strand and hands nothing to another thread
// (a hand-off wakes a thread, which costs a request more than the rest of its work together).
// Include from .cpp files only.
//
// Coroutines and g++ 12. g++ 12 mishandles temporaries that share a full expression with a
// co_await: it copies an aggregate temporary bit by bit ("co_await send({.url = ...})", whose
// strings then free memory they do not own), destroys the captures of a lambda written inside
// the expression twice, and mishandles a co_await inside a conditional expression. So throughout
// the code an awaitable is named first and then awaited, `auto sending = send(request); auto
// sent = co_await std::move(sending);`, arguments that need building are named before the call
// that makes the awaitable, and a co_await never stands in a `?:`. A site that looks roundabout
// for this reason says "g++ 12: see runtime.hpp".

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace quillmore::shell_core {

class Runtime {
 public:
  // `loops` event loops (at least one) and `blocking_threads` for blocking work.
  Runtime(unsigned loops, unsigned blocking_threads);
  // Stops the loops and waits for them.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process's runtime, started on first use with `default_loops()` loops and kept until
  // the process ends.
  static Runtime& global();
  // One loop per core the process may run on (its affinity mask, not the machine's count), at
  // most MAX_LOOPS: a loop with nothing to do sleeps, and the web engine's processes get the
  // cores the loops leave idle.
  static unsigned default_loops();
  static constexpr unsigned MAX_LOOPS = 8;

  // The executor of a loop, the next one in turn: what runs on it runs on that loop's thread
  // alone. Proxies start each connection this way, so connections spread over the loops.
  boost::asio::any_io_executor executor();
  std::size_t loops() const { return loops_.size(); }
  boost::asio::thread_pool& blocking() { return blocking_; }
  boost::asio::thread_pool& peer_checks() { return peer_checks_; }

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> next_{0};
  boost::asio::thread_pool blocking_;
  boost::asio::thread_pool peer_checks_{2};
};

// Runs `job` on `pool` and resumes the awaiting task on its own executor with the result.
// An exception thrown by the job is rethrown in the awaiting task.
//
// A job that captures more than plain values is named first and moved in, and this is no
// coroutine itself (g++ 12: see above).
template <typename Job>
boost::asio::awaitable<std::invoke_result_t<Job>> run_blocking(boost::asio::thread_pool& pool, Job job) {
  using Result = std::invoke_result_t<Job>;
  return boost::asio::co_spawn(
      pool,
      [job = std::move(job)]() mutable -> boost::asio::awaitable<Result> {
        if constexpr (std::is_void_v<Result>) {
          job();
          co_return;
        } else {
          co_return job();
        }
      },
      boost::asio::use_awaitable);
}

// Logs at ERROR under `target`, "{what} failed: {message}", what escaped a spawned task.
void log_escaped(std::string_view target, std::string_view what, std::exception_ptr escaped);

// Starts `task` (an awaitable or a function that makes one) on `executor`. Whatever escapes it
// is logged under `target` with `what` the task was, never dropped. Both texts must outlive
// the task: pass literals.
template <typename Executor, typename Task>
void spawn(Executor&& executor, Task&& task, std::string_view target, std::string_view what) {
  boost::asio::co_spawn(std::forward<Executor>(executor), std::forward<Task>(task),
                        [target, what](std::exception_ptr escaped) {
                          if (escaped) log_escaped(target, what, escaped);
                        });
}

}  // namespace quillmore::shell_core
