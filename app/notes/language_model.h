// The operating system's on-device language model. This platform has none: the standard
// instance reports it unavailable, and the notes hold the transcript only. Tests put a model of
// their own in its place. Main thread only.
#pragma once

#include "app/base/app_error.h"

#include <QString>
#include <functional>
#include <memory>
#include <variant>

namespace orvane {

class LanguageModel {
public:
  virtual ~LanguageModel() = default;

  // Whether the system is recent enough to have such a model at all.
  virtual bool isSupported() const = 0;
  // Whether the default model can be used now.
  virtual bool isAvailable() const = 0;
  // One session with no tools and these instructions, one prompt with the model's default
  // generation options; `done` gets the answer's text or the error, once, on the main thread.
  virtual void respond(const QString& instructions, const QString& prompt,
                       std::function<void(std::variant<QString, AppError>)> done) = 0;

  // The one this platform has: supported, never available.
  static std::shared_ptr<LanguageModel> standard();
};

} // namespace orvane
