/*
 * Only the constructor is defined here; the header holds the rest.
 */
#include "app/shell/software_updater.h"

namespace orvane {

SoftwareUpdater::SoftwareUpdater(QObject* parent) : QObject(parent) {}

} // namespace orvane
