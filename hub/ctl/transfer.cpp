// export and import: the networks and peers as JSON, for a move to a new
// host.
//
//   {"Networks":[{"NetworkID":1,"Name":"home","Network":"10.1.2.0"}],
//    "Peers":[{"NetworkID":1,"PeerIP":7,"Version":2,"APIKey":"...","Name":"web",
//              "PublicIP":"1.2.3.4","Port":51820,"Relay":false,
//              "PubKey":"<base64>","PubSignKey":"<base64>"}]}
//
// Addresses are text as in the console; the registered keys are Base64.
// The export holds the peers' API keys: keep it as secret as the database.
//
// Both stream: export writes each record as the store's cursor reads it,
// and import hands each record to the store as the parser (Boost.JSON's
// SAX parser) finishes it, inside one transaction. Neither holds more than
// one record, however large the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "hub/ctl/command.h"
#include "hub/service/address.h"
#include "lib/idgen/idgen.h"
#include "platform/base/encoding.h"
#include "platform/base/log.h"
#include "platform/base/strings.h"

namespace hub::ctl {
namespace {

namespace json = boost::json;

// ---- export ----

// Appends the JSON text of s, made valid UTF-8 (and noted) where it is not.
void appendText(std::string& out, const Call& call, std::string_view s, const std::function<std::string()>& where) {
  if (base::ValidUTF8(s)) {
    out += json::serialize(json::string_view(s.data(), s.size()));
  } else {
    std::string valid = ValidText(call, s, where);
    out += json::serialize(json::string_view(valid));
  }
}

// The text of one record, as the JSON serializer writes an object with
// these members in this order.
class Record {
 public:
  Record(std::string& out, const Call& call, std::string_view list, size_t index)
      : out_(out), call_(call), list_(list), index_(index) {
    out_ += '{';
  }
  Record& Int(std::string_view key, int64_t v) {
    this->key(key);
    fmt::format_to(std::back_inserter(out_), "{}", v);
    return *this;
  }
  Record& Bool(std::string_view key, bool v) {
    this->key(key);
    out_ += v ? "true" : "false";
    return *this;
  }
  Record& Text(std::string_view key, std::string_view v) {
    this->key(key);
    appendText(out_, call_, v, [&] { return fmt::format("{}[{}].{}", list_, index_, key); });
    return *this;
  }
  void End() { out_ += '}'; }

 private:
  void key(std::string_view k) {
    if (out_.back() != '{') out_ += ',';
    out_ += '"';
    out_ += k;
    out_ += "\":";
  }

  std::string& out_;
  const Call& call_;
  std::string_view list_;
  size_t index_;
};

base::Result<void> exportContents(const Call& call) {
  auto store = OpenStore(call);
  if (!store) return base::Fail(store.error());
  Output out;
  std::string text;
  size_t networks = 0, peers = 0;
  if (auto ok = out.Write("{\"Networks\":["); !ok) return ok;
  auto walked = (*store)->WalkContents(
      [&](const store::Network& n) -> base::Result<void> {
        text.clear();
        if (networks > 0) text += ',';
        Record(text, call, "Networks", networks)
            .Int("NetworkID", n.NetworkID)
            .Text("Name", n.Name)
            .Text("Network", service::FormatAddress(n.Network.value_or("")))
            .End();
        networks++;
        return out.Write(text);
      },
      [&](const store::Peer& p) -> base::Result<void> {
        text.clear();
        text += peers > 0 ? "," : "],\"Peers\":[";
        Record(text, call, "Peers", peers)
            .Int("NetworkID", p.NetworkID)
            .Int("PeerIP", p.PeerIP)
            .Int("Version", p.Version)
            .Text("APIKey", p.APIKey)
            .Text("Name", p.Name)
            .Text("PublicIP", service::FormatAddress(p.PublicIP.value_or("")))
            .Int("Port", p.Port)
            .Bool("Relay", p.Relay)
            .Text("PubKey", base::Base64Encode(p.PubKey.value_or("")))
            .Text("PubSignKey", base::Base64Encode(p.PubSignKey.value_or("")))
            .End();
        peers++;
        return out.Write(text);
      });
  if (!walked) return walked;
  if (auto ok = out.Write(peers > 0 ? "]}\n" : "],\"Peers\":[]}\n"); !ok) return ok;
  return out.Flush();
}

// ---- import ----

// The longest text a field may hold: no console form and no registration
// body is longer.
constexpr size_t kMaxText = 65536;

// The fields a record may have; others are skipped.
enum Key {
  kNetworkID,
  kName,
  kNetwork,
  kPeerIP,
  kVersion,
  kAPIKey,
  kPublicIP,
  kPort,
  kRelay,
  kPubKey,
  kPubSignKey,
  kKeys
};
constexpr std::array<std::string_view, kKeys> kKeyNames = {
    "NetworkID", "Name", "Network", "PeerIP", "Version", "APIKey", "PublicIP", "Port", "Relay", "PubKey", "PubSignKey"};

// One field as the file gives it.
struct Field {
  enum Kind { kMissing, kString, kInt, kUint, kDouble, kBool, kNull, kCompound };
  Field() = default;
  explicit Field(Kind k) : kind(k) {}

