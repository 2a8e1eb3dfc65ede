// Loading the page templates from a file tree.
//
// The tree has one top-level directory (the first root entry in byte order).
// Every directory may hold a layout, base.html, with a slot "body"; a share
// subdirectory whose files are definitions named after the files; and pages,
// every other regular file. A page is a copy of its own directory's layout
// and shared definitions (nothing is inherited from parent directories, only
// the function map is everywhere) into which the page's file is parsed, so
// its definition of "body" fills the slot. Pages are keyed by their path with
// the top-level directory's name cut off:
//
//   templates/base.html               layout, no key
//   templates/sign-in.html            "/sign-in.html"
//   templates/network/base.html       layout of templates/network, no key
//   templates/network/peer-view.html  "/network/peer-view.html"
//
// Each file loaded is logged to the standard log as "Parsing <path>...".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/fs.h"
#include "platform/tmpl/template.h"

namespace webutil {

// The pages by key. Built once at start-up; afterwards it and its templates
// are only read, by any number of requests at once.
using TemplateSet = std::map<std::string, std::shared_ptr<const tmpl::Template>, std::less<>>;

// Loads every page of fs with the functions funcs (which may be empty). A
// tree that does not load ends the process with exit status 2 after printing
// the failure's text to standard error.
TemplateSet ParseTemplateSet(const tmpl::FuncMap& funcs, const base::FileTree& fs);

// The same, giving the failure: a directory that cannot be listed, an empty
// tree, a layout, shared file or page that cannot be read or does not parse,
// or a share directory that holds no file or holds a subdirectory.
base::Result<TemplateSet> TryParseTemplateSet(const tmpl::FuncMap& funcs, const base::FileTree& fs);

// Loads the directory dirPath into m and gives the set; keys are the pages'
// paths with rootDir cut from the front. Subdirectories are loaded in turn.
base::Result<TemplateSet> LoadTemplateDir(const base::FileTree& fs, const tmpl::FuncMap& funcs, TemplateSet m,
                                          std::string_view dirPath, std::string_view rootDir);

}  // namespace webutil
