// The agent's configuration object.
//
// Every option is a named, typed variable registered with Config. Parse fills
// the variables from, highest precedence first: the command line, the
// environment (EnvPrefix + "_" + the option name in upper case with "-"
// written "_"), the JSON configuration files named by "config-file", and the
// parameter store prefixes named by "parameter-store-prefix". Settings
// fetched from the service later go through SetMultipleWithSource and only
// fill options that no source set. Config records which source set each
// option ("cmdline", "args", "environ", "cfgfile", "awsps" or the caller's
// label) and can mark options hidden (left out of listings) or sensitive
// (value never listed; "api-token" always is).
//
// Lifecycle: the owner fills the public fields, calls Init, registers its
// options (Add, or Flags() for direct registration), then calls Parse once.
// Afterwards SetMultipleWithSource and CurrentConfig may be called by the run
// task. Nothing here is thread-safe; all of it runs before workers start.
// Config holds pointers to the registered variables (and to its own fields),
// so it neither copies nor moves.
#pragma once

#include <initializer_list>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "config/error.h"
#include "config/flagset.h"

namespace qz::config {

// Source labels recorded for each option.
inline const char kSourceCmdline[] = "cmdline";
inline const char kSourceArgs[] = "args";
inline const char kSourceEnviron[] = "environ";
inline const char kSourceCfgFile[] = "cfgfile";
inline const char kSourceParamStore[] = "awsps";

struct CurrentOption {
  std::string Value;   // the option's current text form, in clear: honour Sensitive
  std::string Source;  // source label, empty while the option has its default
  bool Sensitive = false;
};
using CurrentOptions = std::map<std::string, CurrentOption>;

// One name out of a fixed set, each name mapped to a number.
class StringChoose final : public Value {
 public:
  // Panics when def is not one of the names.
  StringChoose(std::map<std::string, int> options, std::string def);
  Error Set(const std::string& name) override;  // "value not allowed" outside the set
  std::string String() const override { return choice_; }
  int Int() const;
  bool Is(const std::string& name) const { return choice_ == name; }

 private:
  std::map<std::string, int> options_;
  std::string choice_;
};

// A list of strings written as comma-separated text.
class StringSlice final : public Value {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items_(items) {}
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}
  // Splits at every ",", dropping empty pieces (no trimming); "empty list"
  // when nothing is left, keeping the previous list.
  Error Set(const std::string& text) override;
  std::string String() const override;

  const std::vector<std::string>& Items() const { return items_; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const std::string& operator[](size_t i) const { return items_[i]; }
  std::string& operator[](size_t i) { return items_[i]; }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  std::vector<std::string> items_;
};

// An option whose value picks one named preset of other settings. A preset
// is a list of "name=value" texts, a bare "name" meaning name=true. The
// option's text form is the chosen preset's name (empty: none). A preset
// chosen by a source counts just below that source in precedence.
class Bundle final : public Value {
 public:
  explicit Bundle(std::map<std::string, std::vector<std::string>> presets) : presets_(std::move(presets)) {}
  Error Set(const std::string& name) override;  // "no such preset" for unknown names
  std::string String() const override { return selected_; }

  bool Has(const std::string& name) const { return presets_.count(name) != 0; }
  const std::string& Selected() const { return selected_; }
  // The selected preset as option name → value text.
  std::map<std::string, std::string> Settings() const;

 private:
  std::map<std::string, std::vector<std::string>> presets_;
  std::string selected_;
};

class Config {
 public:
  Config() = default;
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::string Name;                  // program name, also the option set's name
  std::string Version;               // release version
  std::string Synopsis;              // one paragraph atop the usage listing
  std::string ConfigFile;            // comma-separated file list, default of "config-file"
  std::string EnvPrefix;             // environment variables read: EnvPrefix + "_" + ...
  std::string ParameterStorePrefix;  // comma-separated paths, default of "parameter-store-prefix"
  std::string BuildVersion;          // build identifier
  bool ConfigFileStrict = true;      // variable of "config-file-strict"

  // Creates the option set with the built-in options on first use; on every
  // call forgets recorded bundles and sources.
  void Init();

  // Registers an option bound to *var; the variable's current value becomes
  // the default. Supported: bool, integers, double, std::string, Duration,
  // enumerations (as their underlying integer) and Value subclasses such as
  // StringSlice, StringChoose and Bundle. Other types panic with
  // "variable type not supported for option <name>".
  template <class T>
  void Add(T* var, const std::string& name, const std::string& usage);

  // The option set, for direct registration and inspection.
  FlagSet& Flags();

