/*
 * Parses the console's compiled-in pages, giving them one function that writes a stored address as
 * text.
 */
#include "hub/console/templates.h"

#include <string>

#include "hub/service/address.h"

namespace hub::console {

const tmpl::FuncMap templateFuncs = {
    {"ipToString",
     [](const tmpl::Value& v) -> base::Result<tmpl::Value> {
       // A value of another kind becomes empty text, not an error.
       if (v.kind() != tmpl::Value::Kind::kBytes) return tmpl::Value(std::string());
       return tmpl::Value(service::FormatAddress(v.AsBytes()));
     }},
};

webutil::TemplateSet LoadPages() { return webutil::ParseTemplateSet(templateFuncs, templateFS); }

}  // namespace hub::console
