#include "ipc/gob.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qz::ipc {
namespace {

// Type ids every gob stream knows without a definition.
constexpr std::int64_t kBool = 1;
constexpr std::int64_t kInt = 2;
constexpr std::int64_t kUint = 3;
constexpr std::int64_t kFloat = 4;
constexpr std::int64_t kBytes = 5;
constexpr std::int64_t kString = 6;
constexpr std::int64_t kComplex = 7;
constexpr std::int64_t kInterface = 8;
// Ids below are reserved for the format itself.
constexpr std::int64_t kFirstUserId = 64;

// Fields of the wireType struct a definition is sent as.
enum WireTypeField { kArrayT = 0, kSliceT = 1, kStructT = 2, kMapT = 3, kWireTypeFields = 7 };

constexpr std::size_t kMaxUintSize = 9;

// ---- encoding ----

// Unsigned: below 128 one byte, else the byte count negated and the bytes,
// high first. Returns the length written at the front of `out`.
std::size_t UintBytes(std::uint64_t x, char (&out)[kMaxUintSize]) {
  if (x < 0x80) {
    out[0] = static_cast<char>(x);
    return 1;
  }
  char tmp[8];
  std::size_t n = 0;
  for (; x != 0; x >>= 8) tmp[7 - n++] = static_cast<char>(x & 0xff);
  out[0] = static_cast<char>(-static_cast<int>(n));
  std::memcpy(out + 1, tmp + 8 - n, n);
  return n + 1;
}

void PutUint(std::string& b, std::uint64_t x) {
  if (x < 0x80) {
    b.push_back(static_cast<char>(x));
    return;
  }
  char tmp[kMaxUintSize];
  b.append(tmp, UintBytes(x, tmp));
}

std::size_t UintSize(std::uint64_t x) {
  std::size_t n = 1;
  if (x >= 0x80) {
    for (; x != 0; x >>= 8) ++n;
  }
  return n;
}

// Signed: bit 0 says whether the rest is complemented, so that the most
// negative value needs no special case.
void PutInt(std::string& b, std::int64_t i) {
  const auto u = static_cast<std::uint64_t>(i);
  PutUint(b, i < 0 ? (~u << 1) | 1 : u << 1);
}

// Byte-reversed so that the exponent goes first and the often-zero low
// mantissa bytes fall away.
void PutFloat(std::string& b, double f) {
  std::uint64_t bits;
  static_assert(sizeof bits == sizeof f);
  std::memcpy(&bits, &f, sizeof bits);
  PutUint(b, __builtin_bswap64(bits));
}

void PutBytes(std::string& b, std::string_view s) {
  PutUint(b, s.size());
  b.append(s);
}

// A struct's fields go as deltas from the previous field sent, starting
// before field 0; a zero delta ends the struct.
class FieldWriter {
 public:
  explicit FieldWriter(std::string& b) : b_(b) {}
  std::string& Field(int n) {
    PutUint(b_, static_cast<std::uint64_t>(n - last_));
    last_ = n;
    return b_;
  }
  void End() { b_.push_back('\0'); }

