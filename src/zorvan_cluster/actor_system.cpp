/*
 * Runs actors inside this process, each as a cell with its own thread and mailbox. Calls become
 * messages that the cell's executor runs one at a time on the instance, and results travel back
 * through shared ref states. ActorSystem keeps the tables of named and live cells and the list of
 * threads to join. Each ending goes through Impl::end, which marks the cell dead, unregisters it
 * and then ends the actors it owns; joining the thread is a separate, later step. The system mutex
 * is not recursive, so end() and reap() must be called without it.
 */
#include "zorvan_cluster/actor_system.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "zorvan_cluster/resources.h"
#include "zorvan_cluster/serial_executor.h"
#include "zorvan_core/logging.h"
#include "zorvan_core/thread_annotations.h"

namespace zorvan_cluster {

using zorvan_core::Logger;

namespace {

// Never destroyed: actors may still log while the process exits.
const zorvan_core::Logger& log() { return zorvan_core::module_logger<"zorvan_cluster.actor_system">(); }

// Makes 32 hex digits from two 64-bit draws; the buffer has one more byte for the terminator. The
// lock is needed because all threads share the generator.
std::string new_actor_id() {
  static std::mutex mutex;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mutex);
  char buf[33];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(rng()));
  return buf;
}

}  // namespace

namespace detail {

// The actor whose thread this is, or null on other threads. set_up() sets it and tear_down()
// clears it; exit requests and ownership of new actors depend on it.
thread_local ActorCell* tl_current_cell = nullptr;

// One actor: its identity and the serial executor it runs on. The instance
// is created, used and destroyed on the actor thread only.
class ActorCell : public std::enable_shared_from_this<ActorCell> {
 public:
  // `info` is kept by reference and must outlive the cell. context_ is built from the members id_
  // and name_, not from the moved-from parameters, so it has to stay declared after them.
  ActorCell(std::string id, std::string name, std::string ns, std::string class_name, const ClassInfo& info,
            bool detached, std::string owner_id, std::function<std::shared_ptr<void>()> factory)
      : id_(std::move(id)),
        name_(std::move(name)),
        ns_(std::move(ns)),
        class_name_(std::move(class_name)),
        info_(info),
        detached_(detached),
        owner_id_(std::move(owner_id)),
        factory_(std::move(factory)),
        context_(name_.empty() ? "actor " + id_ : "actor '" + name_ + "'") {}

  const std::string& id() const { return id_; }
  const std::string& name() const { return name_; }
  const std::string& ns() const { return ns_; }
  const std::string& class_name() const { return class_name_; }
  const ClassInfo& info() const { return info_; }
  bool detached() const { return detached_; }
  const std::string& owner_id() const { return owner_id_; }
  const std::string& context() const { return context_; }

  void start() {
    // Both callbacks hold a shared pointer, so the cell lives as long as the executor keeps them.
    // This needs a cell already owned by a shared_ptr and so cannot move into the constructor.
    auto self = shared_from_this();
    executor_.start([self] { self->set_up(); }, [self] { self->tear_down(); });
  }

  void post(std::unique_ptr<Message> message) {
    std::unique_ptr<SerialExecutor::Task> task = std::make_unique<Delivery>(*this, std::move(message));
    // When the executor refuses the task it is still ours, and failing it here gives the caller an
    // error instead of a result that never comes.
    if (!executor_.post(task)) task->fail(died_error());
  }

  bool alive() const { return executor_.accepting(); }

  // Marks the actor dead and fails the running, queued and later calls.
  // Returns false when it was dead already. Never blocks on the actor.
  bool die(const std::string& reason) {
    {
      // The first caller wins: its reason is kept, and later calls change nothing.
      std::lock_guard lock(mutex_);
      if (dead_) return false;
      dead_ = true;
      reason_ = reason;
    }
    // The lock is released by now because died_error() takes the same mutex again.
    executor_.cancel(died_error());
    return true;
  }

  void set_exit_after_call() { exit_after_call_ = true; }
  bool exit_after_call() const { return exit_after_call_; }
  // Settlements held back until the actor has ended (actor thread only).
  std::vector<std::function<void()>> deferred_settles;
  // Ends this actor through the system, which also ends what it owns.
  void end(const std::string& reason);

