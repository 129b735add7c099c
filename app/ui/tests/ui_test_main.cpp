// One QApplication for every view test, on the offscreen platform unless a display is asked for.
#include "app/ui/tests/ui_test_support.h"
#include "app/ui/theme.h"
#include "app/ui/widgets/badge.h"
#include "app/ui/widgets/elided_label.h"
#include "app/ui/widgets/switch.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QHash>
#include <QLabel>
#include <QLineEdit>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <optional>
#include <tuple>
#include <utility>

namespace orvane::test {

namespace {

// A global test environment: SetUp runs once before the first test and TearDown once after the
// last, so every view test shares one QApplication.
class QtEnvironment : public ::testing::Environment {
public:
  void SetUp() override {
    // An existing QT_QPA_PLATFORM is kept, so a real display can be asked for. It must be set
    // before the QApplication below is created.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // The views' model objects never touch the user's own folders here.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_DOCUMENTS_DIR"})
      qputenv(name, home_.filePath(QString::fromLatin1(name)).toLocal8Bit());
    // These are static because QApplication keeps referring to argc and argv for as long as it
    // lives, which is longer than this call.
    static int argc = 1;
    static char name[] = "orvane_ui_tests";
    static char* argv[] = {name, nullptr};
    app_ = new QApplication(argc, argv);
    // Fixing the style to Fusion keeps widget rendering the same from machine to machine.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // The brand faces, when tools/setup.sh installed them, so screenshots look as shipped.
    const QString rubik = QStringLiteral(ORVANE_RUBIK_DIR);
    registerBrandFonts({rubik + QStringLiteral("/500Medium/Rubik_500Medium.ttf"),
                        rubik + QStringLiteral("/600SemiBold/Rubik_600SemiBold.ttf")});
    // Stores the style's own start-up palette, so tests can switch back to light after trying
    // dark.
    lightPalette() = QApplication::palette();
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

private:
  QApplication* app_ = nullptr;
  // A temporary folder under which each variable gets a subfolder named after it, for example
  // <tmp>/XDG_CONFIG_HOME.
  QTemporaryDir home_;
};

// Registered during static initialisation, so it is in place before the tests run; googletest
// takes ownership of the environment.
const auto* const registered = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

} // namespace

// A function-local static, so callers may keep the reference; it holds a default palette until
// SetUp fills it.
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

// The argument order does not matter because of the max and min. For example, white against black
// gives (1 + 0.05) / (0 + 0.05) = 21, and two identical colours give 1.
double contrast(const QColor& a, const QColor& b) {
  auto luminance = [](const QColor& c) {
    auto channel = [](double v) {
      // Converts a 0-to-1 sRGB channel to linear light: values up to 0.04045 scale linearly, and
      // larger values use the 2.4 power curve.
      return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
  };
  const double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

namespace {

// Where a widget paints its text, in its own coordinates, and the text; none for a widget
// that shows no text.
std::optional<std::pair<QRect, QString>> textArea(QWidget* w) {
  const QFontMetrics fm(w->font());
  // Centres a box of the text's width and the font's height, each clipped to the widget. For
  // example, text 60 pixels wide in a 100×30 button with a 16-pixel font height gives QRect(20, 7,
  // 60, 16).
  auto centred = [&](const QString& text) {
    const QSize size(std::min(fm.horizontalAdvance(text), w->width()),
                     std::min(fm.height(), w->height()));
    return QRect(QPoint((w->width() - size.width()) / 2, (w->height() - size.height()) / 2), size);
  };
  if (auto* label = qobject_cast<QLabel*>(w)) {
    // Labels that show a pixmap, or no text, give no area.
    if (label->text().isEmpty() || !label->pixmap().isNull()) return std::nullopt;
    return std::pair{label->contentsRect(), label->text()};
  }
  if (auto* field = qobject_cast<QLineEdit*>(w)) {
    const QString text = field->text().isEmpty() ? field->placeholderText() : field->text();
    if (text.isEmpty()) return std::nullopt;
    // The whole field less a small margin, since the exact position of the text inside it is not
    // computed.
    return std::pair{w->rect().adjusted(4, 3, -4, -3), text};
  }
  // Tested ahead of the QAbstractButton branch, which would otherwise take any Switch that is a
  // button. Its text is measured from the left edge rather than centred.
  if (auto* switchControl = qobject_cast<Switch*>(w)) {
    if (switchControl->text().isEmpty()) return std::nullopt;
    const int width = std::min(fm.horizontalAdvance(switchControl->text()), w->width());
    return std::pair{QRect(0, 0, width, w->height()), switchControl->text()};
  }
  if (auto* button = qobject_cast<QAbstractButton*>(w)) {
    if (button->text().isEmpty()) return std::nullopt;
    return std::pair{centred(button->text()), button->text()};
  }
  // A badge always gives its whole rect, even when its text is empty.
  if (auto* badge = qobject_cast<Badge*>(w)) return std::pair{w->rect(), badge->text()};
  if (auto* elided = qobject_cast<ElidedLabel*>(w)) {
    if (elided->text().isEmpty()) return std::nullopt;
    return std::pair{w->rect(), elided->text()};
  }
  return std::nullopt;
}

} // namespace

QStringList lowContrastTexts(QWidget& view, double minimum) {
  // The grab is in device pixels, and scale converts logical areas to them. At a ratio of 2, an
  // area 40×10 at (5, 5) becomes 80×20 at (10, 10).
  const QImage shot = view.grab().toImage();
  const qreal scale = shot.devicePixelRatio();
  QStringList low;
  for (QWidget* w : view.findChildren<QWidget*>()) {
    // Widgets that are hidden, disabled or in another top-level window are skipped, since they are
    // not part of this grab.
    if (!w->isVisibleTo(&view) || !w->isEnabled() || w->window() != view.window()) continue;
    const auto area = textArea(w);
    if (!area || area->first.isEmpty()) continue;
    const QRect inView(w->mapTo(&view, area->first.topLeft()), area->first.size());
    // Clipped to the image, so pixels outside it are never read.
    const QRect r = QRect(inView.topLeft() * scale, inView.size() * scale) & shot.rect();
    if (r.isEmpty()) continue;
    QHash<QRgb, int> counts;
    for (int y = r.top(); y <= r.bottom(); ++y)
      for (int x = r.left(); x <= r.right(); ++x) ++counts[shot.pixel(x, y)];
    // The most frequent colour is taken as the background; on a tie, the one met first in hash
    // order is kept.
    QRgb background = 0;
    int most = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
      if (it.value() > most) std::tie(background, most) = std::pair{it.key(), it.value()};
    // Starts at 1, the lowest possible ratio, and keeps the largest contrast of any colour against
    // the background. An area filled with one colour therefore scores 1.
    double best = 1.0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
      best = std::max(best, contrast(QColor(it.key()), QColor(background)));
    // Each entry shows the text cut to 40 characters, the widget's class and the ratio to two
    // decimals, for example "Next" (QPushButton) 3.10:1.
    if (best < minimum)
      low << QStringLiteral("\"%1\" (%2) %3:1")
                 .arg(area->second.left(40), QString::fromLatin1(w->metaObject()->className()))
                 .arg(best, 0, 'f', 2);
  }
  return low;
}

// Creates the folder if it does not exist yet, and adds .png to the name.
QString saveShot(QWidget& widget, const QString& name) {
  const QString dir = QStringLiteral(ORVANE_UI_SHOTS_DIR);
  QDir().mkpath(dir);
  const QString path = dir + QLatin1Char('/') + name + QStringLiteral(".png");
  widget.grab().save(path);
  return path;
}

} // namespace orvane::test