 private:
  std::string& b_;
  int last_ = -1;
};

// Our types' ids, in the order a Go sender gives them out: a struct takes its
// id before its fields' types, a slice or map after its element's.
constexpr std::int64_t kQuerySampleId = 65;
constexpr std::int64_t kRuleResultId = 66;
constexpr std::int64_t kRuleResultsId = 67;
constexpr std::int64_t kExplainErrorId = 68;
constexpr std::int64_t kInternalMapId = 69;

enum SampleField {
  kQuery,
  kDatabase,
  kUser,
  kOrigin,
  kApplicationName,
  kHost,
  kTs,
  kLatency,
  kText,
  kTruncated,
  kSampleError,
  kSampleWarnings,
  kPlan,
  kFailedRules,
  kExplainError,
  kConnectionId,
  kInternal,
  kTextEmptyReason,
};

struct FieldDef {
  std::string_view name;
  std::int64_t id;
};

void PutCommonType(std::string& b, std::string_view name, std::int64_t id) {
  FieldWriter c(b);
  PutBytes(c.Field(0), name);
  PutInt(c.Field(1), id);
  c.End();
}

// One definition message: its length, the negated id, the wireType value.
template <class Body>
void PutDefinition(std::string& out, std::int64_t id, WireTypeField kind, Body body) {
  std::string m;
  PutInt(m, -id);
  FieldWriter w(m);
  body(w.Field(kind));
  w.End();
  PutUint(out, m.size());
  out += m;
}

void PutStructDef(std::string& out, std::string_view name, std::int64_t id, std::initializer_list<FieldDef> fields) {
  PutDefinition(out, id, kStructT, [&](std::string& b) {
    FieldWriter s(b);
    PutCommonType(s.Field(0), name, id);
    PutUint(s.Field(1), fields.size());
    for (const FieldDef& f : fields) {
      FieldWriter fw(b);
      PutBytes(fw.Field(0), f.name);
      PutInt(fw.Field(1), f.id);
      fw.End();
    }
    s.End();
  });
}

// The definitions go out in the order a Go sender writes them: a struct, then
// the types of its fields, depth first. The names of the slice and the map
// are Go's own spelling; a receiver does not read them.
std::string BuildSampleTypes() {
  std::string out;
  PutStructDef(out, "QuerySample", kQuerySampleId,
               {{"Query", kUint},
                {"Database", kString},
                {"User", kString},
                {"Origin", kString},
                {"ApplicationName", kString},
                {"Host", kUint},
                {"Ts", kUint},
                {"Latency", kFloat},
                {"Text", kBytes},
                {"Truncated", kBool},
                {"SampleError", kString},
                {"SampleWarnings", kUint},
                {"Plan", kInterface},
                {"FailedRules", kRuleResultsId},
                {"ExplainError", kExplainErrorId},
                {"ConnectionId", kString},
                {"Internal", kInternalMapId},
                {"TextEmptyReason", kString}});
  PutDefinition(out, kRuleResultsId, kSliceT, [](std::string& b) {
    FieldWriter s(b);
    PutCommonType(s.Field(0), "[]main.RuleResult", kRuleResultsId);
    PutInt(s.Field(1), kRuleResultId);
    s.End();
  });
  PutStructDef(out, "RuleResult", kRuleResultId, {{"Id", kString}, {"Message", kString}});
  PutStructDef(out, "ExplainError", kExplainErrorId, {{"Code", kInt}, {"CodeStr", kString}, {"Message", kString}});
  PutDefinition(out, kInternalMapId, kMapT, [](std::string& b) {
    FieldWriter m(b);
    PutCommonType(m.Field(0), "map[string][]uint8", kInternalMapId);
    PutInt(m.Field(1), kString);
    PutInt(m.Field(2), kBytes);
    m.End();
  });
  return out;
}

const std::string& SampleTypes() {
  static const std::string types = BuildSampleTypes();
  return types;
}

// The Go name of the string type, which an interface value holding one
// carries.
constexpr std::string_view kGoStringName = "string";

void PutSample(std::string& b, const api::QuerySample& s) {
  FieldWriter f(b);
  if (s.Query != 0) PutUint(f.Field(kQuery), s.Query);
  if (!s.Database.empty()) PutBytes(f.Field(kDatabase), s.Database);
  if (!s.User.empty()) PutBytes(f.Field(kUser), s.User);
  if (!s.Origin.empty()) PutBytes(f.Field(kOrigin), s.Origin);
  if (!s.ApplicationName.empty()) PutBytes(f.Field(kApplicationName), s.ApplicationName);
  if (s.Host != 0) PutUint(f.Field(kHost), s.Host);
  if (s.Ts != 0) PutUint(f.Field(kTs), s.Ts);
  if (s.Latency != 0) PutFloat(f.Field(kLatency), s.Latency);  // -0 too, as Go
  if (!s.Text.empty()) PutBytes(f.Field(kText), s.Text);
  if (s.Truncated) PutUint(f.Field(kTruncated), 1);
  if (!s.SampleError.empty()) PutBytes(f.Field(kSampleError), s.SampleError);
  if (s.SampleWarnings != 0) PutUint(f.Field(kSampleWarnings), s.SampleWarnings);
  if (s.Plan && s.Plan->is_string()) {
    // An interface value: the concrete type's name, its id, then the value
    // as a single-field message of its own (delta 0, then the string).
    const auto& plan = s.Plan->get_ref<const std::string&>();
    std::string& p = f.Field(kPlan);
    PutBytes(p, kGoStringName);
    PutInt(p, kString);
    PutUint(p, 1 + UintSize(plan.size()) + plan.size());
    p.push_back('\0');
    PutBytes(p, plan);
  }
  if (!s.FailedRules.empty()) {
    std::string& r = f.Field(kFailedRules);
    PutUint(r, s.FailedRules.size());
    for (const api::RuleResult& rule : s.FailedRules) {
      FieldWriter rf(r);
      if (!rule.Id.empty()) PutBytes(rf.Field(0), rule.Id);
      if (!rule.Message.empty()) PutBytes(rf.Field(1), rule.Message);
      rf.End();
    }
  }
  if (s.ExplainError) {
    // A non-nil pointer in Go: the struct is sent even when all its fields
    // are zero.
    FieldWriter ef(f.Field(kExplainError));
    if (s.ExplainError->Code != 0) PutInt(ef.Field(0), s.ExplainError->Code);
    if (!s.ExplainError->CodeStr.empty()) PutBytes(ef.Field(1), s.ExplainError->CodeStr);
    if (!s.ExplainError->Message.empty()) PutBytes(ef.Field(2), s.ExplainError->Message);
    ef.End();
  }
  if (!s.ConnectionId.empty()) PutBytes(f.Field(kConnectionId), s.ConnectionId);
  if (!s.Internal.empty()) {
    std::string& m = f.Field(kInternal);
    PutUint(m, s.Internal.size());
    for (const auto& [k, v] : s.Internal) {
      PutBytes(m, k);
      PutBytes(m, v);
    }
  }
  if (!s.TextEmptyReason.empty()) PutBytes(f.Field(kTextEmptyReason), s.TextEmptyReason);
  f.End();
}

// ---- decoding ----

enum class WireKind : std::uint8_t { kArray, kSlice, kStruct, kMap, kOpaque };

struct WireField {
  std::string name;
  std::int32_t id = 0;
};

struct WireType {
  WireKind kind = WireKind::kOpaque;
  std::string name;
  std::int64_t id = 0;  // as the definition states it
  std::int32_t elem = 0;
  std::int32_t key = 0;
  std::uint64_t len = 0;
  std::vector<WireField> fields;
  // A struct read as a MetricAgentData: where its fields sit (-1 absent).
  bool record = false;
  int typeField = -1;
  int nameField = -1;
  int valueField = -1;
};

using TypeTable = std::unordered_map<std::int32_t, WireType>;

// Bounds on what a peer can make the decoder hold or do.
constexpr std::size_t kMaxTypes = 1024;
constexpr std::size_t kMaxFrames = 64;  // messages one value may span
constexpr std::size_t kMaxTypeName = 1024;  // and field name
// Fields of all defined structs together: a field costs the peer three
// bytes and the table about forty, so the type count alone let a peer make
// the decoder hold gigabytes.
constexpr std::size_t kMaxFields = std::size_t{1} << 16;
constexpr int kMaxDepth = 100;

enum class Step : std::uint8_t { kDone, kMore, kBad };

// One attempt at the unit at the front of the buffer: a type definition, or
// a value with the messages it spans. Fails with kMore when bytes are
// missing; the caller then undoes the definitions it added and tries again
// from the start once the bytes it needs are there.
class Parser {
 public:
  Parser(std::string_view data, TypeTable& types) : data_(data), types_(types) {}

