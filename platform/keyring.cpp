#include "platform/keyring.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace quillmore::platform::keyring {
namespace {

// Items are told apart by service and account alone, as keychain items are, whichever
// program stored them.
const SecretSchema SCHEMA = {"app.quillmore.client",
                             SECRET_SCHEMA_DONT_MATCH_NAME,
                             {
                                 {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                             },
                             0,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr,
                             nullptr};

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using Error = std::unique_ptr<GError, ErrorFree>;

std::string message(const Error& error) {
  return error && error->message ? std::string(error->message) : std::string("unknown secret service error");
}

}  // namespace

std::expected<void, std::string> connect() {
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
  Error error(raw);
  if (service == nullptr) return std::unexpected(message(error));
  g_object_unref(service);
  return {};
}

std::expected<std::optional<std::string>, std::string> lookup_password(std::string_view service,
                                                                       std::string_view account) {
  std::string service_text(service), account_text(account);
  GError* raw = nullptr;
  gchar* password = secret_password_lookup_sync(&SCHEMA, nullptr, &raw, "service", service_text.c_str(), "account",
                                                account_text.c_str(), nullptr);
  Error error(raw);
  if (error) return std::unexpected(message(error));
  if (password == nullptr) return std::nullopt;
  std::string text(password);
  secret_password_free(password);
  return text;
}

std::expected<void, std::string> store_password(std::string_view service, std::string_view account,
                                                std::string_view label, std::string_view password) {
  std::string service_text(service), account_text(account), label_text(label), password_text(password);
  GError* raw = nullptr;
  gboolean stored =
      secret_password_store_sync(&SCHEMA, SECRET_COLLECTION_DEFAULT, label_text.c_str(), password_text.c_str(), nullptr,
                                 &raw, "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
  Error error(raw);
  if (!stored) return std::unexpected(message(error));
  return {};
}

std::expected<bool, std::string> clear_password(std::string_view service, std::string_view account) {
  std::string service_text(service), account_text(account);
  GError* raw = nullptr;
  gboolean removed = secret_password_clear_sync(&SCHEMA, nullptr, &raw, "service", service_text.c_str(), "account",
                                                account_text.c_str(), nullptr);
  Error error(raw);
  if (error) return std::unexpected(message(error));
  return removed != FALSE;
}

}  // namespace quillmore::platform::keyring
