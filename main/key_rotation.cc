/*
 * Each SIGHUP starts a detached thread that reloads the keys and logs the outcome.
 */
#include "main/key_rotation.h"

#include <csignal>
#include <memory>
#include <thread>

#include "logging/log.h"

namespace kolvanta {
namespace {

void AwaitHangUp(std::shared_ptr<netio::asio::signal_set> signals,
                 auth::AuthenticatorPtr authenticator) {
  // The handler holds the signal set, keeping it alive while a wait is pending.
  signals->async_wait([signals, authenticator](boost::system::error_code ec, int) {
    if (ec) return;
    std::thread([authenticator] {
      if (errors::Error err = authenticator->Reload()) {
        logging::PrintLine(err.Text() + "; the keys in use stay");
      } else {
        logging::PrintLine("auth: key files read again");
      }
    }).detach();
    // One async_wait answers one signal, so it is armed again without waiting for the reload.
    AwaitHangUp(signals, authenticator);
  });
}

}  // namespace

void RotateKeysOnHangUp(netio::asio::io_context& context, auth::AuthenticatorPtr authenticator) {
  AwaitHangUp(std::make_shared<netio::asio::signal_set>(context, SIGHUP), std::move(authenticator));
}

}  // namespace kolvanta
