/*
 * Runs one engine room check at a time. start clears the last error and results, then asks the
 * engine to begin. On refusal it publishes a text built from the room output setting; otherwise it
 * marks the check running and polls every 200 ms with single-shot timers. Once the engine reports
 * it is done, poll copies at most 8 result records into Results. publish assigns and signals only
 * when the new value differs.
 */
#include "app/controller/room_check.h"

#include "app/controller/controller_texts.h"
#include "app/controller/engine_settings.h"

#include <QTimer>
#include <algorithm>
#include <array>

namespace orvane {
namespace {

constexpr int kPollMs = 200;
constexpr size_t kResultCapacity = 8;

} // namespace

RoomCheck::RoomCheck(const EngineApi& api, kp_engine* engine, const EngineSettings& settings,
                     DeviceName listedName, QObject* parent)
    : QObject(parent), api_(api), engine_(engine), settings_(settings),
      listedName_(std::move(listedName)) {}

template <typename T>
void RoomCheck::publish(T& field, T value, void (RoomCheck::*changed)()) {
  if (field == value) return;
  field = std::move(value);
  emit(this->*changed)();
}

void RoomCheck::start() {
  if (running_) return;
  publish(error_, std::optional<QString>(), &RoomCheck::errorChanged);
  publish(results_, QList<Result>(), &RoomCheck::resultsChanged);
  if (!api_.startRoomCheck(engine_)) {
    publish(error_, std::optional(refusal()), &RoomCheck::errorChanged);
    return;
  }
  publish(running_, true, &RoomCheck::runningChanged);
  // Each poll schedules the next only while the engine is still running the check, so no timer
  // remains once it ends; the context object drops a pending poll if this is destroyed.
  QTimer::singleShot(kPollMs, this, &RoomCheck::poll);
}

// The engine refuses a check only without an open room speaker, and it opens one at the start.
QString RoomCheck::refusal() const {
  const QString& room = settings_.roomOutputUID();
  if (room.isEmpty()) return ControllerTexts::roomCheckWithoutSpeaker();
  // When the room output is no longer listed, a generic speaker name is used instead.
  return ControllerTexts::roomSpeakerNotOpenYet(
      listedName_(room).value_or(ControllerTexts::unlistedRoomSpeaker()));
}

void RoomCheck::poll() {
  if (api_.roomCheckRunning(engine_)) {
    QTimer::singleShot(kPollMs, this, &RoomCheck::poll);
    return;
  }
  std::array<kp_room_check, kResultCapacity> records{};
  // A reported count above the 8 slots is cut to 8, so reading past the array cannot happen.
  const size_t n =
      std::min(api_.roomCheckResults(engine_, records.data(), records.size()), records.size());
  QList<Result> results;
  for (size_t i = 0; i < n; ++i) {
    const kp_room_check& r = records[i];
    results.append({r.peer_id, textField(r.name, sizeof r.name), r.peak, r.heard});
  }
  // Results are published before running turns false, so a slot on runningChanged already sees
  // them.
  publish(results_, std::move(results), &RoomCheck::resultsChanged);
  publish(running_, false, &RoomCheck::runningChanged);
}

} // namespace orvane
