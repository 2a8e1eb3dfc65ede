/*
 * Obtains a certificate chain over ACME (RFC 8555), proving control of the host with the
 * tls-alpn-01 challenge. Obtain sets the deadline and stop token of the run, derives the account
 * key's JWK, loads the directory, registers an account if it has no URL yet, and then runs order,
 * which goes through authorize, poll and the finalize request. Signed requests go through post,
 * which takes a nonce, signs and hands the result to http, where the curl handle is driven. This
 * state sits in Client::Impl without a lock, so calls on one client must not overlap.
 */
#include "platform/acme/client.h"

#include <curl/curl.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

namespace acme {

// problemError wraps this for the accountDoesNotExist problem type, and Obtain looks for it to
// decide whether to register again.
const base::Error ErrAccountDoesNotExist = base::Error::New("acme: account does not exist");

namespace json = boost::json;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

namespace {

constexpr std::string_view kProblemPrefix = "urn:ietf:params:acme:error:";
// Counts the retries after the first try, so one request goes out at most 21 times.
constexpr int kMaxBadNonceRetries = 20;
// 4 << 20 is 4194304 bytes, or 4 MiB; onBody enforces it.
constexpr size_t kMaxBody = 4 << 20;

// What http keeps of one exchange. onHeader and onBody fill it during the transfer; status stays 0
// until http reads it afterwards.
struct Response {
  long status = 0;
  std::string body;
  std::string content_type;
  std::string location;
  std::string nonce;
  std::optional<milliseconds> retry_after;
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Line ends are cut at the back because libcurl hands over header lines with their CRLF.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for a negative char other than EOF.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A missing key and a value that is not a string both give empty text, so callers need to test for
// empty() alone.
std::string str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->value().is_string()) return {};
  return std::string(it->value().get_string());
}

base::Result<json::object> parseObject(std::string_view what, std::string_view body) {
  json::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec || !v.is_object()) return base::Fail(fmt::format("acme: {}: malformed answer", what));
  return std::move(v.as_object());
}

// The error a problem document (RFC 7807) stands for.
base::Error problemError(std::string_view what, const json::object& p, long status) {
  std::string type = str(p, "type");
  std::string detail = str(p, "detail");
  // Status 0 marks a problem found inside an authorization or order object, which has no HTTP
  // status of its own.
  std::string text = status ? fmt::format("acme: {}: {}: {} (HTTP {})", what, type, detail, status)
                            : fmt::format("acme: {}: {}: {}", what, type, detail);
  if (type == std::string(kProblemPrefix) + "accountDoesNotExist") return base::Wrap(text, ErrAccountDoesNotExist);
  return base::Error::New(std::move(text));
}

// An answer that is no problem document, such as a proxy's HTML page, is quoted instead, cut to
// 200 bytes.
base::Error responseError(std::string_view what, const Response& r) {
  json::error_code ec;
  json::value v = json::parse(r.body, ec);
  if (!ec && v.is_object() && v.as_object().contains("type")) return problemError(what, v.as_object(), r.status);
  std::string_view body = trim(r.body);
  if (body.size() > 200) body = body.substr(0, 200);
  return base::Error::New(fmt::format("acme: {}: HTTP {}: {}", what, r.status, body));
}

// Compares the whole type, so "badNonce" matches "urn:ietf:params:acme:error:badNonce". A body
// that is not JSON counts as no match.
bool isProblem(const Response& r, std::string_view name) {
  json::error_code ec;
  json::value v = json::parse(r.body, ec);
  return !ec && v.is_object() && str(v.as_object(), "type") == std::string(kProblemPrefix) + std::string(name);
}

