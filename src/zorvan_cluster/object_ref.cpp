/*
 * Blocks readers of a call's result until it is settled, and keeps a stored error from being lost.
 * mutex_ guards done_, error_ and observed_ while threads share the slot; done_ is what waiters
 * test, and nothing here sets it back to false. A reader waits first and then rethrows under the
 * lock, which marks the error as read so that the destructor stays silent.
 */
#include "zorvan_cluster/object_ref.h"

#include <cstdio>

#include "zorvan_core/logging.h"

namespace zorvan_cluster::detail {

const void* current_cell();

RefStateBase::~RefStateBase() {
  if (!error_ || observed_) return;
  // Nobody read this error (a fire-and-forget call, or a dropped ref).
  try {
    std::rethrow_exception(error_);
  } catch (const ActorDiedError& e) {
    // Logging itself may throw, and an exception leaving a destructor would end the process, hence
    // the inner try blocks.
    try {
      zorvan_core::module_logger<"zorvan_cluster.actor_system">()->debug("Unread result of a call on {}: {}", context_, e.what());
    } catch (...) {
    }
  } catch (const std::exception& e) {
    try {
      zorvan_core::module_logger<"zorvan_cluster.actor_system">()
          ->warn("Unhandled error in a call on {} whose result nobody read: {}", context_, e.what());
    } catch (...) {
    }
  } catch (...) {
  }
}

bool RefStateBase::try_fail(std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    error_ = std::move(error);
    done_ = true;
  }
  // Notified after the lock is released, so a woken waiter does not run straight into a held
  // mutex_.
  cv_.notify_all();
  return true;
}

bool RefStateBase::ready() const {
  std::lock_guard lock(mutex_);
  return done_;
}

void RefStateBase::check_not_self_wait() const {
  if (runner_ != nullptr && runner_ == current_cell()) {
    throw zorvan_core::ValueError("The " + context_ +
                                  " waits for the result of a call queued on itself, which can never complete");
  }
}

void RefStateBase::wait() const {
  std::unique_lock lock(mutex_);
  // Tested before the self-wait check, so an actor may still read a call of its own that has
  // already finished.
  if (done_) return;
  check_not_self_wait();
  cv_.wait(lock, [&] { return done_; });
}

bool RefStateBase::wait_until(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock lock(mutex_);
  if (done_) return true;
  check_not_self_wait();
  return cv_.wait_until(lock, deadline, [&] { return done_; });
}

void RefStateBase::rethrow_if_failed_locked() const {
  if (error_) {
    observed_ = true;
    std::rethrow_exception(error_);
  }
}

void throw_get_timeout(const std::string& context, double seconds) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", seconds);
  throw zorvan_core::TimeoutError("Get timed out: the result of a call on " + context + " was not ready after " +
                                  buf + " s");
}

}  // namespace zorvan_cluster::detail