  bool finished() const { return executor_.finished(); }

  std::thread take_thread() { return executor_.take_thread(); }

  // The token shared by the handles of an unnamed actor. It is weak because a strong pointer here
  // would keep the count above zero, and the actor would never stop when its last handle goes.
  std::weak_ptr<void> keep_alive;

  // Builds the error callers see, for example "The actor 'w' died: it was killed".
  std::exception_ptr died_error() const {
    std::lock_guard lock(mutex_);
    return std::make_exception_ptr(ActorDiedError("The " + context_ + " died: " + reason_));
  }

 private:
  // One message on the executor: runs it on the instance and applies the
  // actor's exit requests after it.
  class Delivery final : public SerialExecutor::Task {
   public:
    Delivery(ActorCell& cell, std::unique_ptr<Message> message) : cell_(cell), message_(std::move(message)) {}
    void run() override {
      try {
        message_->run(cell_.instance_.get());
      } catch (const ActorExitSignal&) {
        exited_ = true;
      }
    }
    void after_run() override { cell_.after_delivery(*message_, exited_); }
    void fail(std::exception_ptr error) override { message_->fail(std::move(error)); }

   private:
    ActorCell& cell_;
    std::unique_ptr<Message> message_;
    bool exited_ = false;
  };

  void set_up();
  // Applies the exit the call asked for, once it is no longer running.
  void after_delivery(Message& message, bool exited);
  void tear_down();

  const std::string id_, name_, ns_, class_name_;
  const ClassInfo& info_;
  const bool detached_;
  const std::string owner_id_;
  std::function<std::shared_ptr<void>()> factory_;
  const std::string context_;

  mutable std::mutex mutex_;
  bool dead_ ZORVAN_GUARDED_BY(mutex_) = false;
  std::string reason_ ZORVAN_GUARDED_BY(mutex_);
  bool exit_after_call_ = false;  // actor thread only
  std::shared_ptr<void> instance_;  // actor thread only
  // Declared last so that it is destroyed first, while the fields its tasks refer to still exist.
  SerialExecutor executor_;
};

void post(ActorCell& cell, std::unique_ptr<Message> message) { cell.post(std::move(message)); }
const ClassInfo& cell_class(const ActorCell& cell) { return cell.info(); }
std::string cell_context(const ActorCell& cell) { return cell.context(); }
const void* current_cell() { return tl_current_cell; }
bool exit_pending() { return tl_current_cell && tl_current_cell->exit_after_call(); }
// Must run on an actor thread, since the current cell is used unchecked; exit_pending() is true
// only on such a thread.
void defer_settle(std::function<void()> settle) { tl_current_cell->deferred_settles.push_back(std::move(settle)); }

// Graceful exit: runs in mailbox order like any call.
class TerminateMessage final : public Message {
 public:
  explicit TerminateMessage(ActorCell& cell) : cell_(cell) {}
  void run(void*) override;
  // Nobody waits for a result of this message, so there is nothing to settle when the actor is
  // already dead.
  void fail(std::exception_ptr) override {}

 private:
  ActorCell& cell_;
};

}  // namespace detail

// The state behind ActorSystem. A cell enters `live` and `threads` on creation, and `named` as
// well if it has a name. end() takes it out of the first and last of these tables at once, but it
// stays in `threads` until its thread is taken for joining.
struct ActorSystem::Impl {
  mutable std::mutex mutex;
  bool initialized ZORVAN_GUARDED_BY(mutex) = false;
  bool shutting_down ZORVAN_GUARDED_BY(mutex) = false;
  std::string ns ZORVAN_GUARDED_BY(mutex) = "default";
  std::string node_id;  // set by the constructor, then read only
  std::map<std::pair<std::string, std::string>, std::shared_ptr<detail::ActorCell>> named ZORVAN_GUARDED_BY(mutex);
  std::map<std::string, std::shared_ptr<detail::ActorCell>> live ZORVAN_GUARDED_BY(mutex);
  // Every cell whose thread has not been joined yet.
  std::vector<std::shared_ptr<detail::ActorCell>> threads ZORVAN_GUARDED_BY(mutex);

