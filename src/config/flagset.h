// A named set of typed command-line options and the parser that fills them.
//
// Each option (a Flag) binds a name to a Value: an object that parses text
// into a variable and prints the variable back as text. The set remembers
// which options were set since it was created (by Parse or Set); that "set"
// state is what the configuration sources use to decide precedence, so it
// can be saved and put back.
//
// Syntax: -name or --name; a value as -name=value or as the next argument;
// boolean options need no value and take another one only as -name=false.
// Parsing stops at the first argument that is not an option, or after "--";
// the rest stay available as positional arguments. Errors are returned with
// the texts users see, e.g. "flag provided but not defined: -x".
//
// Not thread-safe; filled during start-up before other tasks run. The set
// owns the wrappers it creates around plain variables; variables and
// caller-provided Value objects must outlive it.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "config/error.h"
#include "config/textform.h"

namespace qz::config {

// The text form of an option's variable.
class Value {
 public:
  virtual ~Value() = default;
  // Parses text into the variable. On error the variable keeps its value.
  virtual Error Set(const std::string& text) = 0;
  virtual std::string String() const = 0;
  // Boolean options need no argument on the command line.
  virtual bool IsBoolFlag() const { return false; }
  // The kind's name in PrintDefaults ("int", "duration", ...).
  virtual std::string TypeName() const { return "value"; }
};

inline const char kParseError[] = "parse error";
inline const char kRangeError[] = "value out of range";

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  Error Set(const std::string& text) override;
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }
  std::string TypeName() const override { return ""; }

 private:
  bool* p_;
};

// Any integer type; the range of T bounds the accepted values.
template <class T>
class IntegerValue final : public Value {
  static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);

 public:
  explicit IntegerValue(T* p) : p_(p) {}
  Error Set(const std::string& text) override {
    constexpr int bits = std::numeric_limits<T>::digits + std::is_signed_v<T>;
    NumError err;
    T v;
    if constexpr (std::is_signed_v<T>) {
      auto r = ParseInt(text, bits);
      err = r.error, v = static_cast<T>(r.value);
    } else {
      auto r = ParseUint(text, bits);
      err = r.error, v = static_cast<T>(r.value);
    }
    if (err == NumError::kSyntax) return kParseError;
    if (err == NumError::kRange) return kRangeError;
    *p_ = v;
    return std::nullopt;
  }
  std::string String() const override { return std::to_string(*p_); }
  std::string TypeName() const override { return std::is_signed_v<T> ? "int" : "uint"; }

 private:
  T* p_;
};

// An enumeration read and written as its underlying integer.
template <class E>
class EnumValue final : public Value {
  using U = std::underlying_type_t<E>;

 public:
  explicit EnumValue(E* p) : p_(p) {}
  Error Set(const std::string& text) override {
    U u = static_cast<U>(*p_);
    IntegerValue<U> iv(&u);
    if (auto err = iv.Set(text)) return err;
    *p_ = static_cast<E>(u);
    return std::nullopt;
  }
  std::string String() const override { return std::to_string(static_cast<U>(*p_)); }
  std::string TypeName() const override { return std::is_signed_v<U> ? "int" : "uint"; }

 private:
  E* p_;
};

class FloatValue final : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  Error Set(const std::string& text) override;
  std::string String() const override { return FormatFloat(*p_); }
  std::string TypeName() const override { return "float"; }

 private:
  double* p_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  Error Set(const std::string& text) override {
    *p_ = text;
    return std::nullopt;
  }
  std::string String() const override { return *p_; }
  std::string TypeName() const override { return "string"; }

 private:
  std::string* p_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(Duration* p) : p_(p) {}
  Error Set(const std::string& text) override;
  std::string String() const override { return FormatDuration(*p_); }
  std::string TypeName() const override { return "duration"; }

 private:
  Duration* p_;
};

struct Flag {
  std::string name;
  std::string usage;
  std::string defValue;  // text form of the value at registration
  Value* value = nullptr;
};

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  const std::string& Name() const { return name_; }

  // Registration. Each stores the default in the variable; a name that is
  // already registered panics ("<set> flag redefined: <name>").
  void BoolVar(bool* p, const std::string& name, bool def, const std::string& usage);
  void Int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& usage);
  void Uint64Var(uint64_t* p, const std::string& name, uint64_t def, const std::string& usage);
  void Float64Var(double* p, const std::string& name, double def, const std::string& usage);
  void StringVar(std::string* p, const std::string& name, const std::string& def, const std::string& usage);
  void DurationVar(Duration* p, const std::string& name, Duration def, const std::string& usage);
  template <class T>
  void IntegerVar(T* p, const std::string& name, T def, const std::string& usage) {
    *p = def;
    adopt(std::make_unique<IntegerValue<T>>(p), name, usage);
  }
  template <class E>
  void EnumVar(E* p, const std::string& name, E def, const std::string& usage) {
    *p = def;
    adopt(std::make_unique<EnumValue<E>>(p), name, usage);
  }
  // A caller-owned value; its current text is the default.
  void Var(Value* v, const std::string& name, const std::string& usage);

  // Parses options from args (without the program name).
  Error Parse(const std::vector<std::string>& args);
  // Sets one option by name and marks it set: "no such flag -<name>" or the
  // value's own error.
  Error Set(const std::string& name, const std::string& value);

  const Flag* Lookup(const std::string& name) const;
  bool IsSet(const std::string& name) const { return actual_.count(name) != 0; }

  // The names of the options that count as set; saved and put back around
  // trial runs of the sources.
  using SetState = std::set<std::string>;
  SetState Actual() const { return actual_; }
  void RestoreActual(SetState s) { actual_ = std::move(s); }

  // Every option, in name order.
  void VisitAll(const std::function<void(const Flag&)>& fn) const;
  // Options that are set, in name order.
  void Visit(const std::function<void(const Flag&)>& fn) const;

  bool Parsed() const { return parsed_; }
  const std::vector<std::string>& Args() const { return args_; }
  size_t NArg() const { return args_.size(); }
  size_t NFlag() const { return actual_.size(); }

  // Where PrintDefaults writes; nullptr discards.
  void SetOutput(std::ostream* out) { out_ = out; }
  // Every option with its kind, usage and non-zero default.
  void PrintDefaults() const;

 private:
  void adopt(std::unique_ptr<Value> v, const std::string& name, const std::string& usage);
  void define(Value* v, const std::string& name, const std::string& usage);
  // One option from the front of args_; false when options ended.
  bool parseOne(Error* err);

  std::string name_;
  std::map<std::string, Flag> formal_;
  std::set<std::string> actual_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::vector<std::string> args_;
  bool parsed_ = false;
  std::ostream* out_ = nullptr;
};

}  // namespace qz::config
