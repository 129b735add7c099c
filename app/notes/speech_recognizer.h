// The operating system's on-device speech recogniser. This platform has none: the standard
// instance reports it unsupported, as an older system would, so every run uses whisper. Tests
// put a recogniser of their own in its place. Main thread only.
#pragma once

#include "app/base/app_error.h"

#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>

namespace orvane {

class SpeechRecognizer {
public:
  // One final result: its start in seconds from the start of the file and its plain text.
  struct Result {
    double start = 0;
    QString text;
  };
  // The results in the order they arrived, or the first error of the asset installation, of
  // opening the file or of the analysis.
  struct Outcome {
    QList<Result> results;
    std::optional<AppError> error;
  };

  virtual ~SpeechRecognizer() = default;

  // Whether the system has the recogniser at all.
  virtual bool isSupported() const = 0;
  // Installs what the recogniser needs for `locale` when that is missing, then analyses the
  // whole file; `done` runs once, on the main thread.
  virtual void recognize(const QString& file, const QString& locale,
                         std::function<void(Outcome)> done) = 0;

  // The one this platform has: unsupported.
  static std::shared_ptr<SpeechRecognizer> standard();
};

} // namespace orvane