  // Ends `cell` and, after it, the non-detached actors it created.
  void end(const std::shared_ptr<detail::ActorCell>& cell, const std::string& reason) {
    // A cell can die only once, so repeated or competing calls stop here and the clean-up below
    // runs a single time per actor.
    if (!cell->die(reason)) return;
    std::vector<std::shared_ptr<detail::ActorCell>> owned;
    {
      std::lock_guard lock(mutex);
      auto it = named.find({cell->ns(), cell->name()});
      // The name may already belong to a newer actor, because create_cell hands out the name of a
      // dying one. Only this cell's own entry may go.
      if (it != named.end() && it->second == cell) named.erase(it);
      live.erase(cell->id());
      // Owned actors are only collected under the lock; ending them takes the same mutex, so it
      // waits until the block is left.
      for (const auto& [id, other] : live) {
        if (other->owner_id() == cell->id() && !other->detached()) owned.push_back(other);
      }
    }
    if (!reason.empty()) log()->debug("The {} ended: {}", cell->context(), reason);
    for (const auto& child : owned) end(child, "its owner, the " + cell->context() + ", died");
  }

  // Joins threads that have finished, outside the lock.
  void reap() {
    std::vector<std::shared_ptr<detail::ActorCell>> done;
    {
      std::lock_guard lock(mutex);
      // Running cells move to the front and finished ones to the back: with A and C finished, [A,
      // B, C] becomes [B, A, C], B stays and the others are joined. Joining outside the lock keeps
      // the system usable meanwhile.
      auto keep = std::stable_partition(threads.begin(), threads.end(),
                                        [](const auto& c) { return !c->finished(); });
      done.assign(std::make_move_iterator(keep), std::make_move_iterator(threads.end()));
      threads.erase(keep, threads.end());
    }
    for (auto& c : done) {
      std::thread t = c->take_thread();
      if (t.joinable()) t.join();
    }
  }
};

namespace detail {

void ActorCell::set_up() {
  // Set before the factory runs, so that the actor's constructor can already ask to exit and
  // becomes the owner of the actors it creates.
  tl_current_cell = this;
  try {
    instance_ = factory_();
  } catch (const ActorExitSignal&) {
    end("it exited intentionally in its constructor");
  } catch (const std::exception& e) {
    end(std::string("its constructor raised an error: ") + e.what());
  } catch (...) {
    end("its constructor raised an unknown error");
  }
  factory_ = nullptr;  // drops the captured constructor arguments
}

void ActorCell::after_delivery(Message& message, bool exited) {
  if (exited) {
    // The call that threw the exit signal has not settled its own result, so it is failed here
    // before the actor ends.
    message.fail(std::make_exception_ptr(ActorDiedError("The " + context_ + " died: it exited intentionally")));
    end("it exited intentionally");
  } else if (exit_after_call_) {
    // The actor ends before the held-back results are released, so a caller that receives one
    // finds the actor already dead.
    end("it exited intentionally");
    std::vector<std::function<void()>> settles;
    // Moves the list out first, so that running a settlement cannot disturb the loop over it.
    settles.swap(deferred_settles);
    for (auto& settle : settles) settle();
  }
}

void ActorCell::tear_down() {
  // The instance goes on the thread it lived on; its destructor may drop
  // handles of actors it owns, which then end too.
  try {
    instance_.reset();
  } catch (const std::exception& e) {
    log()->warn("The destructor of the {} raised an error: {}", context_, e.what());
  } catch (...) {
  }
  // Cleared last, so code run by the instance's destructor still counts as being inside the actor.
  tl_current_cell = nullptr;
}

void ActorCell::end(const std::string& reason) { ActorSystem::instance().impl_->end(shared_from_this(), reason); }

// Calls queued ahead of this message have run by now; those behind it fail when end() cancels the
// executor.
void TerminateMessage::run(void*) { cell_.end("it was terminated"); }

std::string registered_or_demangled_name(const std::type_info& type) {
  if (auto name = ActorClassRegistry::instance().name_of(type)) return *name;
  return demangled_type_name(type);
}

}  // namespace detail

// ---- free functions of running actors

void exit_actor() {
  if (!detail::tl_current_cell) throw zorvan_core::TypeError("exit_actor was called outside an actor");
  throw ActorExitSignal{};
}

