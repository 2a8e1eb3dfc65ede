-- What the operations metrics count, and the largest Version a peer has
-- had, kept up to date by triggers as rows change, whichever connection
-- changes them (an operator's sqlite3 shell too): reading them costs the
-- same however many rows there are, and a start reads the largest
-- identifier without a scan. One row, TallyID 1. (A REPLACE that deletes a
-- row to make room for another fires no delete trigger unless the writing
-- connection turned recursive_triggers on; the hub writes no REPLACE.)
CREATE TABLE tallies (
  TallyID    INTEGER NOT NULL PRIMARY KEY,
  Sessions   INTEGER NOT NULL,
  Networks   INTEGER NOT NULL,
  Peers      INTEGER NOT NULL,
  Registered INTEGER NOT NULL, -- peers with a PubKey of at least one byte
  MaxVersion INTEGER NOT NULL  -- the largest Version ever stored, 0 before any
) WITHOUT ROWID;

INSERT INTO tallies(TallyID, Sessions, Networks, Peers, Registered, MaxVersion)
  SELECT 1, (SELECT count(*) FROM sessions), (SELECT count(*) FROM networks), (SELECT count(*) FROM peers),
         (SELECT count(*) FROM peers WHERE length(PubKey) > 0), ifnull((SELECT max(Version) FROM peers), 0);

CREATE TRIGGER sessions_tally_insert AFTER INSERT ON sessions BEGIN
  UPDATE tallies SET Sessions = Sessions + 1 WHERE TallyID = 1;
END;
CREATE TRIGGER sessions_tally_delete AFTER DELETE ON sessions BEGIN
  UPDATE tallies SET Sessions = Sessions - 1 WHERE TallyID = 1;
END;
CREATE TRIGGER networks_tally_insert AFTER INSERT ON networks BEGIN
  UPDATE tallies SET Networks = Networks + 1 WHERE TallyID = 1;
END;
CREATE TRIGGER networks_tally_delete AFTER DELETE ON networks BEGIN
  UPDATE tallies SET Networks = Networks - 1 WHERE TallyID = 1;
END;
CREATE TRIGGER peers_tally_insert AFTER INSERT ON peers BEGIN
  UPDATE tallies SET Peers = Peers + 1, Registered = Registered + (length(NEW.PubKey) > 0),
                     MaxVersion = max(MaxVersion, NEW.Version)
    WHERE TallyID = 1;
END;
CREATE TRIGGER peers_tally_delete AFTER DELETE ON peers BEGIN
  UPDATE tallies SET Peers = Peers - 1, Registered = Registered - (length(OLD.PubKey) > 0) WHERE TallyID = 1;
END;
CREATE TRIGGER peers_tally_update AFTER UPDATE OF PubKey, Version ON peers BEGIN
  UPDATE tallies SET Registered = Registered + (length(NEW.PubKey) > 0) - (length(OLD.PubKey) > 0),
                     MaxVersion = max(MaxVersion, NEW.Version)
    WHERE TallyID = 1;
END;
