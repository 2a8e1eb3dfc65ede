// The registration reader over hostile bodies, and the message writer over
// states made from the same bytes.
//
// Reader: never crashes; an error always has a text; fields that were read
// come back unchanged when written out as a body and read again.
// Writer: its text is one line of valid JSON (strict UTF-8) whose values are
// the message's own, byte strings as Base64 and names with each invalid
// UTF-8 byte replaced by U+FFFD; appending keeps what was in the buffer; the
// state inside the registration answer is the state's own text.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/check.h"
#include "hub/wire/init_reader.h"
#include "hub/wire/state_writer.h"
#include "platform/base/encoding.h"
#include "platform/base/strings.h"

namespace {

namespace json = boost::json;

std::string bytesJSON(const hub::wire::Bytes& b) { return b ? "\"" + base::Base64Encode(*b) + "\"" : "null"; }

void checkReader(std::string_view body) {
  auto args = hub::wire::ReadPeerInitArgs(body);
  if (!args) {
    FUZZ_CHECK(!args.error().text().empty());
    return;
  }
  std::string again = "{\"EncPubKey\":" + bytesJSON(args->EncPubKey) +
                      ",\"PubSignKey\":" + bytesJSON(args->PubSignKey) + "}";
  auto back = hub::wire::ReadPeerInitArgs(again);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->EncPubKey == args->EncPubKey);
  FUZZ_CHECK(back->PubSignKey == args->PubSignKey);
}

hub::wire::Bytes takeBytes(FuzzedDataProvider& in, size_t max) {
  if (in.ConsumeBool()) return std::nullopt;
  return in.ConsumeRandomLengthString(max);
}

// The text a name should decode to from the writer's JSON.
std::string expectedName(std::string_view name) {
  std::string out;
  for (size_t i = 0; i < name.size();) {
    auto [r, n] = base::DecodeRune(name.substr(i));
    if (r == base::kRuneError && n == 1) {
      base::AppendRune(out, base::kRuneError);
    } else {
      out.append(name.substr(i, n));
    }
    i += n;
  }
  return out;
}

void checkBytes(const json::value& v, const hub::wire::Bytes& want) {
  if (!want) {
    FUZZ_CHECK(v.is_null());
    return;
  }
  FUZZ_CHECK(v.is_string());
  auto decoded = base::Base64Decode(std::string_view(v.as_string()));
  FUZZ_CHECK(decoded.has_value());
  FUZZ_CHECK(*decoded == *want);
}

int64_t asInt(const json::value& v) {
  FUZZ_CHECK(v.is_int64() || v.is_uint64());
  return v.is_int64() ? v.as_int64() : static_cast<int64_t>(v.as_uint64());
}

void checkState(const json::value& v, const hub::wire::NetworkState& state) {
  FUZZ_CHECK(v.is_object());
  const auto& obj = v.as_object();
  FUZZ_CHECK(obj.size() == 1);
  const json::value* peers = obj.if_contains("Peers");
  FUZZ_CHECK(peers != nullptr && peers->is_array());
  const auto& slots = peers->as_array();
  FUZZ_CHECK(slots.size() == state.Peers.size());
  for (size_t i = 0; i < slots.size(); ++i) {
    const auto& want = state.Peers[i];
    if (!want) {
      FUZZ_CHECK(slots[i].is_null());
      continue;
    }
    FUZZ_CHECK(slots[i].is_object());
    const auto& p = slots[i].as_object();
    FUZZ_CHECK(p.size() == 8);
    FUZZ_CHECK(asInt(p.at("PeerIP")) == want->PeerIP);
    FUZZ_CHECK(asInt(p.at("Version")) == want->Version);
    FUZZ_CHECK(p.at("Name").is_string());
    FUZZ_CHECK(std::string_view(p.at("Name").as_string()) == expectedName(want->Name));
    checkBytes(p.at("PublicIP"), want->PublicIP);
    FUZZ_CHECK(asInt(p.at("Port")) == want->Port);
    FUZZ_CHECK(p.at("Relay").is_bool() && p.at("Relay").as_bool() == want->Relay);
    checkBytes(p.at("PubKey"), want->PubKey);
    checkBytes(p.at("PubSignKey"), want->PubSignKey);
  }
}

json::value parseLine(std::string_view text) {
  FUZZ_CHECK(!text.empty() && text.back() == '\n');
  FUZZ_CHECK(text.find('\n') == text.size() - 1);
  json::error_code ec;
  json::value v = json::parse(text, ec);
  FUZZ_CHECK(!ec);
  return v;
}

void checkWriter(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  hub::wire::PeerInitResp resp;
  resp.PeerIP = in.ConsumeIntegral<uint8_t>();
  resp.Network = takeBytes(in, 8);
  for (int k = 0; k < 6 && in.remaining_bytes() > 0; ++k) {
    hub::wire::Peer p;
    p.PeerIP = in.ConsumeIntegral<uint8_t>();
    p.Version = in.ConsumeIntegral<int64_t>();
    p.Name = in.ConsumeRandomLengthString(64);
    p.PublicIP = takeBytes(in, 20);
    p.Port = in.ConsumeIntegral<uint16_t>();
    p.Relay = in.ConsumeBool();
    p.PubKey = takeBytes(in, 40);
    p.PubSignKey = takeBytes(in, 40);
    resp.NetworkState.Peers[p.PeerIP] = std::move(p);
  }

  std::string state;
  hub::wire::AppendJSON(state, resp.NetworkState);
  checkState(parseLine(state), resp.NetworkState);

  std::string text = "prefix";
  hub::wire::AppendJSON(text, resp);
  FUZZ_CHECK(text.starts_with("prefix"));
  std::string_view line = std::string_view(text).substr(6);
  json::value v = parseLine(line);
  FUZZ_CHECK(v.is_object() && v.as_object().size() == 3);
  FUZZ_CHECK(asInt(v.at("PeerIP")) == resp.PeerIP);
  checkBytes(v.at("Network"), resp.Network);
  checkState(v.at("NetworkState"), resp.NetworkState);
  // The state's own text sits inside the answer unchanged.
  std::string_view inner = std::string_view(state).substr(0, state.size() - 1);
  FUZZ_CHECK(line.ends_with(std::string(inner) + "}\n"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  checkReader(std::string_view(reinterpret_cast<const char*>(data), size));
  checkWriter(data, size);
  return 0;
}
