// What the hub's error values mean to a client: one table from an error
// (a sentinel compared by identity anywhere in its chain of causes, or a
// constraint text of the store) to the problem document an answer carries
// (lib/webutil/problem.h) and to whose fault it is (lib/webutil/fault.h).
// The peer API and the console answer every error through it.
//
//   auto p = problems::ProblemOf(problems::About(err, {.network = "home", .address = "10.1.2.1"}));
//   // err "UNIQUE constraint failed: peers.NetworkID, peers.PeerIP":
//   // {409, "urn:hub:problem:address-taken", "Address already taken",
//   //  "A peer already uses 10.1.2.1 in network home.", "IP"}, Fault::kClient
#pragma once

#include <string>
#include <string_view>

#include "lib/webutil/fault.h"
#include "lib/webutil/problem.h"
#include "platform/base/error.h"
#include "platform/http/http.h"

namespace hub::problems {

// What the request said that a detail names, as far as the handler knows
// it; empty when it does not.
struct Subject {
  std::string network = {};  // the network's name
  std::string address = {};  // the address at stake: a peer's ("10.1.2.1") or a network's ("10.1.2.0")
  std::string name = {};     // the name submitted
  // The form field of the address the store checks (ErrInvalidIP):
  // "Network" for a network, "PublicIP" for a peer.
  std::string_view addressField = "Network";
};

// err with what the handler knows of the request, for the detail of its
// problem; the text and the causes stay.
base::Error About(base::Error err, Subject subject);
// err naming the request field at fault (base::FieldAtFault); the text and
// the causes stay.
base::Error AtField(base::Error err, std::string field);

struct Classified {
  webutil::Problem problem;
  webutil::Fault fault = webutil::Fault::kServer;
};

// The problem of err, with the Subject it carries (About). An error the
// table does not know is the hub's own fault: 500, with its text in the
// detail.
Classified ProblemOf(const base::Error& err);

// Answers err: with its problem document when the request asks for one
// (webutil::AcceptsProblem), its text as the member "error", else as today, its text with plainStatus
// (httpd::Error). Either way notes its fault for the metrics.
// An error of a store that cannot be reached now (store::ErrUnavailable)
// is answered 503 either way, with Retry-After.
void AnswerError(httpd::ResponseWriter& w, const httpd::Request& r, const base::Error& err, int plainStatus);

// The Retry-After of a 503, in seconds.
inline constexpr std::string_view kRetryAfterSeconds = "1";

// The errors of answers that the gates give themselves, with the texts of
// their plain answers.
extern const base::Error ErrNoCredentials;     // "Not authorized": a peer without a known API key
extern const base::Error ErrBodyTooLarge;      // "http: request body too large"
extern const base::Error ErrCSRFMismatch;      // "CSRF mismatch": a console form without its token
extern const base::Error ErrTooManySignIns;    // "Too many failed sign-ins"
extern const base::Error ErrSessionStore;      // "Internal error": the session could not be read
// "a form body, not JSON": the cause of a registration error when the body
// came as a form (curl's default), which the form reader took.
extern const base::Error ErrFormBody;

}  // namespace hub::problems
