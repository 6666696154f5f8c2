/*
 * Binds option names to typed variables and turns argument strings into writes to those variables.
 * The typed registration methods store the default first, then record its text in formal_, where
 * Parse and Set later look names up, so options must be registered before either runs. Parse
 * consumes args_ from the front, one parseOne call per option, and what is left becomes the
 * positional arguments. Parse and Set both add a name to actual_ only after its Value has accepted
 * the text.
 */
#include "config/flagset.h"

#include <sstream>

#include "core/task.h"

namespace qz::config {

Error BoolValue::Set(const std::string& text) {
  auto v = ParseBool(text);
  if (!v) return kParseError;
  *p_ = *v;
  return std::nullopt;
}

Error FloatValue::Set(const std::string& text) {
  auto r = ParseFloat(text);
  if (r.error == NumError::kSyntax) return kParseError;
  if (r.error == NumError::kRange) return kRangeError;
  *p_ = r.value;
  return std::nullopt;
}

Error DurationValue::Set(const std::string& text) {
  auto d = ParseDuration(text);
  if (!d) return kParseError;
  *p_ = *d;
  return std::nullopt;
}

void FlagSet::BoolVar(bool* p, const std::string& name, bool def, const std::string& usage) {
  *p = def;
  adopt(std::make_unique<BoolValue>(p), name, usage);
}

void FlagSet::Int64Var(int64_t* p, const std::string& name, int64_t def, const std::string& usage) {
  IntegerVar<int64_t>(p, name, def, usage);
}

void FlagSet::Uint64Var(uint64_t* p, const std::string& name, uint64_t def, const std::string& usage) {
  IntegerVar<uint64_t>(p, name, def, usage);
}

void FlagSet::Float64Var(double* p, const std::string& name, double def, const std::string& usage) {
  *p = def;
  adopt(std::make_unique<FloatValue>(p), name, usage);
}

void FlagSet::StringVar(std::string* p, const std::string& name, const std::string& def, const std::string& usage) {
  *p = def;
  adopt(std::make_unique<StringValue>(p), name, usage);
}

void FlagSet::DurationVar(Duration* p, const std::string& name, Duration def, const std::string& usage) {
  *p = def;
  adopt(std::make_unique<DurationValue>(p), name, usage);
}

void FlagSet::Var(Value* v, const std::string& name, const std::string& usage) { define(v, name, usage); }

void FlagSet::adopt(std::unique_ptr<Value> v, const std::string& name, const std::string& usage) {
  // define goes first because it throws on a duplicate name; v is then destroyed during unwinding
  // and never reaches owned_.
  define(v.get(), name, usage);
  owned_.push_back(std::move(v));
}

void FlagSet::define(Value* v, const std::string& name, const std::string& usage) {
  if (formal_.count(name)) throw core::Panic(name_ + " flag redefined: " + name);
  // String() reads the variable now, which is why the default must be stored before adopt is
  // called; defValue does not follow later changes.
  formal_[name] = Flag{name, usage, v->String(), v};
}

// Replaces the arguments of an earlier call but keeps actual_, so set marks accumulate. Options
// handled before an error keep their new values.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  parsed_ = true;
  args_ = args;
  Error err;
  while (parseOne(&err)) {
  }
  return err;
}

// False means a normal end or a failure; only a filled *err tells the two apart.
bool FlagSet::parseOne(Error* err) {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  // A lone "-" counts as positional and stays in args_.
  if (s.size() < 2 || s[0] != '-') return false;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the options
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    *err = "bad flag syntax: " + s;
    return false;
  }
  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  // Splits at the first '=' only: "-opt=a=b" gives the value "a=b", and "-opt=" gives an explicit
  // empty value.
  if (size_t eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    hasValue = true;
    name.resize(eq);
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    *err = "flag provided but not defined: -" + name;
    return false;
  }
  Value* v = it->second.value;
  // A boolean never takes the next argument: "-v false" sets v to true and leaves "false" as the
  // first positional argument.
  if (v->IsBoolFlag()) {
    if (hasValue) {
      if (auto e = v->Set(value)) {
        *err = "invalid boolean value " + Quote(value) + " for -" + name + ": " + *e;
        return false;
      }
    } else if (auto e = v->Set("true")) {
      *err = "invalid boolean flag " + name + ": " + *e;
      return false;
    }
  } else {
    // The next argument is taken whatever it looks like, so "-n -5" passes "-5" to the value.
    if (!hasValue && !args_.empty()) {
      hasValue = true;
      value = args_.front();
      args_.erase(args_.begin());
    }
    if (!hasValue) {
      *err = "flag needs an argument: -" + name;
      return false;
    }
    if (auto e = v->Set(value)) {
      *err = "invalid value " + Quote(value) + " for flag -" + name + ": " + *e;
      return false;
    }
  }
  actual_.insert(name);
  return true;
}

Error FlagSet::Set(const std::string& name, const std::string& value) {
  auto it = formal_.find(name);
  if (it == formal_.end()) return "no such flag -" + name;
  if (auto e = it->second.value->Set(value)) return e;
  actual_.insert(name);
  return std::nullopt;
}

const Flag* FlagSet::Lookup(const std::string& name) const {
  auto it = formal_.find(name);
  return it == formal_.end() ? nullptr : &it->second;
}

void FlagSet::VisitAll(const std::function<void(const Flag&)>& fn) const {
  for (const auto& [name, flag] : formal_) fn(flag);
}

void FlagSet::Visit(const std::function<void(const Flag&)>& fn) const {
  for (const auto& name : actual_) {
    // RestoreActual accepts arbitrary names, so a name in actual_ may have no registered option.
    if (auto it = formal_.find(name); it != formal_.end()) fn(it->second);
  }
}

void FlagSet::PrintDefaults() const {
  if (!out_) return;
  VisitAll([this](const Flag& f) {
    std::ostringstream b;
    b << "  -" << f.name;
    std::string kind = f.value->TypeName();
    if (!kind.empty()) b << ' ' << kind;
    // One-letter boolean options keep their usage on the same line.
    if (b.tellp() <= 4) {
      // "  -v" is exactly 4 characters; "  -n int" is 8 and goes to the other branch.
      b << '\t';
    } else {
      b << "\n    \t";
    }
    for (char c : f.usage) {
      if (c == '\n') {
        b << "\n    \t";
      } else {
        b << c;
      }
    }
    const std::string& d = f.defValue;
    if (!(d.empty() || d == "0" || d == "false" || d == "0s")) {
      b << " (default " << (kind == "string" ? Quote(d) : d) << ")";
    }
    *out_ << b.str() << '\n';
  });
}

}  // namespace qz::config