// Only sets a flag: the current call goes on and returns its result normally, and after_delivery()
// then ends the actor.
void exit_after_call() {
  if (!detail::tl_current_cell) throw zorvan_core::TypeError("exit_after_call was called outside an actor");
  detail::tl_current_cell->set_exit_after_call();
}

std::optional<std::string> current_actor_id() {
  if (!detail::tl_current_cell) return std::nullopt;
  return detail::tl_current_cell->id();
}

// ---- AnyActorHandle

detail::ActorCell& AnyActorHandle::checked_cell() const {
  if (!cell_) throw zorvan_core::ValueError("The actor handle is empty: it refers to no actor");
  return *cell_;
}

const std::string& AnyActorHandle::id() const { return checked_cell().id(); }
const std::string& AnyActorHandle::name() const { return checked_cell().name(); }
const std::string& AnyActorHandle::namespace_name() const { return checked_cell().ns(); }
const std::string& AnyActorHandle::class_name() const { return checked_cell().class_name(); }
// Unlike the accessors above, this accepts an empty handle and reports false.
bool AnyActorHandle::is_alive() const { return cell_ && cell_->alive(); }
bool AnyActorHandle::is_detached() const { return checked_cell().detached(); }

bool AnyActorHandle::has_method(std::string_view op) const { return checked_cell().info().has_method(op); }

namespace {

// Carries a call made by operation name, together with its arguments and the state its result goes
// to.
class NamedCallMessage final : public detail::Message {
 public:
  NamedCallMessage(const detail::ClassInfo& info, std::string op, List args, Dict kwargs,
                   std::shared_ptr<detail::RefState<Value>> state)
      : info_(info), op_(std::move(op)), args_(std::move(args)), kwargs_(std::move(kwargs)), state_(std::move(state)) {}
  void run(void* instance) override {
    try {
      detail::settle_value(state_, info_.invoke(instance, op_, args_, kwargs_));
    } catch (const ActorExitSignal&) {
      // Passed on unsettled: Delivery has to see it to end the actor, and after_delivery() fails
      // the call.
      throw;
    } catch (...) {
      detail::settle_error(state_, std::current_exception());
    }
  }
  // die() can fail a call that is still running, so this and the call itself may both try to
  // settle the same state.
  void fail(std::exception_ptr error) override { state_->try_fail(std::move(error)); }

 private:
  const detail::ClassInfo& info_;
  std::string op_;
  List args_;
  Dict kwargs_;
  std::shared_ptr<detail::RefState<Value>> state_;
};

}  // namespace

ObjectRef<Value> AnyActorHandle::call_by_name(const std::string& op, List args, Dict kwargs) const {
  detail::ActorCell& cell = checked_cell();
  // An unknown operation throws in the caller before anything is queued. A dead actor does not
  // throw here; the returned ref carries the error.
  if (!cell.info().has_method(op)) {
    throw zorvan_core::KeyError("'" + cell.class_name() + "' actor has no operation '" + op + "'");
  }
  auto state = std::make_shared<detail::RefState<Value>>(cell.context(), static_cast<const void*>(&cell));
  cell.post(std::make_unique<NamedCallMessage>(cell.info(), op, std::move(args), std::move(kwargs), state));
  return ObjectRef<Value>(std::move(state));
}

// Drops the ref, so errors raised by the operation go unseen; an empty handle or unknown operation
// still throws.
void AnyActorHandle::tell_by_name(const std::string& op, List args, Dict kwargs) const {
  (void)call_by_name(op, std::move(args), std::move(kwargs));
}

// Queues the end behind the calls already posted, whereas kill() ends the actor at once.
void AnyActorHandle::terminate() const {
  detail::ActorCell& cell = checked_cell();
  cell.post(std::make_unique<detail::TerminateMessage>(cell));
}

// The state holds plain strings and no share in the actor, so it does not keep an unnamed actor
// running. import_state() reads only 'actor_id'.
Value AnyActorHandle::export_state() const {
  detail::ActorCell& cell = checked_cell();
  return Value::dict({{"actor_id", cell.id()}, {"name", cell.name()}, {"namespace", cell.ns()}});
}

