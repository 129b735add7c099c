/*
 * Chooses the NotesControl at build time. With ORVANE_HAVE_NOTES set, it creates a MeetingNotes
 * with the given parent and returns a control that forwards every call to it. Otherwise it returns
 * a control that reports disabled, begins sessions with an empty string and ignores the other
 * calls.
 */
#include <QObject>

#include <memory>

#include "app/model/notes_control.h"

#if ORVANE_HAVE_NOTES
#include "app/notes/meeting_notes.h"
#endif

namespace orvane {

#if ORVANE_HAVE_NOTES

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

 private:
  // Not deleted by this class. It points at the object that makeMeetingNotesControl creates with
  // the caller's parent.
  MeetingNotes* notes_;
};

}  // namespace

// Sets the out-parameter before building the control, so the caller gets direct access to the same
// MeetingNotes the control forwards to.
std::unique_ptr<NotesControl> makeMeetingNotesControl(QObject* parent, MeetingNotes** notes) {
  *notes = new MeetingNotes(parent);
  return std::make_unique<MeetingNotesControl>(*notes);
}

#else

namespace {

// Until the notes module is part of the build: sessions without a folder, so nothing is captured.
class NoNotesControl final : public NotesControl {
 public:
  bool enabled() const override { return false; }
  QString beginSession() override { return QString(); }
  void endSession() override {}
  void abandonSession() override {}
  void noteRoster(const QList<Peer>&) override {}
  void setCapturing(bool) override {}
};

}  // namespace

// A declaration alone is enough here, because this branch only ever stores nullptr through the
// pointer.
class MeetingNotes;
std::unique_ptr<NotesControl> makeMeetingNotesControl(QObject*, MeetingNotes** notes) {
  *notes = nullptr;
  return std::make_unique<NoNotesControl>();
}

#endif

}  // namespace orvane