  Step Run() {
    if (!OpenFrame()) return step_;
    std::int64_t id = 0;
    if (!ReadInt(id)) return step_;
    if (id < 0) {
      if (!Define(id) || !AtFrameEnd("type definition")) return step_;
      return Step::kDone;
    }
    if (!Value(id) || !AtFrameEnd("value")) return step_;
    return Step::kDone;
  }

  // Bytes of the unit, after kDone.
  std::size_t consumed() const { return end_; }
  // Bytes needed before another attempt makes sense, after kMore.
  std::size_t need() const { return need_; }
  core::Error error() const { return core::Error(code_, "gob: " + message_); }
  std::optional<MetricAgentData>& record() { return record_; }

  void Undo() {
    for (std::int32_t id : added_) types_.erase(id);
    added_.clear();
  }

 private:
  bool Bad(std::string message, core::Code code = core::Code::kInvalidArgument) {
    step_ = Step::kBad;
    message_ = std::move(message);
    code_ = code;
    return false;
  }
  bool More(std::size_t need) {
    step_ = Step::kMore;
    need_ = need;
    return false;
  }

  // Moves to the message after the current one. Only the start of a unit
  // and an interface's type definitions cross into a new message.
  bool OpenFrame() {
    if (frames_ == kMaxFrames) {
      return Bad("a value spans more than " + std::to_string(kMaxFrames) + " messages", core::Code::kOutOfRange);
    }
    const std::size_t p = end_;
    if (p >= data_.size()) return More(p + 1);
    const auto b = static_cast<std::uint8_t>(data_[p]);
    std::uint64_t n = b;
    std::size_t header = 1;
    if (b >= 0x80) {
      const std::size_t k = static_cast<std::size_t>(-static_cast<int>(static_cast<std::int8_t>(b)));
      if (k > 8) return Bad("bad message length");
      if (data_.size() - p < 1 + k) return More(p + 1 + k);
      n = 0;
      for (std::size_t i = 0; i < k; ++i) n = n << 8 | static_cast<std::uint8_t>(data_[p + 1 + i]);
      header += k;
    }
    if (n == 0) return Bad("empty message");
    if (n > kMaxGobMessage || body_ + n > kMaxGobMessage) {
      const std::string what = body_ == 0 ? "message of " : "value spread over messages of ";
      return Bad(what + std::to_string(body_ + n) + " bytes, over the limit of " + std::to_string(kMaxGobMessage),
                 core::Code::kOutOfRange);
    }
    if (data_.size() - p - header < n) return More(p + header + n);
    body_ += n;
    ++frames_;
    pos_ = p + header;
    end_ = pos_ + static_cast<std::size_t>(n);
    return true;
  }