void AnyActorHandle::import_state(const Value& state) {
  const Value* id = state.find("actor_id");
  if (!id || !id->is_string()) {
    throw zorvan_core::ValueError("Actor handle state must be a dict with a string 'actor_id'");
  }
  if (cell_ && cell_->id() == id->as_string()) return;
  // Re-attaching to a dead actor would leave the handle unusable, so only a
  // live one replaces the current attachment.
  if (auto other = ActorSystem::instance().find_by_id(id->as_string())) *this = std::move(*other);
}

// ---- ActorSystem

ActorSystem& ActorSystem::instance() {
  static ActorSystem system;
  return system;
}

ActorSystem::ActorSystem() : impl_(std::make_unique<Impl>()) { impl_->node_id = new_actor_id(); }

// Runs at process exit for the static instance, ending the remaining actors and joining their
// threads.
ActorSystem::~ActorSystem() { shutdown(); }

bool ActorSystem::init(const InitOptions& options) {
  std::lock_guard lock(impl_->mutex);
  // The first call decides the settings. Later ones return false and leave the namespace alone,
  // which lets create_cell call init() each time.
  if (impl_->initialized) {
    if (!options.namespace_name.empty() && options.namespace_name != impl_->ns) {
      log()->debug("The cluster is already running in namespace '{}'; keeping it", impl_->ns);
    }
    return false;
  }
  if (!options.address.empty() && options.address != "local") {
    log()->warn("Joining a remote cluster at '{}' is not possible; the cluster runs in this process",
                   zorvan_core::mask_url(options.address));
  }
  impl_->ns = options.namespace_name.empty() ? "default" : options.namespace_name;
  impl_->initialized = true;
  log()->debug("Started the in-process cluster (namespace '{}')", impl_->ns);
  return true;
}

// Works in rounds: end the live actors, join their threads, then look again. New actors are
// refused from the moment shutting_down is set until the final reset of the flags.
void ActorSystem::shutdown() {
  std::vector<std::shared_ptr<detail::ActorCell>> cells;
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->initialized && impl_->live.empty() && impl_->threads.empty()) return;
    impl_->shutting_down = true;
    // Copied because end() erases from `live` and needs the mutex itself.
    for (const auto& [id, cell] : impl_->live) cells.push_back(cell);
  }
  for (const auto& cell : cells) impl_->end(cell, "the cluster was shut down");
  // Actors may have created others while ending; repeat until none is left.
  while (true) {
    std::vector<std::shared_ptr<detail::ActorCell>> rest, threads;
    {
      std::lock_guard lock(impl_->mutex);
      for (const auto& [id, cell] : impl_->live) rest.push_back(cell);
      // Threads are taken only once no actor is live, so a thread is not waited for while its
      // actor has yet to be told to end.
      if (rest.empty()) {
        threads.swap(impl_->threads);
      }
    }
    for (const auto& cell : rest) impl_->end(cell, "the cluster was shut down");
    if (!rest.empty()) continue;
    for (auto& cell : threads) {
      std::thread t = cell->take_thread();
      if (!t.joinable()) continue;
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // shutdown from inside an actor: its own thread cannot be joined
      } else {
        t.join();
      }
    }
    std::lock_guard lock(impl_->mutex);
    // Checked again under the lock, as the tables may have changed during the joins.
    if (impl_->live.empty() && impl_->threads.empty()) break;
  }
  std::lock_guard lock(impl_->mutex);
  impl_->named.clear();
  impl_->initialized = false;
  impl_->shutting_down = false;
}

bool ActorSystem::is_initialized() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->initialized;
}

std::string ActorSystem::current_namespace() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->ns;
}

