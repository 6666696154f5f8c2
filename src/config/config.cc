#include "config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "config/paramstore.h"
#include "core/task.h"

// POSIX leaves this declaration to the program. It sits at global scope because environment()
// reads it as ::environ.
extern char** environ;

namespace qz::config {
namespace {

// Configuration files are small; anything this big is a mistake.
constexpr size_t kMaxFileBytes = 16 << 20;
// Nesting beyond this in a configuration value is not a setting anyone writes.
constexpr int kMaxJsonDepth = 64;

// Keeps empty pieces: "a,,b" gives "a", "" and "b", and an empty string gives one empty piece, so
// the result is never empty. Callers that don't want empty pieces must drop them, as
// StringSlice::Set does.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    if (at == std::string::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A configuration value as option text: strings as they are, numbers in
// their shortest form (every JSON number counts as a double, so 1000000 is
// 1e+06), arrays as "[a b]", objects as "map[k:v]" and null as "<nil>".
bool jsonText(const nlohmann::json& v, int depth, std::string* out) {
  // The value passed in is at depth 0, so depth 64 is still accepted and depth 65 fails. On
  // failure *out holds partial text that the caller must discard.
  if (depth > kMaxJsonDepth) return false;
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      out->append(v.get_ref<const std::string&>());
      return true;
    case nlohmann::json::value_t::boolean:
      out->append(v.get<bool>() ? "true" : "false");
      return true;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      out->append(FormatFloat(v.get<double>()));
      return true;
    case nlohmann::json::value_t::array: {
      out->push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out->push_back(' ');
        first = false;
        if (!jsonText(e, depth + 1, out)) return false;
      }
      out->push_back(']');
      return true;
    }
    case nlohmann::json::value_t::object: {
      out->append("map[");
      bool first = true;
      // Members are joined by single spaces and nested values go through the same function, so
      // {"a":[1,2],"b":null} becomes "map[a:[1 2] b:<nil>]".
      for (const auto& [k, e] : v.items()) {
        if (!first) out->push_back(' ');
        first = false;
        out->append(k);
        out->push_back(':');
        if (!jsonText(e, depth + 1, out)) return false;
      }
      out->push_back(']');
      return true;
    }
    default:
      out->append("<nil>");
      return true;
  }
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] ".
// A parse error ends with "; last read: '...'", the bytes around the fault:
// in a configuration file those may be a token or a password, and the
// message is logged, so that part goes (the line and column stay).
std::string jsonMessage(const std::exception& e) {
  std::string m = e.what();
  if (m.rfind("[json.exception.", 0) == 0) {
    if (auto close = m.find("] "); close != std::string::npos) m.erase(0, close + 2);
  }
  if (auto last = m.find("; last read:"); last != std::string::npos) m.erase(last);
  return m;
}

}  // namespace

StringChoose::StringChoose(std::map<std::string, int> options, std::string def)
    : options_(std::move(options)), choice_(std::move(def)) {
  // Checking the default here and each new name in Set keeps choice_ a key of options_, which is
  // why Int can use at() without a missing-key case.
  if (!options_.count(choice_)) throw core::Panic("Invalid StringChoose map default option [" + choice_ + "]");
}

Error StringChoose::Set(const std::string& name) {
  if (!options_.count(name)) return std::string("value not allowed");
  choice_ = name;
  return std::nullopt;
}

int StringChoose::Int() const { return options_.at(choice_); }

Error StringSlice::Set(const std::string& text) {
  // The new list is built aside and moved in only once it is known to be non-empty. "a,,b" gives
  // two items, while "," fails and leaves items_ as it was.
  std::vector<std::string> items;
  for (auto& piece : split(text, ',')) {
    if (!piece.empty()) items.push_back(std::move(piece));
  }
  if (items.empty()) return std::string("empty list");
  items_ = std::move(items);
  return std::nullopt;
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < items_.size(); i++) {
    if (i) out.push_back(',');
    out.append(items_[i]);
  }
  return out;
}

Error Bundle::Set(const std::string& name) {
  if (!presets_.count(name)) return std::string("no such preset");
  selected_ = name;
  return std::nullopt;
}

