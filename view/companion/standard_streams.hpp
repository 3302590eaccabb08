#pragma once
// What the companion's process shares with the reader of its standard streams
// (standard_streams.cpp): the output's reader state and the standard error's recent lines.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "view/companion/process.hpp"

namespace quillmore::view {

struct CompanionOutput::Impl {
  explicit Impl(boost::asio::posix::stream_descriptor descriptor) : stream(std::move(descriptor)) {}
  boost::asio::posix::stream_descriptor stream;
  std::string buffer;
  bool ended = false;
};

// What the companion said on standard error lately, and whether its standard error has closed.
struct StderrTail {
  std::mutex mutex;
  std::condition_variable closed_changed;
  std::string text;
  bool closed = false;
};

std::string tail_text(StderrTail& tail);

// Reads the companion's standard error to its end: each line goes to companion.log and into
// `tail`, whose `closed` is set at the end.
boost::asio::awaitable<void> read_stderr(boost::asio::posix::stream_descriptor stream,
                                         std::shared_ptr<StderrTail> tail);

}  // namespace quillmore::view
