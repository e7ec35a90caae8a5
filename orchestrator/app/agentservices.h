// The services a delegated agent's work stands on, the same for the
// background agents and the fleets.
#pragma once

#include <memory>

#include "logging/logging.h"

namespace kuv::agent {
class Runner;
}  // namespace kuv::agent
namespace kuv::events {
class Bus;
}  // namespace kuv::events
namespace kuv::run {
class Manager;
}  // namespace kuv::run
namespace kuv::store {
class Store;
}  // namespace kuv::store

namespace kuv::app {

class AgentWatch;
class ChatActivity;
class Hub;
class JobQueue;
class PersonZones;
class TurnInputs;

struct AgentServices {
  logging::Logger Log;
  store::Store& Store;
  // Attached before serving.
  const JobQueue& Queue;
  std::shared_ptr<Hub> WS;
  std::shared_ptr<events::Bus> Bus;
  std::shared_ptr<run::Manager> Runs;
  std::shared_ptr<agent::Runner> Agent;
  std::shared_ptr<AgentWatch> Watch;
  std::shared_ptr<TurnInputs> Inputs;
  std::shared_ptr<PersonZones> Zones;
  std::shared_ptr<ChatActivity> Activity;
};

}  // namespace kuv::app