std::map<std::string, std::string> Bundle::Settings() const {
  std::map<std::string, std::string> out;
  // selected_ is empty until a Set succeeds. Unless a preset has the empty name, the lookup then
  // finds nothing and the result is an empty map.
  auto it = presets_.find(selected_);
  if (it == presets_.end()) return out;
  for (const auto& s : it->second) {
    // Only the first "=" separates, so "x=a=b" sets x to "a=b". Since emplace keeps an existing
    // entry, the first of two settings with the same name wins.
    auto eq = s.find('=');
    if (eq == std::string::npos) {
      out.emplace(s, "true");
    } else {
      out.emplace(s.substr(0, eq), s.substr(eq + 1));
    }
  }
  return out;
}

// The guard makes this run once, so the built-in options and hidden names are not registered
// twice. Name, ConfigFile and ParameterStorePrefix are read here as the set's name and the
// defaults, so the owner must fill them before the first call that gets here, be it Init, Flags or
// AddHidden.
void Config::ensureFlagSet() {
  if (flags_) return;
  flags_ = std::make_unique<FlagSet>(Name);
  flags_->StringVar(&ConfigFile, "config-file", ConfigFile, "Read configuration from this array of files");
  flags_->BoolVar(&ConfigFileStrict, "config-file-strict", true,
                  "Return an error if any of config-file files don't exist or can't be read from");
  flags_->StringVar(&ParameterStorePrefix, "parameter-store-prefix", ParameterStorePrefix,
                    "Parameter store prefixes comma separated");
  flags_->BoolVar(&version_, "version", false, "Show version and exit");
  flags_->BoolVar(&buildVersion_, "build-version", false, "Show build version and exit");
  flags_->BoolVar(&help_, "help", false, "Show this usage message");
  // Shares its variable with "help", so either spelling asks for the listing; the short one is
  // kept out of it by hidden_.
  flags_->BoolVar(&help_, "h", false, "Show this usage message");
  flags_->BoolVar(&helpJSON_, "help-json", false, "Show this usage message as JSON");
  hidden_.push_back("h");
  hidden_.push_back("build-version");
  sensitive_.clear();
}

// Clears only the records of where values came from. Variables keep their values, and the options
// and their set marks stay in flags_.
void Config::Init() {
  ensureFlagSet();
  bundles_.clear();
  sources_.clear();
}

FlagSet& Config::Flags() {
  ensureFlagSet();
  return *flags_;
}

// Add reaches this when it runs, not when it compiles: a call with an unsupported variable type
// builds and then panics at registration.
void Config::unsupported(const std::string& name) {
  throw core::Panic("variable type not supported for option " + name);
}

void Config::AddHidden(std::initializer_list<std::string> names) {
  ensureFlagSet();
  hidden_.insert(hidden_.end(), names);
}

// The option set must exist first, because creating it clears sensitive_ and would drop a name
// added earlier.
void Config::AddSensitive(const std::string& name) {
  ensureFlagSet();
  sensitive_.insert(name);
}

bool Config::IsHidden(const std::string& name) const {
  return std::find(hidden_.begin(), hidden_.end(), name) != hidden_.end();
}

bool Config::IsSensitive(const std::string& name) const { return name == "api-token" || sensitive_.count(name); }

std::ostream& Config::out() const { return out_ ? *out_ : std::cout; }

std::vector<std::string> Config::processArgs() const {
  if (processArgs_) return *processArgs_;
  std::ifstream f("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  // Arguments are NUL-terminated, so "prog\0-a\0\0" gives "prog", "-a" and an empty argument,
  // which is kept. The size test stops after the last NUL without adding a spurious piece. If the
  // file can't be read, the list is empty.
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());  // the program name
  return args;
}

std::vector<std::string> Config::environment() const {
  if (environ_) return *environ_;
  std::vector<std::string> env;
  for (char** e = ::environ; e && *e; e++) env.emplace_back(*e);
  return env;
}

// With EnvPrefix "QZ", the entry "QZ_LOG_LEVEL=a=b" becomes "log-level" with the value "a=b". The
// prefix match is case-sensitive, and the last of several entries that map to one name wins.
std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& env) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const auto& entry : env) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    size_t eq = entry.find('=');
    if (eq == std::string::npos || eq < prefix.size()) continue;
    std::string name = entry.substr(prefix.size(), eq - prefix.size());
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 have where char is signed.
    for (char& c : name) c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

