#pragma once
// The async runtime: one io_context run by a few worker threads for every task, and a
// separate thread pool for blocking work (the peer check, certificate probes, the secret store).
// Include from .cpp files only.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <thread>
#include <type_traits>
#include <vector>

namespace quillmore::shell_core {

class Runtime {
 public:
  Runtime(unsigned workers, unsigned blocking_threads);
  // Stops the workers and waits for them.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The process's runtime, started on first use and kept until the process ends.
  static Runtime& global();

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  boost::asio::io_context& io() { return io_; }
  boost::asio::thread_pool& blocking() { return blocking_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  boost::asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

// Runs `job` on `pool` and resumes the awaiting task on its own executor with the result.
// An exception thrown by the job is rethrown in the awaiting task.
//
// g++ 12 destroys the captures of a lambda written inside a co_await expression twice: a job
// that captures more than plain values is named first and moved in. For the same reason this
// is no coroutine itself.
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

}  // namespace quillmore::shell_core
