/*
 * Expands printf-style templates, with Go-like verbs such as %v and %q added, over an array of
 * typed arguments. formatArgs scans the template, fills a Spec for each conversion and passes it
 * with the next argument to formatOne, which picks snprintf through appendC or plain text through
 * appendPadded. The argument's stored kind decides how it is read, so a verb that does not fit
 * falls back to the value's plain form. Missing, surplus and unknown items are marked in the
 * output. joinLn and joinCat use no template and share appendValue with the rest.
 */
#include "log/format.h"

#include <charconv>
#include <cstdio>
#include <sstream>

namespace qz::log::detail {

namespace {

// Widths and precisions beyond this are format-string typos, not intent.
constexpr int kMaxWidth = 4096;

// A width or precision of -1 means that none was given, which differs from 0: "%.0f" rounds to a
// whole number, while "%f" prints six decimals.
struct Spec {
  bool minus = false, plus = false, space = false, sharp = false, zero = false;
  int width = -1;
  int prec = -1;
};

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  // Read as unsigned so that bytes from 0x80 up do not turn negative, which would make them pass
  // the test for control characters below.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // Two hex digits are written even for small values: byte 0x1b becomes \x1b and byte 0x01
          // becomes \x01.
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);  // bytes of UTF-8 sequences pass through
        }
    }
  }
  out += '"';
}

template <class T>
void appendNumber(std::string& out, T v) {
  // to_chars ignores the locale and gives the shortest text that reads back as the same
  // floating-point value, so 0.1 prints as 0.1. That text fits in 64 bytes.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// The plain (%v) form of a value; quoted text for %#v.
void appendValue(std::string& out, const Arg& a, bool quoteText) {
  switch (a.kind) {
    case Arg::Kind::kInt: appendNumber(out, a.i); break;
    case Arg::Kind::kUint: appendNumber(out, a.u); break;
    case Arg::Kind::kChar: out += static_cast<char>(a.i); break;
    case Arg::Kind::kFloat: appendNumber(out, a.f); break;
    case Arg::Kind::kBool: out += a.b ? "true" : "false"; break;
    case Arg::Kind::kStr:
      if (quoteText) {
        appendQuoted(out, a.s);
      } else {
        out += a.s;
      }
      break;
    case Arg::Kind::kPtr:
      if (a.p == nullptr) {
        out += "<nil>";
      } else {
        char buf[32];
        int n = std::snprintf(buf, sizeof buf, "%p", a.p);
        if (n > 0) out.append(buf, static_cast<size_t>(n));
      }
      break;
    case Arg::Kind::kOther: {
      // The argument's own put function writes the value to a stream; an ostringstream collects
      // the text.
      std::ostringstream os;
      a.put(os, a.p);
      out += os.str();
      break;
    }
  }
}

void appendPadded(std::string& out, std::string_view text, const Spec& sp) {
  // The sign is tested before the cast, because an absent width of -1 would become a huge size_t.
  // Width counts bytes: "ab" in width 5 gets three spaces, and a two-byte UTF-8 character uses up
  // two. The zero flag has no effect on text.
  size_t pad = sp.width > 0 && static_cast<size_t>(sp.width) > text.size() ? sp.width - text.size() : 0;
  if (!sp.minus) out.append(pad, ' ');
  out += text;
  if (sp.minus) out.append(pad, ' ');
}

void appendValuePadded(std::string& out, const Arg& a, const Spec& sp, bool quoteText = false) {
  // Built apart from out because the padding depends on the finished length.
  std::string v;
  appendValue(v, a, quoteText);
  appendPadded(out, v, sp);
}

// Runs snprintf for one conversion whose argument type matches `conv`
// exactly (long long for "lld", unsigned long long for "llu"/"llx", double for
// "f", int for "c", const void* for "p").
template <class T>
void appendC(std::string& out, const Spec& sp, const char* conv, T v) {
  // Rebuilds the C format with a length modifier that fits T: "%08d" with 42 becomes "%08lld" and
  // prints 00000042. The longest case is '%', five flags, four width digits, a dot with four
  // precision digits, three letters and the NUL, 19 bytes in all. This relies on readNumber
  // capping both numbers at 4096.
  char f[32];
  char* p = f;
  *p++ = '%';
  if (sp.minus) *p++ = '-';
  if (sp.plus) *p++ = '+';
  if (sp.space) *p++ = ' ';
  if (sp.sharp) *p++ = '#';
  if (sp.zero) *p++ = '0';
  if (sp.width >= 0) p += std::snprintf(p, 8, "%d", sp.width);
  if (sp.prec >= 0) p += std::snprintf(p, 9, ".%d", sp.prec);
  while (*conv) *p++ = *conv++;
  *p = '\0';
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, f, v);
  if (n < 0) return;
  // snprintf returns the full length without the NUL, even when it had to cut the text. A width of
  // 200 gives n = 200, so the second pass prints straight into out, with one extra byte for the
  // NUL that the last resize drops.
  if (static_cast<size_t>(n) < sizeof buf) {
    out.append(buf, static_cast<size_t>(n));
    return;
  }
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(n) + 1);
  std::snprintf(out.data() + at, static_cast<size_t>(n) + 1, f, v);
  out.resize(at + static_cast<size_t>(n));