// Options that some earlier source already set are left alone; every other
// pair is tried, and one of the failures is reported after all were tried.
Error Config::applyBatch(const std::string& label, const std::map<std::string, std::string>& batch) {
  // Taken once, before the loop, so the test means "set by an earlier source". Names are tried in
  // sorted order and a later failure overwrites an earlier one, so the last is returned. Only a
  // successful Set records a source.
  const auto already = flags_->Actual();
  Error failure;
  for (const auto& [name, value] : batch) {
    if (already.count(name)) continue;
    if (auto err = flags_->Set(name, value)) {
      failure = err;
    } else {
      sources_[name] = label;
    }
  }
  return failure;
}

// Must run right after a source's trial, since it reads the preset selected at that moment and the
// next trial may overwrite it. `seen` lets only the first source that selects a bundle claim it,
// so callers go from highest to lowest precedence.
void Config::recordBundles(const std::string& label, std::set<std::string>* seen) {
  flags_->Visit([&](const Flag& f) {
    auto* b = dynamic_cast<Bundle*>(f.value);
    if (!b || !seen->insert(f.name).second) return;
    auto& settings = bundles_[label];
    // When two bundles chosen by one source set the same option, emplace keeps the setting visited
    // first.
    for (auto& [k, v] : b->Settings()) settings.emplace(k, v);
  });
}

Error Config::applyBundles(const std::string& label) {
  auto it = bundles_.find(label);
  if (it == bundles_.end()) return std::nullopt;
  return applyBatch(label, it->second);
}

Error Config::readFiles() {
  // Earlier files win: readFile skips options already set, so with "a.json,b.json" a key in both
  // takes its value from a.json. The first error ends the list.
  for (const auto& path : split(ConfigFile, ',')) {
    if (auto err = readFile(path)) return err;
  }
  return std::nullopt;
}

Error Config::readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because the calls that follow may change errno before the message is built.
    int e = errno;
    // A file that can't be opened is an error only if some source set "config-file" and strict
    // mode is on; a missing default file is skipped quietly. The trial pass clears the set marks
    // before it reads files, so this error normally comes from the real pass.
    if (flags_->IsSet("config-file") && ConfigFileStrict) return "open " + path + ": " + std::strerror(e);
    return std::nullopt;
  }
  std::string content;
  char buf[65536];
  bool readable = true;
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      readable = false;
      break;
    }
    if (n == 0) break;
    // Checked before appending, so content never grows past the limit; a file of exactly 16777216
    // bytes is still accepted.
    if (content.size() + n > kMaxFileBytes) {
      ::close(fd);
      return path + ": larger than " + std::to_string(kMaxFileBytes) + " bytes";
    }
    content.append(buf, n);
  }
  ::close(fd);
  if (!readable) return std::nullopt;  // a directory, say: nothing to read

  nlohmann::json doc;
  try {
    // An empty file is not valid JSON, so it ends up here as a parse error rather than as a file
    // without settings.
    doc = nlohmann::json::parse(content);
  } catch (const nlohmann::json::exception& e) {
    return path + ": " + jsonMessage(e);
  }
  if (!doc.is_object()) return path + ": the configuration is not a JSON object";
  for (const auto& [key, value] : doc.items()) {
    if (flags_->IsSet(key)) continue;
    const Flag* f = flags_->Lookup(key);
    if (!f) continue;  // keys of other programs sharing the file
    std::string text;
    if (!jsonText(value, 0, &text)) return path + ": value of " + key + " is nested too deeply";
    if (auto err = flags_->Set(key, text)) {
      return path + ": invalid value " + Quote(text) + " for option " + key + ": " + *err;
    }
    sources_[key] = kSourceCfgFile;
  }
  return std::nullopt;
}