  Kind kind = kMissing;
  std::string text;
  int64_t i = 0;
  uint64_t u = 0;
  bool b = false;
};

// Reads the fields of one record, naming the first wrong one in its error:
// "Peers[2].Port: want an integer from 0 to 65535".
class Fields {
 public:
  Fields(const std::array<Field, kKeys>& fields, std::string where) : fields_(fields), where_(std::move(where)) {}

  int64_t integer(Key key, int64_t min, int64_t max) {
    const Field* f = find(key);
    if (f && f->kind == Field::kInt && f->i >= min && f->i <= max) return f->i;
    if (f && f->kind == Field::kUint && f->u <= static_cast<uint64_t>(max) && min <= 0) {
      return static_cast<int64_t>(f->u);
    }
    fail(key, fmt::format("want an integer from {} to {}", min, max));
    return 0;
  }
  std::string text(Key key) {
    const Field* f = find(key);
    if (f && f->kind == Field::kString) return f->text;
    fail(key, "want a string");
    return {};
  }
  bool boolean(Key key) {
    const Field* f = find(key);
    if (f && f->kind == Field::kBool) return f->b;
    fail(key, "want true or false");
    return false;
  }
  // An address as text, of one of the lengths in sizes.
  std::string address(Key key, std::initializer_list<size_t> sizes) {
    std::string s = text(key);
    auto ip = service::ParseAddress(s);
    if (ip && std::find(sizes.begin(), sizes.end(), ip->size()) != sizes.end()) return *ip;
    fail(key, ip ? "want an IPv4 address" : ip.error().text());
    return {};
  }
  std::string base64(Key key) {
    auto b = base::Base64Decode(text(key));
    if (b) return *b;
    fail(key, b.error().text());
    return {};
  }
  const std::string& error() const { return err_; }

 private:
  const Field* find(Key key) {
    const Field& f = fields_[key];
    if (f.kind == Field::kMissing) {
      if (err_.empty()) err_ = fmt::format("{}.{}: missing", where_, kKeyNames[key]);
      return nullptr;
    }
    return &f;
  }
  void fail(Key key, std::string_view why) {
    if (err_.empty()) err_ = fmt::format("{}.{}: {}", where_, kKeyNames[key], why);
  }

