// libFuzzer target for the import of the older INI-style network
// configuration into the default networks. Checks: a refused file changes
// nothing (all or nothing), and an imported configuration saves a text that
// reads back to a configuration saving the same text.
#include "CVessoraNetworkConfig.h"
#include "LegacyNetConfig.h"
#include "Logging.h"
#include "NetConfig.h"
#include "VessoraDirs.h"

#include <QFile>
#include <QTemporaryDir>

#include <QtGlobal>

#include <cstdio>
#include <cstdlib>

namespace {
QTemporaryDir* g_dir = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = new QTemporaryDir;
  const QByteArray dir = QFile::encodeName(g_dir->path());
  Logger::Instance()->SetLogDir(0, dir.constData());
  Logger::Instance()->SetLogDir(1, dir.constData());
  Logger::Instance()->SetConsoleOutput(0);
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  VessoraDirs::Init(VAM_STATION_WIN_LIN);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const QString path = g_dir->filePath(QStringLiteral("legacy.cfg"));
  {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(reinterpret_cast<const char*>(data), qint64(size)) != qint64(size))
      std::abort();
  }
  CVessoraNetworkConfig config;
  createDefaultNetworkConfig(&config, false);
  const QString before = config.toString(true);
  if (!importLegacyNetworkConfig(&config, path)) {
    if (config.toString(true) != before) {
      std::fprintf(stderr, "a refused import changed the configuration\n");
      std::abort();
    }
    return 0;
  }
  const QString saved = config.toString(true);
  CVessoraNetworkConfig again;
  QString why;
  if (again.fromString(saved, &why) != 0 || again.toString(true) != saved) {
    std::fprintf(stderr, "the imported configuration does not read back: %s\n%s\n", why.toUtf8().constData(),
                 saved.toUtf8().constData());
    std::abort();
  }
  return 0;
}