// libcurl, loaded when a client is first made: a hub that serves plain
// HTTP never maps it, nor the two dozen libraries it brings along (3.5 MB
// of the resident memory of an idle hub, and part of its start).
struct Curl {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

base::Result<const Curl*> loadCurl() {
  // The local static runs the lambda once, even when several threads arrive together. Its result
  // is kept for the life of the process, a failure included, so a failed load is not tried again.
  // The library stays open because the table points into it.
  static const base::Result<const Curl*> loaded = []() -> base::Result<const Curl*> {
    void* lib = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return base::Fail(fmt::format("acme: cannot load libcurl: {}", dlerror()));
    static Curl c;
    bool ok = true;
    auto get = [&](auto& fn, const char* name) {
      // decltype(fn) is a reference to the pointer type, and the cast needs the bare pointer type.
      // ok gathers the outcome of the lookups for one check at the end.
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      ok = ok && fn != nullptr;
    };
    get(c.global_init, "curl_global_init");
    get(c.easy_init, "curl_easy_init");
    get(c.easy_cleanup, "curl_easy_cleanup");
    get(c.easy_reset, "curl_easy_reset");
    get(c.easy_setopt, "curl_easy_setopt");
    get(c.easy_perform, "curl_easy_perform");
    get(c.easy_getinfo, "curl_easy_getinfo");
    get(c.easy_strerror, "curl_easy_strerror");
    get(c.slist_append, "curl_slist_append");
    get(c.slist_free_all, "curl_slist_free_all");
    if (!ok) return base::Fail("acme: cannot load libcurl: a function is missing");
    if (c.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return base::Fail("acme: cannot start libcurl");
    return &c;
  }();
  return loaded;
}

}  // namespace

// A Retry-After from the server wins, even above schedule.max, but is raised to schedule.first.
// Otherwise the delay doubles up to the maximum: with first 1 s and max 10 s, attempts 0 to 4 give
// 1, 2, 4, 8 and 10 s. The loop ends once d reaches max, so a high attempt number does not keep
// multiplying.
milliseconds PollDelay(const PollSchedule& schedule, int attempt, std::optional<milliseconds> retry_after) {
  if (retry_after) return std::max(*retry_after, schedule.first);
  milliseconds d = schedule.first;
  for (int i = 0; i < attempt && d < schedule.max; ++i) d *= 2;
  return std::min(d, schedule.max);
}

// The whole value must be a number to count as seconds: "120" gives 120 s and "-5" gives nothing,
// while "120x" goes on to the date parser and fails there.
std::optional<milliseconds> ParseRetryAfter(std::string_view value, std::chrono::system_clock::time_point now) {
  value = trim(value);
  long secs = 0;
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  if (!value.empty() && ec == std::errc() && p == value.data() + value.size()) {
    if (secs < 0) return std::nullopt;
    return std::chrono::seconds(secs);
  }
  // An HTTP date (RFC 9110's IMF-fixdate, the form servers send).
  std::tm tm{};
  // strptime needs terminated text, which a string_view does not promise. The check of *end
  // refuses anything after "GMT".
  std::string text(value);
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  auto wait = std::chrono::system_clock::from_time_t(::timegm(&tm)) - now;
  // A date already past gives 0, which PollDelay then raises to schedule.first.
  return std::max(milliseconds(0), std::chrono::duration_cast<milliseconds>(wait));
}

// The state that successive requests share. libcurl's progress and TLS callbacks get a pointer to
// this object, while the body and header callbacks get the Response of the running exchange.
struct Client::Impl {
  ClientConfig config;
  const Curl* lib = nullptr;
  CURL* curl = nullptr;
  std::vector<X509Ptr> extra_cas;

  // From the directory.
  std::string new_nonce_url, new_account_url, new_order_url;

  // Obtain derives jwk and thumbprint from this key when jwk is empty. Code that changes the key
  // must clear them, as SetAccount does, or requests would present the old key.
  PKey account_key;
  std::string jwk;         // the account key's public JWK
  std::string thumbprint;  // its RFC 7638 thumbprint
  std::string kid;         // the account URL
  std::string nonce;       // the next nonce to use, when one is held

  // Obtain sets deadline and stop anew, and one budget then covers all requests and waits of that
  // run.
  Deadline deadline;
  std::stop_token stop;
  ClientStats stats;

