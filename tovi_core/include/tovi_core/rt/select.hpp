#pragma once
// tovi_core::rt select and timeout.
//
// `co_await select(a, b[, c, ...])` waits for the first of two or more branches (Task<T>s or awaiters such as
// `rx.recv()`, `token.cancelled()`, `sleep(d)`) and yields std::variant<V0, V1, ...> whose index()
// says which branch finished (a void branch gives std::monostate). The other branches are destroyed
// before they run again, so an abandoned receive or lock takes nothing.
//   select:      biased; branches are tried in the order given, so when several are ready the
//                first listed wins (put cancellation first to make it win).
//   select_fair: starts from a random branch on each call (fair polling for event loops).
// A branch that throws finishes the select and the exception comes out of the co_await.
// All branches run inside the awaiting task (never concurrently).
//
// `co_await timeout(d, x)` -> Result<T, Elapsed>: x's value, or Elapsed when d passed first.

#include <array>
#include <optional>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>
#include <variant>

#include "tovi_core/result.hpp"
#include "tovi_core/rt/task.hpp"
#include "tovi_core/rt/time.hpp"

namespace tovi_core::rt {

template <class T>
using select_value_t = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

namespace detail {

template <class A>
struct task_value {
  using type = await_result_t<A>;
};
template <class T>
struct task_value<Task<T>> {
  using type = T;
};
template <class A>
using task_value_t = typename task_value<std::decay_t<A>>::type;

unsigned select_random_start(unsigned n) noexcept;

template <bool Fair, class... R>
class SelectAwaiter {
  static constexpr unsigned N = sizeof...(R);
  static_assert(N >= 2, "select needs at least two branches");

 public:
  explicit SelectAwaiter(Task<R>... ts) : tasks_(std::move(ts)...) {}
  SelectAwaiter(SelectAwaiter&&) = default;

  bool await_ready() const noexcept { return false; }
  bool await_suspend(std::coroutine_handle<> parent) {
    st_.parent = parent;
    unsigned first = Fair ? select_random_start(N) : 0;
    for (unsigned k = 0; k < N && st_.winner < 0; ++k) start((first + k) % N, std::index_sequence_for<R...>{});
    st_.starting = false;
    return st_.winner < 0;
  }
  std::variant<select_value_t<R>...> await_resume() {
    const auto w = static_cast<unsigned>(st_.winner);
    drop_losers(w, std::index_sequence_for<R...>{});
    return take(w, std::index_sequence_for<R...>{});
  }

 private:
  template <std::size_t... I>
  void start(unsigned i, std::index_sequence<I...>) {
    ((i == I ? start_one<I>() : void()), ...);
  }
  template <std::size_t I>
  void start_one() {
    auto h = std::get<I>(tasks_).handle();
    h.promise().select = &st_;
    h.promise().select_index = static_cast<unsigned>(I);
    h.resume();
  }
  template <std::size_t... I>
  void drop_losers(unsigned w, std::index_sequence<I...>) {
    ((I != w ? std::get<I>(tasks_).reset() : void()), ...);
  }
  template <std::size_t... I>
  std::variant<select_value_t<R>...> take(unsigned w, std::index_sequence<I...>) {
    std::optional<std::variant<select_value_t<R>...>> out;
    ((I == w ? take_one<I>(out) : void()), ...);
    return std::move(*out);
  }
  template <std::size_t I>
  void take_one(std::optional<std::variant<select_value_t<R>...>>& out) {
    using T = std::tuple_element_t<I, std::tuple<R...>>;
    auto& p = std::get<I>(tasks_).handle().promise();
    if constexpr (std::is_void_v<T>) {
      p.take();
      out.emplace(std::in_place_index<I>);
    } else {
      out.emplace(std::in_place_index<I>, p.take());
    }
  }

  std::tuple<Task<R>...> tasks_;
  SelectState st_;
};

}  // namespace detail

template <class... A>
auto select(A&&... a) {
  return detail::SelectAwaiter<false, detail::task_value_t<A>...>(as_task(std::forward<A>(a))...);
}
template <class... A>
auto select_fair(A&&... a) {
  return detail::SelectAwaiter<true, detail::task_value_t<A>...>(as_task(std::forward<A>(a))...);
}

struct Elapsed {
  std::string to_string() const { return "deadline has elapsed"; }
};

template <class A, class R = detail::task_value_t<A>>
Task<Result<R, Elapsed>> timeout(Duration d, A a) {
  auto r = co_await select(as_task(std::move(a)), sleep(d));
  if (r.index() == 1) co_return make_err(Elapsed{});
  if constexpr (std::is_void_v<R>) {
    co_return Result<void, Elapsed>{};
  } else {
    co_return std::move(std::get<0>(r));
  }
}

}  // namespace tovi_core::rt
