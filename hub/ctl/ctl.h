// hubctl: the operator's commands on a hub's root directory, beside the
// running hub or without it.
//
//   hubctl -root-dir /var/lib/hub backup /var/backups/hub.sqlite3
//   hubctl -root-dir /var/lib/hub peers home
//
// Every command works on the database file of the root directory through
// the service object, as the hub does; SQLite's locking lets both write at
// once. Answers go to standard output, errors to standard error as one
// line "hubctl: <command>: <error>".
#pragma once

namespace hub::ctl {

// Runs the command line and gives the exit status: 0 on success and after a
// help request, 1 when the command failed, 2 for a malformed command line.
int Main(int argc, char** argv);

}  // namespace hub::ctl
