/*
 * Runs forms through a FormScanner chain and checks both the outcome and the variables left
 * behind. Most cases go through scanPeer, whose six reads cover signed and unsigned numbers, text
 * and a bool. The Peer starts out with values the forms do not use, so a variable that was skipped
 * can be told from one that was read.
 */
#include "lib/webutil/form_scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace webutil {
namespace {

// Add keeps earlier values of the same key, so a form can hold a field twice, as Port does in
// ReadsEveryField.
httpd::Values formOf(std::initializer_list<std::pair<std::string, std::string>> fields) {
  httpd::Values form;
  for (const auto& [k, v] : fields) form.Add(k, v);
  return form;
}

// The fields of a new peer, with values that no form below holds.
struct Peer {
  int64_t network_id = -1;
  uint8_t ip = 9;
  std::string name = "old";
  std::string public_ip = "old";
  uint16_t port = 9;
  bool relay = true;
};

// The order of the reads decides which error is reported and which variables keep their old values
// after it.
base::Result<void> scanPeer(const httpd::Values& form, Peer& p) {
  return NewFormScanner(form)
      .Scan("NetworkID", &p.network_id)
      .Scan("IP", &p.ip)
      .Scan("Name", &p.name)
      .Scan("PublicIP", &p.public_ip)
      .Scan("Port", &p.port)
      .Scan("Relay", &p.relay)
      .Error();
}

// Leading zeros are accepted in a number, spaces in a text are kept, and a field nobody asks for,
// such as Other, is no error.
TEST(FormScanner, ReadsEveryField) {
  auto form = formOf({{"NetworkID", "-12"},
                      {"IP", "007"},
                      {"Name", " lab "},
                      {"Port", "65535"},
                      {"Port", "1"},
                      {"Relay", ""},
                      {"Other", "x"}});
  Peer p;
  ASSERT_TRUE(scanPeer(form, p));
  EXPECT_EQ(p.network_id, -12);
  EXPECT_EQ(p.ip, 7);
  EXPECT_EQ(p.name, " lab ");
  EXPECT_EQ(p.public_ip, "");  // missing text field
  EXPECT_EQ(p.port, 65535);    // the first of two values
  EXPECT_TRUE(p.relay);
}

TEST(FormScanner, FirstErrorStopsTheChain) {
  struct Case {
    httpd::Values form;
    std::string text;
    base::Error cause;
    // Fields read before the error hold the form's values, the rest keep their start values. With
    // IP "300", too large for a uint8_t, network_id is 3 while ip stays 9 and name stays "old".
    Peer want;  // the variables after the chain
  };
  const Case kCases[] = {
      {formOf(
           {{"NetworkID", "3"}, {"IP", "300"}, {"Name", "n"}, {"PublicIP", "1.2.3.4"}, {"Port", "80"}, {"Relay", "1"}}),
       "Error in field IP: ParseUint: parsing \"300\": value out of range", ErrRange, Peer{.network_id = 3}},
      {formOf({{"IP", "1"}}), "Error in field NetworkID: ParseInt: parsing \"\": invalid syntax", ErrSyntax, Peer{}},
      {formOf({{"NetworkID", "1"}, {"IP", "2"}, {"Port", "abc"}}),
       "Error in field Port: ParseUint: parsing \"abc\": invalid syntax", ErrSyntax,
       Peer{.network_id = 1, .ip = 2, .name = "", .public_ip = ""}},
      {formOf({{"NetworkID", "1"}, {"IP", "2"}, {"port", "80"}}),
       "Error in field Port: ParseUint: parsing \"\": invalid syntax", ErrSyntax,
       Peer{.network_id = 1, .ip = 2, .name = "", .public_ip = ""}},
      {formOf({{"NetworkID", "1"}, {"IP", "2"}, {"Port", "\t5"}}),
       "Error in field Port: ParseUint: parsing \"\\t5\": invalid syntax", ErrSyntax,
       Peer{.network_id = 1, .ip = 2, .name = "", .public_ip = ""}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    Peer p;
    auto r = scanPeer(c.form, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    // The message is built anew around the field name, so the cause has to be still recognisable
    // underneath it.
    EXPECT_TRUE(base::Is(r.error(), c.cause));
    EXPECT_EQ(p.network_id, c.want.network_id);
    EXPECT_EQ(p.ip, c.want.ip);
    EXPECT_EQ(p.name, c.want.name);
    EXPECT_EQ(p.public_ip, c.want.public_ip);
    EXPECT_EQ(p.port, c.want.port);
    EXPECT_EQ(p.relay, c.want.relay);
  }
}

TEST(FormScanner, BooleansByPresence) {
  struct Case {
    httpd::Values form;
    bool want;
  };
  // The value plays no part: "false" and "0" give true as well. Field names are case-sensitive, so
  // "relay" does not count as Relay.
  const Case kCases[] = {
      {formOf({{"Relay", ""}}), true},
      {formOf({{"Relay", "false"}}), true},
      {formOf({{"Relay", "0"}, {"Relay", "1"}}), true},
      {formOf({}), false},
      {formOf({{"relay", "on"}}), false},
  };
  for (const Case& c : kCases) {
    // Starting from true shows that a missing field is written as false and not merely left alone.
    for (bool start : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.want << " from " << start);
      bool relay = start;
      ASSERT_TRUE(NewFormScanner(c.form).Scan("Relay", &relay).Error());
      EXPECT_EQ(relay, c.want);
    }
  }
}

TEST(FormScanner, UnsupportedTypeKeepsItsIdentity) {
  auto form = formOf({{"List", "1"}, {"Relay", "1"}});
  // scan has no reading for a vector, which shows up as an error at run time and not when
  // compiling.
  std::vector<int> list;
  bool relay = false;
  auto r = NewFormScanner(form).Scan("List", &list).Scan("Relay", &relay).Error();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Error in field List: unsupported type");
  EXPECT_TRUE(base::Is(r.error(), ErrUnsupportedType));
  EXPECT_FALSE(relay);  // skipped after the error

  // A null bool pointer passes by the presence check and fails in scan, while a literal nullptr
  // picks the overload of its own. Both must end in the same error.
  bool* no_bool = nullptr;
  for (auto res :
       {NewFormScanner(form).Scan("X", nullptr).Error(), NewFormScanner(form).Scan("Relay", no_bool).Error()}) {
    ASSERT_FALSE(res);
    EXPECT_TRUE(base::Is(res.error(), ErrUnsupportedType));
  }
}

}  // namespace
}  // namespace webutil
