#include "hub/wire/state_writer.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/json/stream_parser.hpp>

#include <climits>
#include <random>

#include "platform/base/encoding.h"
#include "platform/base/strings.h"

namespace hub::wire {
namespace {

// The JSON text of a message, as AppendJSON writes it into an empty string.
template <typename Message>
std::string jsonText(const Message& msg) {
  std::string out;
  AppendJSON(out, msg);
  return out;
}

std::string nulls(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += i ? ",null" : "null";
  return s;
}

Peer samplePeer() {
  Peer p;
  p.PeerIP = 0;
  p.Version = 116300412931276801;  // above 2^53
  p.Name = "alpha";
  p.PublicIP = std::string("\xc0\x00\x02\x0a", 4);
  p.Port = 51820;
  p.Relay = true;
  p.PubKey = "abc";
  p.PubSignKey = "";
  return p;
}

// The JSON text of one peer object, as the writer puts it into a state.
std::string peerJSON(const Peer& p) {
  NetworkState s;
  s.Peers[0] = p;
  std::string text = jsonText(s);
  constexpr std::string_view kOpen = R"({"Peers":[)";
  size_t end = text.find("},null");
  return text.substr(kOpen.size(), end + 1 - kOpen.size());
}

TEST(WriteState, EmptyStateIsNullSlots) {
  const std::string want = R"({"Peers":[)" + nulls(256) + "]}\n";
  std::string out = "before:";
  AppendJSON(out, NetworkState{});
  EXPECT_EQ(out, "before:" + want);
  EXPECT_EQ(jsonText(NetworkState{}), want);
  EXPECT_EQ(want.size(), 1292u);
}

TEST(WriteState, PeersInFirstAndLastSlot) {
  NetworkState s;
  s.Peers[0] = samplePeer();
  Peer last;
  last.PeerIP = 255;
  last.Version = -1;
  last.Name = "omega";
  last.PublicIP = "";  // no public address
  last.PubKey = std::string("\x00\x01\x02\x03", 4);
  s.Peers[255] = last;  // PubSignKey absent

  const std::string first =
      R"({"PeerIP":0,"Version":116300412931276801,"Name":"alpha","PublicIP":"wAACCg==","Port":51820,)"
      R"("Relay":true,"PubKey":"YWJj","PubSignKey":""})";
  const std::string final = R"({"PeerIP":255,"Version":-1,"Name":"omega","PublicIP":"","Port":0,"Relay":false,)"
                            R"("PubKey":"AAECAw==","PubSignKey":null})";
  EXPECT_EQ(jsonText(s), R"({"Peers":[)" + first + "," + nulls(254) + "," + final + "]}\n");
}

TEST(WriteState, InitRespKeysAndNesting) {
  PeerInitResp r;
  r.PeerIP = 7;
  r.Network = std::string("\x0a\x33\x32\x00", 4);
  Peer p = samplePeer();
  p.PeerIP = 7;
  r.NetworkState.Peers[7] = p;
  const std::string want = R"({"PeerIP":7,"Network":"CjMyAA==","NetworkState":{"Peers":[)" + nulls(7) + "," +
                           peerJSON(p) + "," + nulls(248) + "]}}\n";
  EXPECT_EQ(jsonText(r), want);
  std::string out = "x";
  AppendJSON(out, r);
  EXPECT_EQ(out, "x" + want);

  PeerInitResp empty;  // absent network
  EXPECT_EQ(jsonText(empty), R"({"PeerIP":0,"Network":null,"NetworkState":{"Peers":[)" + nulls(256) + "]}}\n");

  // The same text around a state written before.
  for (const PeerInitResp* resp : {&r, &empty}) {
    std::string around = "x";
    AppendInitResp(around, resp->PeerIP, resp->Network, jsonText(resp->NetworkState));
    EXPECT_EQ(around, "x" + jsonText(*resp));
  }
}

TEST(WriteState, ByteStrings) {
  struct Case {
    Bytes in;
    std::string want;
  };
  const Case kCases[] = {
      {std::nullopt, "null"},
      {"", R"("")"},
      {std::string("\x0a\x33\x32\x00", 4), R"("CjMyAA==")"},
      {std::string("\xc0\x00\x02\x0a", 4), R"("wAACCg==")"},
      {std::string("\x20\x01\x0d\xb8\0\0\0\0\0\0\0\0\0\0\0\x01", 16), R"("IAENuAAAAAAAAAAAAAAAAQ==")"},
      {"a", R"("YQ==")"},
      {"ab", R"("YWI=")"},
      {"abc", R"("YWJj")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    Peer p = samplePeer();
    p.PublicIP = c.in;
    p.PubKey = c.in;
    p.PubSignKey = c.in;
    EXPECT_EQ(peerJSON(p), fmt::format(R"({{"PeerIP":0,"Version":116300412931276801,"Name":"alpha",)"
                                       R"("PublicIP":{0},"Port":51820,"Relay":true,"PubKey":{0},"PubSignKey":{0}}})",
                                       c.want));
  }

  // Every byte value and every length up to a few quanta, against the shared encoder.
  std::string all;
  for (int i = 0; i < 256; ++i) all += char(255 - i);
  for (size_t n = 0; n <= all.size(); n += (n < 12 ? 1 : 61)) {
    Peer p = samplePeer();
    p.PubSignKey = all.substr(0, n);
    std::string text = peerJSON(p);
    EXPECT_EQ(text.substr(text.find(R"("PubSignKey":)") + 13), "\"" + base::Base64Encode(*p.PubSignKey) + "\"}") << n;
  }
}

TEST(WriteState, Numbers) {
  struct Case {
    uint8_t peerIP;
    int64_t version;
    uint16_t port;
    std::string want;
  };
  const Case kCases[] = {
      {0, 0, 0, R"({"PeerIP":0,"Version":0,)"},
      {255, 116300412931276801, 65535, R"({"PeerIP":255,"Version":116300412931276801,)"},
      {10, INT64_MAX, 1, R"({"PeerIP":10,"Version":9223372036854775807,)"},
      {100, INT64_MIN, 80, R"({"PeerIP":100,"Version":-9223372036854775808,)"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.want);
    Peer p = samplePeer();
    p.PeerIP = c.peerIP;
    p.Version = c.version;
    p.Port = c.port;
    std::string text = peerJSON(p);
    EXPECT_EQ(text.substr(0, c.want.size()), c.want);
    EXPECT_NE(text.find(fmt::format(R"(,"Port":{},)", c.port)), std::string::npos);
  }
}

TEST(WriteState, NameEscapes) {
  struct Case {
    std::string name;
    std::string want;  // the JSON string
  };
  const Case kCases[] = {
      {"peer-1 home", R"("peer-1 home")"},
      {"", R"("")"},
      {R"(a"b\c/d'e)", R"("a\"b\\c/d'e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"<a>&amp;", R"("\u003ca\u003e\u0026amp;")"},
      {"\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80", "\"\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       R"("a\u2028b\u2029")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                       // cut sequence at the end
      {"\xc3(", R"("\ufffd(")"},                       // lead byte without continuation
      {"\xc0\xaf", R"("\ufffd\ufffd")"},               // overlong form
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},     // encoded surrogate
      {"\xf0\x9f\x98<", R"("\ufffd\ufffd\ufffd\u003c")"},
      {"\xe2\x80\xa8\xff\x01", R"("\u2028\ufffd\u0001")"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(base::Quote(c.name));
    Peer p = samplePeer();
    p.Name = c.name;
    std::string text = peerJSON(p);
    size_t from = text.find(R"("Name":)") + 7, to = text.find(R"(,"PublicIP":)");
    EXPECT_EQ(text.substr(from, to - from), c.want);
  }
}

// Every slot filled with a peer whose fields are all at their longest: the
// text must come out whole and in slot order.
TEST(WriteState, FullStateOfLongestPeers) {
  NetworkState s;
  std::string want = R"({"Peers":[)";
  for (int i = 0; i < 256; ++i) {
    Peer p;
    p.PeerIP = uint8_t(i);
    p.Version = INT64_MIN;
    p.Name = std::string(40, '\x01') + std::string(40, '\xff') + "\xe2\x80\xa8";
    p.PublicIP = std::string(16, '\xff');
    p.Port = 65535;
    p.Relay = false;
    p.PubKey = std::string(32, char(i));
    p.PubSignKey = std::string(31, char(i));
    s.Peers[i] = p;
    std::string name;
    for (int k = 0; k < 40; ++k) name += R"(\u0001)";
    for (int k = 0; k < 40; ++k) name += R"(\ufffd)";
    want += fmt::format(
        R"({}{{"PeerIP":{},"Version":-9223372036854775808,"Name":"{}\u2028","PublicIP":"{}","Port":65535,)"
        R"("Relay":false,"PubKey":"{}","PubSignKey":"{}"}})",
        i ? "," : "", i, name, base::Base64Encode(*p.PublicIP), base::Base64Encode(*p.PubKey),
        base::Base64Encode(*p.PubSignKey));
  }
  want += "]}\n";
  EXPECT_EQ(jsonText(s), want);
}

// Peers put one at a time give the text of the message holding them, and
// a slot at or before the last one written is refused, writing nothing.
TEST(WriteState, WriterTakesPeersInSlotOrder) {
  NetworkState s;
  Peer a = samplePeer();
  a.PeerIP = 3;
  Peer b = samplePeer();
  b.PeerIP = 200;
  b.PubSignKey.reset();
  s.Peers[3] = a;
  s.Peers[200] = b;

  std::string text = "x";
  StateWriter w(text);
  EXPECT_TRUE(w.Put(3, RefOf(a)));
  std::string before = text;
  EXPECT_FALSE(w.Put(3, RefOf(a)));  // written already
  EXPECT_FALSE(w.Put(2, RefOf(a)));  // behind
  EXPECT_FALSE(w.Put(256, RefOf(a)));
  EXPECT_EQ(text, before);
  EXPECT_TRUE(w.Put(200, RefOf(b)));
  w.Finish();
  w.Finish();
  EXPECT_FALSE(w.Put(255, RefOf(b)));
  EXPECT_EQ(text, "x" + jsonText(s));

  PeerInitResp r;
  r.PeerIP = 3;
  r.Network = std::string("\x0a\x00\x00\x00", 4);
  r.NetworkState = s;
  std::string resp;
  StateWriter rw(resp, r.PeerIP, r.Network);
  rw.Put(3, RefOf(a));
  rw.Put(200, RefOf(b));
  rw.Finish();
  EXPECT_EQ(resp, jsonText(r));

  // A long name makes no room ahead for 255 more like it.
  Peer big = samplePeer();
  big.Name = std::string(1 << 20, 'a');
  std::string bigText;
  StateWriter bw(bigText);
  EXPECT_TRUE(bw.Put(0, RefOf(big)));
  EXPECT_LT(bigText.capacity(), size_t(16) << 20);
}

}  // namespace
}  // namespace hub::wire
