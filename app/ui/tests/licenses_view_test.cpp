#include "app/base/tests/qt_print.h"
#include "app/ui/licenses_view.h"
#include "app/ui/tests/ui_test_support.h"
#include "app/ui/theme.h"
#include "core/link/tests/real_component.h"
#include "testing/test_threads.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextFrame>
#include <QTextTable>
#include <algorithm>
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
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet, kp::test::kNoDeadlineMs));
  auto* text = sheet.findChild<QTextBrowser*>(QStringLiteral("licensesText"));
  ASSERT_NE(text, nullptr);
  // Rendered, not raw: no heading marks, no table pipes, no code fences; the summary is a
  // table and the licence texts are there word for word.
  const QString shown = text->toPlainText();
  EXPECT_FALSE(shown.contains(QStringLiteral("## Copyright notices"))) << "raw heading marks";
  EXPECT_TRUE(shown.contains(QStringLiteral("Copyright notices and licence texts")));
  EXPECT_FALSE(shown.contains(QStringLiteral("|---"))) << "a raw table";
  EXPECT_FALSE(shown.contains(QStringLiteral("```"))) << "raw code fences";
  EXPECT_TRUE(shown.startsWith(QStringLiteral("Third-party licenses")));
  bool table = false;
  for (QTextFrame* frame : text->document()->rootFrame()->childFrames())
    table = table || qobject_cast<QTextTable*>(frame) != nullptr;
  EXPECT_TRUE(table) << "the summary is not shown as a table";
  EXPECT_TRUE(shown.contains(QStringLiteral(
      "Permission is hereby granted, free of charge, to any person obtaining a copy")));
  EXPECT_TRUE(text->isReadOnly());
  EXPECT_EQ(sheet.size(), QSize(560, 480));
  // The body and the licence texts in the face the screen gets, regular, not bold.
  for (const char* words : {"Orvane Desktop uses the following", "Permission is hereby granted"}) {
    SCOPED_TRACE(words);
    const QTextCursor at = text->document()->find(QString::fromLatin1(words));
    ASSERT_FALSE(at.isNull());
    const QFont font = at.charFormat().font().resolve(text->document()->defaultFont());
    // The weight of the face drawn, not the one asked for: a style name picks a face whatever
    // the weight says.
    const QFontInfo drawn(font);
    EXPECT_LT(QFontDatabase::weight(drawn.family(), drawn.styleName()), int(QFont::Medium))
        << drawn.family().toStdString() << " " << drawn.styleName().toStdString();
  }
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
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&sheet, kp::test::kNoDeadlineMs));
    const QImage shot = sheet.grab().toImage();
    EXPECT_EQ(shot.pixelColor(5, 5).name(), Palette::windowBackground().name()) << "header";
    EXPECT_EQ(shot.pixelColor(5, 470).name(), Palette::windowBackground().name()) << "text";
    test::saveShot(sheet, QStringLiteral("licenses-%1").arg(QLatin1String(look)));
  }
  QApplication::setPalette(before);
}

// What runs the program's process: the library files it loads, as ldd resolves them.
QStringList loadedLibraries(const QString& program) {
  QProcess ldd;
  ldd.start(QStringLiteral("ldd"), {program});
  if (!ldd.waitForFinished(-1) || ldd.exitCode() != 0) return {};
  QStringList files;
  static const QRegularExpression resolved(QStringLiteral(R"(=> (/\S+))"));
  for (const QString& line : QString::fromLocal8Bit(ldd.readAllStandardOutput()).split('\n'))
    if (const auto m = resolved.match(line); m.hasMatch()) files << m.captured(1);
  return files;
}

// The Debian package owning each file, also through the /lib and /usr/lib halves of a merged
// /usr; one query for all of them. A file no package provides is left out.
QMap<QString, QString> owningPackages(const QStringList& files) {
  QMap<QString, QStringList> candidates;
  QStringList all;
  for (const QString& file : files) {
    QStringList names{file, QFileInfo(file).canonicalFilePath()};
    for (const QString& c : QStringList(names)) {
      if (c.startsWith(QStringLiteral("/usr/lib/"))) names << c.mid(4);
      if (c.startsWith(QStringLiteral("/lib/"))) names << QStringLiteral("/usr") + c;
    }
    candidates[file] = names;
    all << names;
  }
  QProcess dpkg;
  dpkg.start(QStringLiteral("dpkg-query"), QStringList{QStringLiteral("-S")} + all);
  if (!dpkg.waitForFinished(-1)) return {};
  QMap<QString, QString> byPath;
  for (const QString& line : QString::fromLocal8Bit(dpkg.readAllStandardOutput()).split('\n'))
    if (const int colon = line.indexOf(QStringLiteral(": ")); colon > 0)
      byPath[line.mid(colon + 2).trimmed()] =
          line.left(colon).section(',', 0, 0).section(':', 0, 0).trimmed(); // no :arch
  QMap<QString, QString> packages;
  for (auto it = candidates.cbegin(); it != candidates.cend(); ++it)
    for (const QString& c : it.value())
      if (byPath.contains(c)) {
        packages[it.key()] = byPath[c];
        break;
      }
  return packages;
}

