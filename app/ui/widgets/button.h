// The window's buttons: a standard push button, the prominent one filled with the accent,
// and a plain symbol button for the header.
#pragma once

#include "app/ui/widgets/symbol.h"

#include <QAbstractButton>
#include <QPushButton>

namespace orvane {

class Button : public QPushButton {
  Q_OBJECT
public:
  enum class Style { standard, prominent };
  Button(const QString& text, Style style, QWidget* parent = nullptr);
  Style style() const { return style_; }
  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  Style style_;
};

class SymbolButton : public QAbstractButton {
  Q_OBJECT
public:
  SymbolButton(Symbol symbol, const QString& help, QWidget* parent = nullptr);
  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

private:
  Symbol symbol_;
  bool hovered_ = false;
};

} // namespace orvane
