#include "view/stores/trust_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/keyring.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "view/stores/store_io.hpp"

namespace quillmore::view {
namespace {

using testing::read_file;
using testing::TempHome;
using testing::write_file;

namespace keyring = platform::keyring;
constexpr std::string_view SERVICE = "app.quillmore.client";

TEST(AddressFromUrl, SchemeDefaultsExplicitPortsAndHosts) {
  struct Case {
    std::string url;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {"https://manager.example.com", "manager.example.com:443"},
      {"https://manager.example.com:9000/console/?tab=1", "manager.example.com:9000"},
      {"http://manager.example.com/", "manager.example.com:80"},
      {"ws://10.0.0.5/socket", "10.0.0.5:80"},
      {"wss://10.0.0.5", "10.0.0.5:443"},
      {"ftp://files.example.com/a", "files.example.com:21"},
      {"https://manager.example.com:443/", "manager.example.com:443"},
      {"HTTPS://Manager.Example.COM/", "manager.example.com:443"},
      {"https://[fd00::1]:8443/x", "[fd00::1]:8443"},
      {"https://[::1]", "[::1]:443"},
      {"gopher://manager.example.com/x", std::nullopt},  // a scheme without a known port
      {"gopher://manager.example.com:70", "manager.example.com:70"},
      {"https://manager.example.com:70000", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},  // no host
      {"manager.example.com:9000", std::nullopt},    // the scheme would be the host name
      {"not a url", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [url, address] : cases) EXPECT_EQ(address_from_url(url), address) << url;
}

// Three servers: one with a public URL without port, one with a port and a path, one whose
// public URL yields no address, which is also known behind a front.
constexpr std::string_view STORE = R"({
  "servers": {
    "alpha": {"server_id": "alpha", "name": "Alpha", "label": null,
              "fingerprint": "aa", "last_address": "10.0.0.1:8443",
              "public_url": "https://alpha.example.com", "fronted_addresses": []},
    "beta": {"server_id": "beta", "fingerprint": "bb", "last_address": "10.0.0.2:8443",
             "public_url": "https://beta.example.com:9000/console", "future_member": {"x": 1}},
    "gamma": {"server_id": "gamma", "fingerprint": "cc", "last_address": "10.0.0.3:8443",
              "public_url": "gopher://gamma.example.com", "fronted_addresses": ["front.example.com:443"]}
  }
})";

class TrustStoreFile : public ::testing::Test {
 protected:
  TempHome home;
  std::filesystem::path path = home.path() / ".config/app.quillmore.manager.desktop/trusted_servers.json";
  std::filesystem::path corrupt = home.path() / ".config/app.quillmore.manager.desktop/trusted_servers.json.corrupt";

