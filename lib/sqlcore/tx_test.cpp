/*
 * Tests Row, Rows and Arg without a database. A fake cursor plays the driver, serving numbers from
 * a vector and reporting its closing through a flag that belongs to the test, so the flag can
 * still be read once the cursor is gone.
 */
#include "lib/sqlcore/tx.h"

#include <gtest/gtest.h>

#include <vector>

namespace sqlcore {
namespace {

// Rows of one int64 column each, recording whether they were closed.
class FakeCursor final : public Cursor {
 public:
  FakeCursor(std::vector<int64_t> values, base::Error fail, bool* closed)
      : values_(std::move(values)), fail_(std::move(fail)), closed_(closed) {}

  bool Next() override {
    // at_ starts at the largest size_t, so the first increment wraps to 0. With the values 7 and
    // 8, three calls give true, true and false.
    if (++at_ < values_.size()) return true;
    // The planned failure appears only after the last value, the way a driver reports rows that
    // ended early.
    if (fail_) err_ = fail_;
    Close();
    return false;
  }
  const base::Error& Err() const override { return err_; }
  base::Error Scan(std::span<const Dest> dest) override {
    if (dest.size() != 1) return base::Error::New("one column");
    const auto* p = std::get_if<int64_t*>(&dest[0]);
    if (p == nullptr) return base::Error::New("not an int64");
    **p = values_[at_];
    return {};
  }
  void Close() override { *closed_ = true; }

 private:
  std::vector<int64_t> values_;
  base::Error fail_;
  bool* closed_;
  size_t at_ = static_cast<size_t>(-1);
  base::Error err_;
};

Rows fake(std::vector<int64_t> values, bool* closed, base::Error fail = {}) {
  return Rows(std::make_unique<FakeCursor>(std::move(values), std::move(fail), closed));
}

TEST(SqlcoreRowTest, ScanReadsTheFirstRowAndClosesTheRows) {
  const base::Error broken = base::Error::New("disk I/O error");
  // One case for each way out of Row::Scan: 7 is read and 8 is left; no rows without an error
  // become ErrNoRows; no rows with an error give that error, which must win over ErrNoRows.
  struct Case {
    std::vector<int64_t> values;
    base::Error fail;
    int64_t want;
    base::Error want_err;  // compared by identity
  } cases[] = {
      {{7, 8}, {}, 7, {}},
      {{}, {}, 0, ErrNoRows},
      {{}, broken, 0, broken},
  };
  for (const auto& c : cases) {
    bool closed = false;
    int64_t v = 0;
    // The Row is a temporary, destroyed together with its cursor at the end of this statement.
    auto r = Row(fake(c.values, &closed, c.fail)).Scan(v);
    EXPECT_TRUE(closed);
    if (c.want_err) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.want_err);
    } else {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(v, c.want);
    }
  }
}

// Here Row holds no cursor at all: Scan must return the stored error before it tries Next, or the
// result would be ErrNoRows.
TEST(SqlcoreRowTest, AFailedQueryIsTheScansError) {
  const base::Error refused = base::Error::New("no such table: peers");
  int64_t v = 0;
  auto r = Row(base::Result<Rows>(base::Fail(refused))).Scan(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), refused);
}

TEST(SqlcoreRowsTest, EmptyRowsHaveNothingToScan) {
  Rows rows;
  EXPECT_FALSE(rows.Next());
  EXPECT_FALSE(rows.Err());
  int64_t v = 0;
  auto r = rows.Scan(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sql: Scan called without calling Next");
}

// The pairs that are easily confused are an absent optional (NULL) against an empty one (a blob),
// and a bool against the integers, which has a constructor of its own. Kinds without a number
// report 0.
TEST(SqlcoreArgTest, KindsFollowTheCppTypes) {
  std::optional<std::string> absent;
  std::optional<std::string> empty = "";
  struct Case {
    Arg arg;
    Arg::Kind kind;
    int64_t integer;
  } cases[] = {
      {Arg(nullptr), Arg::Kind::kNull, 0},       {Arg(absent), Arg::Kind::kNull, 0},
      {Arg(empty), Arg::Kind::kBlob, 0},         {Arg::Blob(""), Arg::Kind::kBlob, 0},
      {Arg(true), Arg::Kind::kBool, 1},          {Arg(false), Arg::Kind::kBool, 0},
      {Arg(uint8_t{255}), Arg::Kind::kInt, 255}, {Arg(int64_t{-1}), Arg::Kind::kInt, -1},
      {Arg("text"), Arg::Kind::kText, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.arg.kind(), c.kind);
    EXPECT_EQ(c.arg.integer(), c.integer);
  }
}

}  // namespace
}  // namespace sqlcore
