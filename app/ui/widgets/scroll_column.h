// A borderless, see-through vertical scroll area: a column of content that scrolls over the
// background of whatever holds it.
#pragma once

#include <QScrollArea>

namespace orvane {

class ScrollColumn : public QScrollArea {
  Q_OBJECT
public:
  // Takes `content`, which gets the full width and scrolls vertically only.
  explicit ScrollColumn(QWidget* content, QWidget* parent = nullptr);
};

} // namespace orvane
