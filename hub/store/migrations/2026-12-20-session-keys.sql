-- The key that signs session IDs and makes their CSRF tokens, so that a
-- session not signed in needs no row: one row, KeyID 1.
CREATE TABLE session_keys (
  KeyID INTEGER NOT NULL PRIMARY KEY,
  Key   BLOB NOT NULL -- 32 random bytes
) WITHOUT ROWID;

-- Signed IDs of sessions that signed out, which must not count as new
-- sessions again; kept until their IDs are too old to be recognised.
CREATE TABLE signed_out (
  SessionID TEXT NOT NULL PRIMARY KEY,
  IssuedAt  INTEGER NOT NULL -- Unix seconds, from the ID
) WITHOUT ROWID;

CREATE INDEX signed_out_issued_index ON signed_out(IssuedAt);
