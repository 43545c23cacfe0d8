#ifndef QV_RECEIVER_COMMANDS_STORE_COMMANDS_H
#define QV_RECEIVER_COMMANDS_STORE_COMMANDS_H

#include <functional>
#include <string>
#include <vector>

// The commands of qvreceiver that work on a data directory's store without
// serving: sessions, heartbeats, reparse, conflicts, check and
// broadcasters add|list|remove, each with --help.
//
// argv[0] is the program name and argv[1] the command name. Returns the
// process exit code (0 on success), or -1 when argv[1] is not one of these
// commands (the caller then tries its own). Writes to stdout and stderr;
// never prints a password. readDayparts gives the daypart lines ("NAME DAYS
// HH:MM-HH:MM") of the settings file of report --config FILE, false with a
// message; without it, --config is refused.
using DaypartLines = std::function<bool(const std::string& path, std::vector<std::string>& lines, std::string& error)>;
int runStoreCommand(int argc, char** argv, const DaypartLines& readDayparts = DaypartLines());

#endif
