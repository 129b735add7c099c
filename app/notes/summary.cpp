// The meeting summary by the system's on-device language model, or a note why there is none.
#include "app/notes/language_model.h"
#include "app/notes/meeting_notes.h"

namespace orvane {

namespace {

// These are the fixed system instructions; the transcript is sent apart from them as the prompt.
const QString kInstructions = QStringLiteral(
    "You turn meeting transcripts into concise notes, in the transcript's own language. Speaker "
    "labels name real people; trust them. Output exactly two sections, 'Decisions' and 'Action "
    "items' (each item with owner and deadline ONLY when the transcript states them explicitly). "
    "Never infer or invent owners, deadlines or decisions that are not literally in the "
    "transcript; when unsure, leave it out. Be terse and factual.");

} // namespace

// Hands done a text for the notes in every case. An unsupported model and an unavailable one each
// get their own italic note, a failed respond gets a note with the error's description, and a
// successful answer is passed on unchanged. Support is checked before availability.
void MeetingNotes::summarize(const QString& transcript, std::function<void(QString)> done) {
  LanguageModel& model = *services_.languageModel;
  if (!model.isSupported()) {
    done(QStringLiteral(
        "_On-device summarization is not available on this system — transcript only._"));
    return;
  }
  if (!model.isAvailable()) {
    done(QStringLiteral(
        "_On-device summarization unavailable on this computer — transcript only._"));
    return;
  }
  // The transcript is sent after a "Transcript:" line. done is moved into the callback, so this
  // function does not use it again.
  model.respond(kInstructions, QStringLiteral("Transcript:\n") + transcript,
                [done = std::move(done)](std::variant<QString, AppError> answer) {
                  if (const auto* error = std::get_if<AppError>(&answer)) {
                    done(QStringLiteral("_Summarization failed (") + error->description +
                         QStringLiteral(") — transcript only._"));
                  } else {
                    done(std::get<QString>(answer));
                  }
                });
}

} // namespace orvane