  // The handle is null when New fails before easy_init or in it. lib is set before curl, so it can
  // be used here.
  ~Impl() {
    if (curl) lib->easy_cleanup(curl);
  }

  // libcurl may deliver the body in many pieces. The limit is checked before the append, so body
  // does not grow past kMaxBody.
  static size_t onBody(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Response*>(user);
    if (r->body.size() + size * n > kMaxBody) return 0;  // aborts the transfer
    r->body.append(data, size * n);
    return size * n;
  }

  // Gets one complete header line per call, the status line included. Lines without a colon, such
  // as the blank one that ends the headers, must still return their full size, since any other
  // count aborts the transfer.
  static size_t onHeader(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Response*>(user);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {  // a new response (after an interim one): start over
      *r = Response{};
      return size * n;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return size * n;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "Replay-Nonce")) r->nonce = value;
    else if (iequals(name, "Location")) r->location = value;
    else if (iequals(name, "Content-Type")) r->content_type = value;
    else if (iequals(name, "Retry-After")) r->retry_after = ParseRetryAfter(value, std::chrono::system_clock::now());
    return size * n;
  }

  // libcurl calls this regularly, even while no data flows. A nonzero result aborts the transfer,
  // which is how a stop request interrupts easy_perform.
  static int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Impl*>(user)->stop.stop_requested() ? 1 : 0;
  }

  // Adds to the context's store without clearing it, so CAs already there stay in force.
  // X509_STORE_add_cert takes its own reference, and extra_cas keeps its certificates for the next
  // connection.
  static CURLcode onSSLContext(CURL*, void* ctx, void* user) {
    auto* self = static_cast<Impl*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ctx));
    for (const auto& ca : self->extra_cas) X509_STORE_add_cert(store, ca.get());
    return CURLE_OK;
  }

  // The stop is tested first, so a client stopped after its deadline reports "stopped" and not
  // "timed out".
  base::Result<void> timeLeft(std::string_view what) const {
    if (stop.stop_requested()) return base::Fail(fmt::format("acme: {}: stopped", what));
    if (steady_clock::now() >= deadline) return base::Fail(fmt::format("acme: {}: timed out", what));
    return {};
  }

  // One HTTP exchange. method is "GET", "HEAD" or "POST".
  base::Result<Response> http(std::string_view what, std::string_view method, const std::string& url,
                              const std::string& body = {}, const char* accept = "application/json") {
    if (auto r = timeLeft(what); !r) return base::Fail(r.error());
    auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
    // The shorter of the time left and the request timeout, in milliseconds: with 4 s left and a
    // request timeout of 30 s it is 4000. The lower bound of 1 matters because libcurl takes 0 as
    // no timeout at all.
    long timeout = static_cast<long>(std::max<milliseconds::rep>(1, std::min(left, config.request_timeout).count()));

    Response resp;
    // Clears the options of the previous request, which could otherwise leave NOBODY or POSTFIELDS
    // set, but keeps open connections for reuse.
    lib->easy_reset(curl);
    lib->easy_setopt(curl, CURLOPT_URL, url.c_str());
    lib->easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    // Keeps libcurl from using signals for its timeouts, which does not work well in a process
    // with several threads.
    lib->easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    lib->easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout);
    lib->easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(timeout, 10000L));
    lib->easy_setopt(curl, CURLOPT_USERAGENT, "hub-acme/1");
    lib->easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Impl::onBody);
    lib->easy_setopt(curl, CURLOPT_WRITEDATA, &resp);
    lib->easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Impl::onHeader);
    lib->easy_setopt(curl, CURLOPT_HEADERDATA, &resp);
    // Despite its name this must be 0 for libcurl to call onProgress.
    lib->easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    lib->easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Impl::onProgress);
    lib->easy_setopt(curl, CURLOPT_XFERINFODATA, this);
    if (!extra_cas.empty()) {
      lib->easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &Impl::onSSLContext);
      lib->easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this);
    }
    struct curl_slist* headers = nullptr;
    headers = lib->slist_append(headers, fmt::format("Accept: {}", accept).c_str());
    // A header name with nothing after the colon removes the header. Without this libcurl may send
    // "Expect: 100-continue" with larger bodies and wait for the interim answer.
    headers = lib->slist_append(headers, "Expect:");
    if (method == "HEAD") {
      lib->easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      headers = lib->slist_append(headers, "Content-Type: application/jose+json");
      // Also turns the request into a POST. libcurl does not copy the body, so it must live until
      // easy_perform returns; the caller's string does.
      lib->easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      lib->easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    lib->easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    CURLcode rc = lib->easy_perform(curl);
    // The transfer reads this list, so it can be freed only after easy_perform.
    lib->slist_free_all(headers);
    if (rc != CURLE_OK) {
      // An abort by onProgress comes back as a general callback error, so the stop is named here
      // instead.
      if (stop.stop_requested()) return base::Fail(fmt::format("acme: {}: stopped", what));
      return base::Fail(fmt::format("acme: {}: {}", what, lib->easy_strerror(rc)));
    }
    lib->easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &resp.status);
    // Kept whatever the status is, because error answers can bring a nonce too; the badNonce retry
    // in post builds on that.
    if (!resp.nonce.empty()) nonce = resp.nonce;
    return resp;
  }

  base::Result<void> loadDirectory() {
    // new_order_url doubles as the mark that the directory is loaded. That is why an incomplete
    // directory clears it again below: the next Obtain then fetches afresh.
    if (!new_order_url.empty()) return {};
    auto r = http("directory", "GET", config.directory_url);
    if (!r) return base::Fail(r.error());
    if (r->status != 200) return base::Fail(responseError("directory", *r));
    auto dir = parseObject("directory", r->body);
    if (!dir) return base::Fail(dir.error());
    new_nonce_url = str(*dir, "newNonce");
    new_account_url = str(*dir, "newAccount");
    new_order_url = str(*dir, "newOrder");
    if (new_nonce_url.empty() || new_account_url.empty() || new_order_url.empty()) {
      new_order_url.clear();
      return base::Fail("acme: directory: missing newNonce, newAccount or newOrder");
    }
    return {};
  }

  // A nonce is good for one request, so the exchange empties the member while giving its value
  // away. http refills it from the next answer, and the extra HEAD request is needed when no
  // earlier answer left one.
  base::Result<std::string> takeNonce() {
    if (nonce.empty()) {
      auto r = http("new nonce", "HEAD", new_nonce_url);
      if (!r) return base::Fail(r.error());
      // http stores the nonce as a side effect, hence the second look at the member.
      if (nonce.empty()) return base::Fail(fmt::format("acme: new nonce: no Replay-Nonce (HTTP {})", r->status));
    }
    return std::exchange(nonce, {});
  }

  // A JWS-signed POST; payload nullopt is a POST-as-GET. The account key's
  // JWK is sent instead of the account URL when use_jwk is set. A badNonce
  // answer is retried with the fresh nonce it carries.
  base::Result<Response> post(std::string_view what, const std::string& url, std::optional<std::string> payload,
                              bool use_jwk = false, const char* accept = "application/json") {
    for (int attempt = 0;; ++attempt) {
      // The nonce is part of the signed header, so a retry has to build and sign the whole request
      // again.
      auto n = takeNonce();
      if (!n) return base::Fail(n.error());
      json::object prot;
      prot["alg"] = "ES256";
      // A new account has no URL yet, so the registration carries the key itself; later requests
      // name the account by its URL.
      if (use_jwk) prot["jwk"] = json::parse(jwk);
      else prot["kid"] = kid;
      prot["nonce"] = *n;
      prot["url"] = url;
      // The signature covers both parts and the dot between them. A POST-as-GET has an empty
      // payload here, which differs from the "{}" that authorize sends to start a challenge.
      std::string input = Base64URL(json::serialize(prot)) + "." + (payload ? Base64URL(*payload) : "");
      auto sig = SignES256(account_key.get(), input);
      if (!sig) return base::Fail(sig.error());
      // The Base64URL alphabet has no dot, so the first one is the separator.
      size_t dot = input.find('.');
      json::object jws;
      jws["protected"] = input.substr(0, dot);
      jws["payload"] = input.substr(dot + 1);
      jws["signature"] = Base64URL(*sig);
      auto r = http(what, "POST", url, json::serialize(jws), accept);
      if (!r) return r;
      // The next round uses the nonce that came with this answer, or asks for one if there was
      // none. Once the retries are used up, badNonce is reported like any other error.
      if (r->status >= 400 && isProblem(*r, "badNonce") && attempt < kMaxBadNonceRetries) {
        ++stats.bad_nonce_retries;
        continue;
      }
      if (r->status >= 400) return base::Fail(responseError(what, *r));
      return r;
    }
  }

  // For a key the server already knows, RFC 8555 has it answer with the URL of the existing
  // account, so this also recovers a lost URL. stats.registrations counts such answers too.
  base::Result<void> registerAccount() {
    auto r = post("new account", new_account_url, R"({"termsOfServiceAgreed":true})", true);
    if (!r) return base::Fail(r.error());
    if (r->location.empty()) return base::Fail("acme: new account: no account URL");
    kid = r->location;
    ++stats.registrations;
    return {};
  }

  // Waits d, or less when the deadline comes first; fails when the deadline
  // has passed or the client is stopped.
  base::Result<void> pause(std::string_view what, milliseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // Nothing notifies cv, and the constant false predicate sends spurious wakeups back to
    // waiting. The wait thus ends at the chosen time or on a stop request, and timeLeft then tells
    // whether the caller may go on.
    cv.wait_until(lock, stop, std::min(deadline, steady_clock::now() + d), [] { return false; });
    return timeLeft(what);
  }

  // POST-as-GET of url until done(status) holds; gives the last object.
  base::Result<json::object> poll(std::string_view what, const std::string& url,
                                  const std::function<bool(std::string_view)>& done) {
    // The first request goes out without a wait. The number of rounds has no limit of its own: the
    // loop ends when done holds, on an error, or when pause meets the deadline or a stop. An
    // answer without a status reads as empty text, which the predicates passed in this class
    // accept as final.
    for (int attempt = 0;; ++attempt) {
      auto r = post(what, url, std::nullopt);
      if (!r) return base::Fail(r.error());
      auto obj = parseObject(what, r->body);
      if (!obj) return obj;
      if (done(str(*obj, "status"))) return obj;
      if (auto p = pause(what, PollDelay(config.poll, attempt, r->retry_after)); !p) return base::Fail(p.error());
    }
  }

  base::Result<void> authorize(const std::string& url, std::string_view host, ChallengeSink& sink) {
    auto r = post("authorization", url, std::nullopt);
    if (!r) return base::Fail(r.error());
    auto authz = parseObject("authorization", r->body);
    if (!authz) return base::Fail(authz.error());
    std::string status = str(*authz, "status");
    // A server may reuse an earlier authorization that is still valid; no challenge is needed
    // then.
    if (status == "valid") return {};
    if (status != "pending") return base::Fail(fmt::format("acme: authorization for {} is {}", host, status));

    std::string token, challenge_url;
    if (auto it = authz->find("challenges"); it != authz->end() && it->value().is_array()) {
      for (const auto& c : it->value().get_array()) {
        if (c.is_object() && str(c.get_object(), "type") == "tls-alpn-01") {
          token = str(c.get_object(), "token");
          challenge_url = str(c.get_object(), "url");
          break;
        }
      }
    }
    if (token.empty() || challenge_url.empty()) {
      return base::Fail(fmt::format("acme: authorization for {}: no tls-alpn-01 challenge offered", host));
    }
    // The identifier in the authorization takes precedence over host as the name in the challenge
    // certificate.
    std::string name(host);
    if (auto it = authz->find("identifier"); it != authz->end() && it->value().is_object()) {
      if (auto v = str(it->value().get_object(), "value"); !v.empty()) name = v;
    }
    // Token, dot and thumbprint form the key authorization, which ties the challenge to the
    // account key.
    auto kc = NewChallengeCertificate(name, token + "." + thumbprint);
    if (!kc) return base::Fail(kc.error());
    auto cert = Certificate::New(std::move(*kc));
    if (!cert) return base::Fail(cert.error());

    // The server may validate with several connections at once, and until
    // the authorization is final: keep serving the certificate until then.
    sink.SetChallenge(*cert);
    // Withdraws the challenge certificate on every return below, failures included.
    struct Unset {
      ChallengeSink& s;
      ~Unset() { s.SetChallenge(nullptr); }
    } unset{sink};

    // The empty object tells the server to begin validating. It may connect at once, so
    // SetChallenge has to come first.
    if (auto c = post("challenge", challenge_url, "{}"); !c) return base::Fail(c.error());
    auto final = poll("authorization", url, [](std::string_view s) { return s != "pending" && s != "processing"; });
    if (!final) return base::Fail(final.error());
    status = str(*final, "status");
    if (status == "valid") return {};
    // The reason for a failed validation sits in the challenge object, not in the authorization
    // itself, so it is looked up there before falling back to the bare status.
    if (auto it = final->find("challenges"); it != final->end() && it->value().is_array()) {
      for (const auto& c : it->value().get_array()) {
        if (!c.is_object() || str(c.get_object(), "type") != "tls-alpn-01") continue;
        if (auto e = c.get_object().find("error"); e != c.get_object().end() && e->value().is_object()) {
          return base::Fail(problemError(fmt::format("authorization for {}", host), e->value().get_object(), 0));
        }
      }
    }
    return base::Fail(fmt::format("acme: authorization for {} is {}", host, status));
  }

  base::Error orderError(std::string_view host, const json::object& order) {
    if (auto e = order.find("error"); e != order.end() && e->value().is_object()) {
      return problemError(fmt::format("order for {}", host), e->value().get_object(), 0);
    }
    return base::Error::New(fmt::format("acme: order for {} is {}", host, str(order, "status")));
  }

  // Takes one order from creation to the PEM chain: authorizations first, then the CSR once the
  // order is "ready", then the download once it is "valid". cert_key signs the CSR, while the
  // account key signs the requests.
  base::Result<std::string> order(std::string_view host, EVP_PKEY* cert_key, ChallengeSink& sink) {
    json::object payload;
    json::array ids;
    ids.push_back(json::object{{"type", "dns"}, {"value", host}});
    payload["identifiers"] = std::move(ids);
    auto r = post("new order", new_order_url, json::serialize(payload));
    if (!r) return base::Fail(r.error());
    ++stats.orders;
    // The order's own URL comes in the Location header; the polling below needs it.
    std::string order_url = r->location;
    if (order_url.empty()) return base::Fail("acme: new order: no order URL");
    auto order = parseObject("new order", r->body);
    if (!order) return base::Fail(order.error());
    std::string finalize = str(*order, "finalize");

    if (auto it = order->find("authorizations"); it != order->end() && it->value().is_array()) {
      // Handled one after another, so each authorization has withdrawn its challenge certificate
      // before the next one sets its own.
      for (const auto& a : it->value().get_array()) {
        if (!a.is_string()) continue;
        if (auto ok = authorize(std::string(a.get_string()), host, sink); !ok) return base::Fail(ok.error());
      }
    }

    // The order can lag behind its authorizations, so wait until it leaves "pending". An order
    // already "valid" skips finalizing, and one that is "invalid" ends in orderError below.
    auto state = poll("order", order_url, [](std::string_view s) { return s != "pending"; });
    if (!state) return base::Fail(state.error());
    if (str(*state, "status") == "ready") {
      auto csr = NewCSR(cert_key, host);
      if (!csr) return base::Fail(csr.error());
      json::object req{{"csr", Base64URL(*csr)}};
      auto f = post("finalize", finalize, json::serialize(req));
      if (!f) return base::Fail(f.error());
      // "ready" is waited out as well, since the order may still show its old status just after
      // the finalize request.
      state = poll("order", order_url, [](std::string_view s) { return s != "processing" && s != "ready"; });
      if (!state) return base::Fail(state.error());
    }
    if (str(*state, "status") != "valid") return base::Fail(orderError(host, *state));
    std::string cert_url = str(*state, "certificate");
    if (cert_url.empty()) return base::Fail("acme: order: no certificate URL");
    // The Accept type asks for the chain in PEM; the body is returned without being parsed here.
    auto c = post("certificate", cert_url, std::nullopt, false, "application/pem-certificate-chain");
    if (!c) return base::Fail(c.error());
    return std::move(c->body);
  }
};