// What the running program maps once its window is up on a private X display: Qt's plug-ins
// (platform, image formats, input methods) and the libraries they bring, besides what ldd
// lists. Empty when it cannot be run here.
QStringList mappedLibraries(const QString& program, const QString& home) {
  const QString script = QStringLiteral(
      "export XDG_CONFIG_HOME=\"$1/c\" XDG_DATA_HOME=\"$1/d\" XDG_DOCUMENTS_DIR=\"$1/o\" "
      "ORVANE_SYSTEM_ROOT=\"$1/r\"; unset QT_QPA_PLATFORM; \"$0\" >/dev/null 2>&1 & app=$!; "
      "xdotool search --sync --onlyvisible --name '^Orvane$' >/dev/null && sleep 2 && "
      "cat /proc/$app/maps; kill $app");
  QProcess run;
  run.start(QStringLiteral("xvfb-run"), {QStringLiteral("-a"), QStringLiteral("sh"),
                                         QStringLiteral("-c"), script, program, home});
  if (!run.waitForFinished(-1) || run.exitCode() != 0) return {};
  QSet<QString> files;
  for (const QString& line : QString::fromLocal8Bit(run.readAllStandardOutput()).split('\n')) {
    const QString file = line.section(' ', -1).trimmed();
    if (file.startsWith('/') && file.contains(QStringLiteral(".so"))) files.insert(file);
  }
  return files.values();
}

bool isQtPlugIn(const QString& file) { return file.contains(QStringLiteral("/qt6/plugins/")); }

// What the program brings: what it links; its platform plug-in and the Qt plug-ins of the
// packages it links or of the platform plug-in's (Qt's own image formats, TLS backends,
// network information, input methods), with what each of them links, loaded yet or not; and
// whatever else the running program maps. Not what a plug-in some other package put on the
// machine brings along: Qt loads such a plug-in only because it is there.
QStringList broughtLibraries(const QStringList& linked, const QStringList& mapped) {
  QStringList plugins;
  for (const QString& file : mapped)
    if (isQtPlugIn(file)) plugins << file;
  // Plug-ins Qt loads when first used rather than at the start, as the notices script has it.
  if (!plugins.isEmpty()) {
    const QString root = plugins.first().left(
        plugins.first().indexOf(QStringLiteral("/qt6/plugins/")) + int(qstrlen("/qt6/plugins/")));
    for (const char* kind : {"imageformats", "iconengines", "tls", "networkinformation"})
      for (const QFileInfo& f :
           QDir(root + QLatin1String(kind)).entryInfoList({QStringLiteral("*.so")}, QDir::Files))
        plugins << f.absoluteFilePath();
  }
  plugins.removeDuplicates();
  const QMap<QString, QString> owners = owningPackages(linked + plugins);
  QSet<QString> bringing;
  for (const QString& file : linked) bringing.insert(owners.value(file));
  for (const QString& file : plugins)
    if (file.contains(QStringLiteral("/qt6/plugins/platforms/")))
      bringing.insert(owners.value(file));
  bringing.remove(QString());
  QSet<QString> ours(linked.begin(), linked.end()), others;
  for (const QString& plugin : plugins) {
    QSet<QString>& into = bringing.contains(owners.value(plugin)) ? ours : others;
    into.insert(plugin);
    for (const QString& file : loadedLibraries(plugin)) into.insert(file);
  }
  // The same file may be named through a link (ldd) or by its real path (the maps).
  const auto real = [](const QString& file) { return QFileInfo(file).canonicalFilePath(); };
  QSet<QString> foreign;
  for (const QString& file : others) foreign.insert(real(file));
  for (const QString& file : ours) foreign.remove(real(file));
  QSet<QString> brought = ours;
  for (const QString& file : mapped)
    if (!foreign.contains(real(file))) brought.insert(file);
  return brought.values();
}

QString sourceText(const char* path) {
  QFile f(QStringLiteral(ORVANE_SOURCE_DIR "/") + QLatin1String(path));
  return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
}