  const std::array<Field, kKeys>& fields_;
  std::string where_;
  std::string err_;
};

// What a store error says about a record, with the field it is about and
// that field's value where the console's rules name one.
std::string refusal(std::string_view where, const base::Error& err, const store::Network* n, const store::Peer* p) {
  auto about = [&](std::string_view field, std::string_view value) {
    return fmt::format("{}.{} {}: {}", where, field, base::Quote(value), err.text());
  };
  if (err == store::ErrInvalidNetName && n) return about("Name", n->Name);
  if (err == store::ErrInvalidPeerName && p) return about("Name", p->Name);
  if ((err == store::ErrInvalidIP || err == store::ErrNonPrivateIP) && n) {
    return about("Network", service::FormatAddress(n->Network.value_or("")));
  }
  if (err == store::ErrInvalidIP && p) return about("PublicIP", service::FormatAddress(p->PublicIP.value_or("")));
  if (err == service::ErrInvalidAPIKey && p) {
    return fmt::format("{}.APIKey: not an API key as the hub makes them (32 characters of A-Z and 2-7)", where);
  }
  if (err == service::ErrNoSuchNetwork && p)
    return fmt::format("{}.NetworkID: no network {} in the file", where, p->NetworkID);
  return fmt::format("{}: {}", where, err.text());
}

// The lists of the file and whether a pass takes, skips or has seen them.
enum class List { kNone, kNetworks, kPeers };

// The handler of the SAX parser: follows where the parser is in the file,
// collects the fields of one record at a time, and hands each finished
// record to the sink. Any error stops the parser; error() says what it was.
class Reader {
 public:
  // The parser's limits: none beyond ours.
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);

  // A first pass takes the networks, and the peers when they come after
  // the networks; the second (peersOnly) the peers that came before them.
  Reader(service::Service::ContentsSink& sink, bool peersOnly) : sink_(sink), peersOnly_(peersOnly) {}

  const std::string& error() const { return err_; }
  bool peersLeft() const { return peersLeft_; }
  size_t networks() const { return counts_[0]; }
  size_t peers() const { return counts_[1]; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code& ec) {
    if (!seen_[0]) return fail(ec, "Networks: want a list");
    if (!seen_[1]) return fail(ec, "Peers: want a list");
    return true;
  }
  bool on_object_begin(json::error_code& ec) { return begin(true, ec); }
  bool on_object_end(size_t, json::error_code& ec) { return end(ec); }
  bool on_array_begin(json::error_code& ec) { return begin(false, ec); }
  bool on_array_end(size_t, json::error_code& ec) { return end(ec); }
  bool on_key_part(json::string_view s, size_t, json::error_code&) {
    key(s);
    return true;
  }
  bool on_key(json::string_view s, size_t, json::error_code&) {
    key(s);
    keyDone_ = true;
    return true;
  }
  bool on_string_part(json::string_view s, size_t n, json::error_code& ec) { return string(s, n, ec); }
  bool on_string(json::string_view s, size_t n, json::error_code& ec) {
    bool ok = string(s, n, ec);
    inString_ = false;
    return ok;
  }
  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(int64_t i, json::string_view, json::error_code& ec) { return value(Field::kInt, &Field::i, i, ec); }
  bool on_uint64(uint64_t u, json::string_view, json::error_code& ec) { return value(Field::kUint, &Field::u, u, ec); }
  bool on_double(double, json::string_view, json::error_code& ec) { return other(Field::kDouble, ec); }
  bool on_bool(bool b, json::error_code& ec) { return value(Field::kBool, &Field::b, b, ec); }
  bool on_null(json::error_code& ec) { return other(Field::kNull, ec); }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

 private:
  bool skipping() const { return skipFrom_ > 0 && depth_ >= skipFrom_; }

  bool fail(json::error_code& ec, std::string text) {
    if (err_.empty()) err_ = std::move(text);
    ec = json::error::syntax;  // any code: the parser stops, and err_ says why
    return false;
  }
  std::string where() const {
    return fmt::format("{}[{}]", list_ == List::kNetworks ? "Networks" : "Peers", counts_[index()]);
  }
  size_t index() const { return list_ == List::kNetworks ? 0 : 1; }

