/*
 * Runs errors through ProblemOf and AnswerError and compares what comes out with what a client
 * should see. Many inputs come from the real form scanner, network validation, registration reader
 * and address parser, so a change in the errors those give shows up here as well as a change in
 * the table. The rest are sentinels and constraint texts written by hand. The later tests pin what
 * the table depends on, that added context leaves text and causes intact, and how the Accept
 * header selects the form of the answer.
 */
#include "hub/problems/problems.h"

#include <gtest/gtest.h>

#include <functional>

#include "hub/service/address.h"
#include "hub/service/errors.h"
#include "hub/store/checks.h"
#include "hub/wire/init_reader.h"
#include "lib/webutil/form_scanner.h"
#include "platform/base/bcrypt.h"
#include "platform/http/response.h"

namespace hub::problems {
namespace {

// The errors as the parts that make them give them, and what a client is
// told of each.
TEST(ProblemOf, GivesEachErrorItsStatusFieldAndDetail) {
  // Scans one form value into a uint16_t and hands back the error. The target type stays the same
  // for a field that is no port, such as NetworkID: "abc" fails as a number either way, and the
  // field name is what tells the cases apart.
  auto scanned = [](std::string field, std::string value) {
    httpd::Values form;
    form.Add(field, value);
    uint16_t port = 0;
    auto r = webutil::NewFormScanner(form).Scan(field, &port).Error();
    // A result that is true holds no error, so a scan that unexpectedly succeeds yields an empty
    // error, which the ASSERT_TRUE in the loop below reports.
    return r ? base::Error() : r.error();
  };
  // bytes is the stored form of the address, four raw bytes. The cases pass the length 4
  // explicitly because a literal such as "\x0a\x01\x02\x00" would otherwise end at its zero byte
  // and give three.
  auto network = [](std::string name, std::string bytes) {
    store::Network n;
    n.Name = std::move(name);
    n.Network = std::move(bytes);
    auto r = store::ValidateNetwork(n);
    return r ? base::Error() : r.error();
  };
  // Feeds a raw request body to the reader of peer registrations, so the JSON cases carry the
  // field names and causes the reader itself attaches.
  auto registration = [](std::string_view body) {
    auto r = wire::ReadPeerInitArgs(body);
    return r ? base::Error() : r.error();
  };
  // An empty field means the problem names no field, and it is compared exactly. Only detail is
  // matched loosely.
  struct Case {
    std::string name;
    base::Error err;
    int status;
    std::string field;
    std::string detail;  // a part of it
  } cases[] = {
      {"a port past 65535", scanned("Port", "70000"), 422, "Port", "Port must be a whole number from 1 to 65535."},
      {"a port that is no number", scanned("Port", "x"), 400, "Port", "Port must be a whole number"},
      {"a link's NetworkID", scanned("NetworkID", "abc"), 400, "NetworkID", "open the page again"},
      {"an address with a prefix", AtField(service::ParseAddress("10.1.2.0/24").error(), "Network"), 400, "Network",
       "without a prefix length"},
      {"a public IP with a port", AtField(service::ParseAddress("1.2.3.4:80").error(), "PublicIP"), 400, "PublicIP",
       "without a port, or blank"},
      {"a /24 that does not end in .0", network("lab", std::string("\x0a\x01\x02\x05", 4)), 422, "Network",
       "ending in .0"},
      {"a public network", network("lab", std::string("\x08\x08\x08\x00", 4)), 422, "Network", "not a private range"},
      {"a network name in capitals", network("Lab", std::string("\x0a\x01\x02\x00", 4)), 422, "Name",
       "lower-case letters"},
      {"a taken network name", About(base::Error::New("UNIQUE constraint failed: networks.Name"), {.name = "home"}),
       409, "Name", "A network named home already exists."},
      {"a taken peer address",
       About(base::Error::New("UNIQUE constraint failed: peers.NetworkID, peers.PeerIP"),
             {.network = "home", .address = "10.1.2.1"}),
       409, "IP", "A peer already uses 10.1.2.1 in network home."},
      {"a taken peer name", About(base::Error::New("UNIQUE constraint failed: peers.Name"), {.name = "laptop"}), 409,
       "Name", "A peer named laptop already exists."},
      {"a network with peers", About(service::ErrNetworkHasPeers, {.network = "home"}), 409, "",
       "Network home still has peers"},
      {"a stale link", store::ErrNoRows, 404, "", "may have been deleted"},
      {"a wrong password", service::ErrNotAuthorized, 401, "Password", "The password is wrong"},
      {"a wrong current password", base::BcryptCompare(*base::BcryptHash("right password", 4), "wrong").error(), 422,
       "CurrentPassword", "current password is wrong"},
      {"a short new password", service::ErrPasswordTooShort, 422, "NewPassword", "at least 8"},
      {"new passwords that differ", service::ErrPasswordsDiffer, 422, "NewPassword2", "the same new password twice"},
      {"too many sign-ins", ErrTooManySignIns, 429, "Password", "Retry-After"},
      {"a form of another session", ErrCSRFMismatch, 400, "CSRF", "reload the page"},
      {"an empty body", registration(""), 400, "", "one JSON object"},
      {"a number for a key", registration(R"({"EncPubKey":5})"), 400, "EncPubKey", "EncPubKey must be a string"},
      {"an array for the body", registration("[1]"), 400, "", "must be a JSON object"},
      {"a key that is not Base64", registration(R"({"EncPubKey":"AAEC","PubSignKey":"A"})"), 400, "PubSignKey",
       "PubSignKey must be standard Base64"},
      {"a missing key", base::Error::New("NOT NULL constraint failed: peers.PubKey"), 422, "EncPubKey",
       "EncPubKey is missing"},
      {"a form body", base::Wrap("EOF", ErrFormBody), 415, "", "Content-Type: application/json"},
      {"a body too large", ErrBodyTooLarge, 413, "", "64 KiB"},
      {"no credentials", ErrNoCredentials, 401, "", "API key"},
      {"the store failing", base::Error::New("database is locked"), 500, "", "database is locked"},
  };
  for (const auto& c : cases) {
    // Adds the case name to a failure message, since all the cases share the same assertions.
    SCOPED_TRACE(c.name);
    // Stops the whole test, not just this case: without an error there is nothing to classify, and
    // the helpers return an empty one when their input is accepted.
    ASSERT_TRUE(c.err) << "the case made no error";
    // The Subject travels inside the error, put there by About, so ProblemOf needs no second
    // argument to name the network or peer.
    Classified got = ProblemOf(c.err);
    EXPECT_EQ(got.problem.status, c.status) << c.err.text();
    EXPECT_EQ(got.problem.field, c.field);
    EXPECT_NE(got.problem.detail.find(c.detail), std::string::npos) << got.problem.detail;
    // Only the prefix is checked here; one complete type, name-taken, is pinned in the AnswerError
    // test.
    EXPECT_TRUE(got.problem.type.starts_with("urn:hub:problem:")) << got.problem.type;
    EXPECT_FALSE(got.problem.title.empty());
    // The fault follows from the expected status: 422 for a bad port is the client's, 500 for a
    // locked database is the hub's.
    EXPECT_EQ(got.fault, c.status >= 500 ? webutil::Fault::kServer : webutil::Fault::kClient);
  }
}

// About and AtField keep the error's text and causes.
TEST(About, KeepsTheTextAndTheCauses) {
  // "x" holds no dot, colon or percent sign, so ParseAddress reaches its last return, whose error
  // is wrapped around ErrNotAnAddress.
  base::Error parsed = service::ParseAddress("x").error();
  // Two wrappers are nested so that each has to pass on what the other wrapped.
  base::Error told = About(AtField(parsed, "Network"), {.network = "home"});
  EXPECT_EQ(told.text(), parsed.text());
  // Sentinels are found by identity in the chain of causes, so a wrapper that dropped the cause
  // would turn a known error into an unknown one, answered with 500.
  EXPECT_TRUE(base::Is(told, service::ErrNotAnAddress));
}

// Only a request that asks for it gets the document; either way the fault
// is noted.
TEST(AnswerError, WritesTheDocumentOrTodaysText) {
  for (bool asks : {false, true}) {
    SCOPED_TRACE(asks);
    httpd::Request r;
    if (asks) r.header.Add("Accept", "application/problem+json");
    httpd::BufferedResponse w;
    // Declared before the call, which is not handed the note; the fault AnswerError records is
    // read back from it afterwards.
    webutil::FaultNote note;
    // The plain status 500 differs on purpose from the 409 of the table, so the status shows which
    // of the two forms was written.
    AnswerError(w, r, About(base::Error::New("UNIQUE constraint failed: networks.Name"), {.name = "home"}), 500);
    // In the pass without the Accept header the status is 500, yet the fault must still be
    // kClient: the noted fault wins over what the status suggests.
    EXPECT_EQ(note.Get(w.status()), webutil::Fault::kClient);
    if (asks) {
      EXPECT_EQ(w.status(), 409);
      EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/problem+json");
      // The whole body is compared, so the order of the members and the final newline are part of
      // the expectation, as is the raw store text under "error".
      EXPECT_EQ(w.body(), R"({"type":"urn:hub:problem:name-taken","title":"Name already taken","status":409,)"
                          R"("detail":"A network named home already exists.","field":"Name",)"
                          R"("error":"UNIQUE constraint failed: networks.Name"})"
                          "\n");
    } else {
      EXPECT_EQ(w.status(), 500);
      EXPECT_EQ(w.sent_header().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.body(), "UNIQUE constraint failed: networks.Name\n");
    }
  }
}

}  // namespace
}  // namespace hub::problems