Config::ParseResult Config::ParseNoExit(const std::vector<std::string>& args) {
  Init();
  // Names are cut at an entry's first "=", so a prefix containing one could never match properly
  // in Normalize.
  if (EnvPrefix.find('=') != std::string::npos) return {"invalid character in environment prefix: '='"};
  std::vector<std::string> argv = args;
  std::string label = kSourceArgs;
  if (args.empty()) {
    argv = processArgs();
    label = kSourceCmdline;
  }
  const std::vector<std::string> env = environment();
  const auto envValues = Normalize(env);

  // Pre-pass: find which source selects which bundle. Each source is tried
  // against the state before any of them, so each sees every option unset.
  // Variables keep what the trials wrote; the real passes below set them
  // again in order of precedence.
  {
    const auto savedActual = flags_->Actual();
    const auto savedSources = sources_;
    const std::string savedConfigFile = ConfigFile;
    std::set<std::string> seen;
    // Later passes parse argv again, but a bad command line already ends the run here, before any
    // file is read.
    if (auto err = flags_->Parse(argv)) return {err};
    recordBundles(label, &seen);
    std::optional<std::string> argsConfigFile;
    // Has to be read before RestoreActual takes the set mark away. The environment trial below may
    // then overwrite ConfigFile.
    if (flags_->IsSet("config-file")) argsConfigFile = ConfigFile;
    flags_->RestoreActual(savedActual);
    (void)applyBatch(kSourceEnviron, envValues);
    recordBundles(kSourceEnviron, &seen);
    flags_->RestoreActual(savedActual);
    // The trial reads the files the real pass will read: a list given on
    // the command line outranks one from the environment.
    if (argsConfigFile) ConfigFile = *argsConfigFile;
    if (!ConfigFile.empty()) {
      if (auto err = readFiles()) return {err};
      recordBundles(kSourceCfgFile, &seen);
      flags_->RestoreActual(savedActual);
    }
    // Drops the labels that the trials recorded. The default file list is put back too, so a value
    // left by a trial is not mistaken for the result of the real passes.
    sources_ = savedSources;
    ConfigFile = savedConfigFile;
  }

  // Command-line presets go in before the arguments are parsed, because Parse overwrites what they
  // set: with a preset of x=1 and the argument -x=2, x ends as 2. The other sources apply their
  // presets after their own values, since applyBatch skips options already set.
  for (const char* l : {kSourceCmdline, kSourceArgs}) {
    if (auto err = applyBundles(l)) return {err};
  }

  // Parse doesn't go through applyBatch, so sources are found by comparing. An option that is
  // newly set or has a different text gets the label; one unchanged since the presets were applied
  // keeps what applyBatch recorded.
  std::map<std::string, std::string> before;
  flags_->Visit([&](const Flag& f) { before[f.name] = f.value->String(); });
  if (auto err = flags_->Parse(argv)) return {err};
  flags_->Visit([&](const Flag& f) {
    auto it = before.find(f.name);
    if (it == before.end() || it->second != f.value->String()) sources_[f.name] = label;
  });

  // Both version texts return before the parameter store client is created, so printing them needs
  // no credentials.
  if (version_) {
    out() << Name << " version " << Version << "\n";
    return {std::nullopt, true};
  }
  if (buildVersion_) {
    out() << BuildVersion << "\n";
    return {std::nullopt, true};
  }

  (void)applyBatch(kSourceEnviron, envValues);  // bad or unknown variables are not ours to judge
  if (auto err = applyBundles(kSourceEnviron)) return {err};

  if (!ConfigFile.empty()) {
    if (auto err = readFiles()) return {err};
    if (auto err = applyBundles(kSourceCfgFile)) return {err};
  }

  // The client is set up only once the final prefix list asks for it, so a
  // list emptied on the command line never needs credentials.
  std::unique_ptr<ParameterStore> store;
  if (!ParameterStorePrefix.empty()) {
    if (auto err = NewSsmClient(env, &store)) return {err};
  }
  std::map<std::string, std::string> stored;
  if (auto err = ReadParameterStore(store.get(), ParameterStorePrefix, &stored)) return {err};
  (void)applyBatch(kSourceParamStore, stored);

  // Handled after all sources so that the usage listing can show final values. The JSON listing
  // wins when both are asked for.
  if (helpJSON_) {
    UsageJSON(false, false);
    return {std::nullopt, true};
  }
  if (help_) {
    Usage(false);
    return {std::nullopt, true};
  }
  return {};
}

Error Config::Parse(const std::vector<std::string>& args) {
  ParseResult r = ParseNoExit(args);
  if (r.exit) {
    // std::exit flushes the standard streams, but a stream given to SetOutput may be a local
    // object whose destructor won't run.
    out().flush();
    std::exit(0);
  }
  return r.error;
}