  // The key being read, up to a length no known key has.
  void key(json::string_view s) {
    if (keyDone_) {
      key_.clear();
      keyDone_ = false;
    }
    if (key_.size() < 32) key_.append(s.data(), std::min(s.size(), 32 - key_.size()));
  }
  Field* field() {
    auto it = std::find(kKeyNames.begin(), kKeyNames.end(), key_);
    return it == kKeyNames.end() ? nullptr : &fields_[it - kKeyNames.begin()];
  }

  // The start of a value that is not a string or a number: where it stands
  // says what it must be.
  bool begin(bool object, json::error_code& ec) {
    if (skipping()) {
      depth_++;
      return true;
    }
    switch (depth_) {
      case 0:  // the file itself
        if (!object) return fail(ec, "want an object with Networks and Peers");
        break;
      case 1: {  // a member of the file's object
        List which = key_ == "Networks" ? List::kNetworks : key_ == "Peers" ? List::kPeers : List::kNone;
        if (which == List::kNone) return skip();
        size_t i = which == List::kNetworks ? 0 : 1;
        if (object) return fail(ec, fmt::format("{}: want a list", key_));
        if (seen_[i] && !peersOnly_) return fail(ec, fmt::format("{}: given twice", key_));
        seen_[i] = true;
        list_ = which;
        // The peers need their networks first: when they come before
        // them, a second pass takes them.
        bool take = peersOnly_ ? which == List::kPeers : which == List::kNetworks || networksDone_;
        if (which == List::kPeers && !take) peersLeft_ = true;
        if (!take) return skip();
        break;
      }
      case 2:  // a record
        if (!object) return fail(ec, fmt::format("{}: want an object", where()));
        fields_ = {};
        break;
      default:  // the value of a record's field
        if (Field* f = field()) *f = Field(Field::kCompound);
        return skip();
    }
    depth_++;
    return true;
  }
  bool skip() {
    depth_++;
    skipFrom_ = depth_;
    return true;
  }

  bool end(json::error_code& ec) {
    if (skipping()) {
      depth_--;
      if (depth_ < skipFrom_) skipFrom_ = 0;
      return true;
    }
    depth_--;
    if (depth_ == 2) return record(ec);
    if (depth_ == 1) {
      if (list_ == List::kNetworks) networksDone_ = true;
      list_ = List::kNone;
    }
    return true;
  }

  // Where a scalar value goes: the field of a record it is (f, or null for
  // a field that is not read), or an error for one that stands where a
  // list or a record must be.
  bool scalar(Field*& f, json::error_code& ec) {
    f = nullptr;
    if (skipping()) return true;
    switch (depth_) {
      case 0:
        return fail(ec, "want an object with Networks and Peers");
      case 1:
        if (key_ == "Networks" || key_ == "Peers") return fail(ec, fmt::format("{}: want a list", key_));
        return true;
      case 2:
        return fail(ec, fmt::format("{}: want an object", where()));
      default:
        f = field();
        return true;
    }
  }
  // A scalar of kind with its value in member of the field it is.
  template <typename T>
  bool value(Field::Kind kind, T Field::* member, T v, json::error_code& ec) {
    Field* f = nullptr;
    if (!scalar(f, ec)) return false;
    if (f) {
      *f = Field(kind);
      f->*member = v;
    }
    return true;
  }
  bool other(Field::Kind kind, json::error_code& ec) {
    Field* f = nullptr;
    if (!scalar(f, ec)) return false;
    if (f) *f = Field(kind);
    return true;
  }
  bool string(json::string_view s, size_t n, json::error_code& ec) {
    if (!inString_) {
      inString_ = true;
      if (!scalar(text_, ec)) return false;
      if (text_) *text_ = Field(Field::kString);
    }
    if (!text_) return true;
    if (n > kMaxText) return fail(ec, fmt::format("{}.{}: longer than {} bytes", where(), key_, kMaxText));
    text_->text.append(s.data(), s.size());
    return true;
  }