Client::Client(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Client::~Client() = default;

base::Result<std::unique_ptr<Client>> Client::New(ClientConfig config) {
  auto curl = loadCurl();
  if (!curl) return base::Fail(curl.error());
  auto impl = std::make_unique<Impl>();
  if (!config.ca_file.empty()) {
    std::ifstream in(config.ca_file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // Tested after the read, but it also catches a file that could not be opened, as the failed
    // open leaves its mark on the stream.
    if (!in) return base::Fail(fmt::format("acme: read CA file {}: cannot be read", config.ca_file));
    auto cas = ParseCertificatesPEM(text.str());
    if (!cas) return base::Fail(fmt::format("acme: CA file {}: {}", config.ca_file, cas.error().text()));
    impl->extra_cas = std::move(*cas);
  }
  // Moved only now, because the error texts above still read config.ca_file.
  impl->config = std::move(config);
  impl->lib = *curl;
  impl->curl = impl->lib->easy_init();
  if (!impl->curl) return base::Fail("acme: cannot make an HTTP client");
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

// An empty url makes the next Obtain register the key. The directory and a held nonce stay, as
// neither belongs to an account.
void Client::SetAccount(PKey key, std::string url) {
  impl_->account_key = std::move(key);
  impl_->kid = std::move(url);
  impl_->jwk.clear();
  impl_->thumbprint.clear();
}

// Obtain may set or replace this URL, even when it then fails, so a caller that stores it should
// read it again after the call.
const std::string& Client::account_url() const { return impl_->kid; }

ClientStats Client::stats() const { return impl_->stats; }

base::Result<std::string> Client::Obtain(std::string_view host, EVP_PKEY* cert_key, ChallengeSink& sink,
                                         Deadline deadline, std::stop_token stop) {
  Impl& c = *impl_;
  c.deadline = deadline;
  c.stop = std::move(stop);
  if (!c.account_key) return base::Fail("acme: no account key");
  if (c.jwk.empty()) {
    auto jwk = ECPublicJWK(c.account_key.get());
    if (!jwk) return base::Fail(jwk.error());
    auto tp = JWKThumbprint(c.account_key.get());
    if (!tp) return base::Fail(tp.error());
    c.jwk = std::move(*jwk);
    c.thumbprint = std::move(*tp);
  }
  if (auto r = c.loadDirectory(); !r) return base::Fail(r.error());
  // Remembers that the account URL was obtained in this call; if the server then denies knowing
  // it, registering again would not help.
  bool fresh = false;
  if (c.kid.empty()) {
    if (auto r = c.registerAccount(); !r) return base::Fail(r.error());
    fresh = true;
  }
  auto chain = c.order(host, cert_key, sink);
  // A URL from SetAccount or an earlier run may name an account the server no longer has. The same
  // key is then registered again and the order repeated from its start, once; a second failure
  // goes to the caller.
  if (!chain && !fresh && base::Is(chain.error(), ErrAccountDoesNotExist)) {
    ++c.stats.unknown_accounts;
    c.kid.clear();
    if (auto r = c.registerAccount(); !r) return base::Fail(r.error());
    chain = c.order(host, cert_key, sink);
  }
  return chain;
}

}  // namespace acme
