// The client's pool on its own, with plain connections to a loopback listener whose server ends
// the test holds: which connection a request gets, when an idle one is closed, and which idle
// one is not worth a request.
#include "connection_pool.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/eventually.hpp"
#include "support/http_client_fixture.hpp"

namespace quillmore::shell_core {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using tcp = asio::ip::tcp;

// Whether the peer of `socket` has closed its end.
bool peer_closed(tcp::socket& socket) {
  char byte;
  return ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

class ConnectionPool : public ::testing::Test {
 protected:
  asio::io_context io;
  tcp::acceptor listener{io, {asio::ip::make_address("127.0.0.1"), 0}};
  std::vector<tcp::socket> server_ends;  // of each connection opened, in order

  std::shared_ptr<HttpClient::Shared> pool(Clock::duration idle_timeout) {
    return std::make_shared<HttpClient::Shared>(io.get_executor(), HttpClientOptions{.idle_timeout = idle_timeout});
  }

  // A plain connection to the listener, for `key`, on `loop` (this test's io by default).
  std::unique_ptr<Connection> open(std::string key, asio::io_context* loop = nullptr) {
    beast::tcp_stream stream(loop ? *loop : io);
    stream.socket().connect(listener.local_endpoint());
    server_ends.push_back(listener.accept());
    return std::make_unique<Connection>(std::move(stream), std::move(key));
  }

  // Runs what is ready on `io` (the pool's idle timer) until `condition` holds.
  bool eventually_on_io(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
    return testing::eventually(
        [&] {
          io.restart();
          io.poll();
          return condition();
        },
        limit);
  }
};

TEST_F(ConnectionPool, GivesTheMostRecentIdleConnectionOfItsKeyOnItsLoop) {
  auto shared = pool(15s);
  asio::io_context other_loop;
  auto first = open("http://a:80");
  auto second = open("http://a:80");
  auto other = open("http://b:80");
  auto elsewhere = open("http://a:80", &other_loop);
  Connection* given[] = {first.get(), second.get(), other.get(), elsewhere.get()};
  HttpClient::Shared::give_back(shared, std::move(first));
  HttpClient::Shared::give_back(shared, std::move(second));
  HttpClient::Shared::give_back(shared, std::move(elsewhere));
  HttpClient::Shared::give_back(shared, std::move(other));

  // The one used last first: the likeliest to be open still.
  EXPECT_EQ(shared->take(io, "http://a:80").get(), given[1]);
  EXPECT_EQ(shared->take(io, "http://a:80").get(), given[0]);
  EXPECT_EQ(shared->take(io, "http://a:80"), nullptr);
  EXPECT_EQ(shared->take(io, "http://b:80").get(), given[2]);
  EXPECT_EQ(shared->take(io, "http://c:80"), nullptr);
  // Another loop's connection is its own: its socket's waits complete on that loop's thread.
  EXPECT_EQ(shared->take(other_loop, "http://a:80").get(), given[3]);
}

TEST_F(ConnectionPool, AnIdleConnectionIsTakenOnlyWithinTheIdleLimit) {
  struct Case {
    const char* name;
    Clock::duration idle_timeout;
    Clock::duration idle_for;
    bool taken;
  };
  for (const auto& test : {
           Case{"fresh", 15s, 0ms, true},
           Case{"past the limit: closed by the look-up", 50ms, 150ms, false},
           Case{"no idle limit: never kept", 0ms, 0ms, false},
       }) {
    auto shared = pool(test.idle_timeout);
    HttpClient::Shared::give_back(shared, open("http://a:80"));
    std::this_thread::sleep_for(test.idle_for);
    auto taken = shared->take(io, "http://a:80");
    EXPECT_EQ(taken != nullptr, test.taken) << test.name;
    auto& server_end = server_ends.back();
    if (!test.taken) {
      EXPECT_TRUE(testing::eventually([&] { return peer_closed(server_end); }, 2s)) << test.name;
    }
  }
}

// A connection pooled with the deadline of its last exchange still set: the next exchange, one
// without a time limit, must not inherit it.
TEST_F(ConnectionPool, APooledConnectionForgetsItsLastDeadline) {
  auto shared = pool(15s);
  auto connection = open("http://a:80");
  connection->tcp().expires_after(20ms);
  HttpClient::Shared::give_back(shared, std::move(connection));
  std::this_thread::sleep_for(60ms);
  auto taken = shared->take(io, "http://a:80");
  ASSERT_NE(taken, nullptr);
  // The byte comes once the read waits for it, as an answer does.
  std::thread answer([&] {
    std::this_thread::sleep_for(100ms);
    asio::write(server_ends.back(), asio::buffer(std::string_view("x")));
  });
  boost::system::error_code error;
  std::size_t size = 0;
  char byte;
  testing::run(io, [&]() -> asio::awaitable<void> {
    std::tie(error, size) = co_await taken->read_some(asio::buffer(&byte, 1));
  });
  answer.join();
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(size, 1u);
}

// The pool's one timer closes each idle connection when its time is up, the later ones at
// their own time, with no request to look.
TEST_F(ConnectionPool, TheSweepClosesEachIdleConnectionAtItsTime) {
  auto shared = pool(600ms);
  HttpClient::Shared::give_back(shared, open("http://a:80"));
  std::this_thread::sleep_for(300ms);
  HttpClient::Shared::give_back(shared, open("http://b:80"));
  auto& older = server_ends[0];
  auto& newer = server_ends[1];

  ASSERT_TRUE(eventually_on_io([&] { return peer_closed(older); })) << "the older connection stayed open";
  EXPECT_FALSE(peer_closed(newer)) << "the newer connection was closed before its time";
  ASSERT_TRUE(eventually_on_io([&] { return peer_closed(newer); })) << "the sweep did not come back for the newer";
  EXPECT_EQ(shared->take(io, "http://b:80"), nullptr);
}

// Whether an idle connection is worth a request (still_open), and whether bytes nobody asked
// for wait on it (has_unread_bytes: such a connection is not given back after its answer).
TEST_F(ConnectionPool, WhatAnIdleConnectionTellsOfItself) {
  enum class Server { silent, closed, sent_bytes };
  struct Case {
    const char* name;
    Server server;
    bool still_open;
    bool unread_bytes;
  };
  for (const auto& test : {
           Case{"idle and open", Server::silent, true, false},
           Case{"closed by the server", Server::closed, false, false},
           Case{"bytes after the answer", Server::sent_bytes, false, true},
       }) {
    auto connection = open("http://a:80");
    auto& server_end = server_ends.back();
    if (test.server == Server::closed) server_end.close();
    if (test.server == Server::sent_bytes) asio::write(server_end, asio::buffer(std::string_view("HTTP/1.1")));
    if (test.server != Server::silent) {
      pollfd ready{connection->tcp().socket().native_handle(), POLLIN, 0};
      ASSERT_EQ(::poll(&ready, 1, 2000), 1) << test.name;
    }
    EXPECT_EQ(connection->still_open(), test.still_open) << test.name;
    EXPECT_EQ(connection->has_unread_bytes(), test.unread_bytes) << test.name;
  }
}

}  // namespace
}  // namespace quillmore::shell_core