  // A record is read whole: check it and hand it to the store.
  bool record(json::error_code& ec) {
    const std::string at = where();
    Fields f(fields_, at);
    const int64_t latest = idgen::Latest();
    if (list_ == List::kNetworks) {
      store::Network n{f.integer(kNetworkID, 1, latest), f.text(kName), f.address(kNetwork, {4})};
      if (!f.error().empty()) return fail(ec, f.error());
      if (auto ok = sink_.Network(n); !ok) return fail(ec, refusal(at, ok.error(), &n, nullptr));
    } else {
      store::Peer p;
      p.NetworkID = f.integer(kNetworkID, 1, latest);
      p.PeerIP = static_cast<uint8_t>(f.integer(kPeerIP, 0, 255));
      p.Version = f.integer(kVersion, 1, latest);
      p.APIKey = f.text(kAPIKey);
      p.Name = f.text(kName);
      p.PublicIP = f.address(kPublicIP, {0, 4, 16});
      p.Port = static_cast<uint16_t>(f.integer(kPort, 0, 65535));
      p.Relay = f.boolean(kRelay);
      p.PubKey = f.base64(kPubKey);
      p.PubSignKey = f.base64(kPubSignKey);
      if (!f.error().empty()) return fail(ec, f.error());
      if (auto ok = sink_.Peer(p); !ok) return fail(ec, refusal(at, ok.error(), nullptr, &p));
    }
    counts_[index()]++;
    return true;
  }

  service::Service::ContentsSink& sink_;
  const bool peersOnly_;
  std::string err_;
  int depth_ = 0;         // how many objects and lists the parser is in
  int skipFrom_ = 0;      // the depth from which a value is being skipped; 0: none
  std::string key_;       // the last key read, cut at 32 bytes
  bool keyDone_ = false;  // key_ is whole: the next part starts a new key
  bool inString_ = false;
  Field* text_ = nullptr;  // where the string being read goes
  List list_ = List::kNone;
  std::array<bool, 2> seen_{};  // Networks, Peers
  bool networksDone_ = false;
  bool peersLeft_ = false;
  std::array<size_t, 2> counts_{};
  std::array<Field, kKeys> fields_;
};

// One pass of the parser over the file open as fd, from its start.
base::Result<void> readPass(int fd, const std::string& file, json::basic_parser<Reader>& parser) {
  std::vector<char> buf(1 << 20);
  json::error_code ec;
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(fmt::format("read {}: {}", file, std::strerror(errno)));
    at += n;
    if (n == 0) {
      if (!parser.done()) parser.write_some(false, nullptr, 0, ec);
      break;
    }
    std::string_view chunk(buf.data(), static_cast<size_t>(n));
    if (!parser.done()) chunk.remove_prefix(parser.write_some(true, chunk.data(), chunk.size(), ec));
    if (ec) break;
    // After the value only blanks may follow, as for any JSON text.
    if (parser.done() && chunk.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      ec = json::error::extra_data;
      break;
    }
  }
  if (ec) {
    const Reader& reader = parser.handler();
    if (!reader.error().empty()) return base::Fail(fmt::format("{}: {}", file, reader.error()));
    return base::Fail(fmt::format("{}: not JSON: {}", file, ec.message()));
  }
  return {};
}

// The records of the file open as fd into sink: the networks and the
// peers after them in one pass, and the peers that came before them in a
// second one.
base::Result<void> readContents(int fd, const std::string& file, service::Service::ContentsSink& sink, size_t& networks,
                                size_t& peers) {
  json::parse_options options;
  json::basic_parser<Reader> first(options, sink, false);
  if (auto ok = readPass(fd, file, first); !ok) return ok;
  networks = first.handler().networks();
  peers = first.handler().peers();
  if (!first.handler().peersLeft()) return {};
  json::basic_parser<Reader> second(options, sink, true);
  if (auto ok = readPass(fd, file, second); !ok) return ok;
  peers = second.handler().peers();
  return {};
}