// Every library the program loads comes with its copyright file, and what is compiled in or
// shipped beside it with its licence text.
TEST(LicensesText, CarriesTheNoticesOfEverythingInTheProgram) {
  const QStringList libraries = loadedLibraries(QStringLiteral(ORVANE_DESKTOP_PROGRAM));
  const QMap<QString, QString> owners = owningPackages(libraries);
  if (libraries.isEmpty() || owners.isEmpty()) {
    if (!qEnvironmentVariableIsEmpty("CI")) FAIL() << "ldd or dpkg-query cannot be run here";
    GTEST_SKIP() << "ldd or dpkg-query cannot be run here";
  }
  const QString notices = LicensesView::loadText();
  // The sanitizer runtimes come with the test builds only.
  const QStringList testOnly{QStringLiteral("libasan8"), QStringLiteral("libubsan1"),
                             QStringLiteral("libtsan2")};
  int packages = 0;
  for (const QString& library : libraries) {
    if (library.startsWith(QStringLiteral(ORVANE_BUILD_DIR))) continue; // our own
    const QString package = owners.value(library);
    SCOPED_TRACE(library.toStdString());
    ASSERT_FALSE(package.isEmpty()) << "a library no package provides";
    if (testOnly.contains(package)) continue;
    ++packages;
    EXPECT_TRUE(notices.contains(QStringLiteral("### Debian package `%1`").arg(package)))
        << package.toStdString() << " is missing; run tools/third-party-notices.py";
  }
  EXPECT_GT(packages, 10);
  for (const char* licence :
       {"third_party/whisper/node_modules/nodejs-whisper/cpp/whisper.cpp/LICENSE",
        "third_party/rubik/node_modules/@expo-google-fonts/rubik/LICENSE_FONT"}) {
    const QString text = sourceText(licence);
    ASSERT_FALSE(text.isEmpty()) << licence;
    EXPECT_TRUE(notices.contains(text)) << licence;
  }
  QFile asio(QStringLiteral("/usr/share/doc/libasio-dev/copyright"));
  ASSERT_TRUE(asio.open(QIODevice::ReadOnly));
  EXPECT_TRUE(notices.contains(QString::fromUtf8(asio.readAll()).trimmed()));
  // A copyright line in a ggml source the build compiles, beyond the licence file's own.
  EXPECT_TRUE(notices.contains(
      QStringLiteral("MIT licensed. Copyright (c) 2023 Jeffrey Quesnelle and Bowen Peng.")));
  // Nothing the program does not ship: the test and benchmark libraries.
  for (const char* notShipped : {"GoogleTest", "Google Benchmark", "libsamplerate", "speexdsp"})
    EXPECT_FALSE(notices.contains(QLatin1String(notShipped))) << notShipped;
}

// What Qt's plug-ins load once the program runs on an X display comes with its notices too:
// the xcb libraries, xkbcommon, the image-format libraries. Judged is what the program brings,
// not every plug-in another package put on the machine.
TEST(LicensesText, CarriesTheNoticesOfWhatThePlugInsLoadAtRunTime) {
  for (const char* tool : {"xvfb-run", "xdotool"})
    if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty())
      KP_CANNOT_RUN(std::string(tool) + " is needed to run the program on an X display");
  QTemporaryDir home;
  const QString program = QStringLiteral(ORVANE_DESKTOP_PROGRAM);
  const QStringList mapped = mappedLibraries(program, home.path());
  ASSERT_FALSE(mapped.isEmpty()) << "the program did not show its window on Xvfb";
  ASSERT_TRUE(std::any_of(mapped.begin(), mapped.end(), [](const QString& l) {
    return l.contains(QStringLiteral("libqxcb"));
  })) << "the X11 platform plug-in was not loaded";
  const QStringList libraries = broughtLibraries(loadedLibraries(program), mapped);
  const QMap<QString, QString> owners = owningPackages(libraries);
  const QString notices = LicensesView::loadText();
  for (const QString& library : libraries) {
    if (library.startsWith(QStringLiteral(ORVANE_BUILD_DIR))) continue;
    const QString package = owners.value(library);
    if (package.isEmpty() || package.startsWith(QStringLiteral("libasan")) ||
        package.startsWith(QStringLiteral("libubsan")))
      continue;
    EXPECT_TRUE(notices.contains(QStringLiteral("### Debian package `%1`").arg(package)))
        << package.toStdString() << " (" << library.toStdString()
        << ") is missing; run tools/third-party-notices.py";
  }
}

} // namespace
} // namespace orvane
