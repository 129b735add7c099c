/*
 * controlOf wraps a MeetingNotes in a private adapter whose overrides pass each call straight
 * through and return whatever MeetingNotes returns.
 */
#include "app/controller/meeting_notes_control.h"

#include "app/notes/meeting_notes.h"

namespace orvane {
namespace {

class MeetingNotesControl final : public NotesControl {
public:
  explicit MeetingNotesControl(MeetingNotes* notes) : notes_(notes) {}
  bool enabled() const override { return notes_->enabled(); }
  QString beginSession() override { return notes_->beginSession(); }
  void endSession() override { notes_->endSession(); }
  void abandonSession() override { notes_->abandonSession(); }
  void noteRoster(const QList<Peer>& peers) override { notes_->noteRoster(peers); }
  void setCapturing(bool on) override { notes_->setCapturing(on); }
  // Overridden because the NotesControl default ignores the losses.
  void noteRecordingLosses(const QMap<quint32, double>& losses) override {
    notes_->noteRecordingLosses(losses);
  }

private:
  // Not owned and used without a check, so it must be non-null for every call.
  MeetingNotes* notes_;
};

} // namespace

std::unique_ptr<NotesControl> controlOf(MeetingNotes* notes) {
  return std::make_unique<MeetingNotesControl>(notes);
}

} // namespace orvane
