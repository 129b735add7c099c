// The one Qt application object a test process needs for timers, queued calls and processes.
#pragma once

#include <QCoreApplication>

namespace orvane::testing {

inline QCoreApplication& qtApp() {
  static int argc = 1;
  static char name[] = "orvane_model_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication instance(argc, argv);
  return instance;
}

} // namespace orvane::testing
