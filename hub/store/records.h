// The stored records and the sequence type that the record functions of
// generated.h and written.h give.
//
// Each field maps to the column of the same name. A byte array is a
// std::optional<std::string>: absent (nullopt) is written as NULL, which
// every BLOB column refuses, and empty is a zero-length BLOB; reading gives
// the same distinction back.
#pragma once

#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "lib/sqlcore/tx.h"
#include "platform/base/error.h"

namespace hub::store {

using TX = sqlcore::TX;
using Arg = sqlcore::Arg;
using Args = sqlcore::Args;
using Bytes = std::optional<std::string>;

// "sql: no rows in result set": no row matched a Get, or an update or
// delete touched none. The very value of every driver (sqlcore's).
inline const base::Error& ErrNoRows = sqlcore::ErrNoRows;

// The single row holding the admin password.
struct Config {
  int64_t ConfigID = 0;  // always 1
  Bytes Password;        // bcrypt hash, 60 bytes of text
};

// A browser session.
struct Session {
  std::string SessionID;
  std::string CSRF;
  bool SignedIn = false;
  int64_t CreatedAt = 0;   // Unix seconds
  int64_t LastSeenAt = 0;  // Unix seconds
};

// A private /24 network.
struct Network {
  int64_t NetworkID = 0;
  std::string Name;
  Bytes Network;  // 4 bytes of the IPv4 address, last byte 0
};

// A peer of a network, at the final address byte PeerIP.
struct Peer {
  int64_t NetworkID = 0;
  uint8_t PeerIP = 0;
  int64_t Version = 0;
  std::string APIKey;
  std::string Name;
  Bytes PublicIP;  // empty, 4 or 16 bytes
  uint16_t Port = 0;
  bool Relay = false;
  Bytes PubKey;      // empty until the peer registers
  Bytes PubSignKey;  // empty until the peer registers
};

// One step of a sequence: a record, or the error of reading it.
template <typename T>
struct Item {
  T record{};
  base::Error err;
};

// The rows of a query as records, for a range-for loop. The query has
// already run when the sequence is made; a failed query gives one item with
// its error. Each row gives its record and the error of reading it; a
// cursor that fails part way gives one last item with that error. Leaving
// the loop early stops the sequence, and the cursor is closed when the rows
// are used up or the sequence is destroyed.
//
//   for (auto& [peer, err] : store::IteratePeers(tx, query, {networkID})) {
//     if (err) ...;
//     if (done) break;
//   }
template <typename T>
class Seq {
 public:
  using ScanFn = base::Result<void> (*)(sqlcore::Rows&, T&);

  Seq(base::Result<sqlcore::Rows> rows, ScanFn scan) : scan_(scan) {
    if (rows) {
      rows_ = std::move(*rows);
    } else {
      fail_ = rows.error();
    }
  }

  class iterator {
   public:
    using value_type = Item<T>;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    explicit iterator(Seq* seq) : seq_(seq) {}
    Item<T>& operator*() const { return seq_->item_; }
    Item<T>* operator->() const { return &seq_->item_; }
    iterator& operator++() {
      seq_->advance();
      return *this;
    }
    void operator++(int) { seq_->advance(); }
    friend bool operator==(const iterator& it, std::default_sentinel_t) { return it.atEnd(); }

   private:
    bool atEnd() const { return seq_->done_; }
    Seq* seq_ = nullptr;
  };

  // The sequence can be walked once.
  iterator begin() {
    if (!started_) {
      started_ = true;
      advance();
    }
    return iterator(this);
  }
  std::default_sentinel_t end() { return {}; }

 private:
  void advance() {
    if (done_) return;
    if (last_) {
      done_ = true;
      rows_.Close();
      return;
    }
    if (fail_) {
      item_ = Item<T>{T{}, std::exchange(fail_, {})};
      last_ = true;
      return;
    }
    if (rows_.Next()) {
      // Each row is scanned over the record of the one before: a scan
      // writes every field, and the strings keep their storage, so that a
      // long walk does not allocate for every row.
      item_.err = {};
      if (auto r = scan_(rows_, item_.record); !r) item_.err = r.error();
      return;
    }
    if (rows_.Err()) {
      item_ = Item<T>{T{}, rows_.Err()};
      last_ = true;
      return;
    }
    done_ = true;
  }

  sqlcore::Rows rows_;
  ScanFn scan_;
  base::Error fail_;   // the query's own error, given as the one item
  bool started_ = false;
  bool last_ = false;  // the current item ends the sequence
  bool done_ = false;
  Item<T> item_;
};

}  // namespace hub::store
