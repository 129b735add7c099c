// The application's one failure result, as the user reads it: a domain and code for the callers
// that tell failures apart, and the text shown. Work that can fail returns
// [[nodiscard]] std::optional<AppError> (none: done), or std::variant<value, AppError>.
#pragma once

#include <QString>

namespace orvane {

struct AppError {
  // Domain "orvane": the model's digest does not match.
  static constexpr int kModelChecksum = 1;
  // Domain "orvane": a whisper transcription failed; the text is the wrapper's message.
  static constexpr int kWhisperFailed = 5;

  QString domain;
  int code = 0;
  QString description;

  static AppError orvane(int code, QString description) {
    return {QStringLiteral("orvane"), code, std::move(description)};
  }
  bool operator==(const AppError&) const = default;
};

} // namespace orvane
