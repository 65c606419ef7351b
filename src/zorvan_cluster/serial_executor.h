// A thread of its own with a FIFO queue of tasks, run one at a time in the
// order they were posted. It is what an actor runs on (actor_system.h) and
// what any other single-threaded owner uses that needs the same guarantee
// (an environment runner confined to its thread).
//
// The owner starts the thread once with a set-up and a tear-down step that
// run on it, before the first and after the last task (an object that lives
// on that thread is built and destroyed there). The queue then either drains
// (stop_after_queued: tasks already posted still run) or is cancelled
// (cancel: the running task and the queued ones are failed with an error;
// the running one still finishes on its thread, its result is the task's
// to drop). Either way later posts are refused.
//
// All members are thread-safe; take_thread is called by one owner once.
#pragma once

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace zorvan_cluster {

class SerialExecutor {
 public:
  class Task {
   public:
    virtual ~Task() = default;
    // Runs on the executor thread.
    virtual void run() = 0;
    // Runs on the executor thread right after run(), once the task no longer
    // counts as running: a cancel from here fails only the queued tasks.
    virtual void after_run() {}
    // Settles the task with `error` when it cannot run (or must not finish).
    // May be called from any thread, also while run() is under way.
    virtual void fail(std::exception_ptr error) = 0;
  };

  SerialExecutor() = default;
  // Lets the queued tasks run (stop_after_queued) and joins the thread.
  ~SerialExecutor();
  SerialExecutor(const SerialExecutor&) = delete;
  SerialExecutor& operator=(const SerialExecutor&) = delete;

  // Starts the thread: `set_up`, then the tasks, then `tear_down`.
  void start(std::function<void()> set_up, std::function<void()> tear_down);

  // Queues `task`. When the executor no longer accepts tasks, returns false
  // and leaves `task` with the caller.
  bool post(std::unique_ptr<Task>& task);

  // No new tasks; those queued still run, then the thread tears down.
  // False when the executor was stopped already.
  bool stop_after_queued();
  // No new tasks; the running task and the queued ones are failed with
  // `error` (null: dropped unsettled), and the thread tears down after the
  // running one returns. Also cuts a drain short. False when cancelled already.
  bool cancel(std::exception_ptr error);

  // Still accepting tasks.
  bool accepting() const;
  // The tear-down has run.
  bool finished() const;
  // The calling thread is the executor thread.
  bool on_executor_thread() const;

  // The thread, for its owner to join (or detach from inside a task).
  std::thread take_thread();
  // Joins the thread (detaches when called on it).
  void join();

 private:
  void loop(const std::function<void()>& set_up, const std::function<void()>& tear_down);

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Task>> queue_;
  Task* current_ = nullptr;
  bool accepting_ = true;
  bool cancelled_ = false;
  bool finished_ = false;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace zorvan_cluster
