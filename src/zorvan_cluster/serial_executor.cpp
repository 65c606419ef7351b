/*
 * Runs posted tasks one by one on a single thread until the queue is drained after a stop, or
 * cancelled. Callers change the flags and the queue under mutex_ and wake loop through cv_; loop
 * takes one task at a time and runs it with the lock released. start must come before any join
 * that is to wait for the tasks.
 */
#include "zorvan_cluster/serial_executor.h"

namespace zorvan_cluster {

SerialExecutor::~SerialExecutor() {
  stop_after_queued();
  join();
}

void SerialExecutor::start(std::function<void()> set_up, std::function<void()> tear_down) {
  std::lock_guard lock(mutex_);
  thread_ = std::thread([this, set_up = std::move(set_up), tear_down = std::move(tear_down)] {
    loop(set_up, tear_down);
  });
  thread_id_ = thread_.get_id();
}

void SerialExecutor::loop(const std::function<void()>& set_up, const std::function<void()>& tear_down) {
  {
    std::lock_guard lock(mutex_);
    // Set here as well as in start, so that set_up can already rely on on_executor_thread.
    thread_id_ = std::this_thread::get_id();
  }
  try {
    if (set_up) set_up();
  } catch (...) {
    // A failed set-up cancels the executor, so queued tasks get its error; the loop below then
    // ends at once and tear_down still runs.
    cancel(std::current_exception());
  }
  while (true) {
    std::unique_ptr<Task> task;
    {
      std::unique_lock lock(mutex_);
      cv_.wait(lock, [&] { return cancelled_ || !accepting_ || !queue_.empty(); });
      // An empty queue here means the executor was stopped, as the wait does not end otherwise.
      if (cancelled_ || queue_.empty()) break;
      task = std::move(queue_.front());
      queue_.pop_front();
      current_ = task.get();
    }
    try {
      task->run();
    } catch (...) {
      task->fail(std::current_exception());
    }
    {
      std::lock_guard lock(mutex_);
      // Cleared under the lock before the task is destroyed, because cancel calls fail through
      // this pointer while holding mutex_.
      current_ = nullptr;
    }
    task->after_run();
    task.reset();  // outside the lock: a task's destructor may post again
  }
  if (tear_down) tear_down();
  std::lock_guard lock(mutex_);
  finished_ = true;
}

bool SerialExecutor::post(std::unique_ptr<Task>& task) {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

bool SerialExecutor::stop_after_queued() {
  {
    std::lock_guard lock(mutex_);
    if (!accepting_) return false;
    accepting_ = false;
  }
  cv_.notify_all();
  return true;
}

bool SerialExecutor::cancel(std::exception_ptr error) {
  std::deque<std::unique_ptr<Task>> queued;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_) return false;
    accepting_ = false;
    cancelled_ = true;
    queued.swap(queue_);
    if (current_ && error) current_->fail(error);
    cv_.notify_all();
  }
  // The queued tasks were swapped out and are failed without the lock, so their fail may call back
  // into the executor.
  for (auto& t : queued)
    if (error) t->fail(error);
  return true;
}

bool SerialExecutor::accepting() const {
  std::lock_guard lock(mutex_);
  return accepting_;
}

bool SerialExecutor::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

bool SerialExecutor::on_executor_thread() const {
  std::lock_guard lock(mutex_);
  return thread_id_ == std::this_thread::get_id();
}

std::thread SerialExecutor::take_thread() {
  std::lock_guard lock(mutex_);
  return std::move(thread_);
}

void SerialExecutor::join() {
  std::thread t = take_thread();
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id())
    t.detach();
  else
    t.join();
}

}  // namespace zorvan_cluster
