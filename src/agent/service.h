// What the agent keeps of the monitoring service for the whole run: the
// transport and the one API client every task shares, and the registries
// the check-ins and feature states are read from. Made by start-up (the
// transport and client, in that order) and by the run (check-ins and
// features); owned by the entry and handed down, never a global.
#pragma once

#include <memory>

#include "api/client.h"
#include "net/transport.h"

namespace qz::api::checkin {
class Registry;
class State;
}
namespace qz::api::features {
class Registry;
}
namespace qz::api {
class DbStatus;
}

namespace qz::agent {

struct Service {
  std::shared_ptr<api::ClientRegistry> clients = std::make_shared<api::ClientRegistry>();
  std::shared_ptr<const net::Transport> transport;
  std::shared_ptr<api::Client> client;
  std::shared_ptr<api::checkin::Registry> checkins;
  std::shared_ptr<api::features::Registry> features;
  std::shared_ptr<api::DbStatus> db;
};

}  // namespace qz::agent
