#include "core/engine/engine_peer.h"

#include "core/engine/phone_admission.h"
#include "core/link/transport.h"

#include <utility>

namespace kp {

EnginePeer::EnginePeer(DesktopEngine* engine, std::shared_ptr<PhoneAdmission> admission)
    : engine(engine), admission(std::move(admission)) {}

EnginePeer::~EnginePeer() {
  // No datagram may reach this phone once its memory goes.
  if (transport) transport->set_receive_callback(nullptr, nullptr);
  if (gate) gate->close();
  if (admission) admission->give_back(*this);
}

} // namespace kp
