/*
 * Turns binding text into an optional container name and a list of normalised address:port
 * strings, and compares such values. ParseBindings cuts off the name, splits the rest at commas
 * and passes the pieces through sanitizedBinds. Equal compares the printed text, so it depends on
 * the order of the binds.
 */
#include "host/bindings.h"

#include <algorithm>

#include "host/text.h"
#include "net/addr.h"

namespace qz::host {

namespace {

// Empty pieces are kept: "a,,b" gives three and an empty text gives one.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = text.find(sep, start);
    out.emplace_back(text.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) return out;
    start = pos + 1;
  }
}

}  // namespace

std::string Bindings::GetBinds() const { return Join(bind_, ","); }

std::string Bindings::String() const {
  if (namespace_.empty()) return GetBinds();
  return namespace_ + "@(" + GetBinds() + ")";
}

bool Bindings::RequiresIPv6() const {
  return std::any_of(bind_.begin(), bind_.end(), [](const std::string& b) { return !b.empty() && b[0] == '['; });
}

std::string String(const std::optional<Bindings>& b) { return b ? b->String() : std::string(); }

std::vector<std::string> sanitizedBinds(const std::vector<std::string>& items, bool resolve) {
  std::vector<std::string> out;
  for (const auto& item : items) {
    if (resolve) {
      auto binds = net::GetOrResolveBindStr(item);
      // Drops what was gathered so far, so callers can take an empty list as a rejection.
      if (binds.empty()) return {};
      out.insert(out.end(), binds.begin(), binds.end());
    } else {
      auto bind = net::GetBindStr(item);
      if (bind.empty()) return {};
      out.push_back(std::move(bind));
    }
  }
  // One name can give several addresses; a fixed order lets Equal match the same set however it
  // was listed.
  if (resolve) std::sort(out.begin(), out.end());
  return out;
}

std::optional<Bindings> ParseBindings(std::string_view text, bool resolve) {
  std::string name;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    // Exactly one "@(" separating a non-empty name from "binds)".
    auto at = text.find("@(");
    if (at == std::string_view::npos || text.find("@(", at + 2) != std::string_view::npos) return std::nullopt;
    auto rest = text.substr(at + 2);
    if (at == 0 || rest.size() < 2 || rest.back() != ')') return std::nullopt;
    name = std::string(text.substr(0, at));
    list = rest.substr(0, rest.size() - 1);
  }
  auto binds = sanitizedBinds(split(list, ','), resolve);
  if (binds.empty()) return std::nullopt;
  return Bindings(std::move(binds), std::move(name));
}

bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b) { return String(a) == String(b); }

bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b) {
  if (!a && !b) return true;
  if (!a || !b || a->GetNamespace() != b->GetNamespace()) return false;
  if (a->Binds().size() < b->Binds().size()) return false;
  if (a->Binds().size() == b->Binds().size()) return Equal(a, b);
  const std::string all = "|" + Join(a->Binds(), "|") + "|";
  return std::all_of(b->Binds().begin(), b->Binds().end(),
                     [&](const std::string& bind) { return all.find("|" + bind + "|") != std::string::npos; });
}

}  // namespace qz::host
