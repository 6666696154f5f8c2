// Server bindings: the address:port pairs the MongoDB server listens on,
// optionally inside a named container's network namespace.
//
// Binding text syntax: "10.0.0.5:27017,[::1]:27017" for the agent's own
// network namespace, or "NAME@(bind,bind...)" for a container, e.g.
// "HN=0a1b2c3d4e5f@(172.17.0.2:27017)". ParseBindings turns it into a
// Bindings value whose binds are in the normal form of net/addr.h, so two
// bindings compare by text.
//
// Bindings is a plain value; "absent" bindings are an empty std::optional,
// which Equal and Contains accept and which prints as "".
//
// Network namespaces belong to threads: every task that captures or lists
// devices calls SetDefaultNetNamespace first and keeps its thread until it
// calls the returned release function.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qz::host {

class Bindings {
 public:
  Bindings() = default;
  Bindings(std::vector<std::string> binds, std::string ns) : bind_(std::move(binds)), namespace_(std::move(ns)) {}

  // The binds joined with ","; with a container name: NAME@(binds).
  std::string String() const;
  // The binds joined with ",".
  std::string GetBinds() const;
  // The container name, empty for the agent's own network namespace.
  const std::string& GetNamespace() const { return namespace_; }
  // Some bind is an IPv6 one ("[...]:port").
  bool RequiresIPv6() const;
  const std::vector<std::string>& Binds() const { return bind_; }

 private:
  std::vector<std::string> bind_;
  std::string namespace_;
};

// The text form of possibly absent bindings ("" when absent).
std::string String(const std::optional<Bindings>& b);

// Parses a binding text. Without `resolve` every bind must be numeric; with
// it, host names are resolved (one bind per address) and the binds sorted.
// One bad item rejects the whole text: the result is then absent.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

// The binds of `items` in normal form (see ParseBindings); empty when any
// item does not parse or resolve.
std::vector<std::string> sanitizedBinds(const std::vector<std::string>& items, bool resolve);

// Same text form.
bool Equal(const std::optional<Bindings>& a, const std::optional<Bindings>& b);
// `a` holds every bind of `b`, under the same container name. Two absent
// values contain each other; an absent and a present one do not.
bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b);

// Joins, for the whole process, the network namespace of the one process
// whose container bindings contain `bindings` (see host/netns.h); true also
// when the bindings name no container, so no join is needed. Logs why it
// fails. Called once at start-up, before any capture task exists; a second,
// different join ends the process as an internal error.
bool SetupNetNamespace(const std::optional<Bindings>& bindings);

using ReleaseFunc = std::function<void()>;
// Puts the calling thread into the network namespace the agent joined for
// its bindings and returns the function that ends that use; it must run on
// the same thread, which returns to the namespace it was in. Without a
// joined namespace, which is the case until a container binding has been
// set up, the thread stays in the agent's own namespace and the release does
// nothing.
ReleaseFunc SetDefaultNetNamespace();

}  // namespace qz::host