// Walks the registered options rather than the values, so unknown names are ignored.
void Config::SetMultipleWithSource(const std::string& source, const std::map<std::string, std::string>& values) {
  ensureFlagSet();
  std::map<std::string, std::string> plain, presets;
  flags_->VisitAll([&](const Flag& f) {
    auto it = values.find(f.name);
    if (it == values.end()) return;
    if (auto* b = dynamic_cast<Bundle*>(f.value)) {
      // The preset is set on the bundle directly, not through flags_, so no source is recorded for
      // the bundle option itself. Once a preset is selected, later calls can't replace it.
      if (b->Selected().empty() && b->Has(it->second)) {
        (void)b->Set(it->second);
        for (auto& [k, v] : b->Settings()) presets.emplace(k, v);
      }
      return;
    }
    plain.emplace(f.name, it->second);
  });
  (void)applyBatch(source, plain);
  (void)applyBatch(source, presets);
}

// Options without a recorded source get an empty Source. Before the option set exists, the result
// is an empty map.
CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  if (!flags_) return out;
  flags_->VisitAll([&](const Flag& f) {
    CurrentOption o;
    o.Value = f.value->String();
    if (auto it = sources_.find(f.name); it != sources_.end()) o.Source = it->second;
    o.Sensitive = IsSensitive(f.name);
    out.emplace(f.name, std::move(o));
  });
  return out;
}

void Config::Usage(bool all) {
  // Makes the listing work before any parse, but also forgets the recorded sources, so a later
  // CurrentConfig reports them as empty.
  Init();
  std::ostringstream w;
  w << Name << " is " << Synopsis << "\n\n";
  flags_->VisitAll([&](const Flag& f) {
    if (!all && IsHidden(f.name)) return;
    std::string head = "  -" + f.name + "=" + Quote(f.defValue);
    // Heads of up to 30 characters are padded so that the descriptions line up; a longer one gets
    // its own line, with the description in the same column below.
    if (head.size() <= 30) {
      head.resize(30, ' ');
    } else {
      head += "\n" + std::string(30, ' ');
    }
    w << head << ' ' << f.usage << '\n';
  });
  w << "\n  Flag                         Current value\n--------------------------------------------\n";
  flags_->VisitAll([&](const Flag& f) {
    if (!all && IsHidden(f.name)) return;
    std::string name = f.name;
    // The three characters "  -" and 27 for the name make the same 30-column width as above.
    if (name.size() < 27) name.resize(27, ' ');
    w << "  -" << name << ' ' << Quote(IsSensitive(f.name) ? "<sensitive>" : f.value->String()) << '\n';
  });
  out() << w.str();
}

void Config::UsageJSON(bool all, bool indent) {
  Init();
  // The ordered variant writes keys in the order they are added here; plain nlohmann::json would
  // sort them.
  nlohmann::ordered_json doc;
  doc["name"] = Name;
  doc["version"] = Version;
  if (!Synopsis.empty()) doc["synopsis"] = Synopsis;
  doc["buildVersion"] = BuildVersion;
  auto options = nlohmann::ordered_json::array();
  flags_->VisitAll([&](const Flag& f) {
    bool hidden = IsHidden(f.name);
    if (!all && hidden) return;
    nlohmann::ordered_json spec;
    spec["name"] = f.name;
    spec["description"] = f.usage;
    spec["default"] = f.defValue;
    if (all) spec["scope"] = hidden ? "hidden" : "public";
    options.push_back(std::move(spec));
  });
  doc["options"] = std::move(options);
  // Bytes that are not UTF-8 become U+FFFD rather than failing the listing.
  std::string text = doc.dump(indent ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // Line and paragraph separators break JavaScript readers of the listing.
  for (const auto& [raw, esc] : {std::pair{"\xE2\x80\xA8", "\\u2028"}, std::pair{"\xE2\x80\xA9", "\\u2029"}}) {
    // Each separator is 3 bytes and its escape 6 characters, so the search resumes just past the
    // replacement. In JSON output they can occur only inside strings, where the escape is valid.
    for (size_t at = text.find(raw); at != std::string::npos; at = text.find(raw, at + 6)) text.replace(at, 3, esc);
  }
  out() << text << '\n';
}

void Config::PrintDefaults() const {
  if (flags_) flags_->PrintDefaults();
}

}  // namespace qz::config