#pragma GCC diagnostic pop
}

// Bools are left out, so %d with a bool prints true or false.
bool isInteger(const Arg& a) {
  return a.kind == Arg::Kind::kInt || a.kind == Arg::Kind::kUint || a.kind == Arg::Kind::kChar;
}

void formatOne(std::string& out, const Spec& sp, char verb, const Arg& a) {
  switch (verb) {
    case 'd':
    case 'i':
      // Tested before the signed case, since a value above the signed maximum would print as
      // negative through "lld".
      if (a.kind == Arg::Kind::kUint) {
        appendC(out, sp, "llu", a.u);
      } else if (isInteger(a)) {
        appendC(out, sp, "lld", a.i);
      } else {
        appendValuePadded(out, a, sp);
      }
      return;
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      if (isInteger(a)) {
        const char conv[] = {'l', 'l', verb, '\0'};
        appendC(out, sp, conv, a.u);
      } else if (a.kind == Arg::Kind::kStr && (verb == 'x' || verb == 'X')) {
        // Each byte gives two digits, so "Hi" prints as 4869. Only the width and '-' apply here;
        // the precision is not used.
        const char* digits = verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
        std::string hex;
        hex.reserve(a.s.size() * 2);
        for (unsigned char c : a.s) {
          hex += digits[c >> 4];
          hex += digits[c & 0xf];
        }
        appendPadded(out, hex, sp);
      } else {
        appendValuePadded(out, a, sp);
      }
      return;
    case 'c':
      if (isInteger(a)) {
        // Only the low byte is printed: 321 is 0x141, which leaves 0x41, 'A'.
        appendC(out, sp, "c", static_cast<int>(static_cast<unsigned char>(a.u)));
      } else {
        appendValuePadded(out, a, sp);
      }
      return;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A': {
      const char conv[] = {verb, '\0'};
      if (a.kind == Arg::Kind::kFloat) {
        appendC(out, sp, conv, a.f);
      } else if (a.kind == Arg::Kind::kUint) {
        // Integers are converted first, because snprintf reads a double for these verbs; "%.1f"
        // with 3 prints 3.0.
        appendC(out, sp, conv, static_cast<double>(a.u));
      } else if (isInteger(a)) {
        appendC(out, sp, conv, static_cast<double>(a.i));
      } else {
        appendValuePadded(out, a, sp);
      }
      return;
    }
    case 's':
      if (a.kind == Arg::Kind::kStr) {
        std::string_view s = a.s;
        // Precision cuts by bytes, so "%.3s" with "hello" gives hel; a multi-byte character can be
        // split.
        if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < s.size()) s = s.substr(0, static_cast<size_t>(sp.prec));
        appendPadded(out, s, sp);
      } else {
        appendValuePadded(out, a, sp);
      }
      return;
    case 'v':
      appendValuePadded(out, a, sp, sp.sharp);
      return;
    case 't':
      appendValuePadded(out, a, sp);
      return;
    case 'q':
      if (a.kind == Arg::Kind::kStr) {
        std::string q;
        appendQuoted(q, a.s);
        appendPadded(out, q, sp);
      } else {
        appendValuePadded(out, a, sp);
      }
      return;
    case 'p':
      // A null pointer takes the other branch and prints as <nil>, the same as under %v.
      if (a.kind == Arg::Kind::kPtr && a.p != nullptr) {
        appendC(out, sp, "p", a.p);
      } else {
        appendValuePadded(out, a, sp);
      }
      return;
    default:
      // The argument is used up and shown inside the marker: "%y" with 5 gives %!y(5). 'n' ends
      // here too and so never reaches snprintf.
      out += "%!";
      out += verb;
      out += '(';
      appendValue(out, a, false);
      out += ')';
  }
}

