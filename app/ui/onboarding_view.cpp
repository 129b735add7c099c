#include "app/ui/onboarding_view.h"

#include "app/ui/orvane_mark.h"
#include "app/ui/theme.h"
#include "app/ui/widgets/button.h"
#include "app/ui/widgets/card.h"
#include "app/ui/widgets/dot.h"
#include "app/ui/widgets/focus_guard.h"
#include "app/ui/widgets/key_press_gate.h"
#include "app/ui/widgets/text.h"

#include <QHBoxLayout>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace orvane {

namespace {

constexpr int kLastPage = 3;

// This sheet keeps its light brand colours whatever the system look.
ThemeColour fixed(QColor colour, qreal opacity = 1.0) {
  return [c = Palette::withOpacity(colour, opacity)] { return c; };
}

// Every role set here from light colours, so none is taken from a dark application palette:
// the buttons' faces would turn dark grey under their navy text. Not the style's standard
// palette: under a platform theme that is the theme's, dark in the dark look.
QPalette lightPalette() {
  QPalette light(QColor(239, 239, 239), Palette::offWhite());
  light.setResolveMask(~QPalette::ResolveMask(0));
  light.setColor(QPalette::Text, Palette::navy());
  light.setColor(QPalette::Base, Qt::white);
  light.setColor(QPalette::Window, Palette::offWhite());
  light.setColor(QPalette::WindowText, Palette::navy());
  light.setColor(QPalette::ButtonText, Palette::navy());
  light.setColor(QPalette::Highlight, Palette::purple());
  return light;
}

} // namespace

QList<OnboardingView::Page> OnboardingView::pages() {
  return {
      {std::nullopt, tr("Voices, connected."),
       tr("Orvane brings phone microphones and speakers together into one audio "
          "device your meeting app can use — so everyone in the room is heard "
          "clearly, on one computer."),
       std::nullopt},
      {Symbol::squareAndArrowDownOnSquare, tr("Install the audio devices"),
       tr("Orvane needs two virtual audio devices — Orvane Speaker and Orvane "
          "Microphone. They are what Zoom, Meet or Teams select instead of a real "
          "microphone and speaker. Orvane installs them for you with one click on "
          "the main screen."),
       tr("You may be asked for your password once. Audio blinks out for a second "
          "while the system restarts its audio server.")},
      {Symbol::sliderHorizontal3, tr("Point your meeting app at them"),
       tr("In your meeting app's audio settings, choose the Orvane devices as "
          "microphone and speaker. Orvane shows you whether audio is actually "
          "flowing, so you can tell straight away if one is wrong."),
       tr("Your computer's own speakers go quiet — the sound is going to the phones "
          "instead.")},
      {Symbol::iphone, tr("Connect your phones"),
       tr("Open Orvane on a phone on the same Wi-Fi and tap this computer's name. "
          "You approve each phone the first time it connects."),
       tr("Ask everyone to wear headphones — echo cancellation isn't finished yet.")},
  };
}

QFont OnboardingView::noteFont(const QString& note) {
  return note.contains(QStringLiteral("brew")) ? monospacedFont(Type::command)
                                               : brandFont(Type::body);
}

OnboardingView::OnboardingView(EngineController*, QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("Welcome to Orvane"));
  setWindowModality(Qt::WindowModal);
  setFixedSize(Metrics::sheetWidth, Metrics::sheetHeight);
  setPalette(lightPalette());

  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  auto* background = new Card(0, fixed(Palette::offWhite()));
  outer->addWidget(background);
  auto* column = new QVBoxLayout(background);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  cards_ = new QStackedWidget;
  for (const Page& page : pages()) cards_->addWidget(pageCard(page));
  column->addWidget(cards_, 1);
  column->addLayout(pageDots());
  column->addLayout(buttonBar());
  // It opens with the ring on Next, which Return and Space press; Tab takes the ring, and
  // those keys with it, to Skip or Back. The style's own mark on a flat button is nothing to
  // see, hence a ring of ours.
  ringFocus(this);
  showPage();
  next_->setFocus(Qt::OtherFocusReason);
  KeyPressGate::install(); // one step per press of the key that works this sheet
}

QHBoxLayout* OnboardingView::pageDots() {
  auto* dots = new QHBoxLayout;
  dots->setSpacing(Metrics::dotSpacing);
  dots->setContentsMargins(0, 0, 0, Metrics::introDotsBelow);
  dots->addStretch(1);
  for (int i = 0; i < cards_->count(); ++i) {
    dots_ << new Dot(Metrics::introDot, fixed(Palette::navy(), 0.15));
    dots->addWidget(dots_.back());
  }
  dots->addStretch(1);
  return dots;
}

