#include "vector/blocked_array.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace korvane {
namespace {

using Rows = BlockedArray<std::uint32_t, 2>;  // blocks of four rows of two

Rows numbered(std::size_t rows) {
  Rows a(2);
  for (std::size_t r = 0; r < rows; ++r) {
    std::uint32_t* row = a.push_row();
    row[0] = static_cast<std::uint32_t>(r);
    row[1] = static_cast<std::uint32_t>(100 + r);
  }
  return a;
}

std::vector<std::uint32_t> firsts(const Rows& a) {
  std::vector<std::uint32_t> out;
  for (std::size_t r = 0; r < a.size(); ++r) out.push_back(a.row(r)[0]);
  return out;
}

// A view taken at `freeze` keeps reading the rows as they were while the
// array is written (in blocks it holds alone, in a block shared with a
// copy, by appending into a part-filled block and then writing an old row
// of that block), and the array itself sees every write.
TEST(BlockedArrayTest, FrozenViewKeepsTheRowsAsTheyWere) {
  Rows a = numbered(10);  // blocks 0-3, 4-7 and part of 8-11
  const Rows copy = a;    // shares every block
  a.mutable_row(1)[0] = 51;  // block 0 is now a's own
  const std::vector<std::uint32_t> before = firsts(a);

  a.freeze();
  Rows view;
  view.look_at(a);
  a.mutable_row(2)[0] = 52;   // own block: copied, the old one kept
  a.mutable_row(3)[0] = 53;   // the same block again: written in place now
  a.mutable_row(5)[0] = 55;   // a block still shared with `copy`
  a.push_row()[0] = 60;       // into the part-filled last block, in place
  for (int k = 0; k < 5; ++k) a.push_row()[0] = 61;  // and into new blocks
  a.mutable_row(9)[0] = 59;   // an old row beside the appended ones

  EXPECT_EQ(before, firsts(view));
  EXPECT_EQ(10u, view.size());
  EXPECT_EQ(100u + 2, view.row(2)[1]);
  a.thaw();

  std::vector<std::uint32_t> expected = before;
  expected[2] = 52;
  expected[3] = 53;
  expected[5] = 55;
  expected[9] = 59;
  expected.push_back(60);
  expected.insert(expected.end(), 5, 61);
  EXPECT_EQ(expected, firsts(a));
  EXPECT_EQ(100u + 3, a.row(3)[1]);  // a copied block keeps its other fields
  // The copy never saw any of it.
  EXPECT_EQ(3u, copy.row(3)[0]);
  EXPECT_EQ(5u, copy.row(5)[0]);

  // Thawed, writes go in place again: no view is promised any more.
  const std::uint32_t* row2 = a.row(2);
  a.mutable_row(2)[0] = 72;
  EXPECT_EQ(row2, a.row(2));
  EXPECT_EQ(72u, row2[0]);
}

// One view shown the start of round after round (look, freeze, write,
// thaw) catches up from what each round moved, and still sees the rows as
// the array holds them: writes in place after a thaw, a block copied
// outside any round because a copy shared it, and appends in and out of
// rounds.
TEST(BlockedArrayTest, ViewCatchesUpRoundAfterRound) {
  Rows a = numbered(10);
  Rows view;
  std::vector<Rows> copies;
  for (std::uint32_t round = 0; round < 6; ++round) {
    view.look_at(a);
    ASSERT_EQ(firsts(a), firsts(view)) << "round " << round;
    a.freeze();
    a.mutable_row(round % a.size())[0] = 1000 + round;
    a.mutable_row((round * 7 + 3) % a.size())[0] = 2000 + round;
    a.push_row()[0] = 3000 + round;
    a.thaw();
    a.mutable_row(0)[1] = round;  // in place: no pointer moves
    if (round == 2) {
      copies.push_back(a);          // shares every block again
      a.mutable_row(4)[0] = 4000;   // so this write moves block 1 outside a round
    }
    if (round == 4) {  // appends outside a round, the second into a new block
      a.push_row()[0] = 5000;
      a.push_row()[0] = 5001;
    }
  }
  view.look_at(a);
  EXPECT_EQ(firsts(a), firsts(view));
  EXPECT_EQ(a.size(), view.size());
  for (std::size_t r = 0; r < a.size(); ++r) EXPECT_EQ(a.row(r), view.row(r)) << r;
}

// The blocks a round replaces become the next round's copy targets only
// when no other array holds them: a copy taken before the rounds keeps its
// rows through any number of them.
TEST(BlockedArrayTest, SparesAreNeverBlocksAnotherArrayHolds) {
  Rows a = numbered(12);
  a.mutable_row(0)[0] = 50;  // block 0 is a's alone, blocks 1 and 2 shared below
  const Rows copy = a;
  const std::vector<std::uint32_t> copied = firsts(copy);
  std::vector<std::uint32_t> expected = copied;
  for (std::uint32_t round = 0; round < 4; ++round) {
    a.freeze();
    for (std::size_t r : {std::size_t{1}, std::size_t{5}, std::size_t{9}}) {
      a.mutable_row(r)[0] = 100 * (round + 1) + static_cast<std::uint32_t>(r);
      expected[r] = a.row(r)[0];
    }
    a.thaw();
  }
  EXPECT_EQ(expected, firsts(a));
  EXPECT_EQ(copied, firsts(copy));
  EXPECT_EQ(105u, copy.row(5)[1]);
  a.drop_spares();
  a.mutable_row(2)[0] = 7;
  EXPECT_EQ(2u, copy.row(2)[0]);
}

}  // namespace
}  // namespace korvane
