#include "app/ui/licenses_view.h"
#include "app/ui/tests/qt_print.h"
#include "app/ui/tests/ui_test_support.h"
#include "app/ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QPlainTextEdit>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(LicensesText, IsReadAsStrictUtf8AndKeptLiteralElseTheFixedSentence) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray markdown =
      "# Licences\n\n**bold** _em_ [link](https://example.org) `code`\n\xc3\xa9 \xe2\x80\x94\n";
  const struct {
    const char* name;
    QByteArray bytes;
    QString expected;
  } cases[] = {
      {"markdown", markdown, QString::fromUtf8(markdown)},
      {"empty", QByteArray(), QString()},
      {"lone continuation byte", "MIT \x80 licence", LicensesView::kFallbackText},
      {"truncated sequence at the end", "MIT \xe2\x80", LicensesView::kFallbackText},
      {"overlong encoding", "\xc0\xaf", LicensesView::kFallbackText},
      {"Latin-1 text", "Fran\xe7ois", LicensesView::kFallbackText},
  };
  for (const auto& c : cases) {
    const QString path = dir.filePath(QString::fromLatin1(c.name));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(c.bytes);
    f.close();
    EXPECT_EQ(LicensesView::loadText(path), c.expected) << c.name;
  }
  EXPECT_EQ(LicensesView::loadText(dir.filePath(QStringLiteral("absent.md"))),
            LicensesView::kFallbackText);
  EXPECT_EQ(LicensesView::kFallbackText,
            QString::fromUtf8(
                "License file missing from this build — see THIRD-PARTY-LICENSES.md in the Orvane "
                "source distribution."));
}

TEST(LicensesText, TheProgramCarriesTheRepositorysNoticesUnchanged) {
  QFile repo(QStringLiteral(ORVANE_SOURCE_DIR "/THIRD-PARTY-LICENSES.md"));
  ASSERT_TRUE(repo.open(QIODevice::ReadOnly));
  EXPECT_EQ(LicensesView::loadText(), QString::fromUtf8(repo.readAll()));
}

TEST(LicensesView, ShowsTheNoticesAndReturnClosesIt) {
  QWidget parent;
  parent.resize(620, 560);
  parent.show();
  LicensesView sheet(&parent);
  sheet.open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
  auto* text = sheet.findChild<QPlainTextEdit*>(QStringLiteral("licensesText"));
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->toPlainText(), LicensesView::loadText());
  EXPECT_TRUE(text->isReadOnly());
  EXPECT_EQ(sheet.size(), QSize(560, 480));
  test::saveShot(sheet, QStringLiteral("licenses"));

  QSignalSpy accepted(&sheet, &QDialog::accepted);
  text->setFocus();
  QTest::keyClick(text, Qt::Key_Return);
  EXPECT_EQ(accepted.count(), 1);
  EXPECT_FALSE(sheet.isVisible());
}

// Opened over the settings, the notices sit on the same window colour in either look, the
// header and the text alike.
TEST(LicensesView, SitsOnTheWindowColourOfTheSettingsInBothLooks) {
  const QPalette before = QApplication::palette();
  for (const auto& [look, palette] :
       {std::pair{"light", test::lightPalette()}, std::pair{"dark", test::darkPalette()}}) {
    SCOPED_TRACE(look);
    QApplication::setPalette(palette);
    LicensesView sheet;
    sheet.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet));
    const QImage shot = sheet.grab().toImage();
    EXPECT_EQ(shot.pixelColor(5, 5).name(), Palette::windowBackground().name()) << "header";
    EXPECT_EQ(shot.pixelColor(5, 470).name(), Palette::windowBackground().name()) << "text";
    test::saveShot(sheet, QStringLiteral("licenses-%1").arg(QLatin1String(look)));
  }
  QApplication::setPalette(before);
}

} // namespace
} // namespace orvane
