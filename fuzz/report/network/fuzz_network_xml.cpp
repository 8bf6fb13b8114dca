// libFuzzer target for network.xml as the report program reads it (the
// model's bounded parse of the file's bytes). Check, a round trip: a text the
// reader takes is saved, and the saved text reads back to a configuration that
// saves the same text.
#include "CVessoraNetworkConfig.h"
#include "Logging.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QTemporaryDir>

#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The model's log lines go to a folder of the run's own, never the console.
  static QTemporaryDir logs;
  const QByteArray dir = QFile::encodeName(logs.path());
  Logger::Instance()->SetLogDir(0, dir.constData());
  Logger::Instance()->SetLogDir(1, dir.constData());
  Logger::Instance()->SetConsoleOutput(0);
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QBuffer buffer;
  buffer.setData(QByteArray(reinterpret_cast<const char*>(data), qsizetype(size)));
  buffer.open(QIODevice::ReadOnly);
  CVessoraNetworkConfig config;
  if (config.parseDocument(QString(), QString(), &buffer, nullptr, nullptr, nullptr) != 0 && config.m_iLoadResult < 0)
    return 0;
  if (config.m_iLoadResult < 0) return 0;
  const QString saved = config.toString(true);
  CVessoraNetworkConfig again;
  QString why;
  if (again.fromString(saved, &why) != 0) {
    std::fprintf(stderr, "the saved configuration is refused: %s\n%s\n", why.toUtf8().constData(),
                 saved.toUtf8().constData());
    std::abort();
  }
  if (again.toString(true) != saved) {
    std::fprintf(stderr, "the configuration read back saves otherwise:\n%s\n---\n%s\n", saved.toUtf8().constData(),
                 again.toString(true).toUtf8().constData());
    std::abort();
  }
  return 0;
}