  void AddHidden(std::initializer_list<std::string> names);
  void AddSensitive(const std::string& name);
  bool IsHidden(const std::string& name) const;
  bool IsSensitive(const std::string& name) const;

  struct ParseResult {
    Error error;
    // -version, -build-version, -help or -help-json wrote its output and
    // the process should now exit with status 0.
    bool exit = false;
  };
  // Fills all options from all sources. An empty list means the process's
  // own arguments (SetProcessArgs, else /proc/self/cmdline).
  [[nodiscard]] ParseResult ParseNoExit(const std::vector<std::string>& args = {});
  // ParseNoExit, ending the process with status 0 when it asks to exit.
  [[nodiscard]] Error Parse(const std::vector<std::string>& args = {});

  // Environment entries (NAME=value) → option name → value, for the
  // entries that begin with EnvPrefix + "_".
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environ) const;

  // Applies option name → value under source to options no source has set.
  // A Bundle option named here selects its preset when none is selected yet.
  // Errors are dropped.
  void SetMultipleWithSource(const std::string& source, const std::map<std::string, std::string>& values);

  // Every registered option, hidden ones included.
  CurrentOptions CurrentConfig() const;

  // The usage listing and the JSON listing; all adds hidden options.
  void Usage(bool all);
  void UsageJSON(bool all, bool indent);

  size_t NArg() const { return flags_ ? flags_->NArg() : 0; }
  size_t NFlag() const { return flags_ ? flags_->NFlag() : 0; }
  bool Parsed() const { return flags_ && flags_->Parsed(); }
  void PrintDefaults() const;

  // Where listings and version texts go (standard output by default).
  void SetOutput(std::ostream* out) { out_ = out; }
  // The arguments Parse uses when given none (without the program name).
  void SetProcessArgs(std::vector<std::string> args) { processArgs_ = std::move(args); }
  // Replaces the process environment as seen by Parse (option variables and
  // the parameter store's credentials); for tests and embedding.
  void SetEnviron(std::vector<std::string> env) { environ_ = std::move(env); }

 private:
  void ensureFlagSet();
  [[noreturn]] static void unsupported(const std::string& name);
  std::vector<std::string> processArgs() const;
  std::vector<std::string> environment() const;

  Error applyBatch(const std::string& label, const std::map<std::string, std::string>& batch);
  void recordBundles(const std::string& label, std::set<std::string>* seen);
  Error applyBundles(const std::string& label);
  Error readFiles();
  Error readFile(const std::string& path);
  std::ostream& out() const;

  std::unique_ptr<FlagSet> flags_;
  std::vector<std::string> hidden_;
  std::set<std::string> sensitive_;
  std::map<std::string, std::map<std::string, std::string>> bundles_;
  std::map<std::string, std::string> sources_;

  bool version_ = false;
  bool buildVersion_ = false;
  bool help_ = false;
  bool helpJSON_ = false;

  std::ostream* out_ = nullptr;
  std::optional<std::vector<std::string>> processArgs_;
  std::optional<std::vector<std::string>> environ_;
};

namespace detail {
// Character types hold text, not numbers; signed/unsigned char (int8_t,
// uint8_t) do count as numbers.
template <class T>
inline constexpr bool kCharLike = std::is_same_v<T, char> || std::is_same_v<T, wchar_t> ||
                                  std::is_same_v<T, char8_t> || std::is_same_v<T, char16_t> ||
                                  std::is_same_v<T, char32_t>;
}  // namespace detail

template <class T>
void Config::Add(T* var, const std::string& name, const std::string& usage) {
  using std::is_same_v;
  FlagSet& fs = Flags();
  if constexpr (std::is_base_of_v<Value, T>) {
    fs.Var(var, name, usage);
  } else if constexpr (is_same_v<T, bool>) {
    fs.BoolVar(var, name, *var, usage);
  } else if constexpr (is_same_v<T, std::string>) {
    fs.StringVar(var, name, *var, usage);
  } else if constexpr (is_same_v<T, double>) {
    fs.Float64Var(var, name, *var, usage);
  } else if constexpr (is_same_v<T, Duration>) {
    fs.DurationVar(var, name, *var, usage);
  } else if constexpr (std::is_integral_v<T> && !detail::kCharLike<T>) {
    fs.IntegerVar<T>(var, name, *var, usage);
  } else if constexpr (std::is_enum_v<T>) {
    using U = std::underlying_type_t<T>;
    if constexpr (detail::kCharLike<U>) {
      unsupported(name);
    } else {
      fs.EnumVar<T>(var, name, *var, usage);
    }
  } else {
    unsupported(name);
  }
}

}  // namespace qz::config
