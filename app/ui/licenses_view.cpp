#include "app/ui/licenses_view.h"

#include "app/ui/theme.h"
#include "app/ui/widgets/card.h"
#include "app/ui/widgets/sheet_header.h"

#include <QFile>
#include <QStringDecoder>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>

namespace orvane {

const QString LicensesView::kResourcePath = QStringLiteral(":/THIRD-PARTY-LICENSES.md");
namespace {
// Marked here and translated where it is shown: the constant is made before any translator.
const char kFallback[] =
    QT_TRANSLATE_NOOP("orvane::LicensesView", "License file missing from this build — see "
                                              "THIRD-PARTY-LICENSES.md in the Orvane source "
                                              "distribution.");
} // namespace

const QString LicensesView::kFallbackText = QString::fromUtf8(kFallback);

LicensesView::LicensesView(QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("Third-party licenses"));
  setWindowModality(Qt::WindowModal);
  setFixedSize(Metrics::sheetWidth, Metrics::sheetHeight);

  auto* header = new SheetHeader(tr("Third-party licenses"));
  connect(header, &SheetHeader::done, this, qOverload<>(&LicensesView::done));

  text_ = new QTextBrowser;
  text_->setObjectName(QStringLiteral("licensesText"));
  // The notices are Markdown: shown rendered, with their tables as tables and their licence
  // texts as monospaced blocks. Links are shown, not followed.
  text_->setOpenLinks(false);
  text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  text_->setLineWrapMode(QTextEdit::WidgetWidth);
  text_->setFrameShape(QFrame::NoFrame);
  text_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // The system face at its regular weight, as the settings forms read: twelve thousand lines
  // in the brand's medium face, or in a face without one, which falls to its bold, tire the eye.
  QFont body = textStyleFont(TextStyle::body);
  body.setWeight(QFont::Normal);
  text_->setFont(body);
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
  if (!file.open(QIODevice::ReadOnly)) return tr(kFallback);
  const QByteArray bytes = file.readAll();
  if (file.error() != QFileDevice::NoError) return tr(kFallback);
  QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = utf8.decode(bytes);
  if (utf8.hasError()) return tr(kFallback);
  return text;
}

void LicensesView::done() { accept(); }

void LicensesView::showEvent(QShowEvent* event) {
  // Read anew each time the sheet is shown; nothing is cached.
  // Made apart from the view and handed over whole: every change to a shown document lays it
  // out again.
  auto* notices = new QTextDocument(text_);
  notices->setDefaultFont(text_->font());
  notices->setDocumentMargin(Metrics::documentMargin);
  notices->setMarkdown(loadText());
  // A licence's long lines wrap within the sheet, as the rest does: Markdown keeps a code
  // block's lines whole, which would need a sideways scroll.
  for (QTextBlock block = notices->begin(); block.isValid(); block = block.next()) {
    if (!block.blockFormat().nonBreakableLines()) continue;
    QTextBlockFormat format = block.blockFormat();
    format.setNonBreakableLines(false);
    QTextCursor(block).setBlockFormat(format);
  }
  text_->setDocument(notices); // the one shown before goes with it: it is the view's child
  QDialog::showEvent(event);
}

} // namespace orvane
