-- When each peer last made an authenticated request, as the hub wrote it
-- down (at most once a minute per peer, and at a graceful stop), so that a
-- restart keeps it. A peer's row goes with the peer, whichever connection
-- deletes it (a trigger, not a foreign key: SQLite enforces those only on
-- connections that turn them on).
CREATE TABLE last_seen (
  NetworkID INTEGER NOT NULL,
  PeerIP    INTEGER NOT NULL,
  SeenAt    INTEGER NOT NULL, -- Unix seconds
  PRIMARY KEY(NetworkID, PeerIP)
) WITHOUT ROWID;

CREATE TRIGGER peers_last_seen_delete AFTER DELETE ON peers BEGIN
  DELETE FROM last_seen WHERE NetworkID = OLD.NetworkID AND PeerIP = OLD.PeerIP;
END;
