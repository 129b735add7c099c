#include "app/ui/licenses_view.h"

#include "app/ui/theme.h"
#include "app/ui/widgets/card.h"
#include "app/ui/widgets/sheet_header.h"

#include <QFile>
#include <QPlainTextEdit>
#include <QStringDecoder>
#include <QVBoxLayout>

namespace orvane {

const QString LicensesView::kResourcePath = QStringLiteral(":/THIRD-PARTY-LICENSES.md");
const QString LicensesView::kFallbackText =
    QStringLiteral("License file missing from this build — see THIRD-PARTY-LICENSES.md in the "
                   "Orvane source distribution.");

LicensesView::LicensesView(QWidget* parent) : QDialog(parent) {
  setWindowTitle(QStringLiteral("Third-party licenses"));
  setWindowModality(Qt::WindowModal);
  setFixedSize(560, 480);

  auto* header = new SheetHeader(QStringLiteral("Third-party licenses"));
  connect(header, &SheetHeader::done, this, qOverload<>(&LicensesView::done));

  text_ = new QPlainTextEdit;
  text_->setObjectName(QStringLiteral("licensesText"));
  text_->setReadOnly(true);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  text_->setFrameShape(QFrame::NoFrame);
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  text_->document()->setDocumentMargin(16);
  text_->setFont(monospacedFont(11, QFont::Normal));
  // Return belongs to "Done", not to the text.
  text_->setFocusPolicy(Qt::ClickFocus);

  // The settings sheet's window colour, so the notices opened over it look all one.
  text_->viewport()->setAutoFillBackground(false);
  text_->setAutoFillBackground(false);
  auto* column = sheetColumn(this);
  column->addWidget(header);
  column->addWidget(text_, 1);
}

QString LicensesView::loadText(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return kFallbackText;
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return kFallbackText;
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = utf8.decode(bytes);
  if (utf8.hasError()) return kFallbackText;
  return text;
}

void LicensesView::done() { accept(); }

void LicensesView::showEvent(QShowEvent* event) {
  // Read anew each time the sheet is shown; nothing is cached.
  text_->setPlainText(loadText());
  QDialog::showEvent(event);
}

} // namespace orvane
