// The controller over a recording engine table and a settings store of its own, for the tests of
// the controller and of its model objects.
#pragma once

#include "app/base/user_defaults.h"
#include "app/controller/engine_controller.h"
#include "app/controller/tests/recording_engine.h"

#include <QTemporaryDir>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>

namespace orvane::testing {

inline kp_peer_info peerInfo(uint32_t id, const char* name, uint32_t state = 3) {
  kp_peer_info p{};
  p.peer_id = id;
  std::strncpy(p.name, name, sizeof p.name - 1);
  std::memset(p.device_id, static_cast<int>(id), sizeof p.device_id);
  p.state = state;
  p.gain = 1.0f;
  p.battery = -1.0f;
  return p;
}

inline QByteArray deviceId(char fill) { return QByteArray(32, fill); }

class ControllerTest : public ::testing::Test {
protected:
  std::unique_ptr<EngineController> make(bool notesEnabled = false) {
    return std::make_unique<EngineController>(
        engine_.api(), defaults_, std::make_unique<RecordingNotes>(engine_.calls, notesEnabled));
  }
  // A controller whose construction calls are already out of the log.
  std::unique_ptr<EngineController> makeQuiet(bool notesEnabled = false) {
    auto c = make(notesEnabled);
    engine_.calls.clear();
    return c;
  }
  QString storePath() const { return dir_.path() + "/defaults.dat"; }

  QTemporaryDir dir_;
  UserDefaults defaults_{storePath()};
  RecordingEngine engine_;
};

} // namespace orvane::testing
