// The application's MeetingNotes behind the controller's notes seam.
#pragma once

#include "app/controller/notes_control.h"

#include <memory>

namespace orvane {

class MeetingNotes;

// Calls go straight to `notes`, which must outlive the returned control.
std::unique_ptr<NotesControl> controlOf(MeetingNotes* notes);

} // namespace orvane
