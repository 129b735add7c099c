// The meeting-notes part of the settings: take notes for new meetings, the notes folder, the
// meeting language, always using whisper, and the speech model with its download. Every
// control is bound to the one MeetingNotes, which stores each change at once. Main thread.
#pragma once

#include <QFileDialog>
#include <QList>
#include <QPointer>
#include <QWidget>

class QComboBox;

class QPushButton;

namespace orvane {

class ElidedLabel;
class FormSection;
class LevelBar;
class MeetingNotes;
class Switch;
class Text;

class NotesSection : public QWidget {
  Q_OBJECT
public:
  struct LanguageOption {
    QString code;  // stored in MeetingNotes::language
    QString label; // in its own language
  };
  // Made at each call, so the labels are those of the language at the time.
  static QList<LanguageOption> languageOptions();

  // "Downloading Whisper model… 42%" for a progress of 0.4271.
  static QString downloadText(double progress);

  explicit NotesSection(MeetingNotes& notes, QWidget* parent = nullptr);

  // The folder chooser while it is open; it never outlives this section.
  QFileDialog* folderChooser() const { return chooser_; }

public slots:
  void chooseFolder();
  void resetFolder();

protected:
  void showEvent(QShowEvent* event) override;

private:
  void addFolderRow();
  // The meeting's language and the choice of engine.
  void addLanguageRows();
  void addModelRows();
  void showSettings();
  void showFolder();
  void showModelRow();

  MeetingNotes& notes_;
  FormSection* section_;
  Switch* enabled_;
  ElidedLabel* folder_;
  QPushButton* reset_;
  QComboBox* language_;
  Switch* forceWhisper_;
  QWidget* modelRows_;
  Text* modelReady_;
  QWidget* modelDownload_;
  QWidget* modelProgress_;
  LevelBar* progressBar_;
  Text* progressLabel_;
  QPointer<QFileDialog> chooser_;
};

} // namespace orvane
