#pragma once
// The registry of managed states: one shared object per type, registered by the setup step and
// taken by command handlers as `State<T>` parameters.
//
//   states.manage(std::make_shared<StoreRegistry>(dir));   // first registration of a type wins
//   if (auto reg = states.get<StoreRegistry>()) ...         // nullptr while not registered

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace tsn::lib {

class ManagedStates {
public:
    // Registers `state` for its type. False (and nothing changes) when the type already has one.
    template <class T>
    bool manage(std::shared_ptr<T> state) {
        std::unique_lock lock(mu_);
        return states_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(state))).second;
    }

    template <class T>
    std::shared_ptr<T> get() const {
        std::shared_lock lock(mu_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::shared_mutex mu_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// A handler parameter that takes the managed state of type T (never null inside a handler).
template <class T>
class State {
public:
    explicit State(std::shared_ptr<T> p) : p_(std::move(p)) {}
    T& operator*() const { return *p_; }
    T* operator->() const { return p_.get(); }
    const std::shared_ptr<T>& shared() const { return p_; }

private:
    std::shared_ptr<T> p_;
};

}  // namespace tsn::lib
