-- The store of a fleet of hubs on PostgreSQL: the tables of the SQLite
-- store in PostgreSQL's types. Constraints are named as SQLite names what
-- a duplicate breaks ("networks.Name"), so that the errors read the same.

-- The admin password: one row, ConfigID 1.
CREATE TABLE config (
  ConfigID bigint NOT NULL,
  Password bytea NOT NULL, -- bcrypt hash
  CONSTRAINT "config.ConfigID" PRIMARY KEY (ConfigID)
);

-- Browser sessions by cookie.
CREATE TABLE sessions (
  SessionID  text NOT NULL,
  CSRF       text NOT NULL,
  SignedIn   boolean NOT NULL,
  CreatedAt  bigint NOT NULL, -- Unix seconds
  LastSeenAt bigint NOT NULL, -- Unix seconds
  CONSTRAINT "sessions.SessionID" PRIMARY KEY (SessionID)
);
CREATE INDEX sessions_last_seen_index ON sessions (LastSeenAt);

-- Private /24 networks.
CREATE TABLE networks (
  NetworkID bigint NOT NULL,
  Name      text NOT NULL,
  Network   bytea NOT NULL, -- 4 bytes, last byte 0
  CONSTRAINT "networks.NetworkID" PRIMARY KEY (NetworkID),
  CONSTRAINT "networks.Name" UNIQUE (Name),
  CONSTRAINT "networks.Network" UNIQUE (Network)
);

-- The peers of each network.
CREATE TABLE peers (
  NetworkID  bigint NOT NULL,
  PeerIP     smallint NOT NULL, -- last byte of its address
  Version    bigint NOT NULL,   -- new on each change
  APIKey     text NOT NULL,
  Name       text NOT NULL,
  PublicIP   bytea NOT NULL,    -- empty, 4 or 16 bytes
  Port       integer NOT NULL,
  Relay      boolean NOT NULL DEFAULT false,
  PubKey     bytea NOT NULL,    -- empty until the peer registers
  PubSignKey bytea NOT NULL,    -- empty until the peer registers
  CONSTRAINT "peers.NetworkID, peers.PeerIP" PRIMARY KEY (NetworkID, PeerIP),
  CONSTRAINT "peers.APIKey" UNIQUE (APIKey),
  CONSTRAINT "peers.Name" UNIQUE (Name)
);

-- The key that signs session IDs and makes their CSRF tokens: one row,
-- KeyID 1.
CREATE TABLE session_keys (
  KeyID bigint NOT NULL,
  Key   bytea NOT NULL, -- 32 random bytes
  CONSTRAINT "session_keys.KeyID" PRIMARY KEY (KeyID)
);

-- Signed IDs of sessions that signed out, kept until their IDs are too
-- old to be recognised.
CREATE TABLE signed_out (
  SessionID text NOT NULL,
  IssuedAt  bigint NOT NULL, -- Unix seconds, from the ID
  CONSTRAINT "signed_out.SessionID" PRIMARY KEY (SessionID)
);
CREATE INDEX signed_out_issued_index ON signed_out (IssuedAt);

-- What the operations metrics count, counted when asked: on a database
-- that many hubs write, one row of counters would be a lock that every
-- write of every hub waits for.
CREATE VIEW tallies AS
  SELECT 1 AS TallyID,
         (SELECT count(*) FROM sessions) AS Sessions,
         (SELECT count(*) FROM networks) AS Networks,
         (SELECT count(*) FROM peers) AS Peers,
         (SELECT count(*) FROM peers WHERE length(PubKey) > 0) AS Registered,
         coalesce((SELECT max(Version) FROM peers), 0) AS MaxVersion;

-- The last identifier (NetworkID, Version) any hub made: seconds << 26
-- plus a count, from the database's clock, so that every hub's are unique
-- and increasing.
CREATE TABLE ids (
  One  boolean NOT NULL PRIMARY KEY CHECK (One),
  Last bigint NOT NULL
);
INSERT INTO ids VALUES (true, 0);

-- Every change of a peer or a network names its network on the channel
-- hub_state, after the commit, to every hub listening: a change made with
-- psql too. (Notifications of one transaction with the same payload come
-- once.)
CREATE FUNCTION notify_state() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP IN ('UPDATE', 'DELETE') THEN PERFORM pg_notify('hub_state', OLD.NetworkID::text); END IF;
  IF TG_OP IN ('INSERT', 'UPDATE') THEN PERFORM pg_notify('hub_state', NEW.NetworkID::text); END IF;
  RETURN NULL;
END $$;
CREATE TRIGGER peers_state AFTER INSERT OR UPDATE OR DELETE ON peers
  FOR EACH ROW EXECUTE FUNCTION notify_state();
CREATE TRIGGER networks_state AFTER INSERT OR UPDATE OR DELETE ON networks
  FOR EACH ROW EXECUTE FUNCTION notify_state();
CREATE FUNCTION notify_all() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  PERFORM pg_notify('hub_state', '*');
  RETURN NULL;
END $$;
CREATE TRIGGER peers_truncate AFTER TRUNCATE ON peers EXECUTE FUNCTION notify_all();
CREATE TRIGGER networks_truncate AFTER TRUNCATE ON networks EXECUTE FUNCTION notify_all();

-- When each peer last made an authenticated request, as each hub writes
-- it down (at most once a minute per peer, and at a graceful stop). A
-- peer's row goes with the peer, whoever deletes it.
CREATE TABLE last_seen (
  NetworkID bigint NOT NULL,
  PeerIP    smallint NOT NULL,
  SeenAt    bigint NOT NULL, -- Unix seconds
  CONSTRAINT "last_seen.NetworkID, last_seen.PeerIP" PRIMARY KEY (NetworkID, PeerIP)
);
CREATE FUNCTION last_seen_forget() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  DELETE FROM last_seen WHERE NetworkID = OLD.NetworkID AND PeerIP = OLD.PeerIP;
  RETURN NULL;
END $$;
CREATE TRIGGER peers_last_seen_delete AFTER DELETE ON peers
  FOR EACH ROW EXECUTE FUNCTION last_seen_forget();

-- SQLite's max of two values, which the store's statements use.
CREATE FUNCTION max(bigint, bigint) RETURNS bigint LANGUAGE sql IMMUTABLE AS 'SELECT GREATEST($1, $2)';
