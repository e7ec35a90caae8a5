// Domain events: small value records that say something happened in a
// workspace (a turn started, an approval waits, presence changed, ...). They
// live only in memory and are handed to subscribers of their kind.
//
//   bus.Publish(events::TurnStarted{.WorkspaceID = ws});
//   if (auto* step = ev.As<events::AgentStepChanged>()) ...
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <typeinfo>
#include <utility>

namespace kuv::events {

struct TurnStarted {
  static constexpr std::string_view kKind = "turn.started";
  int64_t WorkspaceID = 0;
  std::string_view Kind() const { return kKind; }
  int64_t Workspace() const { return WorkspaceID; }
};

struct TurnEnded {
  static constexpr std::string_view kKind = "turn.ended";
  int64_t WorkspaceID = 0;
  std::string_view Kind() const { return kKind; }
  int64_t Workspace() const { return WorkspaceID; }
};

struct ApprovalPending {
  static constexpr std::string_view kKind = "approval.pending";
  int64_t WorkspaceID = 0;
  std::string_view Kind() const { return kKind; }
  int64_t Workspace() const { return WorkspaceID; }
};

struct ApprovalResolved {
  static constexpr std::string_view kKind = "approval.resolved";
  int64_t WorkspaceID = 0;
  std::string_view Kind() const { return kKind; }
  int64_t Workspace() const { return WorkspaceID; }
};

struct PresenceChanged {
  static constexpr std::string_view kKind = "presence.changed";
  int64_t WorkspaceID = 0;
  std::string_view Kind() const { return kKind; }
  int64_t Workspace() const { return WorkspaceID; }
};

struct AgentStepChanged {
  static constexpr std::string_view kKind = "agent.step_changed";
  int64_t WorkspaceID = 0;
  int64_t UserID = 0;
  int64_t SessionID = 0;
  int64_t DelegationID = 0;
  int64_t StepID = 0;
  int64_t FleetID = 0;
  std::string_view Kind() const { return kKind; }
  int64_t Workspace() const { return WorkspaceID; }
};

struct FleetChanged {
  static constexpr std::string_view kKind = "fleet.changed";
  int64_t WorkspaceID = 0;
  int64_t UserID = 0;
  int64_t FleetID = 0;
  std::string_view Kind() const { return kKind; }
  int64_t Workspace() const { return WorkspaceID; }
};

// Any record with a Kind; one that also has a Workspace is a workspace event.
template <typename T>
concept EventRecord = requires(const T& r) {
  { r.Kind() } -> std::convertible_to<std::string_view>;
};

template <typename T>
concept WorkspaceEventRecord = EventRecord<T> && requires(const T& r) {
  { r.Workspace() } -> std::convertible_to<int64_t>;
};

// One published event, whatever its record type. Copies share the record,
// which nobody changes after it is published.
class Event {
 public:
  template <EventRecord T>
  Event(T record)  // NOLINT: implicit, so a record can be published as it is
      : model_(std::make_shared<const Model<T>>(std::move(record))) {}

  std::string_view Kind() const { return model_->Kind(); }

  // The workspace the event concerns, for a workspace event.
  std::optional<int64_t> Workspace() const { return model_->Workspace(); }

  // The record when it is a T, else null.
  template <typename T>
  const T* As() const {
    if (model_->Type() != typeid(T)) return nullptr;
    return &static_cast<const Model<T>&>(*model_).record;
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual std::string_view Kind() const = 0;
    virtual std::optional<int64_t> Workspace() const = 0;
    virtual const std::type_info& Type() const = 0;
  };
  template <typename T>
  struct Model final : Concept {
    explicit Model(T r) : record(std::move(r)) {}
    std::string_view Kind() const override { return record.Kind(); }
    std::optional<int64_t> Workspace() const override {
      if constexpr (WorkspaceEventRecord<T>) return record.Workspace();
      return std::nullopt;
    }
    const std::type_info& Type() const override { return typeid(T); }
    T record;
  };
  std::shared_ptr<const Concept> model_;
};

}  // namespace kuv::events
