// Methods and properties bound as "run this under the object's lock, return
// the result in this array form". Every member of SAMScan, SAMDataset and
// BatchIterator that touches the object goes through one of these:
//
//   released_call<Mode, Form>(f)  f runs without the interpreter lock, holding
//                                 the object's lock in Mode (long calls)
//   locked_call<Mode, Form>(f)    f runs with the interpreter lock, holding the
//                                 object's lock in Mode (quick reads and writes)
//   def_released_free(m, name, f, doc, args...)
//                                 a core function computing a new array, bound as
//                                 a module function with its signature derived
//   def_released_free_out(m, name, f, f_into, doc, args...)
//                                 ... with a keyword-only `out=` that f_into
//                                 (f's arguments, then the output) writes into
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
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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

// How a core parameter type is given from Python: a signal matrix as a
// read-only float32 array, a vector of floats as a 1-D float32 array,
// anything else as itself.
template <class T>
struct python_arg {
    using type = T;
    static T core(T value) { return std::forward<T>(value); }
};
template <>
struct python_arg<array2d_view<float>> {
    using type = const in_array_2d<float>&;
    static array2d_view<float> core(const in_array_2d<float>& a) { return as_view(a); }
};
template <>
struct python_arg<const std::vector<float>&> {
    using type = const in_array_1d<float>&;
    static std::vector<float> core(const in_array_1d<float>& a) {
        return std::vector<float>(a.data(), a.data() + a.shape(0));
    }
};

// The type of a parameter or result as the signature texts spell it.
template <class T>
const char* python_type() {
    using U = std::remove_cv_t<std::remove_reference_t<T>>;
    if constexpr (std::is_same_v<U, array2d_view<float>> || std::is_same_v<U, array2d<float>> ||
                  std::is_same_v<U, std::vector<float>>)
        return "numpy.typing.NDArray[numpy.float32]";
    else if constexpr (std::is_same_v<U, std::vector<double>>) return "numpy.typing.NDArray[numpy.float64]";
    else if constexpr (std::is_same_v<U, std::string>) return "str";
    else if constexpr (std::is_floating_point_v<U>) return "float";
    else return "int";
}

template <class A>
std::string default_text(const A& a) {
    if constexpr (std::is_base_of_v<nb::arg_v, A>) return " = " + nb::cast<std::string>(nb::repr(a.value));
    else return "";
}

}  // namespace detail

// "def name(p: type[ = default], ...) -> result" from the core function's
// types and the arguments' names and defaults.
template <class R, class... Args, class... A>
std::string free_signature(const char* name, R (*)(Args...), const A&... args) {
    static_assert(sizeof...(Args) == sizeof...(A), "one nb::arg per parameter");
    const char* types[] = {detail::python_type<Args>()..., nullptr};
    std::string text = std::string("def ") + name + "(";
    std::size_t i = 0;
    ((text += (i == 0 ? "" : ", ") + std::string(args.name_) + ": " + types[i] + detail::default_text(args), ++i),
     ...);
    return text + ") -> " + detail::python_type<R>();
}

// A core function computing a new array, bound as a module function: the
// arguments converted (python_arg), the call made without the interpreter
// lock, the result handed over without a copy; the signature text derived.
template <class R, class... Args, class... A>
void def_released_free(nb::module_& m, const char* name, R (*f)(Args...), const char* doc, const A&... args) {
    m.def(
        name,
        [f](typename detail::python_arg<Args>::type... values) {
            return owned(released([&] { return f(detail::python_arg<Args>::core(values)...); }));
        },
        args..., nb::sig(free_signature(name, f, args...).c_str()), doc);
}

// The same with a keyword-only `out`: None computes a new array as above; an
// array (out_span) receives the result from into(arguments..., out) without
// the interpreter lock, and is returned.
template <class R, class... Args, class Into, class... A>
void def_released_free_out(nb::module_& m, const char* name, R (*f)(Args...), Into into, const char* doc,
                           const A&... args) {
    using T = typename R::value_type;
    static_assert(std::is_invocable_r_v<void, Into, Args..., array2d_span<T>>, "into takes f's arguments and out");
    std::string signature = free_signature(name, f, args...);
    const std::string result = std::string(") -> ") + detail::python_type<R>();
    signature.insert(signature.size() - result.size(),
                     std::string(", *, out: ") + detail::python_type<R>() + " | None = None");
    m.def(
        name,
        [f, into](typename detail::python_arg<Args>::type... values, nb::handle out) -> nb::object {
            if (out.is_none())
                return nb::cast(owned(released([&] { return f(detail::python_arg<Args>::core(values)...); })));
            const array2d_span<T> target = out_span<T>(out);
            released([&] { into(detail::python_arg<Args>::core(values)..., target); });
            return nb::borrow(out);
        },
        args..., nb::kw_only(), nb::arg("out") = nb::none(), nb::sig(signature.c_str()), doc);
}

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

}  // namespace orvane::bindings
