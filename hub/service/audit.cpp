#include "hub/service/audit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "hub/service/clock.h"
#include "platform/base/log.h"
#include "platform/base/strings.h"

namespace hub::service {

namespace json = boost::json;

// One line being made: the common fields first, then the action's.
class Audit::Line {
 public:
  Line(std::string_view action, std::string_view client) {
    std::time_t t = now();
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", &tm);
    Set("Time", std::string_view(when)).Set("Action", action).Set("Client", client);
  }
  Line& Set(std::string_view key, json::value v) {
    obj_[key] = std::move(v);
    return *this;
  }
  // A text as valid UTF-8 (a name written to the store by hand may not be).
  Line& Set(std::string_view key, std::string_view text) {
    if (base::ValidUTF8(text)) return Set(key, json::value(json::string(text)));
    return Set(key, json::value(json::string(base::ToValidUTF8(text))));
  }
  // An address as text: dotted IPv4, IPv6, or empty for none.
  Line& Address(std::string_view key, const store::Bytes& ip) {
    char text[INET6_ADDRSTRLEN] = "";
    if (ip && (ip->size() == 4 || ip->size() == 16)) {
      ::inet_ntop(ip->size() == 4 ? AF_INET : AF_INET6, ip->data(), text, sizeof text);
    }
    return Set(key, std::string_view(text));
  }
  Line& Network(const store::Network& n) {
    return Set("NetworkID", n.NetworkID).Set("Name", n.Name).Address("Network", n.Network);
  }
  Line& Peer(const store::Peer& p) { return Set("NetworkID", p.NetworkID).Set("PeerIP", p.PeerIP).Set("Name", p.Name); }
  // The peer with the settings the console edits.
  Line& PeerSettings(const store::Peer& p) {
    return Peer(p).Address("PublicIP", p.PublicIP).Set("Port", p.Port).Set("Relay", p.Relay);
  }
  std::string Text() const { return json::serialize(obj_) + "\n"; }

 private:
  json::object obj_;
};

namespace {

// Holds the file's advisory lock, which every writer of the trail (the hub,
// hubctl) takes around a line, so that the size seen before a write is
// still the file's end when a torn line is cut back.
class Locked {
 public:
  explicit Locked(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~Locked() { ::flock(fd_, LOCK_UN); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  int fd_;
};

// The size of the file up to the end of its last whole line: a write cut
// short (a full disk, a process killed in it) leaves a line without its
// line feed at the end.
off_t wholeLines(int fd, off_t size) {
  char buf[4096];
  for (off_t end = size; end > 0;) {
    off_t start = end > static_cast<off_t>(sizeof buf) ? end - static_cast<off_t>(sizeof buf) : 0;
    ssize_t n = ::pread(fd, buf, static_cast<size_t>(end - start), start);
    if (n <= 0) return size;  // unreadable: left as it is
    for (ssize_t i = n; i > 0; --i) {
      if (buf[i - 1] == '\n') return start + i;
    }
    end = start;
  }
  return 0;
}

// Cuts the file back to its last whole line.
void cutTornLine(int fd) {
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) return;
  off_t whole = wholeLines(fd, st.st_size);
  if (whole != st.st_size && ::ftruncate(fd, whole) != 0) {
    base::StdLog().Printf("Failed to cut a torn line off the audit log: {}", std::strerror(errno));
  }
}

}  // namespace

Audit::Audit(const std::string& path) {
  // O_RDWR: a torn line at the end is read back to find where it starts.
  fd_ = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  // A file made earlier with a wider mode (or by hand) is narrowed too.
  if (fd_ < 0 || ::fchmod(fd_, 0600) != 0) {
    error_ = base::Error::New(fmt::format("open {}: {}", path, std::strerror(errno)));
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return;
  }
  Locked locked(fd_);
  cutTornLine(fd_);
}

Audit::~Audit() {
  if (fd_ >= 0) ::close(fd_);
}

void Audit::write(const Line& line) {
  if (fd_ < 0) return;
  std::string text = line.Text();
  std::lock_guard lock(mu_);
  Locked locked(fd_);
  struct stat st{};
  const bool sized = ::fstat(fd_, &st) == 0;
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = n < 0 ? errno : 0;
      // What part of the line went out is taken back, so that the next
      // line does not start inside this one.
      if (rest.size() != text.size()) {
        if (!sized || ::ftruncate(fd_, st.st_size) != 0) cutTornLine(fd_);
      }
      base::StdLog().Printf("Failed to write audit log: {}", err != 0 ? std::strerror(err) : "short write");
      return;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

void Audit::SignIn(std::string_view client, bool success) { write(Line("sign-in", client).Set("Success", success)); }

void Audit::SignOut(std::string_view client) { write(Line("sign-out", client)); }

void Audit::PasswordChange(std::string_view client, const base::Error& err) {
  Line line("password-change", client);
  line.Set("Success", !err);
  if (err) line.Set("Error", err.text());
  write(line);
}

void Audit::NetworkCreate(std::string_view client, const store::Network& n) {
  write(Line("network-create", client).Network(n));
}

void Audit::NetworkEdit(std::string_view client, const store::Network& n) {
  write(Line("network-edit", client).Network(n));
}

void Audit::NetworkDelete(std::string_view client, const store::Network& n) {
  write(Line("network-delete", client).Network(n));
}

void Audit::PeerCreate(std::string_view client, const store::Peer& p) {
  write(Line("peer-create", client).PeerSettings(p));
}

void Audit::PeerEdit(std::string_view client, const store::Peer& p) {
  write(Line("peer-edit", client).PeerSettings(p));
}

void Audit::PeerDelete(std::string_view client, const store::Peer& p) { write(Line("peer-delete", client).Peer(p)); }

void Audit::PeerRotateKey(std::string_view client, const store::Peer& p) {
  write(Line("peer-rotate-key", client).Peer(p));
}

void Audit::PeerRegister(std::string_view client, const store::Peer& p, bool first) {
  write(Line("peer-register", client).Peer(p).Set("First", first));
}

}  // namespace hub::service
