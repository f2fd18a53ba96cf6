// Methods and properties bound as "run this under the object's lock, return
// the result in this array form". Every member of SAMScan, SAMDataset and
// BatchIterator that touches the object goes through one of these:
//
//   released_call<Mode, Form>(f)  f runs without the interpreter lock, holding
//                                 the object's lock in Mode (long calls)
//   locked_call<Mode, Form>(f)    f runs with the interpreter lock, holding the
//                                 object's lock in Mode (quick reads and writes)
//   released_free<Form>(f)        a free function without the interpreter lock
//
// f is a member function, a function or a lambda whose first parameter is the
// object; the bound function takes the same further arguments. Form says how
// the result reaches Python:
//   as_is  - converted by nanobind (numbers, strings, lists, objects)
//   owned  - a freshly computed buffer handed over without a copy (owned())
//   copy   - member storage copied while the lock is held (copy_of())
//   view   - member storage aliased, keeping the owner alive (view_of();
//            bind with nb::rv_policy::automatic)
#pragma once

#include <nanobind/nanobind.h>

#include <functional>
#include <type_traits>
#include <utility>

#include "bindings/conversions.hpp"
#include "bindings/threading.hpp"

namespace orvane::bindings {

enum class form { as_is, owned, copy, view };

namespace detail {

template <class... Args>
struct arg_list {};

// What a lambda's call operator takes: the object first, then the arguments.
template <class Op>
struct lambda_traits;
template <class L, class R, class Self, class... Args>
struct lambda_traits<R (L::*)(Self, Args...) const> {
    using self = std::remove_cv_t<std::remove_reference_t<Self>>;
    using args = arg_list<Args...>;
};

// What a callable takes: its object type and its further arguments.
template <class F>
struct call_traits : lambda_traits<decltype(&F::operator())> {};
template <class R, class T, class... Args>
struct call_traits<R (T::*)(Args...)> {
    using self = T;
    using args = arg_list<Args...>;
};
template <class R, class T, class... Args>
struct call_traits<R (T::*)(Args...) const> {
    using self = T;
    using args = arg_list<Args...>;
};
template <class R, class Self, class... Args>
struct call_traits<R (*)(Self, Args...)> {
    using self = std::remove_cv_t<std::remove_reference_t<Self>>;
    using args = arg_list<Args...>;
};

// The result in its Python form; `owner` is the Python object of a view.
template <form Form, class R>
decltype(auto) python_form(R&& result, [[maybe_unused]] nb::handle owner) {
    if constexpr (Form == form::owned) return owned(std::forward<R>(result));
    else if constexpr (Form == form::copy) return copy_of(result);
    else if constexpr (Form == form::view) return view_of(result, owner);
    else return std::forward<R>(result);
}

template <access Mode, form Form, bool Release, class F, class T, class... Args>
auto bind_call(F f, arg_list<Args...>) {
    static_assert(!(Release && (Form == form::copy || Form == form::view)),
                  "copies and views are made with the interpreter lock held");
    return [f = std::move(f)](nb::pointer_and_handle<T> self, Args... args) {
        T& object = *self.p;
        const auto call = [&]() -> decltype(auto) { return std::invoke(f, object, std::forward<Args>(args)...); };
        using R = decltype(call());
        if constexpr (std::is_void_v<R>) {
            if constexpr (Release) released(object, Mode, call);
            else locked(object, Mode, call);
        } else if constexpr (Release) {
            return python_form<Form>(released(object, Mode, [&] { return R(call()); }), self.h);
        } else {
            // Copies and views are taken while the lock is still held.
            return locked(object, Mode, [&] { return python_form<Form>(call(), self.h); });
        }
    };
}

template <form Form, class F, class... Args>
auto bind_free(F f, arg_list<Args...>) {
    return [f = std::move(f)](Args... args) {
        return python_form<Form>(released([&] { return std::invoke(f, std::forward<Args>(args)...); }), nb::handle());
    };
}

// All parameters of a lambda or function, for free functions.
template <class F>
struct free_traits : free_traits<decltype(&F::operator())> {};
template <class L, class R, class... Args>
struct free_traits<R (L::*)(Args...) const> {
    using args = arg_list<Args...>;
};
template <class R, class... Args>
struct free_traits<R (*)(Args...)> {
    using args = arg_list<Args...>;
};

}  // namespace detail

template <access Mode, form Form = form::as_is, class F>
auto released_call(F f) {
    using traits = detail::call_traits<F>;
    return detail::bind_call<Mode, Form, true, F, typename traits::self>(std::move(f), typename traits::args{});
}

template <access Mode, form Form = form::as_is, class F>
auto locked_call(F f) {
    using traits = detail::call_traits<F>;
    return detail::bind_call<Mode, Form, false, F, typename traits::self>(std::move(f), typename traits::args{});
}

template <form Form = form::as_is, class F>
auto released_free(F f) {
    return detail::bind_free<Form>(std::move(f), typename detail::free_traits<F>::args{});
}

}  // namespace orvane::bindings
