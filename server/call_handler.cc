#include "server/call_handler.h"

#include <atomic>
#include <memory>
#include <optional>
#include <utility>

#include "metrics/gateway.h"
#include "server/handler_call.h"

namespace server {

namespace asio = netio::asio;

asio::awaitable<Answer> CallHandler(const LoopCall& loop, std::string body) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(
      [loop](auto resume, std::string body) {
        using Resume = decltype(resume);
        struct Pending final : websocket::LoanHolder, std::enable_shared_from_this<Pending> {
          Pending(Resume&& r, Request& request, websocket::Connection& c, int64_t type)
              : resume(std::move(r)),
                executor(c.GetExecutor()),
                conn(c),
                messageType(type),
                protocol(std::move(request.Protocol)),
                id(std::move(request.ID)) {}
          // On the executor, only after a lent write: the reply has gone, or is the
          // connection's to finish.
          void LoanSettled(websocket::LentWrite written) override {
            Answer answer;
            answer.lent = written;
            answer.replies = replies;
            resume(std::move(answer));
          }
          // Any thread, once.
          void Answered(Outcome outcome) {
            Answer answer;
            answer.raised = outcome.raised;
            if (!outcome.raised) {
              // Built here, so that nothing of the reply stays with a pending that a wait of
              // the connection may keep a while.
              const Response response{std::move(protocol), std::move(id), std::move(outcome.error),
                                      std::move(outcome.result)};
              answer.encodeErr = EncodeResponse(response, answer.payload, FrameOf(messageType));
              const std::optional<int64_t> code =
                  response.Error ? std::optional(response.Error->Code) : std::nullopt;
              replies = &metrics::Replies(response.Protocol, code);
              answer.replies = replies;
              if (!answer.encodeErr) {
                metrics::Counter& counted = *replies;
                switch (conn.WriteLent(messageType, answer.payload)) {
                  case websocket::LentWrite::Whole:
                    // From here on the loop may have resumed: nothing of this call is touched.
                    counted.Add();
                    return;
                  case websocket::LentWrite::Rest:
                    return;
                  case websocket::LentWrite::NotLent:
                    break;
                }
              }
            }
            asio::post(executor,
                       [self = this->shared_from_this(), answer = std::move(answer)]() mutable {
                         self->resume(std::move(answer));
                       });
          }

          Resume resume;
          std::atomic<bool> completed{false};
          asio::any_io_executor executor;
          websocket::Connection& conn;
          const int64_t messageType;
          std::string protocol;
          std::optional<std::string> id;
          metrics::Counter* replies = nullptr;
        };
        auto pending =
            std::make_shared<Pending>(std::move(resume), loop.request, loop.conn, loop.messageType);
        auto complete = [pending](Outcome outcome) {
          if (pending->completed.exchange(true)) return;
          pending->Answered(std::move(outcome));
        };
        // Lent before the call starts, so that however soon the answer comes the loan is there.
        if (loop.lend) (void)loop.conn.Lend(pending);
        HandleWith(loop.handler, std::move(body), loop.call, std::move(complete));
        if (loop.call.Cancel != nullptr) loop.ticket = loop.hangUps.InFlight(*loop.call.Cancel);
        // A call that may be cancelled is answered through the executor, which knows whether it
        // was; an answer that came already came before any cancel could.
        if (loop.lend && loop.ticket != 0) loop.conn.SettleLoan();
      },
      asio::use_awaitable, std::move(body));
}

}  // namespace server
