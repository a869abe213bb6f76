// The ping ticks of all clients of one I/O context on one timer. Ticks fall on a grid of 1/32 of
// the ping period (at most 250 ms), so that one wake-up serves every client due in a slot, and a
// client between two ticks costs a list entry instead of a timer and a pending wait of its own.
#pragma once

#include <chrono>
#include <map>
#include <memory>

#include "netio/asio.h"
#include "websocket/connection.h"

namespace server {

// `tick` rounded up to the grid of `period`.
websocket::Time OnPingGrid(websocket::Time tick, std::chrono::nanoseconds period);

class PingWheel final : public netio::asio::execution_context::service {
 public:
  // What a client embeds to be scheduled; it must be cancelled before it goes.
  class Entry {
   public:
    virtual ~Entry() = default;
    // Runs on the context when the entry's slot is due; the entry is no longer scheduled then.
    virtual void Tick() = 0;

   private:
    friend class PingWheel;
    Entry* prev_ = nullptr;
    Entry* next_ = nullptr;
    websocket::Time slot_{};
    bool scheduled_ = false;
  };

  static inline netio::asio::execution_context::id id;

  explicit PingWheel(netio::asio::execution_context& context);

  // The wheel of the context behind `executor`. Its entries are touched only by handlers of
  // that context, which are never run by two threads at once here: each context has one thread.
  static PingWheel& Of(const netio::asio::any_io_executor& executor);

  // Schedules `entry` in the slot of `due` on the grid of `period`, in place of where it was.
  void Schedule(Entry& entry, websocket::Time due, std::chrono::nanoseconds period);
  void Cancel(Entry& entry);

 private:
  void shutdown() override;
  void arm();
  void fire();

  std::unique_ptr<netio::asio::steady_timer> timer_;
  // The first entry of each slot's list, by the slot's time.
  std::map<websocket::Time, Entry*> slots_;
  websocket::Time armedFor_{};
};

}  // namespace server
