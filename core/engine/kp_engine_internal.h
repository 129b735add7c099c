#pragma once

// For the engine's own tests and tools: the core behind a C handle.

#include "core/engine/desktop_engine.h"
#include "core/engine/kp_engine.h"

kp::DesktopEngine* kp_engine_core(kp_engine* e);
// kp_engine_create, with an engine made of the given parts.
kp_engine* kp_engine_create_with(kp::DesktopEngine::Dependencies dependencies);
