/*
 * Turns an error into what a client is told: a status, a type, a title, a sentence of detail and
 * the field at fault. ProblemOf looks the error up in one table, by sentinel or by a store
 * constraint's text, and falls back to a 500. Callers may first wrap the error with About or
 * AtField, which supply the names and the field that the details are built from. AnswerError sends
 * the outcome as a problem document to a client that accepts one, else as plain text with its
 * caller's status, except that a 503 holds for both.
 */
#include "hub/problems/problems.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <span>

#include "hub/service/address.h"
#include "hub/service/errors.h"
#include "hub/store/checks.h"
#include "hub/store/records.h"
#include "hub/wire/init_reader.h"
#include "lib/webutil/scanner.h"
#include "platform/base/bcrypt.h"
#include "platform/http/answers.h"

namespace hub::problems {

const base::Error ErrNoCredentials = base::Error::New("Not authorized");
// The detail in the table spells out 64 KiB, which is kMaxRegistrationBody (64 * 1024) in
// register.h: the two have to change together.
const base::Error ErrBodyTooLarge = base::Error::New("http: request body too large");
const base::Error ErrCSRFMismatch = base::Error::New("CSRF mismatch");
const base::Error ErrTooManySignIns = base::Error::New("Too many failed sign-ins");
const base::Error ErrSessionStore = base::Error::New("Internal error");
// Register wraps the JSON reader's text around this one, so the table can tell a form sent by
// mistake (415) from JSON that is merely malformed (400).
const base::Error ErrFormBody = base::Error::New("a form body, not JSON");

namespace {

using webutil::Fault;

// What a detail is made from: the error, the field at fault as the table
// or the error names it, and what the handler knows of the request.
struct Occurrence {
  // References and views only: an Occurrence lives for the one call of detail in ProblemOf, and a
  // detail returns a string of its own.
  const base::Error& err;
  std::string_view field;
  const Subject& subject;
};

// The table fills entries with designated initializers, which must follow the order of these
// members; a member left out keeps its default. An entry needs a sentinel or a constraint, and
// with both set only the sentinel is tested.
struct Entry {
  // The error this entry is for: a sentinel anywhere in the chain, or a
  // store constraint's text.
  const base::Error* sentinel = nullptr;
  // Compared whole with the text of each error in the chain, not searched for inside it, so it
  // must be SQLite's message to the letter.
  std::string_view constraint = {};
  int status = 500;
  std::string_view type = {};
  std::string_view title = {};
  // The field at fault; empty: the one the error names (base::FieldAtFault),
  // if any; "@address": the subject's address field.
  std::string_view field = {};
  // Every entry must set this: ProblemOf calls it without a check, and calling an empty
  // std::function throws.
  std::function<std::string(const Occurrence&)> detail = {};
};

std::string orThe(std::string_view value, std::string_view otherwise) {
  return value.empty() ? std::string(otherwise) : std::string(value);
}

// How the console's forms and the peers' bodies name their fields to a
// person.
std::string label(std::string_view field) {
  // Only names that read badly as they stand are mapped; "Network" or "Port" comes back unchanged.
  if (field == "PublicIP") return "Public IP";
  if (field == "IP") return "IP";
  if (field == "NewPassword2") return "The repeated new password";
  return std::string(field);
}

// The rule of a number field, as the form states it.
std::string numberRule(std::string_view field) {
  // Shared by the entries for ErrRange, ErrSyntax and ErrInvalidPort, so a port gets the same
  // sentence whether the form's scanner or the store turned it down.
  if (field == "Port") return "Port must be a whole number from 1 to 65535.";
  if (field == "IP") return "IP must be a whole number from 1 to 255: the last byte of the peer's address.";
  // These two come from a link and not from something a person typed, so the advice is to reopen
  // the page, not to correct a number.
  if (field == "NetworkID" || field == "PeerIP") {
    return fmt::format("The link's {} is not one the hub made: open the page again from the list of networks.", field);
  }
  return fmt::format("{} must be a whole number.", label(field));
}

std::string addressRule(std::string_view field) {
  // The public address is the one that may be IPv6 or blank; any other field gets the IPv4
  // sentence below, with its label in front.
  if (field == "PublicIP") {
    return "Public IP must be an IPv4 address (192.0.2.10) or an IPv6 address (2001:db8::1), without a port, or "
           "blank.";
  }
  return fmt::format("{} must be an IPv4 address such as 10.1.2.0, without a prefix length or port.", label(field));
}

// Built once, at the first call, and only read afterwards, so threads can share it. ProblemOf
// takes the first entry that matches: for an error whose chain holds two known sentinels, the
// order of the entries decides which one the client hears about. The entries keep the addresses of
// the sentinels, so building the table reads none of them.
const std::vector<Entry>& table() {
  static const std::vector<Entry> entries = {
      // Form fields.
      {.sentinel = &webutil::ErrRange,
       .status = 422,
       .type = "urn:hub:problem:out-of-range",
       .title = "Value out of range",
       .detail = [](const Occurrence& o) { return numberRule(o.field); }},
      {.sentinel = &webutil::ErrSyntax,
       .status = 400,
       .type = "urn:hub:problem:not-a-number",
       .title = "Not a number",
       .detail = [](const Occurrence& o) { return numberRule(o.field); }},
      {.sentinel = &service::ErrNotAnAddress,
       .status = 400,
       .type = "urn:hub:problem:not-an-address",
       .title = "Not an IP address",
       .detail = [](const Occurrence& o) { return addressRule(o.field); }},
      // The store's rules.
      {.sentinel = &store::ErrInvalidIP,
       .status = 422,
       .type = "urn:hub:problem:invalid-address",
       .title = "Address not allowed",
       .field = "@address",
       .detail =
           [](const Occurrence& o) {
             // The field is the subject's addressField here, through "@address". One store error
             // thus serves both the public address and the network's; without a subject the field
             // is empty and the network's rule is given.
             if (o.field == "PublicIP") return addressRule(o.field);
             return std::string(
                 "Network must be a /24 written as its first address, ending in .0, such as 10.1.2.0 (its first "
                 "byte not 0).");
           }},
      {.sentinel = &store::ErrNonPrivateIP,
       .status = 422,
       .type = "urn:hub:problem:non-private-network",
       .title = "Network not private",
       .field = "Network",
       .detail =
           [](const Occurrence& o) {
             // The address is there only when the caller attached a Subject with About; otherwise
             // the sentence starts with "The network".
             return fmt::format("{} is not a private range: use 10.x.x.0, 172.16.x.0 to 172.31.x.0, or 192.168.x.0.",
                                orThe(o.subject.address, "The network"));
           }},
      {.sentinel = &store::ErrInvalidPort,
       .status = 422,
       .type = "urn:hub:problem:out-of-range",
       .title = "Value out of range",
       .field = "Port",
       .detail = [](const Occurrence&) { return numberRule("Port"); }},
      {.sentinel = &store::ErrInvalidNetName,
       .status = 422,
       .type = "urn:hub:problem:invalid-name",
       .title = "Name not allowed",
       .field = "Name",
       .detail =
           [](const Occurrence&) { return std::string("Name must be 1 to 16 lower-case letters (a-z) and digits."); }},
      {.sentinel = &store::ErrInvalidPeerName,
       .status = 422,
       .type = "urn:hub:problem:invalid-name",
       .title = "Name not allowed",
       .field = "Name",
       .detail =
           [](const Occurrence&) {
             return std::string("Name may hold only lower-case letters (a-z), digits, '.' and '-'.");
           }},
      // What is taken already.
      {.constraint = "UNIQUE constraint failed: networks.Name",
       .status = 409,
       .type = "urn:hub:problem:name-taken",
       .title = "Name already taken",
       .field = "Name",
       .detail =
           [](const Occurrence& o) {
             // A subject named lab gives "A network named lab already exists."; an error that
             // reached here without a name gets the general sentence.
             return o.subject.name.empty() ? std::string("Another network has this name: choose another.")
                                           : fmt::format("A network named {} already exists.", o.subject.name);
           }},
      {.constraint = "UNIQUE constraint failed: networks.Network",
       .status = 409,
       .type = "urn:hub:problem:address-taken",
       .title = "Address already taken",
       .field = "Network",
       .detail =
           [](const Occurrence& o) {
             return fmt::format("{} is the address of another network already.", orThe(o.subject.address, "This"));
           }},
      {.constraint = "UNIQUE constraint failed: peers.NetworkID, peers.PeerIP",
       .status = 409,
       .type = "urn:hub:problem:address-taken",
       .title = "Address already taken",
       .field = "IP",
       .detail =
           [](const Occurrence& o) {
             if (o.subject.address.empty() || o.subject.network.empty()) {
               return std::string("Another peer of this network has this address: choose another.");
             }
             return fmt::format("A peer already uses {} in network {}.", o.subject.address, o.subject.network);
           }},
      {.constraint = "UNIQUE constraint failed: peers.Name",
       .status = 409,
       .type = "urn:hub:problem:name-taken",
       .title = "Name already taken",
       .field = "Name",
       .detail =
           [](const Occurrence& o) {
             return o.subject.name.empty() ? std::string("Another peer has this name: choose another.")
                                           : fmt::format("A peer named {} already exists.", o.subject.name);
           }},
      {.constraint = "NOT NULL constraint failed: peers.PubKey",
       .status = 422,
       .type = "urn:hub:problem:missing-field",
       .title = "Field missing",
       .field = "EncPubKey",
       .detail =
           [](const Occurrence&) {
             // The constraint names the column, PubKey, while the field and the sentence use
             // EncPubKey, the name the peer sends in its JSON body.
             return std::string("EncPubKey is missing: send the peer's public encryption key in Base64.");
           }},
      {.constraint = "NOT NULL constraint failed: peers.PubSignKey",
       .status = 422,
       .type = "urn:hub:problem:missing-field",
       .title = "Field missing",
       .field = "PubSignKey",
       .detail =
           [](const Occurrence&) {
             return std::string("PubSignKey is missing: send the peer's public signing key in Base64.");
           }},
      // What is not there, or not yet empty.
      {.sentinel = &store::ErrNoRows,
       .status = 404,
       .type = "urn:hub:problem:not-found",
       .title = "Not found",
       .detail =
           [](const Occurrence&) {
             return std::string(
                 "No such network or peer: it may have been deleted. Open it again from the list of networks.");
           }},
      {.sentinel = &service::ErrNoSuchNetwork,
       .status = 404,
       .type = "urn:hub:problem:not-found",
       .title = "Not found",
       .detail =
           [](const Occurrence&) {
             return std::string("The network is gone: it may have been deleted. Open the list of networks.");
           }},
      {.sentinel = &service::ErrNetworkHasPeers,
       .status = 409,
       .type = "urn:hub:problem:network-has-peers",
       .title = "Network has peers",
       .detail =
           [](const Occurrence& o) {
             // Both branches must be std::string for the conditional to have one type. They give
             // "Network lab still has peers" or "The network still has peers".
             return fmt::format("{} still has peers: delete them first.", o.subject.network.empty()
                                                                              ? std::string("The network")
                                                                              : "Network " + o.subject.network);
           }},
      {.sentinel = &service::ErrNetworkChanged,
       .status = 409,
       .type = "urn:hub:problem:network-changed",
       .title = "Network changed",
       .detail =
           [](const Occurrence& o) {
             return fmt::format(
                 "{}'s peers changed since the page was shown: nothing was deleted. Look at the "
                 "network again.",
                 o.subject.network.empty() ? std::string("The network") : "Network " + o.subject.network);
           }},
      // Passwords and credentials.
      {.sentinel = &service::ErrNotAuthorized,
       .status = 401,
       .type = "urn:hub:problem:wrong-password",
       .title = "Wrong password",
       .field = "Password",
       .detail = [](const Occurrence&) { return std::string("The password is wrong: type it again."); }},
      {.sentinel = &base::ErrBcryptMismatch,
       .status = 422,
       .type = "urn:hub:problem:wrong-password",
       .title = "Wrong password",
       .field = "CurrentPassword",
       .detail = [](const Occurrence&) { return std::string("The current password is wrong: type it again."); }},
      {.sentinel = &base::ErrBcryptPasswordTooLong,
       .status = 422,
       .type = "urn:hub:problem:invalid-password",
       .title = "Password not allowed",
       .field = "NewPassword",
       .detail = [](const Occurrence&) { return std::string("The new password must be at most 72 bytes."); }},
      {.sentinel = &base::ErrBcryptPasswordHasNUL,
       .status = 422,
       .type = "urn:hub:problem:invalid-password",
       .title = "Password not allowed",
       .field = "NewPassword",
       .detail = [](const Occurrence&) { return std::string("The new password may not hold a NUL character."); }},
      {.sentinel = &service::ErrPasswordTooShort,
       .status = 422,
       .type = "urn:hub:problem:invalid-password",
       .title = "Password not allowed",
       .field = "NewPassword",
       .detail = [](const Occurrence&) { return std::string("The new password must be at least 8 characters."); }},
      {.sentinel = &service::ErrPasswordsDiffer,
       .status = 422,
       .type = "urn:hub:problem:passwords-differ",
       .title = "Passwords differ",
       .field = "NewPassword2",
       .detail = [](const Occurrence&) { return std::string("Type the same new password twice."); }},
      {.sentinel = &ErrNoCredentials,
       .status = 401,
       .type = "urn:hub:problem:not-authorized",
       .title = "Not authorized",
       .detail =
           [](const Occurrence&) {
             return std::string("Send the peer's API key as the password of HTTP Basic credentials.");
           }},
      {.sentinel = &ErrCSRFMismatch,
       .status = 400,
       .type = "urn:hub:problem:stale-form",
       .title = "Stale form",
       .field = "CSRF",
       .detail =
           [](const Occurrence&) {
             return std::string("The form is out of date (its session changed): reload the page and send it again.");
           }},
      {.sentinel = &ErrTooManySignIns,
       .status = 429,
       .type = "urn:hub:problem:too-many-sign-ins",
       .title = "Too many failed sign-ins",
       .field = "Password",
       .detail =
           [](const Occurrence&) {
             // AnswerError sets Retry-After for a 503 alone, so the header this sentence points to
             // has to come from the handler that answers 429.
             return std::string(
                 "Too many failed sign-ins from this address: wait as Retry-After says, then try "
                 "again.");
           }},
      // Peer bodies.
      {.sentinel = &ErrBodyTooLarge,
       .status = 413,
       .type = "urn:hub:problem:body-too-large",
       .title = "Body too large",
       .detail = [](const Occurrence&) { return std::string("The body must be at most 64 KiB."); }},
      {.sentinel = &ErrFormBody,
       .status = 415,
       .type = "urn:hub:problem:not-json",
       .title = "Body not JSON",
       .detail =
           [](const Occurrence&) {
             // A plain string, not a format string, so its braces stand single; in the
             // malformed-JSON entry below they are doubled because fmt prints {{ as {.
             return std::string(
                 "Send the body as JSON with Content-Type: application/json, not as a form: "
                 "{\"EncPubKey\":\"<Base64>\",\"PubSignKey\":\"<Base64>\"}.");
           }},
      {.sentinel = &wire::ErrMalformedJSON,
       .status = 400,
       .type = "urn:hub:problem:malformed-json",
       .title = "Malformed JSON",
       .detail =
           [](const Occurrence& o) {
             // The error's own text ends the sentence, so the peer learns what the reader objected
             // to as well as the shape it expects.
             return fmt::format(
                 "The body must be one JSON object, {{\"EncPubKey\":\"<Base64>\",\"PubSignKey\":\"<Base64>\"}}: {}.",
                 o.err.text());
           }},
      {.sentinel = &wire::ErrWrongKind,
       .status = 400,
       .type = "urn:hub:problem:wrong-kind",
       .title = "Wrong kind",
       .detail =
           [](const Occurrence& o) {
             // The entry fixes no field, so this is the one the error carries as
             // base::FieldAtFault. None means that the body itself is of the wrong kind, not one
             // of its keys.
             if (o.field.empty()) {
               return std::string(
                   "The body must be a JSON object: {\"EncPubKey\":\"<Base64>\",\"PubSignKey\":\"<Base64>\"}.");
             }
             return fmt::format("{} must be a string of Base64.", o.field);
           }},
      {.sentinel = &wire::ErrNotBase64,
       .status = 400,
       .type = "urn:hub:problem:not-base64",
       .title = "Not Base64",
       .detail =
           [](const Occurrence& o) {
             return fmt::format("{} must be standard Base64 with padding ({}).", orThe(o.field, "A key"), o.err.text());
           }},
      // The hub's own state.
      {.sentinel = &store::ErrUnavailable,
       .status = 503,
       .type = "urn:hub:problem:store-unavailable",
       .title = "Store unavailable",
       .detail =
           [](const Occurrence&) {
             // The "moment" is given in seconds by the Retry-After header that AnswerError adds to
             // each 503.
             return std::string("The hub cannot reach its database right now: try again in a moment.");
           }},
      {.sentinel = &ErrSessionStore,
       .status = 500,
       .type = "urn:hub:problem:internal",
       .title = "Internal error",
       .detail =
           [](const Occurrence&) {
             // Unlike the fallback in ProblemOf, which has the same type and title, this sentence
             // does not quote the error.
             return std::string("The hub could not read the session: try again; if it goes on, tell its operator.");
           }},
  };
  return entries;
}

// A sentinel is left to base::Is; a constraint has no sentinel, so its text is sought by hand down
// the chain of causes.
bool matches(const Entry& e, const base::Error& err) {
  if (e.sentinel) return base::Is(err, *e.sentinel);
  // Starts at the error itself and ends where there is no further cause. A constraint error
  // wrapped in other text fails at the outer level and matches at the level below.
  for (base::Error c = err; c; c = c.cause()) {
    if (c.text() == e.constraint) return true;
  }
  return false;
}

}  // namespace

// Attaches what the handler knows of the request without changing what the error says: the text is
// copied before err is moved from, and err stays on as the cause, so its sentinel or constraint is
// still found.
base::Error About(base::Error err, Subject subject) {
  std::string text = err.text();
  return base::WithDetail(std::move(text), std::move(subject), std::move(err));
}

// Names the field for entries that fix none. ErrRange wrapped with "IP" is answered with the rule
// for IP and the field "IP"; an entry with a field of its own, such as ErrInvalidPort, ignores the
// name given here.
base::Error AtField(base::Error err, std::string field) {
  std::string text = err.text();
  return base::WithDetail(std::move(text), base::FieldAtFault{std::move(field)}, std::move(err));
}

Classified ProblemOf(const base::Error& err) {
  // Stands in when no Subject was attached, so the details can test for empty strings and need no
  // null check.
  static const Subject kNothing;
  const Subject* about = base::DetailOf<Subject>(err);
  const Subject& subject = about ? *about : kNothing;
  const base::FieldAtFault* named = base::DetailOf<base::FieldAtFault>(err);
  for (const Entry& e : table()) {
    if (!matches(e, err)) continue;
    // The order of precedence: the subject's address field where the entry asks for it, then the
    // entry's fixed field, then the one the error names, else none. The result is a view into the
    // entry, the subject or the error, and is copied into the problem below.
    std::string_view field = e.field == "@address" ? subject.addressField
                             : !e.field.empty()    ? e.field
                             : named               ? std::string_view(named->name)
                                                   : std::string_view();
    Classified out;
    out.problem = {.status = e.status,
                   .type = std::string(e.type),
                   .title = std::string(e.title),
                   .detail = e.detail(Occurrence{err, field, subject}),
                   .field = std::string(field)};
    // Judged by the table's status, not by the one a plain answer is sent with: malformed JSON is
    // the client's fault although Gate passes 500 for it.
    out.fault = e.status >= 500 ? Fault::kServer : Fault::kClient;
    return out;
  }
  // No entry matched. The error's text goes out to the client within the detail, so an error that
  // must not be quoted needs an entry of its own.
  return {.problem = {.status = 500,
                      .type = "urn:hub:problem:internal",
                      .title = "Internal error",
                      .detail = fmt::format("The hub failed: {}. Try again; if it goes on, tell its operator.",
                                            err.text())},
          .fault = Fault::kServer};
}

// The plainStatus is for clients that get plain text, and can differ from the table's. When
// Register fails on malformed JSON, Gate passes 500: a plain client gets 500 with the error's
// text, one that accepts problem documents gets 400.
void AnswerError(httpd::ResponseWriter& w, const httpd::Request& r, const base::Error& err, int plainStatus) {
  Classified c = ProblemOf(err);
  webutil::NoteFault(c.fault);
  // Tests the status from the table, so a caller that passes 503 with some other error gets no
  // Retry-After.
  if (c.problem.status == 503) {
    // The store is failing over or down: the client comes back soon.
    w.Header().Set("Retry-After", std::string(kRetryAfterSeconds));
    // Overrides the caller: Gate passes 401 even when the store cannot be reached, and a peer told
    // 401 would take its key for a bad one.
    plainStatus = 503;
  }
  if (webutil::AcceptsProblem(r)) {
    // The document carries the raw error text beside the detail, so either form of answer shows
    // the same text.
    c.problem.error = err.text();
    webutil::WriteProblem(w, c.problem);
  } else {
    httpd::Error(w, err.text(), plainStatus);
  }
}

}  // namespace hub::problems
