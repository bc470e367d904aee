// The clipboard through Qt, which owns the platform's clipboard protocol.
#include "desktop/clipboard.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QString>

namespace brimlet {

void set_clipboard(std::string_view text) {
  QGuiApplication::clipboard()->setText(
      QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

}  // namespace brimlet