  void TearDown() override { index_addresses(TrustStore{}); }
};

TEST_F(TrustStoreFile, LoadsAndAnswersByAddress) {
  write_file(path, STORE);
  auto store = trust_store::load();
  ASSERT_EQ(store.servers.size(), 3u);
  EXPECT_EQ(store.servers.at("alpha"),
            (TrustedServer{"alpha", "Alpha", std::nullopt, "aa", "10.0.0.1:8443", "https://alpha.example.com", {}}));
  EXPECT_EQ(store.servers.at("beta").name, std::nullopt);
  EXPECT_EQ(store.servers.at("gamma").fronted_addresses, std::vector<std::string>{"front.example.com:443"});

  struct Case {
    std::string address;
    std::optional<std::string> server;  // found by server_for_address
    std::string account;                // session_account
  };
  const Case cases[] = {
      {"10.0.0.1:8443", "alpha", "alpha"},
      {"alpha.example.com:443", "alpha", "alpha"},
      {"beta.example.com:9000", "beta", "beta"},
      {"beta.example.com:443", std::nullopt, "beta.example.com:443"},
      {"10.0.0.3:8443", "gamma", "gamma"},
      {"gamma.example.com:70", std::nullopt, "gamma.example.com:70"},
      {"front.example.com:443", std::nullopt, "front.example.com:443"},  // fronted addresses are not looked at
      {"10.0.0.1:8443 ", std::nullopt, "10.0.0.1:8443 "},                // exact text only
  };
  for (const auto& [address, server, account] : cases) {
    const auto* found = server_for_address(std::as_const(store), address);
    EXPECT_EQ(found ? std::optional(found->server_id) : std::nullopt, server) << address;
    EXPECT_EQ(session_account(address), account) << address;
  }
  EXPECT_FALSE(std::filesystem::exists(corrupt));
}

TEST_F(TrustStoreFile, MissingFileGivesAnEmptyStoreAndTheFolder) {
  auto store = trust_store::load();
  EXPECT_TRUE(store.servers.empty());
  EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
  EXPECT_FALSE(std::filesystem::exists(corrupt));
}

TEST_F(TrustStoreFile, InvalidFilesAreSetAsideAndTheIndexEmptied) {
  const std::string cases[] = {
      R"({})",                 // "servers" missing
      R"({"servers": []})",    // not an object
      R"([{"servers": {}}])",  // not an object at all
      R"({"servers": {"a": {"server_id": "a", "fingerprint": "aa", "last_address": "h:1", "last_address": "h:2"}}})",
      R"({"servers": {"a": {"server_id": "a", "fingerprint": "aa"}}})",  // last_address missing
      R"({"servers": {"a": {"server_id": "a", "fingerprint": 7, "last_address": "h:1"}}})",
      R"({"servers": {"a": {"server_id": "a", "fingerprint": "aa", "last_address": "h:1", "public_url": 1}}})",
      R"({"servers": {"a": {"server_id": "a", "fingerprint": "aa", "last_address": "h:1", "fronted_addresses": "x:1"}}})",
      R"({"servers": {"a": {"server_id": "a", "fingerprint": "aa", "last_address": "h:1", "fronted_addresses": null}}})",
      R"({"servers": {"a": {"server_id": "a", "fingerprint": "aa", "last_address": "h:1", "fronted_addresses": [1]}}})",
  };
  for (const auto& text : cases) {
    write_file(path, STORE);
    trust_store::load();
    ASSERT_EQ(session_account("10.0.0.1:8443"), "alpha");

    write_file(path, text);
    EXPECT_TRUE(trust_store::load().servers.empty()) << text;
    EXPECT_FALSE(std::filesystem::exists(path)) << text;
    EXPECT_EQ(read_file(corrupt), text);
    EXPECT_EQ(session_account("10.0.0.1:8443"), "10.0.0.1:8443") << text;
  }
}

TEST(SetFronted, MarksOnceUnmarksAndIgnoresUnknownServers) {
  TrustStore store;
  store.servers["alpha"] = TrustedServer{"alpha", {}, {}, "aa", "10.0.0.1:8443", {}, {"f:443", "g:443", "f:443"}};
  auto before = store.servers;

  set_fronted(store, "nobody", "f:443", false);
  EXPECT_EQ(store.servers, before);

  set_fronted(store, "alpha", "f:443", true);
  EXPECT_EQ(store.servers["alpha"].fronted_addresses, (std::vector<std::string>{"g:443", "f:443"}));
  set_fronted(store, "alpha", "h:443", true);
  set_fronted(store, "alpha", "h:443", true);
  EXPECT_EQ(store.servers["alpha"].fronted_addresses, (std::vector<std::string>{"g:443", "f:443", "h:443"}));
  set_fronted(store, "alpha", "g:443", false);
  EXPECT_EQ(store.servers["alpha"].fronted_addresses, (std::vector<std::string>{"f:443", "h:443"}));
  // Marks live in memory only; the address index does not learn them.
  EXPECT_EQ(session_account("h:443"), "h:443");
}

// Session cookies in the real secret service (the tests run inside a session bus with an
// unlocked keyring). Every case names its servers after its process, so cases running at the
// same time never meet, and removes what it stored.
class SessionCookies : public ::testing::Test {
 protected:
  TempHome home;
  std::string suffix = std::to_string(::getpid());
  std::string id = "server-" + suffix;
  std::string last_address = "10.1.0.1:" + suffix;
  std::string public_address = "console-" + suffix + ".example.com:443";
  std::string stranger = "10.9.9.9:" + suffix;