QHBoxLayout* OnboardingView::buttonBar() {
  auto* bar = new QHBoxLayout;
  bar->setContentsMargins(Metrics::around(Metrics::windowMargin));
  // Its own spacing: a nested layout takes the column's, which is none.
  bar->setSpacing(Metrics::itemSpacing);
  skip_ = new QPushButton(tr("Skip"));
  skip_->setFlat(true);
  skip_->setAutoDefault(false);
  skip_->setFont(brandFont(Type::body));
  skip_->setCursor(Qt::PointingHandCursor);
  QPalette skipColours = skip_->palette();
  skipColours.setColor(QPalette::ButtonText, Palette::withOpacity(Palette::navy(), 0.6));
  skip_->setPalette(skipColours);
  QSizePolicy keepsPlace = skip_->sizePolicy();
  keepsPlace.setRetainSizeWhenHidden(true);
  skip_->setSizePolicy(keepsPlace);
  back_ = new Button(tr("Back"), Button::Style::standard);
  next_ = new Button(tr("Next"), Button::Style::standard);
  next_->setDefault(true);
  connect(skip_, &QPushButton::clicked, this, &OnboardingView::skip);
  connect(back_, &QPushButton::clicked, this, &OnboardingView::goBack);
  connect(next_, &QPushButton::clicked, this, &OnboardingView::advance);
  bar->addWidget(skip_);
  bar->addStretch(1);
  bar->addWidget(back_);
  bar->addWidget(next_);
  return bar;
}

QWidget* OnboardingView::pageCard(const Page& page) {
  auto* card = new QWidget;
  auto* column = new QVBoxLayout(card);
  column->setContentsMargins(Metrics::introMargin, 0, Metrics::introMargin, 0);
  column->setSpacing(0);
  column->addStretch(1);
  if (page.icon) {
    auto* symbol = new SymbolView(*page.icon, Metrics::introIcon, fixed(Palette::purple()));
    symbol->setFixedHeight(Metrics::introIconFrame);
    column->addWidget(symbol, 0, Qt::AlignHCenter);
    column->addSpacing(Metrics::introGap);
  } else {
    // The mark is taller than the 64-point picture frame it sits in and reaches past it, so
    // it takes the room of the gap below instead.
    column->addWidget(new OrvaneMark(Metrics::introMark, Palette::purple()), 0, Qt::AlignHCenter);
  }
  auto* title = new Text(page.title, Type::introTitle, fixed(Palette::navy()));
  title->setAlignment(Qt::AlignHCenter);
  column->addWidget(title);
  column->addSpacing(Metrics::introGap);
  auto* body = new Text(page.body, Type::introBody, fixed(Palette::navy(), 0.75));
  body->setAlignment(Qt::AlignHCenter);
  body->setWordWrap(true);
  column->addWidget(body);
  if (page.note) {
    column->addSpacing(Metrics::introGap);
    auto* box = new Card(Metrics::noteRadius, fixed(Palette::lavender()));
    auto* inBox = new QVBoxLayout(box);
    inBox->setContentsMargins(Metrics::notePaddingX, Metrics::notePaddingY, Metrics::notePaddingX,
                              Metrics::notePaddingY);
    auto* note = new Text(*page.note, noteFont(*page.note), fixed(Palette::deepPurple()));
    note->setObjectName(QStringLiteral("note"));
    note->setAlignment(Qt::AlignHCenter);
    note->setWordWrap(true);
    note->setSelectable(true);
    inBox->addWidget(note);
    column->addWidget(box);
  }
  column->addStretch(1);
  return card;
}

void OnboardingView::showPage() {
  cards_->setCurrentIndex(page_);
  for (int i = 0; i < dots_.size(); ++i)
    dots_[i]->setColour(i == page_ ? fixed(Palette::purple()) : fixed(Palette::navy(), 0.15));
  skip_->setVisible(page_ < kLastPage);
  back_->setVisible(page_ > 0);
  next_->setText(page_ > kLastPage - 1 ? tr("Get started") : tr("Next"));
}

void OnboardingView::goBack() {
  if (page_ == 0) return;
  --page_;
  showPage();
}

void OnboardingView::advance() {
  if (page_ > kLastPage - 1) {
    accept();
    return;
  }
  ++page_;
  showPage();
}

void OnboardingView::skip() { accept(); }

} // namespace orvane
