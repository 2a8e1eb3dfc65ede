-- The admin password: one row, ConfigID 1.
CREATE TABLE config (
  ConfigID INTEGER NOT NULL PRIMARY KEY,
  Password BLOB NOT NULL -- bcrypt hash
) WITHOUT ROWID;

-- Browser sessions by cookie.
CREATE TABLE sessions (
  SessionID  TEXT NOT NULL PRIMARY KEY,
  CSRF       TEXT NOT NULL,
  SignedIn   INTEGER NOT NULL,
  CreatedAt  INTEGER NOT NULL, -- Unix seconds
  LastSeenAt INTEGER NOT NULL  -- Unix seconds
) WITHOUT ROWID;

CREATE INDEX sessions_last_seen_index ON sessions(LastSeenAt);

-- Private /24 networks.
CREATE TABLE networks (
  NetworkID INTEGER NOT NULL PRIMARY KEY,
  Name      TEXT NOT NULL UNIQUE,
  Network   BLOB NOT NULL UNIQUE -- 4 bytes, last byte 0
) WITHOUT ROWID;

-- The peers of each network.
CREATE TABLE peers (
  NetworkID  INTEGER NOT NULL,
  PeerIP     INTEGER NOT NULL, -- last byte of its address
  Version    INTEGER NOT NULL, -- new on each change
  APIKey     TEXT NOT NULL UNIQUE,
  Name       TEXT NOT NULL UNIQUE,
  PublicIP   BLOB NOT NULL,    -- empty, 4 or 16 bytes
  Port       INTEGER NOT NULL,
  Relay      INTEGER NOT NULL DEFAULT 0,
  PubKey     BLOB NOT NULL,    -- empty until the peer registers
  PubSignKey BLOB NOT NULL,    -- empty until the peer registers
  PRIMARY KEY(NetworkID, PeerIP)
) WITHOUT ROWID;