  bool AtFrameEnd(const char* what) {
    if (pos_ != end_) return Bad(std::to_string(end_ - pos_) + " bytes after a " + what);
    return true;
  }

  bool ReadUint(std::uint64_t& x) {
    if (pos_ >= end_) return Bad("message ends inside a value");
    const auto b = static_cast<std::uint8_t>(data_[pos_++]);
    if (b < 0x80) {
      x = b;
      return true;
    }
    const std::size_t k = static_cast<std::size_t>(-static_cast<int>(static_cast<std::int8_t>(b)));
    if (k > 8) return Bad("bad unsigned integer");
    if (end_ - pos_ < k) return Bad("message ends inside an integer");
    x = 0;
    for (std::size_t i = 0; i < k; ++i) x = x << 8 | static_cast<std::uint8_t>(data_[pos_++]);
    return true;
  }

  bool ReadInt(std::int64_t& i) {
    std::uint64_t u = 0;
    if (!ReadUint(u)) return false;
    const auto half = static_cast<std::int64_t>(u >> 1);
    i = (u & 1) != 0 ? ~half : half;
    return true;
  }

  // A byte count that must fit in the rest of the message.
  bool ReadLen(std::size_t& n) {
    std::uint64_t u = 0;
    if (!ReadUint(u)) return false;
    if (u > end_ - pos_) return Bad("length " + std::to_string(u) + " exceeds the message");
    n = static_cast<std::size_t>(u);
    return true;
  }

