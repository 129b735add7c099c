// The user's folders (XDG). Each honours its environment variable when that holds an absolute
// path, so tests point the whole application at temporary folders.
#pragma once

#include <QString>

namespace orvane {

QString dataFolder();      // XDG_DATA_HOME, else ~/.local/share
QString documentsFolder(); // XDG_DOCUMENTS_DIR, else the user's documents folder
QString configFolder();    // XDG_CONFIG_HOME, else ~/.config

// The application's own subfolders ("Orvane") of the data and configuration folders.
QString appDataFolder();
QString appConfigFolder();

} // namespace orvane
