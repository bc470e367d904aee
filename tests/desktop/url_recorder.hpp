// Stands in for the browser: records the addresses the program asks to open.
#pragma once

#include <QList>
#include <QObject>
#include <QUrl>

namespace brimlet::testing {

class UrlRecorder : public QObject {
  Q_OBJECT

 public:
  QList<QUrl> urls;

 public slots:
  void open(const QUrl& url) { urls << url; }
};

}  // namespace brimlet::testing