  // An element count: every element takes at least one byte, of this
  // message or of the later ones the value may still span under its size
  // limit. The bound is what the value could hold, not what has arrived, so
  // that a stream gives the same outcome however its bytes are delivered.
  bool ReadCount(std::uint64_t& n) {
    if (!ReadUint(n)) return false;
    const std::size_t room = (end_ - pos_) + (kMaxGobMessage - body_);
    if (n > room) return Bad("count " + std::to_string(n) + " exceeds what the value can hold");
    return true;
  }

  bool ReadString(std::string& s) {
    std::size_t n = 0;
    if (!ReadLen(n)) return false;
    s.assign(data_.data() + pos_, n);
    pos_ += n;
    return true;
  }

  bool SkipLen() {
    std::size_t n = 0;
    if (!ReadLen(n)) return false;
    pos_ += n;
    return true;
  }

  // The fields of a struct value with `count` fields; `field(i)` reads field
  // i's value.
  template <class F>
  bool ReadFields(std::size_t count, F&& field) {
    std::int64_t at = -1;
    for (;;) {
      std::uint64_t delta = 0;
      if (!ReadUint(delta)) return false;
      if (delta == 0) return true;
      if (delta > static_cast<std::uint64_t>(static_cast<std::int64_t>(count) - 1 - at)) {
        return Bad("field delta " + std::to_string(delta) + " beyond the struct's " + std::to_string(count) +
                   " fields");
      }
      at += static_cast<std::int64_t>(delta);
      if (!field(static_cast<std::size_t>(at))) return false;
    }
  }

  bool ReadTypeId(std::int32_t& id) {
    std::int64_t v = 0;
    if (!ReadInt(v)) return false;
    if (v <= 0 || v > INT32_MAX) return Bad("bad type id " + std::to_string(v));
    id = static_cast<std::int32_t>(v);
    return true;
  }

  bool ReadCommonType(WireType& t) {
    return ReadFields(2, [&](std::size_t f) {
      if (f == 0) {
        if (!ReadString(t.name)) return false;
        if (t.name.size() > kMaxTypeName) return Bad("type name of " + std::to_string(t.name.size()) + " bytes");
        return true;
      }
      return ReadInt(t.id);
    });
  }

