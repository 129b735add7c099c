#pragma once

// The open-source notices sheet: the program's THIRD-PARTY-LICENSES.md rendered (headings,
// tables, the licence texts as monospaced blocks), selectable. Main thread.

#include <QDialog>
#include <QString>

class QTextBrowser;

namespace orvane {

class LicensesView : public QDialog {
  Q_OBJECT
public:
  // Where the build puts the notices among the program's resources.
  static const QString kResourcePath;
  // Shown instead of the notices when they are missing or not valid UTF-8.
  static const QString kFallbackText;

  explicit LicensesView(QWidget* parent = nullptr);

  // The file as read, unchanged; the fallback text when it cannot be read as strict UTF-8.
  static QString loadText(const QString& path = kResourcePath);

  using QDialog::done;

public slots:
  // "Done" and Return close the sheet.
  void done();

protected:
  void showEvent(QShowEvent* event) override;

private:
  QTextBrowser* text_;
};

} // namespace orvane
