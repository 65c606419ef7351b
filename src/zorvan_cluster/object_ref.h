// ObjectRef<R>: the future result of one call sent to an actor. The actor's
// thread settles it once, with the operation's value or the error it raised;
// killing the actor settles it with ActorDiedError instead. Any thread may
// wait on a ref, and copies share one result. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "zorvan_core/errors.h"

namespace zorvan_cluster {

// The actor a call was sent to ended (killed, exited, shut down or failed
// in its constructor) before the call could complete.
class ActorDiedError : public zorvan_core::Error {
 public:
  using Error::Error;
};

namespace detail {

// The result slot shared by a ref, its copies and the message in the
// actor's mailbox.
class RefStateBase {
 public:
  // `context` names the actor ("actor 'Statkeeper'") for error texts.
  explicit RefStateBase(std::string context, const void* runner)
      : context_(std::move(context)), runner_(runner) {}
  RefStateBase(const RefStateBase&) = delete;
  RefStateBase& operator=(const RefStateBase&) = delete;
  // An error that nobody read is logged here, so failures of
  // fire-and-forget calls do not vanish silently.
  virtual ~RefStateBase();

  // Settles with an error unless already settled; true when this call settled.
  bool try_fail(std::exception_ptr error);
  bool ready() const;
  // Blocks until settled. Waiting from the thread of the very actor that
  // still has to run the call would never end, so that throws instead.
  void wait() const;
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  const std::string& context() const { return context_; }

 protected:
  // Called with mutex_ held; rethrows a stored error and marks it read.
  void rethrow_if_failed_locked() const;
  void check_not_self_wait() const;
  void settle_locked() { done_ = true; }

  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  std::exception_ptr error_;
  mutable bool observed_ = false;
  std::string context_;
  const void* runner_;
};

template <class R>
class RefState : public RefStateBase {
 public:
  using RefStateBase::RefStateBase;

  bool try_set(R value) {
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      value_.emplace(std::move(value));
      settle_locked();
    }
    cv_.notify_all();
    return true;
  }

  // Copyable results are copied for every reader; move-only results can be
  // taken once.
  R get() {
    wait();
    std::lock_guard lock(mutex_);
    rethrow_if_failed_locked();
    if constexpr (std::is_copy_constructible_v<R>) {
      return *value_;
    } else {
      if (taken_) throw zorvan_core::ValueError("The result of a call on " + context_ + " was already taken");
      taken_ = true;
      return std::move(*value_);
    }
  }

 private:
  std::optional<R> value_;
  bool taken_ = false;
};

template <>
class RefState<void> : public RefStateBase {
 public:
  using RefStateBase::RefStateBase;

  bool try_set() {
    {
      std::lock_guard lock(mutex_);
      if (done_) return false;
      settle_locked();
    }
    cv_.notify_all();
    return true;
  }

  void get() {
    wait();
    std::lock_guard lock(mutex_);
    rethrow_if_failed_locked();
  }
};

[[noreturn]] void throw_get_timeout(const std::string& context, double seconds);

}  // namespace detail

template <class R>
class ObjectRef {
 public:
  ObjectRef() = default;
  explicit ObjectRef(std::shared_ptr<detail::RefState<R>> state) : state_(std::move(state)) {}

  bool valid() const { return state_ != nullptr; }
  bool ready() const { return checked().ready(); }
  void wait() const { checked().wait(); }
  template <class Rep, class Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    return checked().wait_until(std::chrono::steady_clock::now() +
                                std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout));
  }

  // Blocks until the call completed and returns its value, or rethrows the
  // error the operation raised (ActorDiedError when the actor ended first).
  R get() const { return checked().get(); }

  // As get(), but throws zorvan_core::TimeoutError when the result is not
  // there within `timeout`; the call itself goes on.
  template <class Rep, class Period>
  R get(std::chrono::duration<Rep, Period> timeout) const {
    if (!wait_for(timeout)) {
      detail::throw_get_timeout(state_->context(), std::chrono::duration<double>(timeout).count());
    }
    return checked().get();
  }

 private:
  detail::RefState<R>& checked() const {
    if (!state_) throw zorvan_core::ValueError("ObjectRef is empty: it refers to no call");
    return *state_;
  }
  std::shared_ptr<detail::RefState<R>> state_;
};

}  // namespace zorvan_cluster
