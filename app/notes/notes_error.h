// The failure of one notes step, as the user reads it: a domain and code for the callers that
// tell failures apart, and the text shown in the notes sheet.
#pragma once

#include <QString>

namespace orvane {

struct NotesError {
  // Domain "orvane": the model's digest does not match.
  static constexpr int kModelChecksum = 1;
  // Domain "orvane": a whisper transcription failed; the text is the wrapper's message.
  static constexpr int kWhisperFailed = 5;

  QString domain;
  int code = 0;
  QString description;

  static NotesError orvane(int code, QString description) {
    return {QStringLiteral("orvane"), code, std::move(description)};
  }
  bool operator==(const NotesError&) const = default;
};

} // namespace orvane