AnyActorHandle ActorSystem::create_cell(const ActorOptions& options, const detail::ClassInfo& info,
                                        std::function<std::shared_ptr<void>()> factory) {
  if (options.name.empty() && options.get_if_exists) {
    throw zorvan_core::ValueError("get_if_exists needs an actor name");
  }
  if (options.name.empty() && options.is_detached) {
    throw zorvan_core::ValueError("A detached actor needs a name");
  }
  // reap() and init() both lock the system mutex, so they have to come before the lock below.
  impl_->reap();
  init();
  std::string class_name = detail::registered_or_demangled_name(info.type);
  std::lock_guard lock(impl_->mutex);
  if (impl_->shutting_down) throw ActorDiedError("The cluster is shutting down; no actor can be created");
  const std::string ns = options.namespace_name.value_or(impl_->ns);
  if (!options.name.empty()) {
    auto it = impl_->named.find({ns, options.name});
    // A cell that is dying but not yet unregistered no longer holds its name.
    if (it != impl_->named.end() && it->second->alive()) {
      if (!options.get_if_exists) {
        throw zorvan_core::ValueError("The actor name '" + options.name + "' (namespace '" + ns +
                                      "') is already taken");
      }
      // An existing actor is returned as it is: the factory goes unused and the class is not
      // compared here, which is the job of check_class().
      return AnyActorHandle(it->second, nullptr);
    }
  }
  // An actor created from another actor's thread is owned by it and ends with it unless detached.
  // Outside actors the owner is empty, which matches no id.
  std::string owner = detail::tl_current_cell ? detail::tl_current_cell->id() : std::string();
  auto cell = std::make_shared<detail::ActorCell>(new_actor_id(), options.name, ns, std::move(class_name), info, options.is_detached,
                                                  std::move(owner), std::move(factory));
  std::shared_ptr<void> keep_alive;
  if (options.name.empty()) {
    std::weak_ptr<detail::ActorCell> weak = cell;
    // The char is only a token whose reference count matters. When the last strong pointer to it
    // goes, the deleter posts a TerminateMessage, so calls already queued still run. It captures
    // the cell weakly, so the token alone does not keep the cell in memory.
    keep_alive = std::shared_ptr<void>(new char, [weak](void* p) {
      delete static_cast<char*>(p);
      if (auto c = weak.lock()) c->post(std::make_unique<detail::TerminateMessage>(*c));
    });
    cell->keep_alive = keep_alive;
  } else {
    // Replaces the entry of a dying actor if there is one. Named actors get no token and run until
    // they are ended, whether or not handles remain.
    impl_->named[{ns, options.name}] = cell;
  }
  impl_->live[cell->id()] = cell;
  impl_->threads.push_back(cell);
  // Started with the mutex still held: a constructor that fails at once waits in end() for this
  // lock and then finds its entries in place to remove.
  cell->start();
  return AnyActorHandle(std::move(cell), std::move(keep_alive));
}

void ActorSystem::check_class(const AnyActorHandle& handle, const detail::ClassInfo& info) {
  const detail::ClassInfo& actual = detail::cell_class(handle.checked_cell());
  // The types must match exactly; a handle to a derived class is refused as well.
  if (actual.type != info.type) {
    throw zorvan_core::TypeError("The actor '" + handle.name() + "' is a " + handle.class_name() + ", not a " +
                                 detail::registered_or_demangled_name(info.type));
  }
}

AnyActorHandle ActorSystem::create_registered(const std::string& class_name, const ActorOptions& options,
                                              const List& args, const Dict& kwargs) {
  auto entry = ActorClassRegistry::instance().entry(class_name);
  if (!entry) throw zorvan_core::KeyError("The actor class '" + class_name + "' is not registered");
  // The arguments are captured by copy because the factory runs later on the actor's thread, when
  // the caller's references may be gone.
  auto factory = [f = entry->factory, args, kwargs]() { return f(args, kwargs); };
  return create_cell(options, entry->info(), std::move(factory));
}

std::optional<AnyActorHandle> ActorSystem::find(const std::string& name,
                                                const std::optional<std::string>& namespace_name) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->named.find({namespace_name.value_or(impl_->ns), name});
  // A dying actor can still be in the table for a moment, so being listed is not enough.
  if (it == impl_->named.end() || !it->second->alive()) return std::nullopt;
  return AnyActorHandle(it->second, nullptr);
}

AnyActorHandle ActorSystem::get_any(const std::string& name, const std::optional<std::string>& namespace_name) {
  if (auto handle = find(name, namespace_name)) return std::move(*handle);
  throw zorvan_core::ValueError("Failed to look up actor with name '" + name + "' in namespace '" +
                                namespace_name.value_or(current_namespace()) + "'");
}

