#pragma once

#include <QString>
#include <QtGlobal>

// The entry of an out-of-process crash handler: a bare core application that logs to a file of
// its own and waits for the crash-reporter server. The service starts none (its hooks are
// inert), so the entry logs its start and returns 0 at once. Returns the exit code.
int out_of_process_crash_handler_main(int argc, char** argv);

// The crash handler's message handler: appends one line per message to the file
// "breakpad.log" under the first cache location, the level word ("Debug", "Info", "Warning",
// "Critical", "Fatal"), a colon, a blank and the message. A fatal message aborts the process
// once its line is written.
void fileMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& message);

// The file fileMessageHandler writes to, from the process's current names.
QString crashHandlerLogFile();
