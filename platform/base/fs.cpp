/*
 * Answers listing, reading and kind queries over two in-memory file trees. EmbeddedTree scans a
 * fixed array of entries; MapTree looks in nodes_, which its chained Add calls fill. Both store
 * full paths side by side instead of nesting them, so a directory is listed by comparing the
 * parent of each stored path. Malformed paths are reported like missing ones, with ErrNotExist as
 * the cause.
 */
#include "platform/base/fs.h"

#include <algorithm>

namespace base {

const Error ErrNotExist = Error::New("file does not exist");

namespace {

// Keeps ErrNotExist as the cause, so that Is recognises it whatever op and path the text names.
Error notExist(std::string_view op, std::string_view path) {
  return Wrap(std::string(op) + " " + std::string(path) + ": " + ErrNotExist.text(), ErrNotExist);
}

Error notDir(std::string_view path) { return Error::New("readdir " + std::string(path) + ": not a directory"); }

// The parent directory of a valid path: "a/b" -> "a", "a" -> ".".
std::string_view parentOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : path.substr(0, slash);
}

std::string_view baseOf(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void sortByName(std::vector<DirEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
}

}  // namespace

bool ValidPath(std::string_view path) {
  if (path == ".") return true;
  if (path.empty()) return false;
  // Each round checks one element between slashes. A leading, trailing or doubled slash yields an
  // empty element, so "/a", "a/" and "a//b" are refused.
  for (size_t i = 0;;) {
    size_t j = path.find('/', i);
    auto elem = path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

const EmbeddedEntry* EmbeddedTree::find(std::string_view path) const {
  for (const auto& e : entries_) {
    if (e.path == path) return &e;
  }
  return nullptr;
}

Result<std::vector<DirEntry>> EmbeddedTree::ReadDir(std::string_view path) const {
  if (!ValidPath(path)) return Fail(notExist("open", path));
  // The root needs no entry of its own, so "." is not looked up.
  if (path != ".") {
    const auto* dir = find(path);
    if (!dir) return Fail(notExist("open", path));
    if (!dir->dir) return Fail(notDir(path));
  }
  std::vector<DirEntry> out;
  for (const auto& e : entries_) {
    // Only direct children match: "t/sub/x" has the parent "t/sub" and is not listed under "t".
    if (parentOf(e.path) == path) {
      out.push_back({std::string(baseOf(e.path)), e.dir ? FileKind::kDirectory : FileKind::kRegular});
    }
  }
  sortByName(out);
  return out;
}

Result<std::string_view> EmbeddedTree::ReadFile(std::string_view path) const {
  const auto* e = ValidPath(path) ? find(path) : nullptr;
  if (!e) return Fail(notExist("open", path));
  if (e->dir) return Fail(Error::New("read " + std::string(path) + ": is a directory"));
  return e->data;
}

Result<FileKind> EmbeddedTree::Stat(std::string_view path) const {
  if (path == ".") return FileKind::kDirectory;
  const auto* e = ValidPath(path) ? find(path) : nullptr;
  if (!e) return Fail(notExist("stat", path));
  return e->dir ? FileKind::kDirectory : FileKind::kRegular;
}

void MapTree::addParents(std::string_view path) {
  for (auto p = parentOf(path); p != "."; p = parentOf(p)) {
    // For "a/b/c" this adds "a/b" and then "a". try_emplace leaves an entry that is already there
    // as it is.
    nodes_.try_emplace(std::string(p), Node{FileKind::kDirectory, {}});
  }
}

MapTree& MapTree::AddFile(std::string path, std::string content) {
  addParents(path);
  // A later Add for the same path replaces the earlier entry, whatever its kind.
  nodes_.insert_or_assign(std::move(path), Node{FileKind::kRegular, std::move(content)});
  return *this;
}

MapTree& MapTree::AddDir(std::string path) {
  addParents(path);
  nodes_.insert_or_assign(std::move(path), Node{FileKind::kDirectory, {}});
  return *this;
}

MapTree& MapTree::AddOther(std::string path) {
  addParents(path);
  nodes_.insert_or_assign(std::move(path), Node{FileKind::kOther, {}});
  return *this;
}

MapTree& MapTree::FailRead(std::string path) {
  // The path need not exist: ReadFile looks in fail_read_ before it looks for the node.
  fail_read_.insert(std::move(path));
  return *this;
}

MapTree& MapTree::FailList(std::string path) {
  fail_list_.insert(std::move(path));
  return *this;
}

Result<std::vector<DirEntry>> MapTree::ReadDir(std::string_view path) const {
  // The requested failure comes first, so it also hits a missing or invalid path, and its error
  // does not have ErrNotExist as a cause.
  if (fail_list_.contains(path)) return Fail(Error::New("readdir " + std::string(path) + ": input/output error"));
  if (!ValidPath(path)) return Fail(notExist("open", path));
  if (path != ".") {
    auto it = nodes_.find(path);
    if (it == nodes_.end()) return Fail(notExist("open", path));
    if (it->second.kind != FileKind::kDirectory) return Fail(notDir(path));
  }
  std::vector<DirEntry> out;
  for (const auto& [p, node] : nodes_) {
    if (parentOf(p) == path) out.push_back({std::string(baseOf(p)), node.kind});
  }
  sortByName(out);
  return out;
}

Result<std::string_view> MapTree::ReadFile(std::string_view path) const {
  if (fail_read_.contains(path)) return Fail(Error::New("read " + std::string(path) + ": input/output error"));
  auto it = ValidPath(path) ? nodes_.find(path) : nodes_.end();
  if (it == nodes_.end()) return Fail(notExist("open", path));
  if (it->second.kind != FileKind::kRegular) return Fail(Error::New("read " + std::string(path) + ": is a directory"));
  // The view points into the node's content, so it must not be used after the file is replaced or
  // the tree is gone.
  return std::string_view(it->second.content);
}

// Consults neither fail_read_ nor fail_list_, so a path set to fail still reports its kind.
Result<FileKind> MapTree::Stat(std::string_view path) const {
  if (path == ".") return FileKind::kDirectory;
  auto it = ValidPath(path) ? nodes_.find(path) : nodes_.end();
  if (it == nodes_.end()) return Fail(notExist("stat", path));
  return it->second.kind;
}

}  // namespace base
