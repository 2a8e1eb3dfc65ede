// Query strings, URL-encoded bodies and multipart bodies.
//
// The input gives, in order: a method choice, a Content-Type text (taken as
// it is, or as the boundary of "multipart/form-data; boundary=..."), a memory
// limit, a query string and, as the rest, the body.
//
// Checked: both query parsers agree (all pairs, or the first fault); a form
// parse leaves every body value in post_form and ahead of the query's in
// form, and a second parse changes nothing; the multipart reader keeps no
// more than its limit and at most 1000 parts, and ParseMultipartForm adds
// the same non-file values that ReadMultipartForm gives for the boundary.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "platform/http/form.h"

namespace {

bool sameValues(const httpd::Values& a, const httpd::Values& b) { return a.fields() == b.fields(); }

size_t pairCount(const httpd::Values& v) {
  size_t n = 0;
  for (const auto& [name, values] : v.fields()) n += values.size();
  return n;
}

void checkQuery(std::string_view query) {
  httpd::Values some;
  auto r = httpd::ParseQuery(query, some);
  auto all = httpd::ParseQuery(query);
  FUZZ_CHECK(r.has_value() == all.has_value());
  if (all) {
    FUZZ_CHECK(sameValues(some, *all));
  } else {
    FUZZ_CHECK(all.error().text() == r.error().text());
  }
  FUZZ_CHECK(pairCount(some) <= 10000);
}

// Every value of sub is in full, in the same order for each name.
bool containsInOrder(const httpd::Values& full, const httpd::Values& sub, bool first) {
  for (const auto& [name, values] : sub.fields()) {
    const auto* have = full.Find(name);
    if (have == nullptr || have->size() < values.size()) return false;
    size_t off = first ? 0 : have->size() - values.size();
    for (size_t i = 0; i < values.size(); ++i) {
      if ((*have)[off + i] != values[i]) return false;
    }
  }
  return true;
}

void checkForm(const std::string& method, const std::string& type, const std::string& query, const std::string& body) {
  httpd::Request r;
  r.method = method;
  r.header.Set("Content-Type", type);
  r.raw_query = query;
  r.body = body;
  (void)httpd::ParseForm(r);
  FUZZ_CHECK(r.form_parsed);
  FUZZ_CHECK(containsInOrder(r.form, r.post_form, true));
  httpd::Values q;
  (void)httpd::ParseQuery(query, q);
  FUZZ_CHECK(containsInOrder(r.form, q, false));
  if (!r.post_form.empty()) FUZZ_CHECK(r.body.empty());
  httpd::Values form = r.form;
  FUZZ_CHECK(httpd::ParseForm(r).has_value());
  FUZZ_CHECK(sameValues(form, r.form));
}

void checkMultipart(const std::string& boundary, int64_t max_memory, const std::string& query,
                    const std::string& body) {
  auto form = httpd::ReadMultipartForm(body, boundary, max_memory);
  if (form) {
    FUZZ_CHECK(pairCount(form->value) + form->files.size() <= 1000);
    int64_t kept = 0;
    for (const auto& [name, values] : form->value.fields()) {
      for (const auto& v : values) kept += static_cast<int64_t>(name.size() + v.size());
    }
    for (const auto& f : form->files) kept += static_cast<int64_t>(f.content.size());
    FUZZ_CHECK(kept <= max_memory + httpd::kMultipartReserve);
    for (const auto& f : form->files) FUZZ_CHECK(f.filename.find('/') == std::string::npos);
  }

  httpd::Request r;
  r.method = "POST";
  r.header.Set("Content-Type", "multipart/form-data; boundary=\"" + boundary + "\"");
  r.raw_query = query;
  r.body = body;
  auto parsed = httpd::ParseMultipartForm(r, max_memory);
  bool quotable = boundary.find_first_of("\"\\\r\n") == std::string::npos;
  if (form && quotable && !boundary.empty()) {
    FUZZ_CHECK(sameValues(r.post_form, form->value));
    FUZZ_CHECK(containsInOrder(r.form, form->value, false));
    FUZZ_CHECK(r.body.empty());
  }
  if (!parsed) FUZZ_CHECK(!parsed.error().text().empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  static const std::string kMethods[] = {"POST", "GET", "PUT", "PATCH", "DELETE", "post"};
  std::string method = in.PickValueInArray(kMethods);
  bool multipart = in.ConsumeBool();
  std::string type = in.ConsumeRandomLengthString(160);
  int64_t max_memory = in.ConsumeIntegralInRange<int64_t>(-1, 1 << 16);
  std::string query = in.ConsumeRandomLengthString(2048);
  std::string body = in.ConsumeRemainingBytesAsString();

  checkQuery(query);
  checkQuery(body);
  if (multipart) {
    checkMultipart(type, max_memory, query, body);
  } else {
    checkForm(method, type, query, body);
  }
  return 0;
}
