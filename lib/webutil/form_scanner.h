// Typed reading of a submitted form.
//
// A FormScanner reads form fields into variables in a chain and keeps the
// first error; once there is one, later reads are skipped and leave their
// variables alone. A bool is set by the presence of its field alone; every
// other type takes the field's first value (the empty text when the field is
// missing) and is parsed by scan.
//
//   auto r = webutil::NewFormScanner(req.form)
//                .Scan("NetworkID", &networkID)
//                .Scan("Name", &name)
//                .Scan("Relay", &relay)
//                .Error();
//   if (!r) return r;  // "Error in field NetworkID: ParseInt: parsing \"\": invalid syntax"
//
// The error carries its cause (ErrSyntax, ErrRange, ...) and the field's
// name as a base::FieldAtFault detail.
//
// The form must outlive the scanner.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

#include "lib/webutil/scanner.h"
#include "platform/base/error.h"
#include "platform/http/http.h"

namespace webutil {

class FormScanner {
 public:
  explicit FormScanner(const httpd::Values& form) : form_(&form) {}

  // Reads the field name into *val, unless an earlier read failed.
  template <typename T>
  FormScanner& Scan(std::string_view name, T* val) {
    if (err_) return *this;
    if constexpr (std::same_as<T, bool>) {
      if (val != nullptr) {
        *val = form_->Has(name);
        return *this;
      }
    }
    if (auto r = scan(form_->Get(name), val); !r) fail(name, r.error());
    return *this;
  }

  // No variable at all: fails with ErrUnsupportedType.
  FormScanner& Scan(std::string_view name, std::nullptr_t) {
    if (!err_) fail(name, ErrUnsupportedType);
    return *this;
  }

  // The first error, or nothing.
  base::Result<void> Error() const {
    if (err_) return base::Fail(err_);
    return {};
  }

 private:
  void fail(std::string_view name, const base::Error& cause) {
    err_ = base::WithDetail(fmt::format("Error in field {}: {}", name, cause.text()),
                            base::FieldAtFault{std::string(name)}, cause);
  }

  const httpd::Values* form_;
  base::Error err_;
};

inline FormScanner NewFormScanner(const httpd::Values& form) { return FormScanner(form); }

}  // namespace webutil
