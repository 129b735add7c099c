// This platform's stand-ins for the system's speech recogniser and language model: neither
// exists here, so both say so, as an older system would.
#include "app/notes/language_model.h"
#include "app/notes/speech_recognizer.h"

namespace orvane {

namespace {

class NoSpeechRecognizer final : public SpeechRecognizer {
public:
  bool isSupported() const override { return false; }
  void recognize(const QString&, const QString&, std::function<void(Outcome)> done) override {
    done(Outcome{{},
                 AppError{QStringLiteral("orvane"), 0,
                          QStringLiteral("no speech recogniser on this system")}});
  }
};

class NoLanguageModel final : public LanguageModel {
public:
  bool isSupported() const override { return true; }
  bool isAvailable() const override { return false; }
  void respond(const QString&, const QString&,
               std::function<void(std::variant<QString, AppError>)> done) override {
    done(AppError{QStringLiteral("orvane"), 0, QStringLiteral("no language model on this system")});
  }
};

} // namespace

std::shared_ptr<SpeechRecognizer> SpeechRecognizer::standard() {
  return std::make_shared<NoSpeechRecognizer>();
}

std::shared_ptr<LanguageModel> LanguageModel::standard() {
  return std::make_shared<NoLanguageModel>();
}

} // namespace orvane
