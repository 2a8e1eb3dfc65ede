/*
 * Builds the set of page templates by walking a file tree from its first root entry. Each
 * directory gets a fresh base template, filled from its share files and then its layout; each page
 * is parsed into a copy of that base and stored under its path. One set is moved down through the
 * subdirectories and back, and the first failure ends the walk. ParseTemplateSet turns such a
 * failure into the end of the process.
 */
#include "lib/webutil/template.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/base/log.h"

namespace webutil {

namespace {

std::string join(std::string_view dir, std::string_view name) { return fmt::format("{}/{}", dir, name); }

void logParsing(std::string_view what) { base::StdLog().Printf("Parsing {}...", what); }

// Adds the files of dirPath/share, when there is such a directory, to base
// as definitions named after the files.
base::Result<void> parseShared(const base::FileTree& fs, tmpl::Template& base, std::string_view dirPath) {
  const std::string shareDir = join(dirPath, "share");
  auto entries = fs.ReadDir(shareDir);
  if (!entries) return {};
  const std::string pattern = join(shareDir, "*");
  logParsing(pattern);
  if (entries->empty()) return base::Fail(fmt::format("template: pattern matches no files: `{}`", pattern));
  for (const auto& entry : *entries) {
    // Each entry is read as a file, so a subdirectory in share makes the load fail here.
    const std::string path = join(shareDir, entry.name);
    auto text = fs.ReadFile(path);
    if (!text) return base::Fail(text.error());
    if (auto r = base.ParseAs(entry.name, *text, path); !r) return r;
  }
  return {};
}

// Parses dirPath/base.html, when there is one, into base.
base::Result<void> parseLayout(const base::FileTree& fs, tmpl::Template& base, std::string_view dirPath) {
  const std::string path = join(dirPath, "base.html");
  auto kind = fs.Stat(path);
  if (!kind || *kind != base::FileKind::kRegular) return {};
  // A layout that is there but cannot be read is a failure, not a
  // directory without a layout.
  auto text = fs.ReadFile(path);
  if (!text) return base::Fail(text.error());
  logParsing(path);
  return base.Parse(*text, path);
}

}  // namespace

base::Result<TemplateSet> LoadTemplateDir(const base::FileTree& fs, const tmpl::FuncMap& funcs, TemplateSet m,
                                          std::string_view dirPath, std::string_view rootDir) {
  // Made anew in each call, which is why a subdirectory sees nothing of its parent's layout or
  // shared files.
  tmpl::Template base("", funcs);
  if (auto r = parseShared(fs, base, dirPath); !r) return base::Fail(r.error());
  if (auto r = parseLayout(fs, base, dirPath); !r) return base::Fail(r.error());

  auto entries = fs.ReadDir(dirPath);
  if (!entries) return base::Fail(entries.error());
  for (const auto& entry : *entries) {
    const std::string path = join(dirPath, entry.name);
    if (entry.is_dir()) {
      if (entry.name == "share") continue;
      // The set is moved into the call, so m must be assigned from the result before it is used
      // again.
      auto sub = LoadTemplateDir(fs, funcs, std::move(m), path, rootDir);
      if (!sub) return sub;
      m = std::move(*sub);
      continue;
    }
    if (!entry.is_regular() || entry.name == "base.html") continue;
    logParsing(path);
    // With rootDir "templates", "templates/network/peer-view.html" becomes
    // "/network/peer-view.html". The path must start with rootDir, since only its length is used.
    std::string key = path.substr(rootDir.size());
    // The copy keeps one page's definitions, such as "body", out of the base that the next page
    // starts from.
    tmpl::Template page = base.Clone();
    auto text = fs.ReadFile(path);
    if (!text) return base::Fail(text.error());
    if (auto r = page.Parse(*text, path); !r) return base::Fail(r.error());
    m.insert_or_assign(std::move(key), std::make_shared<const tmpl::Template>(std::move(page)));
  }
  return m;
}

base::Result<TemplateSet> TryParseTemplateSet(const tmpl::FuncMap& funcs, const base::FileTree& fs) {
  auto entries = fs.ReadDir(".");
  if (!entries) return base::Fail(entries.error());
  if (entries->empty()) return base::Fail("template tree is empty");
  // Refers into entries, which stays alive until the load returns. Other root entries are not
  // loaded.
  const std::string& root = entries->front().name;
  return LoadTemplateDir(fs, funcs, TemplateSet(), root, root);
}

TemplateSet ParseTemplateSet(const tmpl::FuncMap& funcs, const base::FileTree& fs) {
  auto set = TryParseTemplateSet(funcs, fs);
  if (!set) {
    base::StdLog().Print(set.error().text());  // after the lines logged before it
    std::exit(2);
  }
  return std::move(*set);
}

}  // namespace webutil
