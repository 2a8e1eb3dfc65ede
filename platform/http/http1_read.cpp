/*
 * Beast's parser calls the on_..._impl methods as bytes arrive, and they fill the caller's Request
 * directly. The start line sets the target parts, the fields are counted as they come, and the
 * verdict on those counts waits for the end of the header. A refusal sets an HTTP status beside a
 * Beast error that stops parsing. ReadFailureStatus later turns that pair, or Beast's own error,
 * into the status to answer, where 0 means closing without an answer.
 */
#include "platform/http/http1.h"

#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cctype>

#include "platform/base/strings.h"
#include "platform/http/wire.h"

namespace httpd {

namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// The length of an absolute-form target's "scheme://" prefix, or 0.
size_t schemePrefix(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (std::isalnum(static_cast<unsigned char>(t[i])) || t[i] == '+' || t[i] == '-' || t[i] == '.'))
    ++i;
  if (i == 0 || !std::isalpha(static_cast<unsigned char>(t[0]))) return 0;
  return t.substr(i).starts_with("://") ? i + 3 : 0;
}

}  // namespace

RequestParser::RequestParser(Request& req, const ServerOptions& options) : req_(req) {
  // Clamped first, since a plain cast would wrap a limit of 4 GiB to 0.
  header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(options.max_header_bytes, UINT32_MAX)));
  body_limit(options.max_body_bytes);
}

void RequestParser::Reject(int status, error_code& ec) {
  reject_ = status;
  ec = http::error::bad_value;
}

void RequestParser::on_request_impl(http::verb, string_view method, string_view target, int version, error_code& ec) {
  Request& r = req_;
  r.method.assign(method.data(), method.size());
  r.target.assign(target.data(), target.size());
  r.proto_major = version / 10;
  r.proto_minor = version % 10;
  r.proto.assign("HTTP/x.y");
  r.proto[5] = char('0' + r.proto_major);
  r.proto[7] = char('0' + r.proto_minor);

  // The views point into r.target, so it must stay unchanged until the parts are copied out.
  std::string_view t = r.target;
  std::string_view path, query;
  if (t == "*") {
    path = t;
  } else if (t.starts_with('/')) {
    path = t;
  } else if (size_t n = schemePrefix(t)) {
    std::string_view rest = t.substr(n);
    size_t end = std::min(rest.find('/'), rest.find('?'));
    r.host.assign(rest.substr(0, end));
    absolute_ = true;
    path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  } else if (r.method == "CONNECT") {
    r.host.assign(t);
    absolute_ = true;
  } else {
    return Reject(400, ec);
  }
  // Split before unescaping, so an escaped "%3F" stays in the path.
  if (size_t q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
  }
  r.raw_path.assign(path);
  r.raw_query.assign(query);
  if (!UnescapePath(path, r.path)) return Reject(400, ec);
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) { ec = http::error::bad_method; }

void RequestParser::on_field_impl(http::field f, string_view name, string_view value, error_code& ec) {
  if (header_done_) return;  // trailer fields of a chunked body are dropped
  switch (f) {
    case http::field::host:
      // The count rises even when the target already named the host, so duplicates are still
      // caught.
      if (++hosts_ == 1 && !absolute_) req_.host.assign(value.data(), value.size());
      break;
    case http::field::transfer_encoding:
      ++transfer_encodings_;
      // The whole value is compared: "gzip, chunked" clears the flag and ends in 501.
      if (!base::EqualFoldASCII(value, "chunked")) chunked_only_ = false;
      break;
    case http::field::expect:
      if (base::EqualFoldASCII(value, "100-continue")) expect_continue_ = true;
      break;
    default:
      break;
  }
  req_.header.Append(name, value);
}

void RequestParser::on_header_impl(error_code& ec) {
  header_done_ = true;
  if (hosts_ > 1) return Reject(400, ec);
  if (hosts_ == 0 && req_.ProtoAtLeast(1, 1) && req_.method != "CONNECT") return Reject(400, ec);
  if (transfer_encodings_ > 1) return Reject(400, ec);
  if (transfer_encodings_ == 1 && !chunked_only_) return Reject(501, ec);
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) {
  // A declared length is only a claim, so at most 1 MiB is set aside before bytes arrive.
  if (length) req_.body.reserve(static_cast<size_t>(std::min<std::uint64_t>(*length, 1 << 20)));
}

bool RequestParser::Counted(std::size_t n, error_code& ec) {
  // The session reserves a declared length up front and calls CountBody only for chunked bodies;
  // without a reservation there is nothing to count here.
  if (!reserved_ || reserved_->Add(n)) return true;
  Reject(503, ec);
  return false;
}

std::size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  if (!Counted(body.size(), ec)) return 0;
  req_.body.append(body.data(), body.size());
  return body.size();
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  if (!Counted(body.size(), ec)) return 0;
  req_.body.append(body.data(), body.size());
  return body.size();
}

void ResetRequest(Request& r, const ConnInfo& info) {
  r.method.clear();
  r.target.clear();
  r.path.clear();
  r.raw_path.clear();
  r.raw_query.clear();
  r.proto.clear();
  r.proto_major = 1;
  r.proto_minor = 1;
  r.header.Clear();
  r.host.clear();
  r.remote_addr.assign(info.remote_addr);
  r.tls = info.tls;
  // clear() keeps the capacity for the next request; swapping frees it, so one large body does not
  // stay with the connection.
  if (r.body.capacity() > (1 << 20)) {
    std::string().swap(r.body);
  } else {
    r.body.clear();
  }
  r.body_too_large = false;
  r.form_parsed = false;
  r.form = Values();
  r.post_form = Values();
}

int ReadFailureStatus(const beast::error_code& ec, const RequestParser& parser, std::string_view pending) {
  // Checked first, because Reject's bad_value would otherwise come out as 400.
  if (parser.reject() != 0) return parser.reject();
  if (ec == http::error::bad_version) {
    // Beast knows only 1.0 and 1.1; another well-formed version is one we
    // do not support, rather than a malformed request.
    std::string_view line = pending.substr(0, pending.find("\r\n"));
    // The version is the last 8 characters after a space: "GET / HTTP/2.0" gives 505, but "GET /
    // HTTP/2" falls through to 400.
    if (line.size() > 9 && line[line.size() - 9] == ' ') {
      std::string_view v = line.substr(line.size() - 8);
      auto digit = [](char c) { return c >= '0' && c <= '9'; };
      if (v.starts_with("HTTP/") && digit(v[5]) && v[6] == '.' && digit(v[7])) return 505;
    }
  }
  if (ec == http::error::header_limit) return 431;
  if (ec == http::error::body_limit) return 413;
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
    // The peer stopped sending before a complete message, so there is no request to answer.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return 0;
    return 400;
  }
  return 0;
}

}  // namespace httpd
