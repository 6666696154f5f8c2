// The binding watchdog of live capture.
//
// Capture is set up once, for the bindings and devices found at start-up.
// Once a minute the watchdog checks that this set-up still holds and that
// request/response traffic is still seen; when the bindings changed, stayed
// unresolvable for 15 checks, or no traffic came for 61 minutes, it ends the
// agent in an orderly way (stop every tracker, exit within 20 seconds) so
// that the supervisor starts a fresh one.
//
// WatchdogState is the minute logic alone, for tests; Watchdog is the task.
// Everything it acts on comes in as a function, so that it depends on
// nothing above the trackers.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/channel.h"
#include "core/polytick.h"
#include "host/bindings.h"
#include "tcp/devices.h"

namespace qz::tcp {

// The given devices when there are any, else every network device, sorted.
std::vector<std::string> GetDeviceList(const std::vector<std::string>& captureDevices);

// The bindings as resolved now (container names included).
using BindingResolver = std::function<std::optional<host::Bindings>(const std::string& text)>;

// The binding signature: for each device with binds, its name, "-", then
// each bind followed by "-". Empty when the bindings do not resolve.
std::string ComputeCurrentBindings(const std::vector<std::string>& captureDevices, const std::string& bindingText,
                                   bool supportIPv6, const BindingResolver& resolve,
                                   const InterfaceLister& interfaces = SystemInterfaces);

// What one check of the minute concluded.
struct WatchdogVerdict {
  std::string message;     // non-empty: the agent must end
  bool noTraffic = false;  // the 61st minute without traffic
};

class WatchdogState {
 public:
  static constexpr int kUnresolvableChecks = 15;
  static constexpr int kInactiveMinutes = 61;

  // `describe` is "devices/binding/ipv6" as it goes into the change message.
  WatchdogState(std::string reference, std::string describe)
      : reference_(std::move(reference)), describe_(std::move(describe)) {}

  // The bindings check with the signature computed now.
  std::optional<std::string> CheckBindings(const std::string& current);
  // The traffic check: whether the minute had traffic; `report` hears of
  // the check-in state to set (true: ok, false: error), when one is due.
  WatchdogVerdict CheckTraffic(bool traffic, const std::function<void(bool ok)>& report);

  const std::string& Reference() const { return reference_; }
  int Unresolvable() const { return unresolvable_; }
  int Inactive() const { return inactive_; }

 private:
  std::string reference_;
  const std::string describe_;
  int unresolvable_ = 0;
  int inactive_ = 0;
};

struct WatchdogConfig {
  std::vector<std::string> captureDevices;  // "capture-device": one name or none
  std::string bindingText;                  // "binding" as configured
  bool supportIPv6 = false;
  // The signature now; default: ComputeCurrentBindings with host::ParseBindings.
  std::function<std::string()> signature;
  // Whether the minute had traffic: the response mark, then the request mark,
  // taken (read and cleared).
  std::function<bool()> trafficSeen;
  // The "Pcap" check-in state: ok, or error with an empty text.
  std::function<void(bool ok)> report;
  // The no-traffic callback (event and check-in).
  std::function<void()> noTraffic;
  // Stops every tracker (run in a task of its own).
  std::function<void()> stopTrackers;
  // Ends the process with status 0 after the given time; default: a timer
  // task. Also called with 0 when a fault hits the watchdog while exiting.
  std::function<void(std::chrono::seconds)> exitAfter;
  // Stops the minute ticker.
  std::function<void()> stopTicker;
  // What the watchdog does once it has nothing left to do: the process ends
  // around it. Default: block for good. Tests return.
  std::function<void()> waitForever;
};

// The watchdog task: checks on every tick of `ticks` until it decides to end
// the agent, or until `quit` closes (capture ended: stop the trackers, exit
// within 10 seconds).
void Watchdog(WatchdogConfig cfg, core::Channel<core::polytick::Tick>& ticks,
              core::Channel<core::polytick::Empty>& quit);

}  // namespace qz::tcp
