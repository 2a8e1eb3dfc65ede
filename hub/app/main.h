// The hub's start-up: the command line and the sequence that builds the web
// application and serves it.
#pragma once

#include <string>

namespace hub::app {

// The parsed command line.
struct Config {
  std::string RootDir;     // directory that holds the database file; must exist
  std::string ListenAddr;  // listen address; a trailing ":https" selects automatic TLS
  bool Insecure = false;   // send the session cookie without the Secure attribute
  // The PostgreSQL database that holds the store instead of the file in
  // RootDir (HUB_DATABASE_URL: a libpq connection string or URI); empty:
  // the SQLite file.
  std::string DatabaseURL = {};
};

// Parses the command line, builds the App and serves until the listener
// fails or a SIGTERM or SIGINT stops it. Never returns: it ends the process
// with status 0 (help, or after such a stop), 1 (a missing flag or any
// fatal error) or 2 (a malformed command line). A second of those signals
// ends the process at once.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace hub::app
