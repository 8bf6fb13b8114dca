// KestrionNotify: runs a task's engine and notifies the user of its end.
#include "agent/core/Startup.h"
#include "agent/fs/BackupControl.h"
#include "agent/notify/KnNotifyApp.h"
#include "agent/text/TextFormats.h"

int main(int argc, char** argv) {
  Processor::startupOrExit();
  Processor::initTextFormats();
  // The back end answers the backup and restore requests of its files.
  Processor::install_backup_requests();
  int exitCode = KnNotifyApp::main(argc, argv);
  Processor::shutdown();
  return exitCode;
}
