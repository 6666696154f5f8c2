// Type-aware printf-style formatting for the logging functions.
//
// Every argument is first captured as an Arg that knows its kind (signed or
// unsigned integer, floating point, bool, text, pointer, or any type with an
// operator<<), and the format is then walked at run time. A conversion is
// always rendered from the argument's real type, so a mismatched verb or
// length modifier ("%d" for a size_t, "%s" for an int, "%lu" for an int)
// prints the value instead of reading memory as the wrong type. Length
// modifiers (h, l, ll, z, j, t, L) are accepted and ignored.
//
// Verbs: the C ones (d i u o x X c e E f F g G a A s p), plus
//   %v  the value's plain form (numbers in decimal, shortest round-trip
//       floats, true/false, text as is, null pointers as <nil>);
//   %#v like %v but text in double quotes;
//   %t  true or false;
//   %q  text in double quotes with backslash escapes;
//   %x  on text: the bytes in lower-case hexadecimal.
// A verb without an argument renders as "%!d(MISSING)", arguments left over
// are appended as "%!(EXTRA v1, v2)", an unknown verb as "%!z(value)".
//
// Args refer to the caller's values without copying them; they are used
// within the one call that made them.
#pragma once

#include <cstddef>
#include <cstring>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

namespace qz::log::detail {

struct Arg {
  enum class Kind : unsigned char { kInt, kUint, kChar, kFloat, kBool, kStr, kPtr, kOther };
  Kind kind = Kind::kStr;
  long long i = 0;           // kInt, kChar: the value
  unsigned long long u = 0;  // kUint: the value; kInt, kChar: the same bits in the type's own width
  double f = 0;              // kFloat
  bool b = false;            // kBool
  std::string_view s;        // kStr
  const void* p = nullptr;   // kPtr: the pointer; kOther: the object
  void (*put)(std::ostream&, const void*) = nullptr;  // kOther
};

template <class T>
concept Streamable = requires(std::ostream& os, const T& v) { os << v; };

template <class T>
void putOther(std::ostream& os, const void* p) {
  os << *static_cast<const T*>(p);
}

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class T>
Arg makeArg(const T& v) {
  using D = std::remove_cvref_t<T>;
  Arg a;
  if constexpr (std::is_same_v<D, bool>) {
    a.kind = Arg::Kind::kBool;
    a.b = v;
  } else if constexpr (std::is_enum_v<D>) {
    return makeArg(static_cast<std::underlying_type_t<D>>(v));
  } else if constexpr (std::is_same_v<D, char>) {
    a.kind = Arg::Kind::kChar;
    a.i = v;
    a.u = static_cast<unsigned char>(v);
  } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
    a.kind = Arg::Kind::kInt;
    a.i = v;
    a.u = static_cast<std::make_unsigned_t<D>>(v);
  } else if constexpr (std::is_integral_v<D>) {
    a.kind = Arg::Kind::kUint;
    a.u = v;
  } else if constexpr (std::is_floating_point_v<D>) {
    a.kind = Arg::Kind::kFloat;
    a.f = static_cast<double>(v);
  } else if constexpr (std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view>) {
    a.kind = Arg::Kind::kStr;
    a.s = v;
  } else if constexpr (std::is_array_v<D> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<D>>, char>) {
    a.kind = Arg::Kind::kStr;
    a.s = std::string_view(v, ::strnlen(v, std::extent_v<D>));  // a full buffer need not end in NUL
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    a.kind = Arg::Kind::kStr;
    a.s = v ? std::string_view(v) : std::string_view("(null)");
  } else if constexpr (std::is_null_pointer_v<D>) {
    a.kind = Arg::Kind::kPtr;
  } else if constexpr (std::is_pointer_v<D>) {
    a.kind = Arg::Kind::kPtr;
    a.p = reinterpret_cast<const void*>(v);
  } else if constexpr (Streamable<D>) {
    a.kind = Arg::Kind::kOther;
    a.p = &v;
    a.put = &putOther<D>;
  } else {
    static_assert(kAlwaysFalse<D>, "log arguments are numbers, text, pointers or types with operator<<");
  }
  return a;
}

// printf-style formatting as described above.
std::string formatArgs(std::string_view fmt, const Arg* args, size_t n);
// Values separated by single spaces, a line break at the end.
std::string joinLn(const Arg* args, size_t n);
// Values concatenated, with a space only between two neighbours that are both
// not text.
std::string joinCat(const Arg* args, size_t n);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... a) {
  if constexpr (sizeof...(A) == 0) {
    return formatArgs(fmt, nullptr, 0);
  } else {
    const Arg args[] = {makeArg(a)...};
    return formatArgs(fmt, args, sizeof...(A));
  }
}

}  // namespace qz::log::detail
