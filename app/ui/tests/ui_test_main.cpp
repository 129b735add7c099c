// One QApplication for every view test, on the offscreen platform unless a display is asked for.
#include "app/ui/tests/ui_test_support.h"
#include "app/ui/theme.h"

#include <QApplication>
#include <QDir>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace orvane::test {

namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The views' model objects never touch the user's own folders here.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOCUMENTS_DIR"})
      qputenv(name, home_.filePath(QString::fromLatin1(name)).toLocal8Bit());
    static int argc = 1;
    static char name[] = "orvane_ui_tests";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // The brand faces, when tools/setup.sh installed them, so screenshots look as shipped.
    const QString rubik = QStringLiteral(ORVANE_RUBIK_DIR);
    registerBrandFonts({rubik + QStringLiteral("/500Medium/Rubik_500Medium.ttf"),
                        rubik + QStringLiteral("/600SemiBold/Rubik_600SemiBold.ttf")});
    lightPalette() = QApplication::palette();
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

 private:
  QApplication* app_ = nullptr;
  QTemporaryDir home_;
};

const auto* const registered = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace

QPalette& lightPalette() {
  static QPalette palette;
  return palette;
}

QPalette darkPalette() {
  QPalette p;
  p.setColor(QPalette::Window, QColor(30, 30, 34));
  p.setColor(QPalette::WindowText, QColor(235, 235, 240));
  p.setColor(QPalette::Base, QColor(22, 22, 26));
  p.setColor(QPalette::AlternateBase, QColor(40, 40, 46));
  p.setColor(QPalette::Text, QColor(235, 235, 240));
  p.setColor(QPalette::Button, QColor(58, 58, 64));
  p.setColor(QPalette::ButtonText, QColor(235, 235, 240));
  p.setColor(QPalette::PlaceholderText, QColor(140, 140, 150));
  p.setColor(QPalette::Mid, QColor(70, 70, 78));
  p.setColor(QPalette::Dark, QColor(20, 20, 24));
  p.setColor(QPalette::Light, QColor(90, 90, 98));
  return p;
}

double contrast(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    auto channel = [](double v) {
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QString saveShot(QWidget& widget, const QString& name) {
  const QString dir = QStringLiteral(ORVANE_UI_SHOTS_DIR);
  QDir().mkpath(dir);
  const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
  widget.grab().save(path);
  return path;
}

}  // namespace orvane::test