base::Result<void> importContents(const Call& call) {
  const std::string& file = call.args[0];
  auto input = InputFile::Open(file);
  if (!input) return base::Fail(input.error());
  const int fd = input->fd();
  // A file the root's disk could not hold as a store is refused before a
  // byte of it is read.
  struct stat st{};
  struct statvfs disk{};
  if (::fstat(fd, &st) != 0) return base::Fail(fmt::format("stat {}: {}", file, std::strerror(errno)));
  if (::statvfs(RootFile(call, ".").c_str(), &disk) == 0) {
    auto room = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
    if (static_cast<uint64_t>(st.st_size) > room) {
      return base::Fail(fmt::format("{} is {} bytes, more than the {} bytes free for the store in {}", file, st.st_size,
                                    room, call.root));
    }
  }

  const std::string dbPath = RootFile(call, service::kDBFile);
  struct stat dbSt{};
  const bool fresh = DatabaseURL().empty() && ::stat(dbPath.c_str(), &dbSt) != 0 && errno == ENOENT;
  // Into an empty root the records go into a new database beside where it
  // belongs, which takes its place only once they are all in: a failed
  // import leaves the root as it was, and so does the first start's
  // password, which is shown only then.
  Scratch made(fresh ? RootFile(call, fmt::format(".{}.import-{}", service::kDBFile, ::getpid())) : "");
  std::string logged;
  std::unique_ptr<service::Service> store;
  if (fresh) {
    base::StdLog().SetOutput([&](std::string_view line) { logged += line; });
    auto opened = service::Service::New(made.path());
    LogToStandardError();
    if (!opened) {
      base::WriteAll(2, logged);
      return base::Fail(opened.error());
    }
    store = std::move(*opened);
  } else {
    auto opened = OpenStore(call);
    if (!opened) return base::Fail(opened.error());
    store = std::move(*opened);
  }
  size_t networks = 0, peers = 0;
  auto imported = store->ImportContents(
      [&](service::Service::ContentsSink& sink) { return readContents(fd, file, sink, networks, peers); });
  if (!imported) return imported;
  store.reset();  // closed: its write-ahead log is in the file
  if (fresh) {
    if (::link(made.path().c_str(), dbPath.c_str()) != 0) {
      if (errno == EEXIST) return base::Fail(fmt::format("{} was made meanwhile: nothing was imported", dbPath));
      return base::Fail(fmt::format("link {} to {}: {}", made.path(), dbPath, std::strerror(errno)));
    }
    ::unlink(made.path().c_str());
    made.keep();
    SyncRoot(call);
    base::WriteAll(2, logged);
  }
  return Print(fmt::format("Imported {} networks and {} peers\n", networks, peers));
}

}  // namespace

const Command kExport{
    "export",
    "",
    "write every network and peer as JSON to standard output",
    "For a move to a new host: \"hubctl -root-dir NEW import FILE\" takes it. The\n"
    "peers' API keys are in it, so that they go on working: keep the file secret.\n"
    "Sessions and the admin password stay behind. A text of the database that is\n"
    "not UTF-8 is written with U+FFFD for its invalid bytes, and noted on\n"
    "standard error.",
    0,
    false,
    exportContents,
};

const Command kImport{
    "import",
    "FILE",
    "add the networks and peers of an export to an empty database",
    "The root directory may be empty: the database is made as at the hub's first\n"
    "start, which prints the new admin password (\"Setting password: ...\") on\n"
    "standard error. A database that holds networks or peers already is left\n"
    "alone, and so is every record when one of them is refused: each must pass\n"
    "the console's rules, have an API key as the hub makes them and its network\n"
    "in the file, and identifiers no later than this host's clock allows.",
    1,
    false,
    importContents,
};

}  // namespace hub::ctl