std::optional<AnyActorHandle> ActorSystem::find_by_id(const std::string& actor_id) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->live.find(actor_id);
  if (it == impl_->live.end() || !it->second->alive()) return std::nullopt;
  std::shared_ptr<void> keep_alive;
  if (it->second->name().empty()) {
    // The new handle must share the existing token; otherwise the actor would be terminated as
    // soon as the other handles were gone.
    keep_alive = it->second->keep_alive.lock();
    if (!keep_alive) return std::nullopt;  // unreferenced: already on its way out
  }
  return AnyActorHandle(it->second, std::move(keep_alive));
}

std::vector<std::string> ActorSystem::list_named_actors(const std::optional<std::string>& namespace_name) {
  std::lock_guard lock(impl_->mutex);
  const std::string ns = namespace_name.value_or(impl_->ns);
  std::vector<std::string> names;
  // The map is ordered by namespace and then name, so the names come out sorted.
  for (const auto& [key, cell] : impl_->named) {
    if (key.first == ns && cell->alive()) names.push_back(key.second);
  }
  return names;
}

void ActorSystem::kill(const AnyActorHandle& handle) {
  if (!handle.cell_) throw zorvan_core::ValueError("Cannot kill through an empty actor handle");
  // Ends the actor and those it owns without waiting for a running call. reap() then joins only
  // threads that have finished, perhaps not yet this one.
  impl_->end(handle.cell_, "it was killed");
  impl_->reap();
}

void ActorSystem::kill(const std::string& name, const std::optional<std::string>& namespace_name) {
  kill(get_any(name, namespace_name));
}

Value ActorSystem::cluster_resources() const {
  return Value::dict({{"CPU", usable_cpus()}, {"memory", static_cast<double>(total_memory_bytes())}, {"GPU", 0.0}});
}

// The cluster is this one process, so the list holds a single entry.
Value ActorSystem::nodes() const {
  return Value::list({Value::dict({{"NodeID", impl_->node_id},
                                   {"Alive", true},
                                   {"NodeManagerAddress", "127.0.0.1"},
                                   {"Resources", cluster_resources()}})});
}

bool init(const InitOptions& options) { return ActorSystem::instance().init(options); }
void shutdown() { ActorSystem::instance().shutdown(); }
bool is_initialized() { return ActorSystem::instance().is_initialized(); }
Value cluster_resources() { return ActorSystem::instance().cluster_resources(); }

// ---- ActorClassRegistry

struct ActorClassRegistry::Impl {
  mutable std::mutex mutex;
  std::map<std::string, Entry> by_name ZORVAN_GUARDED_BY(mutex);
  // Holds one name per type: a class registered under two names can be created by either, but
  // name_of() gives the later one.
  std::map<std::type_index, std::string> by_type ZORVAN_GUARDED_BY(mutex);
};

ActorClassRegistry::ActorClassRegistry() : impl_(std::make_unique<Impl>()) {}

ActorClassRegistry& ActorClassRegistry::instance() {
  static zorvan_core::NoDestructor<ActorClassRegistry> registry;  // used from static initialisers
  return *registry;
}

void ActorClassRegistry::add_erased(const std::string& class_name, const std::type_info& type, Factory factory,
                                    const detail::ClassInfo& (*info)()) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->by_name.find(class_name);
  // Registering the same class again under its name replaces the entry. The check comes before
  // both inserts, so a refused registration changes nothing.
  if (it != impl_->by_name.end() && it->second.type != std::type_index(type)) {
    throw zorvan_core::ValueError("The actor class name '" + class_name + "' is registered for another class");
  }
  impl_->by_name.insert_or_assign(class_name, Entry{std::type_index(type), std::move(factory), info});
  impl_->by_type.insert_or_assign(std::type_index(type), class_name);
}

bool ActorClassRegistry::contains(const std::string& class_name) const {
  std::lock_guard lock(impl_->mutex);
  return impl_->by_name.count(class_name) != 0;
}

std::optional<std::string> ActorClassRegistry::name_of(const std::type_info& type) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->by_type.find(std::type_index(type));
  if (it == impl_->by_type.end()) return std::nullopt;
  return it->second;
}

// Returns a copy, so the caller can use the entry after the lock is released.
std::optional<ActorClassRegistry::Entry> ActorClassRegistry::entry(const std::string& class_name) const {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->by_name.find(class_name);
  if (it == impl_->by_name.end()) return std::nullopt;
  return it->second;
}

}  // namespace zorvan_cluster
