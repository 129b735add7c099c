// The introduction: four pages on what the application does, the two audio devices, pointing
// the meeting app at them and connecting phones. It changes no setting; it closes itself when
// skipped or finished. Fixed brand colours in the light and the dark look alike. Main thread.
#pragma once

#include "app/ui/widgets/symbol.h"

#include <QDialog>
#include <QList>
#include <optional>

class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;

namespace orvane {

class EngineController;
class Dot;

class OnboardingView : public QDialog {
  Q_OBJECT
public:
  struct Page {
    std::optional<Symbol> icon; // none: the brand mark
    QString title;
    QString body;
    std::optional<QString> note;
  };
  // Made at each call, so the texts are those of the language at the time.
  static QList<Page> pages();
  // A note that holds a package command is set monospaced, so it can be copied as typed.
  static QFont noteFont(const QString& note);

  // The pages read nothing from the controller; it is handed over like to every sheet.
  explicit OnboardingView(EngineController* controller = nullptr, QWidget* parent = nullptr);

  int page() const { return page_; }

public slots:
  void goBack();
  void advance();
  void skip();

private:
  QWidget* pageCard(const Page& page);
  QHBoxLayout* pageDots();
  QHBoxLayout* buttonBar();
  void showPage();

  int page_ = 0;
  QStackedWidget* cards_;
  QList<Dot*> dots_;
  QPushButton* skip_;
  QPushButton* back_;
  QPushButton* next_;
};

} // namespace orvane
