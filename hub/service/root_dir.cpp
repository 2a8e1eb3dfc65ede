/*
 * Finds the files of a root directory that hold secrets, by fixed name and by prefix for the
 * database copies, and has each made private, logging what changed or was refused.
 */
#include "hub/service/root_dir.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/base/filemode.h"
#include "platform/base/log.h"

namespace hub::service {

// Works on the text of the path and does not look at the disk, so symbolic links stay unresolved.
// An absolute name would replace rootDir.
std::string RootFile(std::string_view rootDir, std::string_view name) {
  return (std::filesystem::path(rootDir) / name).lexically_normal().string();
}

namespace {

// The files of rootDir that hold secrets (those of them that are not there
// as well), the copies last, sorted by name.
std::vector<std::string> secretFiles(std::string_view rootDir) {
  const std::string db = RootFile(rootDir, kDBFile);
  std::vector<std::string> files = {db, db + "-wal", db + "-shm", RootFile(rootDir, kAuditFile)};
  std::vector<std::string> copies;
  std::error_code ec;
  const std::string before = std::string(kDBFile) + ".before-", replaced = std::string(kDBFile) + ".replaced-";
  // Errors go to ec instead of being thrown: a directory that cannot be listed ends the loop, and
  // the four fixed names are still returned.
  for (std::filesystem::directory_iterator it(std::string(rootDir.empty() ? "." : rootDir), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with(before) || name.starts_with(replaced)) copies.push_back(RootFile(rootDir, name));
  }
  std::sort(copies.begin(), copies.end());
  files.insert(files.end(), copies.begin(), copies.end());
  return files;
}

}  // namespace

void MakeRootPrivate(std::string_view rootDir) {
  for (const std::string& file : secretFiles(rootDir)) {
    // There are three outcomes: an error, an empty optional, which logs nothing, or the mode the
    // file had before. From 0640 the line shows 0600, as the mask clears the last six bits.
    auto was = base::MakePrivate(file);
    if (!was) {
      auto mode = base::OpenToOthers(file);
      base::StdLog().Printf(
          "Warning: {} may be read by others (mode {:04o}); it holds secrets, and its mode cannot be "
          "changed: {}",
          file, mode.value_or(0), was.error().text());
    } else if (*was) {
      base::StdLog().Printf("Changed the mode of {} from {:04o} to {:04o}: it holds secrets", file, **was,
                            **was & ~077u);
    }
  }
}

}  // namespace hub::service
