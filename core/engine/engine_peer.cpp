#include "core/engine/engine_peer.h"

#include "core/engine/phone_admission.h"
#include "core/link/transport.h"

namespace kp {

EnginePeer::EnginePeer(DesktopEngine* engine, PhoneAdmission* admission)
    : engine(engine), admission(admission) {}

EnginePeer::~EnginePeer() {
  // No datagram may reach this phone once its memory goes.
  if (transport) transport->set_receive_callback(nullptr, nullptr);
  if (gate) gate->close();
  if (admission) admission->give_back(*this);
}

} // namespace kp