// Reads a width or precision: digits, or '*' taking the next integer argument.
int readNumber(std::string_view fmt, size_t& i, const Arg* args, size_t n, size_t& argi, bool& fromArg) {
  fromArg = false;
  if (i < fmt.size() && fmt[i] == '*') {
    ++i;
    fromArg = true;
    if (argi >= n || !isInteger(args[argi])) return -1;
    const Arg& a = args[argi++];
    // A large unsigned value is capped before the cast; otherwise it could turn negative and be
    // taken for left alignment.
    long long v = a.kind == Arg::Kind::kUint ? static_cast<long long>(a.u > kMaxWidth ? kMaxWidth : a.u) : a.i;
    return static_cast<int>(v < -kMaxWidth ? -kMaxWidth : v > kMaxWidth ? kMaxWidth : v);
  }
  int v = 0;
  bool any = false;
  while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
    any = true;
    v = v * 10 + (fmt[i] - '0');
    // Capped after each digit, so v never exceeds 40969 and a long run of digits cannot overflow.
    if (v > kMaxWidth) v = kMaxWidth;
    ++i;
  }
  return any ? v : -1;
}

}  // namespace

std::string formatArgs(std::string_view fmt, const Arg* args, size_t n) {
  std::string out;
  out.reserve(fmt.size() + 16 * n);
  size_t argi = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt.substr(i));
      break;
    }
    out.append(fmt.substr(i, pct - i));
    i = pct + 1;
    // "%%" uses no argument. It is recognised only when the two signs are adjacent.
    if (i < fmt.size() && fmt[i] == '%') {
      out += '%';
      ++i;
      continue;
    }
    Spec sp;
    // Flags may come in any order and may repeat. A leading 0 is taken as a flag, so "%05d" gives
    // zero padding with width 5.
    for (; i < fmt.size(); ++i) {
      char c = fmt[i];
      if (c == '-') {
        sp.minus = true;
      } else if (c == '+') {
        sp.plus = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == '0') {
        sp.zero = true;
      } else {
        break;
      }
    }
    bool fromArg = false;
    sp.width = readNumber(fmt, i, args, n, argi, fromArg);
    if (fromArg && sp.width < 0) {
      sp.minus = true;  // a negative '*' width means left-aligned, as in C
      sp.width = -sp.width;
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      sp.prec = readNumber(fmt, i, args, n, argi, fromArg);
      // A negative precision from '*' stays negative and so counts as not given, as in C.
      if (sp.prec < 0 && !fromArg) sp.prec = 0;  // "%.f" means precision 0
    }
    // Length modifiers are skipped: the argument's own type decides. 't' is
    // one only before an integer verb, so that "%t" stays the bool verb.
    while (i < fmt.size() && (std::strchr("hlLjz", fmt[i]) != nullptr ||
                              (fmt[i] == 't' && i + 1 < fmt.size() && std::strchr("diouxX", fmt[i + 1]) != nullptr))) {
      ++i;
    }
    if (i >= fmt.size()) {
      // The template ended inside a conversion: "50%" yields 50%!(NOVERB). Arguments left over are
      // still listed after it.
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i++];
    // A verb without an argument is marked and the scan goes on, so the rest of the template still
    // appears.
    if (argi >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    formatOne(out, sp, verb, args[argi++]);
  }
  // Surplus arguments are kept visible: "a" with 1 and 2 gives a%!(EXTRA 1, 2).
  if (argi < n) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < n; ++k) {
      if (k > argi) out += ", ";
      appendValue(out, args[k], false);
    }
    out += ')';
  }
  return out;
}

std::string joinLn(const Arg* args, size_t n) {
  std::string out;
  for (size_t k = 0; k < n; ++k) {
    if (k > 0) out += ' ';
    appendValue(out, args[k], false);
  }
  out += '\n';
  return out;
}

std::string joinCat(const Arg* args, size_t n) {
  std::string out;
  for (size_t k = 0; k < n; ++k) {
    // A space goes only between two neighbours that are both not strings: "a", 1, 2, "b" gives a1
    // 2b. joinLn, in contrast, separates all arguments.
    if (k > 0 && args[k - 1].kind != Arg::Kind::kStr && args[k].kind != Arg::Kind::kStr) out += ' ';
    appendValue(out, args[k], false);
  }
  return out;
}

}  // namespace qz::log::detail
