#include "platform/keyring.hpp"

#include <libsecret/secret.h>

#include "shell-core/base/glib_ptr.hpp"

namespace quillmore::platform::keyring {
namespace {

using shell_core::GErrorPtr;
using shell_core::GlibPtr;
using shell_core::GObjectPtr;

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

// Falls back to a fixed text when a call failed without setting an error, so the caller never gets
// an empty reason for a null GError.
std::string message(const GErrorPtr& error) {
  return error && error->message ? std::string(error->message) : std::string("unknown secret service error");
}

}  // namespace

// Asks for the service with an open session and drops the reference at once: the result tells
// whether the store can be reached.
std::expected<void, std::string> connect() {
  GErrorPtr error;
  GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, out(error)));
  if (!service) return std::unexpected(message(error));
  return {};
}

std::expected<std::optional<std::string>, std::string> lookup_password(std::string_view service,
                                                                       std::string_view account) {
  // The views need not end in a null byte, which the C API requires, hence the copies.
  std::string service_text(service), account_text(account);
  GErrorPtr error;
  GlibPtr<gchar, secret_password_free> password(secret_password_lookup_sync(
      &SCHEMA, nullptr, out(error), "service", service_text.c_str(), "account", account_text.c_str(), nullptr));
  // A null password means either failure or no such item, so the error has to be tested first.
  if (error) return std::unexpected(message(error));
  if (!password) return std::nullopt;
  return std::string(password.get());
}

std::expected<void, std::string> store_password(std::string_view service, std::string_view account,
                                                std::string_view label, std::string_view password) {
  std::string service_text(service), account_text(account), label_text(label), password_text(password);
  GErrorPtr error;
  // An item with the same service and account is updated, not duplicated. The closing nullptr ends
  // the attribute list.
  gboolean stored =
      secret_password_store_sync(&SCHEMA, SECRET_COLLECTION_DEFAULT, label_text.c_str(), password_text.c_str(), nullptr,
                                 out(error), "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
  if (!stored) return std::unexpected(message(error));
  return {};
}

std::expected<bool, std::string> clear_password(std::string_view service, std::string_view account) {
  std::string service_text(service), account_text(account);
  GErrorPtr error;
  gboolean removed = secret_password_clear_sync(&SCHEMA, nullptr, out(error), "service", service_text.c_str(),
                                                "account", account_text.c_str(), nullptr);
  // FALSE also comes back when nothing matched; without an error that is the answer false, not a
  // failure.
  if (error) return std::unexpected(message(error));
  return removed != FALSE;
}

}  // namespace quillmore::platform::keyring
