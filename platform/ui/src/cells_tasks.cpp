// Cells, tasks and component instances: the state that outlives a render.
#include <cstdio>
#include <exception>
#include <velmora/ui/component.hpp>
#include <velmora/ui/renderer.hpp>

#include "core.hpp"

namespace velmora::ui {

namespace detail {

// Never returns, so callers need no path for going on after a broken rule.
void contract_violation(const char* what) {
  std::fputs(what, stderr);
  std::fputc('\n', stderr);
  std::terminate();
}

void InstanceDeleter::operator()(Instance* instance) const {
  // Instance must be a complete type here, or its destructor, which ends the tasks, would not run.
  delete instance;
}

Instance::~Instance() {
  // Tasks first: their frames may still refer to what the component owns.
  tasks.clear();
  // The core's table holds plain pointers. Once the entry is gone, ids kept by subscribers, tasks
  // and spawners find nothing instead of a dead instance.
  core->forget_instance(id);
}

// ---- cells -----------------------------------------------------------------------------------

void CellBase::note_read() {
  if (exclusive_) {
    contract_violation("Cell: read while the value is lent out by update()");
  }
  Instance* reader = g_rendering;
  // A read outside a render, for example in a listener or a task, subscribes nobody.
  if (reader == nullptr) {
    return;
  }
  // One entry per component, restamped with the current render number however often the cell is
  // read; note_written uses the stamp to tell a fresh reader from a stale one.
  for (Subscriber& s : subscribers_) {
    if (s.instance == reader->id) {
      s.render = reader->render_no;
      return;
    }
  }
  subscribers_.push_back(Subscriber{reader->id, reader->render_no});
}

void CellBase::begin_exclusive() {
  if (exclusive_) {
    contract_violation("Cell: update() while the value is already lent out");
  }
  exclusive_ = true;
}

void CellBase::note_written() {
  if (exclusive_) {
    contract_violation("Cell: written while the value is lent out by update()");
  }
  std::shared_ptr<Core> core = core_.lock();
  if (!core) {
    return;
  }
  // Drop subscriptions of components that are gone or did not read the cell in their last
  // render.
  std::erase_if(subscribers_, [&](const Subscriber& s) {
    Instance* instance = core->find_instance(s.instance);
    // A component that read the cell in render 3 and is now at render 5 no longer depends on it,
    // so its entry goes. A kept reader is marked dirty and stays subscribed until a later write
    // finds its stamp out of date.
    if (instance == nullptr || instance->render_no != s.render) {
      return true;
    }
    core->mark_dirty(*instance);
    return false;
  });
}

// ---- tasks -----------------------------------------------------------------------------------

void TaskState::resume() {
  // Resuming a finished coroutine is undefined behaviour.
  if (!handle_ || handle_.done()) {
    return;
  }
  handle_.resume();
  if (handle_.done()) {
    // The step just run may have removed the component, so the owner is looked up again by id
    // rather than kept as a pointer.
    if (std::shared_ptr<Core> core = core_.lock()) {
      if (Instance* owner = core->find_instance(owner_)) {
        // This drops the owner's strong reference; the one held by resume_if_alive keeps this
        // object alive until the call returns.
        std::erase_if(owner->tasks, [this](const auto& t) { return t.get() == this; });
      }
    }
  }
}

void TaskState::resume_if_alive(const std::weak_ptr<TaskState>& weak) {
  if (std::shared_ptr<TaskState> task = weak.lock()) {
    task->resume();
  }
}

void TaskState::post_resume(EventLoop& loop, std::weak_ptr<TaskState> weak) {
  // The queued callback holds only a weak reference, so waiting in the loop does not prolong the
  // task's life.
  loop.post([weak = std::move(weak)] { resume_if_alive(weak); });
}

}  // namespace detail

void Spawner::spawn(Task task) const {
  std::shared_ptr<detail::Core> core = core_.lock();
  if (!core) {
    return;
  }
  // If the component is gone, the task is destroyed with the parameter, without having run a
  // single step.
  if (detail::Instance* instance = core->find_instance(instance_)) {
    core->spawn(*instance, std::move(task));
  }
}

}  // namespace velmora::ui
