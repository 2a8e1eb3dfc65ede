#include "lib/sqliteutil/tx.h"

#include "lib/sqliteutil/db.h"

namespace sqliteutil {

base::Result<void> WithTx(DB& db, const std::function<base::Result<void>(TX&)>& fn, TxKind kind) {
  auto tx = db.Begin(kind);
  if (!tx) return base::Fail(tx.error());
  // A panic inside fn unwinds through the transaction's destructor, which
  // rolls it back.
  if (auto r = fn(**tx); !r) {
    (void)(*tx)->Rollback();
    return r;
  }
  return (*tx)->Commit();
}

}  // namespace sqliteutil
