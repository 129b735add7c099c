// The notes banner of the main window's status area while a meeting runs: whether notes are
// being taken, for how long, and the switch. It shows the one MeetingNotes and keeps nothing
// of its own; the clock is redrawn once a second from the notes' own figures. Main thread.
#pragma once

#include <QDateTime>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>

class QHBoxLayout;

namespace orvane {

class Card;
class MeetingNotes;
class Text;

class NotesBanner : public QWidget {
  Q_OBJECT
public:
  using Clock = std::function<QDateTime()>;

  // `setTaking` switches note taking on (true) or off; the main window supplies it. `now` is
  // the clock the notes keep their time by.
  NotesBanner(MeetingNotes& notes, std::function<void(bool)> setTaking, Clock now = {},
              QWidget* parent = nullptr);

private:
  enum class Row { none, capturing, paused, off };

  void refresh();
  Row rowFor() const;
  void build(Row row);
  void buildCapturingRow();
  void buildIdleRow(bool paused);
  void redrawClock();
  void showModelNotice();

  MeetingNotes& notes_;
  std::function<void(bool)> setTaking_;
  Clock now_;
  Card* card_;
  QHBoxLayout* row_;
  // None until the first build, so a banner made at idle hides itself too.
  std::optional<Row> shown_;
  Text* clock_ = nullptr;
  Text* elapsed_ = nullptr;
  QTimer clockTimer_;
  // Under the row while notes are on and the speech model they need is missing.
  QWidget* modelNotice_;
  Text* modelText_;
  QWidget* modelDownload_;
};

} // namespace orvane
