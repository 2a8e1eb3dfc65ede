/*
 * Decides from a request's Accept fields whether the client wants a problem document, and writes
 * that document. The fields are joined into one list and cut at commas; each element becomes a
 * media range with its weight in thousandths, and the best weight for the problem type is compared
 * with the best for plain text. Writing does not look at the request, so a caller asks
 * AcceptsProblem first.
 */
#include "lib/webutil/problem.h"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <optional>

namespace webutil {

namespace {

constexpr std::string_view kSpaces = " \t";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kSpaces);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(kSpaces);
  return s.substr(b, e - b + 1);
}

// Folds only the ASCII letters, so the result does not depend on the locale.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A q-value as RFC 9110 writes it: "0", "1", or "0." with up to three
// digits, "1." with zeros only. Nothing for any other text.
std::optional<int> qValue(std::string_view s) {
  // Five characters are a digit, the point and three decimals, so scale is still 1 at the last
  // decimal.
  if (s.empty() || s.size() > 5) return std::nullopt;
  if (s[0] != '0' && s[0] != '1') return std::nullopt;
  int whole = s[0] - '0';
  if (s.size() == 1) return whole * 1000;
  if (s[1] != '.') return std::nullopt;
  int frac = 0, scale = 100;
  for (char c : s.substr(2)) {
    if (c < '0' || c > '9') return std::nullopt;
    // "0.85" adds 800, then 50, and gives 850.
    frac += (c - '0') * scale;
    scale /= 10;
  }
  if (whole == 1 && frac != 0) return std::nullopt;
  return whole * 1000 + frac;
}

struct Range {
  std::string_view type, subtype;
  int q = 1000;  // thousandths
};

// One element of the list; nothing when it does not read as a media range.
std::optional<Range> readRange(std::string_view element) {
  auto semi = element.find(';');
  std::string_view media = trim(element.substr(0, semi));
  auto slash = media.find('/');
  // Both sides of the slash must have text: "text/", "/plain" and an empty element are no ranges.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == media.size()) return std::nullopt;
  Range out{trim(media.substr(0, slash)), trim(media.substr(slash + 1))};
  std::string_view params = semi == std::string_view::npos ? std::string_view() : element.substr(semi + 1);
  while (!params.empty()) {
    auto next = params.find(';');
    std::string_view param = trim(params.substr(0, next));
    params = next == std::string_view::npos ? std::string_view() : params.substr(next + 1);
    auto eq = param.find('=');
    if (eq == std::string_view::npos || !equalFold(trim(param.substr(0, eq)), "q")) continue;
    auto q = qValue(trim(param.substr(eq + 1)));
    // A q that cannot be read drops the whole range instead of falling back to 1000.
    if (!q) return std::nullopt;
    out.q = *q;
    break;  // what follows q are extension parameters
  }
  return out;
}

}  // namespace

bool AcceptsProblem(std::string_view accept) {
  // -1 means that no range matched, which differs from a range with q=0.
  int problem = -1;  // the q of the range naming the problem type exactly
  int text = -1;     // the best q of a range that matches text/plain
  while (!accept.empty()) {
    auto comma = accept.find(',');
    std::string_view element = accept.substr(0, comma);
    // The list is shortened before the element is judged, so skipping a malformed one still moves
    // the loop on.
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    auto range = readRange(element);
    if (!range) continue;
    if (equalFold(range->type, "application") && equalFold(range->subtype, "problem+json")) {
      problem = std::max(problem, range->q);
    } else if ((range->type == "*" && range->subtype == "*") ||
               (equalFold(range->type, "text") && (range->subtype == "*" || equalFold(range->subtype, "plain")))) {
      text = std::max(text, range->q);
    }
  }
  return problem > 0 && problem >= text;
}

bool AcceptsProblem(const httpd::Request& r) {
  std::string joined;
  for (std::string_view v : r.header.Values("Accept")) {
    if (!joined.empty()) joined += ',';
    joined += v;
  }
  return AcceptsProblem(joined);
}

std::string ProblemJSON(const Problem& p) {
  boost::json::object o;
  // The object keeps insertion order, so the order of these assignments is the order of the
  // members in the output.
  o["type"] = p.type;
  o["title"] = p.title;
  o["status"] = p.status;
  o["detail"] = p.detail;
  if (!p.field.empty()) o["field"] = p.field;
  if (!p.error.empty()) o["error"] = p.error;
  return boost::json::serialize(o);
}

void WriteProblem(httpd::ResponseWriter& w, const Problem& p) {
  auto& h = w.Header();
  // A length set earlier belongs to another body. The header changes come before WriteHeader,
  // which sends them.
  h.Del("Content-Length");
  h.Set("Content-Type", std::string(kProblemType));
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(p.status);
  (void)w.WriteString(ProblemJSON(p) + "\n");
}

}  // namespace webutil
