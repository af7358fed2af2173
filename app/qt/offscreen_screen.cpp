/*
 * Describes one screen in a temporary JSON file and points QT_QPA_PLATFORM at it, for Qt to read
 * when the QApplication is constructed.
 */
#include "app/qt/offscreen_screen.h"

#include <QByteArray>
#include <QtGlobal>

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace veltisp::qt {
namespace {

// The description file is read when the QApplication starts; it is removed when the process ends.
struct ScreenFile {
  std::string path;
  ~ScreenFile() {
    if (!path.empty()) std::remove(path.c_str());
  }
};

}  // namespace

bool UseOffscreenScreen(int width, int height, int logicalDpi) {
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
  // A value with arguments counts as chosen too, so a second call after a success returns here and
  // keeps the first screen.
  if (!platform.isEmpty() && platform != "offscreen") return true;
  static ScreenFile file;
  std::string path = (std::filesystem::temp_directory_path() / "veltisp-screen-XXXXXX").string();
  // mkstemp replaces the XXXXXX in place; path names the real file only after this.
  const int fd = mkstemp(path.data());
  if (fd < 0) return false;
  // Recorded before the write, so a partly written file is also removed at exit.
  file.path = path;
  const QByteArray json =
      QByteArrayLiteral("{\"windowFrameMargins\": true, \"screens\": [{\"name\": \"screen\", "
                        "\"x\": 0, \"y\": 0, \"width\": ") +
      QByteArray::number(width) + ", \"height\": " + QByteArray::number(height) +
      ", \"logicalDpi\": " + QByteArray::number(logicalDpi) + "}]}\n";
  const bool written = write(fd, json.constData(), static_cast<size_t>(json.size())) == json.size();
  close(fd);
  if (!written) return false;
  qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QByteArray::fromStdString(path));
  return true;
}

}  // namespace veltisp::qt
