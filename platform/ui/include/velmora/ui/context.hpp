#pragma once
// What a tree is mounted with: services its components use but do not make (the sound host, the
// catalog to talk to), so tests can mount the same tree on a test host and a local catalog.
//
//   Context context;
//   context.provide(std::make_shared<Services>(...));
//   renderer.mount(component<App>(), std::move(context));
//   ... in a component: const Services* s = scope.context<Services>();

#include <memory>
#include <utility>
#include <vector>

namespace velmora::ui {

class Context {
 public:
  // Makes value the one T of this context, replacing an earlier one.
  template <class T>
  Context& provide(std::shared_ptr<const T> value) {
    for (Entry& e : entries_) {
      if (e.tag == &Tag<T>::ID) {
        e.value = std::move(value);
        return *this;
      }
    }
    entries_.push_back(Entry{&Tag<T>::ID, std::move(value)});
    return *this;
  }
  template <class T>
  Context& provide(std::shared_ptr<T> value) {
    return provide(std::shared_ptr<const T>(std::move(value)));
  }

  // The T provided, or null when there is none.
  template <class T>
  [[nodiscard]] const T* find() const {
    for (const Entry& e : entries_) {
      if (e.tag == &Tag<T>::ID) {
        return static_cast<const T*>(e.value.get());
      }
    }
    return nullptr;
  }

 private:
  template <class T>
  struct Tag {
    static constexpr char ID = 0;
  };
  struct Entry {
    const void* tag;
    std::shared_ptr<const void> value;
  };
  std::vector<Entry> entries_;
};

}  // namespace velmora::ui
