/*
 * Gives each Context a shared State node linked to its parent. Cancellation flows downward: a node
 * keeps weak links to its children, and cancel() cascades through them, notifying each node's
 * condition variable. Queries flow upward: Err and Deadline walk the parent chain, so a child sees
 * every ancestor's cancellation and the earliest deadline. Deadlines are not timers; they are
 * checked when asked, and Sleep bounds its wait by them.
 */
#include "parking/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace parking {

struct Context::State {
  std::shared_ptr<State> parent;
  std::optional<Clock::time_point> deadline;  // own deadline only
  std::atomic<bool> cancelled{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::weak_ptr<State>> children;

  void cancel() {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard lock(mu);
      // exchange makes a repeated cancel a no-op; children are swapped out under the lock and
      // cancelled after it is released, so no two nodes' locks are ever held together.
      if (cancelled.exchange(true)) return;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& weak : kids) {
      if (auto kid = weak.lock()) kid->cancel();
    }
  }
};

Context Context::Background() {
  // One shared root for all callers; Cancel refuses it because it has no parent.
  static const auto root = std::make_shared<State>();
  return Context(root);
}

Context Context::WithDeadline(Clock::time_point deadline) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  child->deadline = deadline;
  {
    std::lock_guard lock(state_->mu);
    // Checking and registering under the parent's lock means that a child made after the parent
    // was cancelled starts cancelled, and any other child is reached by a later cancel(). Expired
    // links are pruned here so the list does not grow with discarded children.
    if (!state_->cancelled) {
      std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
      state_->children.push_back(child);
      return Context(child);
    }
  }
  child->cancelled = true;
  return Context(child);
}

// The maximum time point stands for no deadline; Deadline() skips it.
Context Context::WithCancel() const { return WithDeadline(Clock::time_point::max()); }

Context Context::WithTimeout(Clock::duration timeout) const {
  return WithDeadline(Clock::now() + timeout);
}

void Context::Cancel() const {
  if (state_->parent) state_->cancel();  // the root cannot be cancelled
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::optional<Clock::time_point> earliest;
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // Example: a parent due at t+5s and a child made at t with WithTimeout(10s) give the child a
    // Deadline of t+5s.
    if (s->deadline && *s->deadline != Clock::time_point::max() &&
        (!earliest || *s->deadline < *earliest)) {
      earliest = s->deadline;
    }
  }
  return earliest;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  auto deadline = Deadline();
  if (!deadline) return std::nullopt;
  return std::max(Clock::duration::zero(), *deadline - Clock::now());
}

std::optional<Error> Context::Err() const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    // Cancellation is reported ahead of an expired deadline when both apply.
    if (s->cancelled) return Error("context canceled");
  }
  auto deadline = Deadline();
  if (deadline && Clock::now() >= *deadline) return Error("context deadline exceeded");
  return std::nullopt;
}

bool Context::Done() const { return Err().has_value(); }

bool Context::Sleep(Clock::duration duration) const {
  auto until = Clock::now() + duration;
  auto deadline = Deadline();
  auto wake = deadline ? std::min(until, *deadline) : until;
  std::unique_lock lock(state_->mu);
  // Only this node's variable is waited on: an ancestor's cancellation reaches it through the
  // cascade, and an ancestor's deadline through wake.
  state_->cv.wait_until(lock, wake, [&] { return state_->cancelled.load(); });
  lock.unlock();
  // Waking at an earlier deadline or on cancellation returns false.
  return !Done() && Clock::now() >= until;
}

}  // namespace parking