  bool ReadStructType(WireType& t) {
    return ReadFields(2, [&](std::size_t f) {
      if (f == 0) return ReadCommonType(t);
      std::uint64_t n = 0;
      if (!ReadUint(n)) return false;
      if (n > end_ - pos_) return Bad("struct of " + std::to_string(n) + " fields exceeds the message");
      std::size_t defined = 0;
      for (const auto& [id, other] : types_) defined += other.fields.size();
      // A field takes at least three bytes of the message.
      t.fields.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(n, (end_ - pos_) / 3)));
      for (std::uint64_t i = 0; i < n; ++i) {
        if (defined + t.fields.size() >= kMaxFields) {
          return Bad("more than " + std::to_string(kMaxFields) + " struct fields defined", core::Code::kOutOfRange);
        }
        WireField& wf = t.fields.emplace_back();
        const bool ok = ReadFields(2, [&](std::size_t g) { return g == 0 ? ReadString(wf.name) : ReadTypeId(wf.id); });
        if (!ok) return false;
        if (wf.name.size() > kMaxTypeName) return Bad("field name of " + std::to_string(wf.name.size()) + " bytes");
        if (wf.id == 0) return Bad("field " + wf.name + " of " + t.name + " has no type");
      }
      return true;
    });
  }

  // A definition: a wireType value with exactly one kind set.
  bool Define(std::int64_t negated) {
    if (negated < -static_cast<std::int64_t>(INT32_MAX)) return Bad("bad type id " + std::to_string(negated));
    const auto id = static_cast<std::int32_t>(-negated);
    if (id < kFirstUserId) return Bad("definition of reserved type id " + std::to_string(id));
    if (types_.count(id) != 0) return Bad("type " + std::to_string(id) + " defined twice");
    if (types_.size() >= kMaxTypes) {
      return Bad("more than " + std::to_string(kMaxTypes) + " types defined", core::Code::kOutOfRange);
    }
    WireType t;
    int kinds = 0;
    const bool ok = ReadFields(kWireTypeFields, [&](std::size_t f) {
      ++kinds;
      switch (f) {
        case kArrayT:
          t.kind = WireKind::kArray;
          return ReadFields(3, [&](std::size_t g) {
            if (g == 0) return ReadCommonType(t);
            if (g == 1) return ReadTypeId(t.elem);
            std::int64_t len = 0;
            if (!ReadInt(len)) return false;
            if (len < 0) return Bad("array of negative length");
            t.len = static_cast<std::uint64_t>(len);
            return true;
          });
        case kSliceT:
          t.kind = WireKind::kSlice;
          return ReadFields(2, [&](std::size_t g) { return g == 0 ? ReadCommonType(t) : ReadTypeId(t.elem); });
        case kStructT:
          t.kind = WireKind::kStruct;
          return ReadStructType(t);
        case kMapT:
          t.kind = WireKind::kMap;
          return ReadFields(3, [&](std::size_t g) {
            if (g == 0) return ReadCommonType(t);
            return ReadTypeId(g == 1 ? t.key : t.elem);
          });
        default:
          // A type that encodes itself (GobEncoder and kin): its values are
          // byte strings.
          t.kind = WireKind::kOpaque;
          return ReadFields(1, [&](std::size_t) { return ReadCommonType(t); });
      }
    });
    if (!ok) return false;
    if (kinds != 1) {
      return Bad("definition of type " + std::to_string(id) + " describes " + std::to_string(kinds) + " kinds");
    }
    if (t.id != id) return Bad("definition of type " + std::to_string(id) + " names itself " + std::to_string(t.id));
    if (t.kind == WireKind::kStruct) {
      if (t.fields.size() > static_cast<std::size_t>(INT_MAX)) return Bad("too many fields");
      for (std::size_t i = 0; i < t.fields.size(); ++i) {
        const std::string& name = t.fields[i].name;
        int* slot = nullptr;
        if (name == "Type") slot = &t.typeField;
        if (name == "Name") slot = &t.nameField;
        if (name == "Value") slot = &t.valueField;
        if (slot != nullptr && *slot < 0) *slot = static_cast<int>(i);
      }
      t.record = t.name == "MetricAgentData" || (t.typeField >= 0 && t.nameField >= 0 && t.valueField >= 0);
    }
    types_.emplace(id, std::move(t));
    added_.push_back(id);
    return true;
  }

  bool Known(std::int64_t id) const {
    return (id >= kBool && id <= kInterface) || (id <= INT32_MAX && types_.count(static_cast<std::int32_t>(id)) != 0);
  }

  const WireType* Find(std::int64_t id) const {
    if (id <= 0 || id > INT32_MAX) return nullptr;
    auto it = types_.find(static_cast<std::int32_t>(id));
    return it == types_.end() ? nullptr : &it->second;
  }

  // A top-level value: a struct is its fields; anything else is sent as the
  // only field of a struct, without the end mark.
  bool Value(std::int64_t id) {
    const WireType* t = Find(id);
    if (t != nullptr && t->kind == WireKind::kStruct) return t->record ? Record(*t) : Skip(id, 0);
    if (id == 0 || !Known(id)) return Bad("value of undefined type " + std::to_string(id));
    std::uint64_t delta = 0;
    if (!ReadUint(delta)) return false;
    if (delta != 0) return Bad("single value with field delta " + std::to_string(delta));
    return Skip(id, 1);
  }

  bool CheckField(const WireType& t, int field, std::int32_t want, const char* name, const char* wantName) {
    if (field < 0 || t.fields[static_cast<std::size_t>(field)].id == want) return true;
    return Bad(t.name + " field " + name + " has type " + std::to_string(t.fields[static_cast<std::size_t>(field)].id) +
               ", want " + wantName);
  }

  bool Record(const WireType& t) {
    if (!CheckField(t, t.typeField, kUint, "Type", "uint") || !CheckField(t, t.nameField, kString, "Name", "string") ||
        !CheckField(t, t.valueField, kString, "Value", "string")) {
      return false;
    }
    MetricAgentData r;
    const bool ok = ReadFields(t.fields.size(), [&](std::size_t f) {
      const int i = static_cast<int>(f);
      if (i == t.typeField) {
        std::uint64_t v = 0;
        if (!ReadUint(v)) return false;
        if (v > UINT8_MAX) return Bad("Type " + std::to_string(v) + " out of range");
        r.Type = static_cast<std::uint8_t>(v);
        return true;
      }
      if (i == t.nameField) return ReadString(r.Name);
      if (i == t.valueField) return ReadString(r.Value);
      return Skip(t.fields[f].id, 1);
    });
    if (!ok) return false;
    record_ = std::move(r);
    return true;
  }

  bool Skip(std::int64_t id, int depth) {
    if (depth > kMaxDepth) return Bad("values nested more than " + std::to_string(kMaxDepth) + " deep");
    std::uint64_t x = 0;
    switch (id) {
      case kBool:
      case kInt:
      case kUint:
      case kFloat:
        return ReadUint(x);
      case kComplex:
        return ReadUint(x) && ReadUint(x);
      case kBytes:
      case kString:
        return SkipLen();
      case kInterface:
        return SkipInterface();
      default:
        break;
    }
    const WireType* t = Find(id);
    if (t == nullptr) return Bad("value of undefined type " + std::to_string(id));
    switch (t->kind) {
      case WireKind::kStruct:
        return ReadFields(t->fields.size(), [&](std::size_t f) { return Skip(t->fields[f].id, depth + 1); });
      case WireKind::kArray:
      case WireKind::kSlice: {
        std::uint64_t n = 0;
        if (!ReadCount(n)) return false;
        if (t->kind == WireKind::kArray && n != t->len) {
          return Bad("array of " + std::to_string(n) + " elements, its type has " + std::to_string(t->len));
        }
        for (std::uint64_t i = 0; i < n; ++i) {
          if (!Skip(t->elem, depth + 1)) return false;
        }
        return true;
      }
      case WireKind::kMap: {
        std::uint64_t n = 0;
        if (!ReadCount(n)) return false;
        for (std::uint64_t i = 0; i < n; ++i) {
          if (!Skip(t->key, depth + 1) || !Skip(t->elem, depth + 1)) return false;
        }
        return true;
      }
      case WireKind::kOpaque:
        return SkipLen();
    }
    return Bad("bad type");
  }

  // The concrete type's name (empty for nil), the definitions it needs that
  // the stream has not carried yet (each may end a message; the next one
  // continues the value), its id, and the value as a counted byte string.
  bool SkipInterface() {
    std::size_t nameLen = 0;
    if (!ReadLen(nameLen)) return false;
    if (nameLen == 0) return true;
    if (nameLen > kMaxTypeName) return Bad("interface type name of " + std::to_string(nameLen) + " bytes");
    pos_ += nameLen;
    std::int64_t id = 0;
    for (;;) {
      if (pos_ == end_ && !OpenFrame()) return false;
      if (!ReadInt(id)) return false;
      if (id >= 0) break;
      if (!Define(id)) return false;
      if (pos_ != end_) {
        std::uint64_t count = 0;  // of the next definition, which follows in this message
        if (!ReadUint(count)) return false;
      }
    }
    if (id == 0 || !Known(id)) return Bad("interface value of undefined type " + std::to_string(id));
    return SkipLen();
  }

  const std::string_view data_;
  TypeTable& types_;
  std::vector<std::int32_t> added_;
  std::size_t pos_ = 0;  // next byte to read
  std::size_t end_ = 0;  // end of the current message
  std::size_t body_ = 0;
  std::size_t frames_ = 0;
  Step step_ = Step::kBad;
  std::size_t need_ = 0;
  std::string message_;
  core::Code code_ = core::Code::kInvalidArgument;
  std::optional<MetricAgentData> record_;
};

}  // namespace

