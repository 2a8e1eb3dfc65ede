// The console's compiled-in trees, templates/ (the pages) and static/ (the
// stylesheets, the script and the images), and the page set made from the
// first.
#pragma once

#include "lib/webutil/template.h"
#include "platform/base/fs.h"
#include "platform/tmpl/template.h"

namespace hub::console {

extern const base::EmbeddedTree templateFS;
extern const base::EmbeddedTree staticFS;

// The functions the pages may call: "ipToString", the text of a stored
// address (service::FormatAddress).
extern const tmpl::FuncMap templateFuncs;

// Every page of templateFS, keyed by its path there ("/sign-in.html"). A
// tree that does not load ends the process (webutil::ParseTemplateSet).
webutil::TemplateSet LoadPages();

}  // namespace hub::console
