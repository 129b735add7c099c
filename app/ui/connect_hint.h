// What the user taps on the phone: the desktop's name, large, and the address and port to
// connect by when the phone cannot find it. Shown only while running with a desktop name.
#pragma once

#include "app/ui/widgets/card.h"

namespace orvane {

class EngineController;
class LocalAddressWatch;
class Text;

class ConnectHint : public Card {
  Q_OBJECT
public:
  ConnectHint(EngineController& controller, LocalAddressWatch& address, QWidget* parent = nullptr);
  Text* addressLine() const { return addressLine_; }

private:
  void follow();
  void showTexts();

  EngineController& controller_;
  LocalAddressWatch& address_;
  Text* name_;
  Text* addressLine_;
  bool shown_ = false;
};

} // namespace orvane