core::Status SampleEncoder::Encode(const api::QuerySample& sample, const GobWriter& write) {
  buf_.clear();
  if (!defined_) buf_ += SampleTypes();
  // The value goes after room for its length, which is known only at the
  // end; the definitions then move up to meet it.
  const std::size_t head = buf_.size();
  buf_.append(kMaxUintSize, '\0');
  PutInt(buf_, kQuerySampleId);
  PutSample(buf_, sample);
  char count[kMaxUintSize];
  const std::size_t n = UintBytes(buf_.size() - head - kMaxUintSize, count);
  const std::size_t start = kMaxUintSize - n;
  std::memcpy(buf_.data() + head + start, count, n);
  if (head > 0 && start > 0) std::memmove(buf_.data() + start, buf_.data(), head);
  core::Status st = write(std::string_view(buf_).substr(start));
  if (st.ok()) defined_ = true;
  return st;
}

struct MetricDecoder::State {
  std::string buf;
  std::size_t off = 0;   // start of the unread bytes
  std::size_t need = 0;  // buf.size() to reach before trying again
  TypeTable types;
  std::optional<core::Error> error;

  void Compact() {
    if (off == buf.size()) {
      need = 0;
      // Let go of the room a large message took.
      if (buf.capacity() > 64 * 1024) {
        std::string().swap(buf);
      } else {
        buf.clear();
      }
      off = 0;
    } else if (off > 64 * 1024 && off > buf.size() / 2) {
      buf.erase(0, off);
      need = need > off ? need - off : 0;
      off = 0;
    }
  }
};

MetricDecoder::MetricDecoder() : st_(std::make_unique<State>()) {}
MetricDecoder::~MetricDecoder() = default;

void MetricDecoder::Feed(std::string_view bytes) {
  if (!st_->error) st_->buf.append(bytes);
}

std::size_t MetricDecoder::Buffered() const { return st_->buf.size() - st_->off; }

core::Result<std::optional<MetricAgentData>> MetricDecoder::Next() {
  State& st = *st_;
  if (st.error) return *st.error;
  for (;;) {
    if (st.off == st.buf.size() || st.buf.size() < st.need) return std::optional<MetricAgentData>();
    Parser p(std::string_view(st.buf).substr(st.off), st.types);
    switch (p.Run()) {
      case Step::kMore:
        p.Undo();
        st.need = st.off + p.need();
        st.Compact();
        return std::optional<MetricAgentData>();
      case Step::kBad:
        st.error = p.error();
        std::string().swap(st.buf);
        st.off = st.need = 0;
        return *st.error;
      case Step::kDone:
        break;
    }
    st.off += p.consumed();
    st.need = 0;
    std::optional<MetricAgentData> r = std::move(p.record());
    st.Compact();
    if (r) return r;
  }
}

}  // namespace qz::ipc
