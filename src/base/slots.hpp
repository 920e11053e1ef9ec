// Replaceable process-wide operations. Each slot is a std::function initialised to the real
// call; code always calls through the slot, tests swap it with a slotGuard for their scope.
#pragma once

#include <utility>

namespace ks {

template <class Slot>
class slotGuard {
 public:
  template <class F>
  slotGuard(Slot& slot, F&& replacement) : slot_(slot), saved_(std::move(slot)) {
    slot_ = Slot(std::forward<F>(replacement));
  }
  ~slotGuard() { slot_ = std::move(saved_); }
  slotGuard(const slotGuard&) = delete;
  slotGuard& operator=(const slotGuard&) = delete;

 private:
  Slot& slot_;
  Slot saved_;
};

template <class Slot, class F>
slotGuard(Slot&, F&&) -> slotGuard<Slot>;

}  // namespace ks
