#pragma once
// Bit operators for the enums whose values are sets of flags. An enum opts
// in by specialising IsFlagEnum beside its declaration; the operators then
// work on its underlying integer, so a stored value keeps its bits.

#include <type_traits>

namespace qen {

template <class E>
struct IsFlagEnum : std::false_type {};

template <class E>
concept FlagEnum = std::is_enum_v<E> && IsFlagEnum<E>::value;

template <FlagEnum E>
constexpr E operator|(E a, E b) {
    using U = std::underlying_type_t<E>;
    return static_cast<E>(static_cast<U>(a) | static_cast<U>(b));
}

template <FlagEnum E>
constexpr E operator&(E a, E b) {
    using U = std::underlying_type_t<E>;
    return static_cast<E>(static_cast<U>(a) & static_cast<U>(b));
}

template <FlagEnum E>
constexpr E operator~(E a) {
    using U = std::underlying_type_t<E>;
    return static_cast<E>(~static_cast<U>(a));
}

template <FlagEnum E>
constexpr E& operator|=(E& a, E b) {
    return a = a | b;
}

template <FlagEnum E>
constexpr E& operator&=(E& a, E b) {
    return a = a & b;
}

// True when any bit of `flag` is set in `value`.
template <FlagEnum E>
constexpr bool HasFlag(E value, E flag) {
    using U = std::underlying_type_t<E>;
    return (static_cast<U>(value) & static_cast<U>(flag)) != 0;
}

}  // namespace qen
