// The faults the channel can be told to make for a test: their names on the command line, and
// the records a stream's "open" is answered with that the client must refuse.

#include <boost/asio/buffer.hpp>
#include <vector>

#include "channel_endpoint.hpp"
#include "server_channel.hpp"

namespace quillmore::manager_server {
namespace {

namespace asio = boost::asio;
namespace core = shell_core;

constexpr std::pair<std::string_view, ChannelFault> FAULT_NAMES[] = {
    {"other-key", ChannelFault::other_key},
    {"close-at-hello", ChannelFault::close_at_hello},
    {"end-at-hello", ChannelFault::end_at_hello},
    {"tampered-ready", ChannelFault::tampered_ready},
    {"bad-ready", ChannelFault::bad_ready},
    {"no-pong", ChannelFault::no_pong},
    {"refuse-streams", ChannelFault::refuse_streams},
    {"ignore-opens", ChannelFault::ignore_opens},
    {"close-on-open", ChannelFault::close_on_open},
    {"tamper-on-open", ChannelFault::tamper_on_open},
    {"tag-on-open", ChannelFault::tag_on_open},
    {"truncate-on-open", ChannelFault::truncate_on_open},
    {"replay-on-open", ChannelFault::replay_on_open},
    {"reorder-on-open", ChannelFault::reorder_on_open},
    {"skip-on-open", ChannelFault::skip_on_open},
    {"bad-protocol", ChannelFault::bad_protocol},
    {"unavailable-once", ChannelFault::unavailable_once},
    {"flood-streams", ChannelFault::flood_streams},
    {"close-as-told", ChannelFault::close_as_told},
    {"bad-base64", ChannelFault::bad_base64},
};

}  // namespace

std::optional<ChannelFault> parse_channel_fault(std::string_view name) {
  for (auto [known, fault] : FAULT_NAMES) {
    if (known == name) return fault;
  }
  return std::nullopt;
}

// Answers the "open" of stream `id` with records the client must refuse, as the fault says: the
// writer's turn, in the order of the records it writes.
asio::awaitable<bool> Channel::write_bad_records(const std::string& id) {
  auto seal = [this](const core::StreamEnvelope& envelope) {
    std::string text = core::write_envelope(envelope);
    return sealer_->seal(bytes_of(text)).value_or(core::Bytes{});
  };
  core::StreamEnvelope opened{.id = id, .ws = "opened"};
  core::StreamEnvelope frame{.id = id, .ws = "frame", .text = "out of turn"};
  std::vector<core::Bytes> records;
  switch (server_.channel.fault) {
    case ChannelFault::tamper_on_open:
      records.push_back(seal(opened));
      records.back().front() ^= 0x01;
      break;
    case ChannelFault::tag_on_open:
      records.push_back(seal(opened));
      records.back().back() ^= 0x01;
      break;
    case ChannelFault::truncate_on_open:
      records.push_back(seal(opened));
      records.back().pop_back();
      break;
    case ChannelFault::replay_on_open:
      records.push_back(last_record_);
      break;
    case ChannelFault::reorder_on_open: {
      auto first = seal(opened);
      records.push_back(seal(frame));
      records.push_back(std::move(first));
      break;
    }
    case ChannelFault::skip_on_open:
      (void)seal(frame);  // never sent
      records.push_back(seal(opened));
      break;
    default:
      break;
  }
  for (const auto& record : records) {
    auto [error, written] = co_await socket_.async_write(asio::buffer(record), no_throw);
    if (error) co_return false;
  }
  co_return true;
}

}  // namespace quillmore::manager_server
