// A move-only callable: jobs and callbacks own buffers, locks and channel ends that cannot be copied.
#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace veqpy {

template <class Signature>
class UniqueFunction;

// Erases the callable's type behind Base. std::function would demand a copyable target; here the
// target need only be movable.
template <class R, class... Args>
class UniqueFunction<R(Args...)> {
 public:
  UniqueFunction() = default;
  UniqueFunction(std::nullptr_t) {}
  // The constraint keeps this constructor from taking a UniqueFunction itself and wrapping it in
  // another layer.
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, UniqueFunction>>>
  UniqueFunction(F&& f) : impl_(std::make_unique<Impl<std::decay_t<F>>>(std::forward<F>(f))) {}

  UniqueFunction(UniqueFunction&&) noexcept = default;
  UniqueFunction& operator=(UniqueFunction&&) noexcept = default;

  // False after default construction, from nullptr, or once moved from; such an object must not be
  // called.
  explicit operator bool() const { return impl_ != nullptr; }
  R operator()(Args... args) { return impl_->call(std::forward<Args>(args)...); }

 private:
  struct Base {
    // Needed because impl_ deletes an Impl through a Base pointer.
    virtual ~Base() = default;
    virtual R call(Args... args) = 0;
  };
  template <class F>
  struct Impl final : Base {
    template <class G>
    explicit Impl(G&& g) : f(std::forward<G>(g)) {}
    R call(Args... args) override { return f(std::forward<Args>(args)...); }
    F f;
  };
  std::unique_ptr<Base> impl_;
};

}  // namespace veqpy
