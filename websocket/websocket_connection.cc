// Making a connection, closing it at once, and the text of a close failure; the rest of the
// connection is in websocket_connection_impl.h and the files it names.
#include "websocket/websocket_connection.h"

#include "websocket/websocket_connection_impl.h"

namespace websocket {
namespace {

const char* CloseCodeName(int code) {
  switch (code) {
    case 1000:
      return "normal";
    case 1001:
      return "going away";
    case 1002:
      return "protocol error";
    case 1003:
      return "unsupported data";
    case 1005:
      return "no status";
    case 1006:
      return "abnormal closure";
    case 1007:
      return "invalid payload data";
    case 1008:
      return "policy violation";
    case 1009:
      return "message too big";
    case 1010:
      return "mandatory extension missing";
    case 1011:
      return "internal server error";
    case 1012:
      return "service restart";
    case 1013:
      return "try again later";
    case 1015:
      return "TLS handshake";
    default:
      return nullptr;
  }
}

}  // namespace

errors::Error websocketConnection::Close() {
  auto executor = socket_.get_executor();
  auto* io = executor.target<asio::io_context::executor_type>();
  if (io == nullptr || !io->running_in_this_thread()) {
    asio::post(executor, [self = shared_from_this()] { (void)self->closeUnlessLingering(); });
    return {};
  }
  return closeUnlessLingering();
}

errors::Error websocketConnection::closeSocket() {
  // A lent write under way still uses the socket: closing it now could let its number go to
  // another connection before that write. The settle that follows the write closes it.
  if (!takeWriteSide(false)) {
    closeAfterLoan_ = true;
    return {};
  }
  if (readTimer_) readTimer_->cancel();
  if (closeTimer_) closeTimer_->cancel();
  wakeWriters();
  slot_.Release();
  if (!socket_.is_open()) return {};
  error_code ec;
  socket_.close(ec);
  if (ec) return errors::New(ec.message());
  return {};
}

std::string CloseError::Message() const {
  std::string text = "websocket: close " + std::to_string(Code);
  if (const char* name = CloseCodeName(Code)) {
    text += " (";
    text += name;
    text += ')';
  }
  if (!Text.empty()) {
    text += ": ";
    text += Text;
  }
  return text;
}

ConnectionPtr NewConnection(tcp::socket socket, http::ConnectionSlot slot) {
  return std::make_shared<websocketConnection>(std::move(socket), std::move(slot));
}

}  // namespace websocket
