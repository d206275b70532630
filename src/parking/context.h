#pragma once
// Cancellation and deadlines for work that a caller may abandon: every store
// call, device call and service operation takes a Context. Copies share state.
#include <chrono>
#include <memory>
#include <optional>

#include "parking/errors.h"

namespace parking {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The root context: never cancelled, no deadline.
  static Context Background();

  // A child that ends when this one ends, when Cancel() is called on it, or
  // (for the timed forms) when its deadline passes.
  Context WithCancel() const;
  Context WithTimeout(Clock::duration timeout) const;
  Context WithDeadline(Clock::time_point deadline) const;

  // Ends this context and every context derived from it. Idempotent.
  void Cancel() const;

  bool Done() const;
  // Why the context ended: "context canceled" or "context deadline exceeded";
  // nothing while it has not ended.
  std::optional<Error> Err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> Deadline() const;
  // Time left until the deadline (nothing when there is none; zero when passed).
  std::optional<Clock::duration> Remaining() const;

  // Waits `duration` or until the context ends; true when the full time elapsed.
  bool Sleep(Clock::duration duration) const;

 private:
  struct State;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace parking
