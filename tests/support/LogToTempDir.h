#pragma once
// Sends both log files of the test process to a folder of its own and keeps the
// console quiet; include once per test program.
#include "Logging.h"

#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace testsupport {

class LogToTempDir : public ::testing::Environment {
public:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        const QByteArray dir = QFile::encodeName(m_dir.path());
        Logger::Instance()->SetLogDir(0, dir.constData());
        Logger::Instance()->SetLogDir(1, dir.constData());
        Logger::Instance()->SetConsoleOutput(0);
    }

private:
    QTemporaryDir m_dir;
};

[[maybe_unused]] inline ::testing::Environment* const g_logEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogToTempDir);

} // namespace testsupport
