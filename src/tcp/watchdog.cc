/*
 * Compares a text signature of the current bindings with a reference on each tick, counts ticks
 * without traffic, and winds the process down when either check yields a message. The signature
 * taken at start is the first reference, and WatchdogState carries it and both counters from tick
 * to tick. Once a message comes, the exit timer is armed before the trackers are stopped, so the
 * process has a deadline even if stopping hangs. After that the task waits for quit to close and
 * then parks.
 */
#include "tcp/watchdog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/task.h"
#include "log/log.h"

namespace qz::tcp {

std::vector<std::string> GetDeviceList(const std::vector<std::string>& captureDevices) {
  if (!captureDevices.empty()) return captureDevices;
  std::vector<std::string> all = NetworkDevices();
  // Sorting keeps the signature from changing merely because the system lists its devices in
  // another order.
  std::sort(all.begin(), all.end());
  return all;
}

std::string ComputeCurrentBindings(const std::vector<std::string>& captureDevices, const std::string& bindingText,
                                   bool supportIPv6, const BindingResolver& resolve,
                                   const InterfaceLister& interfaces) {
  const std::optional<host::Bindings> b = resolve(bindingText);
  if (!b) return "";
  const std::string joined = b->GetBinds();
  std::string sig;
  for (const auto& name : GetDeviceList(captureDevices)) {
    const Netdevice d = DenormalizeBindings(joined, supportIPv6, true, name, interfaces);
    // Devices without binds leave no trace, so a text that resolves but matches no device also
    // gives an empty signature, which CheckBindings counts as unresolvable.
    if (d.Binds.empty()) continue;
    sig += d.Name;
    sig += '-';
    for (const auto& bind : d.Binds) {
      sig += bind.String();
      sig += '-';
    }
  }
  return sig;
}

std::optional<std::string> WatchdogState::CheckBindings(const std::string& current) {
  std::optional<std::string> message;
  if (current.empty()) {
    // The counter is tested before it is raised: the 15th empty signature in a run finds 14 here
    // and gives the message, while later ones find more and give none.
    if (unresolvable_ == kUnresolvableChecks - 1) {
      message = reference_.empty()
                    ? std::string("Could not resolve bindings")
                    : log::Sprintf("Bindings (%s) changed from {%s} to {%s}", describe_, reference_, "unresolvable");
    }
    ++unresolvable_;
    return message;  // the reference stays
  }
  if (!reference_.empty() && current != reference_) {
    return log::Sprintf("Bindings (%s) changed from {%s} to {%s}", describe_, reference_, current);
  }
  // With an empty reference, the first signature that resolves is adopted; a matching one just
  // ends the run of empty checks.
  reference_ = current;
  unresolvable_ = 0;
  return std::nullopt;
}

WatchdogVerdict WatchdogState::CheckTraffic(bool traffic, const std::function<void(bool ok)>& report) {
  WatchdogVerdict v;
  if (traffic) {
    if (report) report(true);
    inactive_ = 0;
    return v;
  }
  // One quiet minute is normal on an idle server: the state changes from
  // the second one on.
  if (inactive_ > 0 && report) report(false);
  ++inactive_;
  // The 60th quiet minute in a row brings the counter to 60 and is only logged; the 61st gives the
  // verdict.
  if (inactive_ < kInactiveMinutes) {
    log::Debugf("Network watchdog inactivityMinutes = %d", inactive_);
  } else {
    v.message = log::Sprintf("No sniffer activity in %d minutes, forcing agent exit", inactive_);
    v.noTraffic = true;
  }
  return v;
}

namespace {

std::string describe(const WatchdogConfig& cfg) {
  std::string devices = "[";
  for (std::size_t i = 0; i < cfg.captureDevices.size(); ++i) {
    if (i) devices += ' ';
    devices += cfg.captureDevices[i];
  }
  devices += ']';
  return devices + "/" + cfg.bindingText + "/" + (cfg.supportIPv6 ? "true" : "false");
}

void defaults(WatchdogConfig& cfg) {
  if (!cfg.signature) {
    cfg.signature = [devices = cfg.captureDevices, text = cfg.bindingText, v6 = cfg.supportIPv6] {
      return ComputeCurrentBindings(devices, text, v6,
                                    [](const std::string& t) { return host::ParseBindings(t, true); });
    };
  }
  if (!cfg.exitAfter) {
    cfg.exitAfter = [](std::chrono::seconds d) {
      core::Go("watchdogExit", [d] {
        std::this_thread::sleep_for(d);
        // _Exit runs no destructors or atexit handlers and may leave stdio buffers unwritten, so
        // they are flushed first.
        std::fflush(nullptr);
        std::_Exit(0);
      });
    };
  }
  if (!cfg.waitForever) {
    cfg.waitForever = [] {
      // The channel is local and has no sender, so this receive never completes.
      core::Channel<bool> never(0);
      (void)never.Recv();
    };
  }
}

}  // namespace

void Watchdog(WatchdogConfig cfg, core::Channel<core::polytick::Tick>& ticks,
              core::Channel<core::polytick::Empty>& quit) {
  defaults(cfg);
  bool exiting = false;
  auto armExit = [&](std::chrono::seconds d) {
    // Set before the timer is armed, so that an exception from here on makes the catch block ask
    // for an immediate exit.
    exiting = true;
    cfg.exitAfter(d);
    if (cfg.stopTicker) cfg.stopTicker();
  };
  auto stopTrackers = [&] {
    if (cfg.stopTrackers) core::Go("nukeAllSniffers", cfg.stopTrackers);
  };
  try {
    WatchdogState state(cfg.signature(), describe(cfg));
    log::Debugf("Network watchdog started");
    for (;;) {
      std::optional<core::polytick::Tick> tick;
      std::optional<core::polytick::Empty> q;
      const int which = core::Select(core::OnRecv(ticks, tick), core::OnRecv(quit, q));
      if (which == 1 || !tick) {
        // Capture ended (or the clock stopped): the shutdown runs; make sure
        // the process ends even if it hangs.
        log::Debugf("Network watchdog was asked to quit");
        armExit(std::chrono::seconds(10));
        stopTrackers();
        cfg.waitForever();
        return;
      }
      std::optional<std::string> message = state.CheckBindings(cfg.signature());
      // Asked on every tick, even when the bindings already gave a message, because asking also
      // clears the marks for the next minute.
      const bool traffic = cfg.trafficSeen && cfg.trafficSeen();
      const WatchdogVerdict v = state.CheckTraffic(traffic, cfg.report);
      // A bindings message takes precedence in the log, but the noTraffic callback below still
      // runs when both checks fail in the same tick.
      if (!message && !v.message.empty()) message = v.message;
      if (!message) continue;

      log::Warnf("%s", *message);
      armExit(std::chrono::seconds(20));
      if (v.noTraffic && cfg.noTraffic) cfg.noTraffic();
      stopTrackers();
      // Capture ends now; the shutdown closes quit once it has.
      while (quit.Recv()) {
      }
      log::Debugf("BreakLoop worked");
      cfg.waitForever();
      return;
    }
  } catch (const std::exception& e) {
    // A fault here must not keep an agent that decided to go alive.
    if (exiting) cfg.exitAfter(std::chrono::seconds(0));
    log::Debugf("Network watchdog failed: %s", e.what());
  }
}

}  // namespace qz::tcp
