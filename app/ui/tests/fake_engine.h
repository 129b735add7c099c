// A stand-in for the engine's C interface under a real EngineController: the view tests set the
// phones, levels and devices the poll reads, and see which commands the views sent.
#pragma once

#include "app/base/person_tags.h"
#include "app/base/user_defaults.h"
#include "app/controller/engine_controller.h"
#include "app/controller/notes_control.h"

#include <QTemporaryDir>
#include <memory>
#include <string>
#include <vector>

namespace orvane::test {

struct FakeEngine {
  // The settings store in a file of its own, or at `defaultsPath` where one is given.
  explicit FakeEngine(const QString& defaultsPath = QString());
  ~FakeEngine();

  // A phone record as the engine would report it.
  static kp_peer_info phone(uint32_t id, const char* name, uint32_t state, uint8_t idByte);

  // The controller over this fake, on its own settings store.
  EngineController& controller() { return *controller_; }
  PersonTags& tags() { return *tags_; }
  UserDefaults& defaults() { return *defaults_; }
  // Starts the controller and runs one poll.
  void startAndPoll();
  void poll() { controller_->poll(); }

  std::vector<kp_audio_device> devices;
  std::vector<kp_peer_info> peers;
  kp_status_info status{};
  std::string startError;                   // not empty: start fails with this message
  uint32_t startReason = KP_START_INTERNAL; // and this reason
  bool roomCheckAccepted = true;
  bool roomCheckRunning = false;
  std::vector<kp_room_check> roomCheckResults;
  std::vector<std::string> calls; // "approve 3", "gain 3 0.75", ...

private:
  QTemporaryDir dir_;
  std::unique_ptr<UserDefaults> defaults_;
  std::unique_ptr<PersonTags> tags_;
  std::unique_ptr<EngineController> controller_;
};

} // namespace orvane::test
