#include "server/ping_wheel.h"

#include <algorithm>
#include <vector>

namespace server {

namespace asio = netio::asio;
using boost::system::error_code;

websocket::Time OnPingGrid(websocket::Time tick, std::chrono::nanoseconds period) {
  const std::chrono::nanoseconds slot =
      std::min<std::chrono::nanoseconds>(period / 32, std::chrono::milliseconds(250));
  if (slot.count() <= 0) return tick;
  const auto rest = tick.time_since_epoch() % slot;
  return rest.count() == 0 ? tick : tick + (slot - rest);
}

PingWheel::PingWheel(asio::execution_context& context) : service(context) {}

PingWheel& PingWheel::Of(const asio::any_io_executor& executor) {
  auto& wheel = asio::use_service<PingWheel>(asio::query(executor, asio::execution::context));
  if (!wheel.timer_) wheel.timer_ = std::make_unique<asio::steady_timer>(executor);
  return wheel;
}

void PingWheel::Schedule(Entry& entry, websocket::Time due, std::chrono::nanoseconds period) {
  Cancel(entry);
  entry.slot_ = OnPingGrid(due, period);
  entry.scheduled_ = true;
  Entry*& head = slots_[entry.slot_];
  entry.prev_ = nullptr;
  entry.next_ = head;
  if (head != nullptr) head->prev_ = &entry;
  head = &entry;
  arm();
}

void PingWheel::Cancel(Entry& entry) {
  if (!entry.scheduled_) return;
  entry.scheduled_ = false;
  if (entry.prev_ != nullptr) {
    entry.prev_->next_ = entry.next_;
  } else {
    auto it = slots_.find(entry.slot_);
    if (entry.next_ == nullptr) {
      slots_.erase(it);
    } else {
      it->second = entry.next_;
    }
  }
  if (entry.next_ != nullptr) entry.next_->prev_ = entry.prev_;
  entry.prev_ = entry.next_ = nullptr;
  // An armed timer is outstanding work: with nothing scheduled it must not keep the context
  // running.
  if (slots_.empty() && timer_) {
    timer_->cancel();
    armedFor_ = websocket::Time{};
  }
}

// The context is going: its handlers, which hold the clients, are destroyed after this without
// being run, so nothing may be left pointing at the timer or the entries.
void PingWheel::shutdown() {
  slots_.clear();
  timer_.reset();
}

void PingWheel::arm() {
  if (slots_.empty() || !timer_) return;
  const websocket::Time first = slots_.begin()->first;
  if (first == armedFor_) return;
  armedFor_ = first;
  timer_->expires_at(first);
  timer_->async_wait([this](error_code ec) {
    if (ec) return;
    fire();
  });
}

void PingWheel::fire() {
  armedFor_ = websocket::Time{};
  const websocket::Time now = websocket::Clock::now();
  std::vector<Entry*> due;
  while (!slots_.empty() && slots_.begin()->first <= now) {
    for (Entry* e = slots_.begin()->second; e != nullptr;) {
      Entry* next = e->next_;
      e->prev_ = e->next_ = nullptr;
      e->scheduled_ = false;
      due.push_back(e);
      e = next;
    }
    slots_.erase(slots_.begin());
  }
  // Every due entry is off the lists before any tick runs, so a tick that schedules or cancels
  // an entry finds consistent lists.
  for (Entry* e : due) e->Tick();
  arm();
}

}  // namespace server
