// The static file server over a read-only file tree.
//
// The request path is used unchanged as the tree path: "/static/custom.css"
// serves the tree's "static/custom.css". A file answers 200 with its bytes,
// a Content-Type from its extension (sniffed from the content when the
// extension is unknown) and "Accept-Ranges: bytes"; one byte range answers
// 206, a range beyond the end 416. Trees carry no modification times, so no
// Last-Modified is sent. A directory path ending in "/" answers its
// index.html or else an HTML listing. Non-canonical forms are redirected
// (301, relative Location): ".../index.html" to "./", a directory without
// its slash to "name/", a file with a trailing slash to "../name". Anything
// the tree does not hold answers "404 page not found". A tree whose bytes
// last as long as the program (compiled in) has its files sent from them,
// never copied (ResponseWriter::WriteStatic).
#pragma once

#include <string_view>

#include "platform/base/fs.h"
#include "platform/http/http.h"

namespace httpd {

// A handler serving tree, which must outlive it.
Handler FileServer(const base::FileTree& tree);

// The Content-Type for a file name's extension (letter case ignored), or
// empty text for an unknown one: ".css" gives "text/css; charset=utf-8".
std::string_view TypeByExtension(std::string_view name);

}  // namespace httpd