  void SetUp() override {
    auto connected = keyring::connect();
    ASSERT_TRUE(connected) << "these tests need a secret service: " << connected.error();
    TrustStore store;
    store.servers[id] =
        TrustedServer{id, {}, {}, "aa", last_address, "https://console-" + suffix + ".example.com/login", {}};
    index_addresses(store);
  }
  void TearDown() override {
    for (const auto& account : {id, last_address, public_address, stranger})
      (void)keyring::clear_password(SERVICE, account);
    index_addresses(TrustStore{});
  }

  std::optional<std::string> item(std::string_view account) {
    auto found = keyring::lookup_password(SERVICE, account);
    EXPECT_TRUE(found) << found.error();
    return found ? *found : std::nullopt;
  }
};

TEST_F(SessionCookies, KeptUnderTheServerIdAndFoundThroughEveryAddress) {
  ASSERT_TRUE(save_session_cookie(last_address, "gatekeeperSession=first"));
  ASSERT_TRUE(save_session_cookie(last_address, "gatekeeperSession=second"));
  EXPECT_EQ(item(id), "gatekeeperSession=second");
  EXPECT_EQ(item(last_address), std::nullopt);
  EXPECT_EQ(load_session_cookie(public_address), "gatekeeperSession=second");
  EXPECT_EQ(load_session_cookie(last_address), "gatekeeperSession=second");

  delete_session_cookie(public_address);
  EXPECT_EQ(item(id), std::nullopt);
  EXPECT_EQ(load_session_cookie(last_address), std::nullopt);
}

TEST_F(SessionCookies, AnItemUnderThePlainAddressMovesToTheServerId) {
  ASSERT_TRUE(keyring::store_password(SERVICE, last_address, "old", "gatekeeperSession=old"));
  EXPECT_EQ(load_session_cookie(last_address), "gatekeeperSession=old");
  EXPECT_EQ(item(last_address), std::nullopt);
  EXPECT_EQ(item(id), "gatekeeperSession=old");
  EXPECT_EQ(load_session_cookie(public_address), "gatekeeperSession=old");
}

TEST_F(SessionCookies, AnUnclaimedAddressIsItsOwnAccount) {
  EXPECT_EQ(session_account(stranger), stranger);
  EXPECT_EQ(load_session_cookie(stranger), std::nullopt);
  ASSERT_TRUE(save_session_cookie(stranger, "gatekeeperSession=s"));
  EXPECT_EQ(item(stranger), "gatekeeperSession=s");
  EXPECT_EQ(load_session_cookie(stranger), "gatekeeperSession=s");

  delete_session_cookie(stranger);
  delete_session_cookie(stranger);
  EXPECT_EQ(item(stranger), std::nullopt);
  EXPECT_EQ(load_session_cookie(stranger), std::nullopt);
}

// Without a secret service the application goes on: reads find nothing, writes say why.
TEST(SessionCookiesWithoutSecretService, ReadsAreAbsentAndWritesFail) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmore-test-bus", 1);
        if (load_session_cookie("10.0.0.1:8443")) std::_Exit(2);
        delete_session_cookie("10.0.0.1:8443");
        auto saved = save_session_cookie("10.0.0.1:8443", "gatekeeperSession=x");
        if (saved) std::_Exit(3);
        std::fprintf(stderr, "%s\n", saved.error().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^Keyring error: .+");
}

// Every stored session is read through the keyring, on start-up and for each page WebSocket:
// that it cannot be is logged the first time only.
TEST(SessionCookiesWithoutSecretService, TheFirstFailedReadIsLoggedAndNoOther) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quillmore-test-bus", 1);
        auto& captured = testing::log_capture();
        for (const char* address : {"10.0.0.1:8443", "10.0.0.2:8443", "10.0.0.1:8443"}) {
          if (load_session_cookie(address)) std::_Exit(2);
        }
        auto lines = captured.lines_of("quillmore_view::trust_store");
        std::fprintf(stderr, "logged %zu: %s\n", lines.size(), lines.empty() ? "" : lines.front().c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "logged 1: WARN keyring unavailable: .+ — stored sessions cannot be read, so servers ask for a new sign-in\n");
}

}  // namespace
}  // namespace quillmore::view
