// The place of a service that is built after one that uses it.
#pragma once

#include <atomic>
#include <memory>

namespace kuv::app {

// Ends the process saying that the slot was used before a service was put
// in it, or was given a second one: either is a fault of the start-up.
[[noreturn]] void SlotMisused(const char* name, const char* what);

// The place of a service that one built earlier uses, when the two use
// each other: the composition root hands the earlier service the slot, and
// attaches the later one once, as soon as it is built. Copies
// share the one place. The slot does not own what it holds: whoever built
// both keeps them for as long as either is used.
template <class T>
class Slot {
 public:
  // `name` names the slot in the message of a misuse.
  explicit Slot(const char* name) : place_(std::make_shared<Place>(name)) {}

  // Puts the service in place (null: this server has none); only once.
  void Attach(T* service) const {
    if (place_->attached.exchange(true, std::memory_order_acq_rel)) SlotMisused(place_->name, "attached twice");
    place_->service.store(service, std::memory_order_release);
    place_->filled.store(true, std::memory_order_release);
  }

  // Whether a service is in place; false before it is attached.
  explicit operator bool() const { return Filled() && place_->service.load(std::memory_order_acquire) != nullptr; }
  // The service, null where none was attached in its place.
  T* get() const {
    if (!Filled()) SlotMisused(place_->name, "used before it was attached");
    return place_->service.load(std::memory_order_acquire);
  }
  T* operator->() const {
    T* service = get();
    if (service == nullptr) SlotMisused(place_->name, "used where this server has none");
    return service;
  }
  T& operator*() const { return *operator->(); }

 private:
  struct Place {
    explicit Place(const char* n) : name(n) {}
    const char* name;
    std::atomic<bool> attached{false};
    std::atomic<bool> filled{false};
    std::atomic<T*> service{nullptr};
  };
  bool Filled() const { return place_->filled.load(std::memory_order_acquire); }

  std::shared_ptr<Place> place_;
};

}  // namespace kuv::app
