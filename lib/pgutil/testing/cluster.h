// Real PostgreSQL servers for tests: a primary in a temporary directory,
// and optionally a streaming standby that every commit waits for
// (synchronous replication), with the failures a test makes of them.
//
// Each server is a postmaster of this process's own, on a free loopback
// port with its unix socket in the cluster's directory, trusting every
// local connection (user "postgres"), without fsync (a killed process
// loses nothing that way; a lost machine would). As root, the servers and
// the tools run as the system user "postgres" (or "nobody"), since initdb
// and postgres refuse root. A server is killed when the thread that
// started the cluster ends, so that a crashed test leaves none running;
// the destructor shuts every server down and removes the directory.
//
//   auto cluster = pgutil::testing::Cluster::Start({.standby = true});
//   ASSERT_TRUE(cluster) << cluster.error().text();
//   auto db = pgutil::DB::Open({.conninfo = (*cluster)->Url()});   // both hosts, read-write wanted
//   (*cluster)->KillPrimary();                                       // SIGKILL of all its processes
//   ASSERT_TRUE((*cluster)->Promote());                              // the standby takes writes
//   ASSERT_TRUE((*cluster)->AddStandby());                           // a new one, on the old port
//
// The binaries are Debian's PostgreSQL 15 (/usr/lib/postgresql/15/bin),
// or those of the directory in PGUTIL_PG_BIN. Not safe for use from
// several threads at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace pgutil::testing {

// A loopback port that nothing listens on right now, from the kernel.
base::Result<uint16_t> FreePort();

struct ClusterOptions {
  // A standby beside the primary, streaming from it, that every commit
  // waits for.
  bool standby = false;
  // More settings for every server, as "name=value".
  std::vector<std::string> settings{};
};

// One server of a cluster.
class Server {
 public:
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::string& dataDir() const { return data_; }
  bool standby() const { return standby_; }
  // Whether its postmaster runs.
  bool Running() const { return pid_ > 0; }
  // A connection string for this server alone.
  std::string Conninfo(std::string_view dbname = "postgres") const;
  // What the server logged so far.
  std::string Log() const;

 private:
  friend class Cluster;
  std::string name_;  // "node1", ...
  std::string data_;
  std::string log_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
  bool standby_ = false;
};

class Cluster {
 public:
  // Where the PostgreSQL programs are.
  static std::string BinDir();
  static base::Result<std::unique_ptr<Cluster>> Start(ClusterOptions options = {});
  ~Cluster();
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  Server& primary() { return *nodes_[primary_]; }
  // The standby, or null when there is none.
  Server* standby() { return standby_ < 0 ? nullptr : nodes_[standby_].get(); }
  const std::string& dir() const { return dir_; }

  // A URL naming every port the cluster was started with, in that order,
  // whichever server serves on it now (a failover keeps them): libpq then
  // finds the primary by target_session_attrs=read-write.
  std::string Url(std::string_view dbname = "postgres",
                  std::string_view params = "target_session_attrs=read-write") const;

  // Runs sql (one or more statements) on the primary.
  base::Result<void> Exec(std::string_view sql);
  base::Result<void> CreateDatabase(std::string_view name);

  // Kills every process of the primary with SIGKILL, as the loss of its
  // machine would, and waits until they are gone.
  void KillPrimary();
  // Makes the standby the primary (pg_ctl promote), once it takes writes.
  // There is no standby afterwards.
  base::Result<void> Promote();
  // Makes a new standby of the primary, from a base backup, on the port of
  // the cluster's that no server uses (a new one when there is none), and
  // waits until commits wait for it.
  base::Result<void> AddStandby();

 private:
  explicit Cluster(ClusterOptions options) : options_(std::move(options)) {}
  base::Result<void> initPrimary();
  // Starts node's postmaster on its port and waits until it answers. With
  // pickPort, a port taken meanwhile is replaced by another free one.
  base::Result<void> startServer(Server& node, bool pickPort);
  void stopServer(Server& node);
  void killServer(Server& node);
  // Runs a PostgreSQL program to its end as the servers' user.
  base::Result<void> run(const std::vector<std::string>& argv, const std::string& log);
  base::Result<void> waitFor(const Server& node, std::string_view sql, std::string_view what);

  ClusterOptions options_;
  std::string dir_;
  uid_t uid_ = 0;  // the servers' user, when this process is root
  gid_t gid_ = 0;
  bool asOther_ = false;
  std::vector<std::unique_ptr<Server>> nodes_;
  int primary_ = -1;
  int standby_ = -1;
  std::vector<uint16_t> ports_;  // in the order of Url
};

}  // namespace pgutil::testing
